// Two processes writing one log through its lock: no line is lost, cut or
// mixed with another, also while the log rotates under them.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fileloghandler.h"
#include "logger.h"
#include "osutils.h"
#include "stringutils.h"
#include "testenv.h"

namespace qv {
namespace {

// Forks so that two processes append numbered lines to one log, then reads the log and its dated
// copies back and checks each writer's numbers. The parent is writer 0 and the child writer 1;
// each builds its Logger and handler after the fork, so the two meet only in the files. The parent
// must reap the child before it lists the directory, or it would read a log that is still growing.
constexpr int kLinesPerProcess = 10000;
// The record pattern below ends in x{48}, so this length and that number must change together; a
// line cut short then fails to match.
const std::string kPadding(48, 'x');

void WriteLines(const std::string& path, int writer, bool buffering, uint64_t maxSize) {
  Logger logger(false);
  auto handler = std::make_shared<FileLogHandler>(&logger);
  handler->SetLogFilePath(path);
  handler->SetBuffering(buffering);
  handler->SetMaxLogFileSize(maxSize);
  logger.AddLogHandler(handler);
  for (int i = 0; i < kLinesPerProcess; ++i) {
    logger.LogMessage(false, "", __FILE__, __LINE__, "Writer::Run", LOG_LEVEL_INFO, "P%d %d %s", writer, i,
                      kPadding.c_str());
  }
  // Taken out of the logger first, so that the reset can drop the last reference: destroying the
  // handler writes out the text still buffered.
  logger.RemoveLogHandler(handler.get());
  handler.reset();
}

struct Scenario {
  const char* name;
  bool buffering;
  uint64_t maxSize;
};

class FileLogTwoProcessTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(FileLogTwoProcessTest, EveryLineArrivesWholeAndInOrder) {
  const Scenario scenario = GetParam();
  const std::string dir = testing::MakeTempDir("shared") + "/";
  const std::string path = dir + "shared.log";

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit keeps the child from running the remaining tests and from flushing stdio buffers it
    // inherited from the parent.
    WriteLines(path, 1, scenario.buffering, scenario.maxSize);
    ::_exit(0);
  }
  WriteLines(path, 0, scenario.buffering, scenario.maxSize);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The dated copies in the order they were made, then the log itself.
  std::vector<std::string> files;
  for (const std::string& name : ListDirectory(dir)) {
    if (name != "shared.log" && name[0] != '.') files.push_back(name);
  }
  // Plain text order would be wrong here: '-' sorts before '.', so shared-20240305-0001.log would
  // come before shared-20240305.log.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;  // plain dated name, then -0001 ...
  });
  files.push_back("shared.log");
  // 20,000 lines of more than 100 bytes make over 2 MB, so a limit of 131072 bytes forces some
  // fifteen rotations or more.
  if (scenario.maxSize < FileLogHandler::kDefaultMaxFileSize) {
    EXPECT_GT(files.size(), 3u);
  } else {
    EXPECT_EQ(files.size(), 1u);
  }

  const std::regex header(R"(\*\*\* \S+ pid \d+ started logging at .+)");
  const std::regex record(R"(\d{6}\.\d{3} <[^~>]+~[^>]+> I \[filelog_multiprocess_test\.cpp:\d+\] P([01]) (\d+) x{48})");
  int next[2] = {0, 0};
  int headers = 0;
  for (const std::string& name : files) {
    for (const std::string& line : SplitLines(testing::ReadTextFile(dir + name), false)) {
      std::smatch match;
      if (std::regex_match(line, header)) {
        ++headers;
        continue;
      }
      ASSERT_TRUE(std::regex_match(line, match, record)) << name << ": " << line;
      const int writer = std::stoi(match[1]);
      // Lines of the two writers may alternate freely, but a lost, doubled or swapped line breaks
      // its own writer's count.
      ASSERT_EQ(std::stoi(match[2]), next[writer]) << name << ": " << line;
      ++next[writer];
    }
  }
  // The loop can't notice lines missing at the very end; these totals do.
  EXPECT_EQ(next[0], kLinesPerProcess);
  EXPECT_EQ(next[1], kLinesPerProcess);
  // One header per process: emptying the log in a rotation adds none.
  EXPECT_EQ(headers, 2);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FileLogTwoProcessTest,
                         ::testing::Values(Scenario{"Unbuffered", false, FileLogHandler::kDefaultMaxFileSize},
                                           Scenario{"BufferedAndRotating", true, 128 * 1024}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
}  // namespace qv
