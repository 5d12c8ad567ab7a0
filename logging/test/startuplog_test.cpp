// Start-up log set-up. It changes the process-wide logger, so every case
// runs in a child process of its own and reports what it found.
#include "startuplog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capturehandler.h"
#include "fileloghandler.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"
#include "testenv.h"

namespace qv {
namespace {

// Runs `body` with standard output and error going to files; `body` gets
// their texts through the callback and returns its complaints ("" when
// all is well). Ends the process: exit code 0 when all is well.
[[noreturn]] void RunChild(const std::function<std::string(const std::function<std::string(int)>&)>& body) {
  const std::string dir = testing::MakeTempDir("child");
  // This copy of the real standard error is taken before the loop redirects descriptor 2. Without
  // it the complaints would end up in the child's own "/err" file, where the parent process
  // running the death test could not show them.
  const int realErr = ::dup(STDERR_FILENO);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    const std::string file = dir + (fd == STDOUT_FILENO ? "/out" : "/err");
    const int opened = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(opened, fd);
    ::close(opened);
  }
  const std::string problems = body([&dir](int fd) {
    // Flushes every open stdio stream first, because text still in a buffer would be missing from
    // the file read next.
    std::fflush(nullptr);
    return testing::ReadTextFile(dir + (fd == STDOUT_FILENO ? "/out" : "/err"));
  });
  if (!problems.empty()) {
    // The result is named only so that it can be discarded: the exit code carries the verdict, and
    // this text just explains it.
    const ssize_t ignored = ::write(realErr, problems.data(), problems.size());
    static_cast<void>(ignored);
  }
  // _Exit skips static destructors and atexit handlers, so neither can write further output or
  // change the exit code.
  std::_Exit(problems.empty() ? 0 : 1);
}

// Success gives an empty string, so results can be joined with + and the sum is empty exactly when
// each check passed, which is what RunChild tests.
std::string Expect(bool ok, const std::string& what) { return ok ? std::string() : what + "\n"; }

std::string FileLogPath() {
  // A missing handler, or one of another class, gives a placeholder that matches no expected path,
  // so the check fails with readable text instead of dereferencing null.
  auto file = std::dynamic_pointer_cast<FileLogHandler>(Logger::Instance().GetFileLogHandler());
  return file != nullptr ? file->GetLogFilePath() : "<no file handler>";
}

std::string ExpectHeaderInFile(const std::string& path) {
  const std::string text = testing::ReadTextFile(path);
  // Looking for this process's own id shows that the header was written by the running child.
  const std::string pid = " pid " + std::to_string(Process::GetCurrentProcessId()) + " started logging at ";
  // The first newline must be the last character: in a text of 60 characters, at index 59. For an
  // empty text both sides of that comparison are npos, so it is the "*** " test that rejects an
  // empty file.
  return Expect(text.rfind("*** ", 0) == 0 && text.find(pid) != std::string::npos &&
                    text.find('\n') == text.size() - 1,
                "the log " + path + " should hold one header line, holds: " + text);
}

TEST(StartupLogDeathTest, LogsIntoTheTestDirectoryAndReportsOnStandardError) {
  EXPECT_EXIT(RunChild([](const std::function<std::string(int)>& output) {
                // The variable must be set when this case runs, as a std::string cannot be built
                // from null.
                const std::string expected = std::string(std::getenv("VEK_TEST_DIR")) + "/VEKTests.log";
                std::atomic<int> seen{0};
                Logger::Instance().SetLogFilter([&seen](const LogRecord&) {
                  ++seen;
                  return true;
                });
                ConfigureTestLogging();
                std::string problems = Expect(FileLogPath() == expected, "path is " + FileLogPath());
                problems += ExpectHeaderInFile(expected);
                // The whole text is compared, so one extra line on standard error fails the case.
                // This runs before the "afterwards" record, which could add output of its own.
                problems += Expect(output(STDERR_FILENO) == "Logging to " + expected + "\n",
                                   "stderr: " + output(STDERR_FILENO));
                problems += Expect(output(STDOUT_FILENO).empty(), "stdout: " + output(STDOUT_FILENO));
                // The earlier filter is back and saw nothing of the set-up.
                problems += Expect(seen == 0, "the earlier filter saw the set-up");
                QV_LOG(LOG_LEVEL_INFO, "afterwards");
                problems += Expect(seen == 1, "the earlier filter is not back");
                return problems;
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(StartupLogDeathTest, WithoutTestDirectoryLogsToTheDefaultFile) {
  // The cast gives both list elements one type, which the loop needs to deduce its range. Null
  // stands for an unset variable, "" for one that is set but empty.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EXIT(RunChild([value](const std::function<std::string(int)>&) {
                  if (value == nullptr) {
                    ::unsetenv("VEK_TEST_DIR");
                  } else {
                    ::setenv("VEK_TEST_DIR", value, 1);
                  }
                  ConfigureTestLogging();
                  const std::string expected = FileLogHandler::GetDefaultLogFilePath();
                  return Expect(FileLogPath() == expected, "path is " + FileLogPath()) +
                         ExpectHeaderInFile(expected);
                }),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST(StartupLogDeathTest, KeepsAPathChosenBefore) {
  EXPECT_EXIT(RunChild([](const std::function<std::string(int)>&) {
                const std::string chosen = testing::MakeTempDir("chosen") + "/mine.log";
                // The handler and its path exist before the set-up runs. The set-up must keep that
                // path and still write its header there.
                Logger::Instance().GetOrCreateFileLogHandler()->SetLogFilePath(chosen);
                ConfigureTestLogging();
                return Expect(FileLogPath() == chosen, "path is " + FileLogPath()) + ExpectHeaderInFile(chosen);
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(ScopedLogFilterTest, KeepsRecordsFromTheLoggersHandlersWhileItLives) {
  // A local logger leaves the process-wide one alone, so this case needs no child process.
  Logger logger(false);
  auto capture = std::make_shared<testing::CaptureHandler>(&logger, LOG_TARGET_STDOUT);
  logger.AddLogHandler(capture);
  int earlier = 0;
  // The count is at least 1 after the increment, so the filter lets each record pass while
  // counting it.
  logger.SetLogFilter([&earlier](const LogRecord&) { return ++earlier > 0; });
  {
    // The inner block ends the diversion before "delivered" is logged.
    ScopedLogFilter divert(logger);
    logger.LogMessage(true, "", __FILE__, __LINE__, "Test", LOG_LEVEL_INFO, "%s", "diverted");
  }
  logger.LogMessage(true, "", __FILE__, __LINE__, "Test", LOG_LEVEL_INFO, "%s", "delivered");
  EXPECT_EQ(capture->Messages(), std::vector<std::string>{"delivered"});
  // One, not two: the diverted record did not reach the earlier filter either.
  EXPECT_EQ(earlier, 1);
}

// Counts the records of each kind that reach the logger's handlers.
class CountingHandler : public LogHandler {
 public:
  using LogHandler::LogHandler;
  void Write(const LogRecord& record) override {
    // Records saying "other" are left uncounted, since how many get through between two scopes
    // depends on timing.
    if (record.message == "diverted") ++diverted;
    if (record.message == "delivered") ++delivered;
  }
  void Flush() override {}
  std::atomic<int> diverted{0};
  std::atomic<int> delivered{0};
};

TEST(ScopedLogFilterTest, DivertsEveryThreadAndRestoresThePreviousFilterWhileOthersLog) {
  Logger logger(false);
  auto counts = std::make_shared<CountingHandler>(&logger, LOG_TARGET_STDOUT);
  logger.AddLogHandler(counts);
  // Atomic because the filter runs on both logging threads.
  std::atomic<int> earlier{0};
  logger.SetLogFilter([&earlier](const LogRecord&) { return ++earlier > 0; });
  // The diverted records go to standard error: keep them out of the test's output.
  std::fflush(stderr);
  const int savedErr = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);
  ::close(devNull);
  std::atomic<bool> stop{false};
  // The thread uses locals by reference, so it must be joined before they go out of scope.
  std::thread other([&] {
    while (!stop) logger.LogMessage(true, "", __FILE__, __LINE__, "Test", LOG_LEVEL_INFO, "%s", "other");
  });
  // Gives 200 filter changes in each direction and 4000 diverted records while the other thread
  // keeps logging.
  for (int scope = 0; scope < 200; ++scope) {
    ScopedLogFilter divert(logger);
    for (int i = 0; i < 20; ++i) {
      logger.LogMessage(true, "", __FILE__, __LINE__, "Test", LOG_LEVEL_INFO, "%s", "diverted");
    }
  }
  stop = true;
  // After the join only this thread logs, so the count read into `before` stays still and the
  // final record raises it by exactly one.
  other.join();
  // Pushes out buffered diverted text while descriptor 2 still points to /dev/null; flushed later,
  // it would appear in the test's output.
  std::fflush(stderr);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);

  EXPECT_EQ(counts->diverted, 0);
  const int before = earlier;
  logger.LogMessage(true, "", __FILE__, __LINE__, "Test", LOG_LEVEL_INFO, "%s", "delivered");
  EXPECT_EQ(earlier, before + 1);  // the previous filter is back
  EXPECT_EQ(counts->delivered, 1);
}

}  // namespace
}  // namespace qv
