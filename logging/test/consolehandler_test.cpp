/*
 * Checks the console handlers and the formatting helpers they share. Most layout checks send a
 * hand-made record through a handler into a temporary file and compare the exact bytes read back.
 * Others call the static helpers directly, vary the colour variable in the environment, or replace
 * the stream by one that fails. The tests change process-wide state, namely the environment, the
 * verbosity of the global logger and, briefly, standard error, so they set what they need first
 * and must not run in parallel within one process.
 */
#include "stdiologhandler.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logger.h"
#include "process.h"

namespace qv {
namespace {

// Expected lines contain this pid wherever the process-wide verbosity is 4 or more.
const std::string kPid = std::to_string(Process::GetCurrentProcessId());

// The fixed call site yields "[SparseDevice]" or "[sparsedevice.cpp:88]" in the expected texts.
// The severe flag must be derived from the level here, because Write goes by the flag and not by
// the level.
LogRecord MakeRecord(int level, bool raw, const char* tag = nullptr, const char* message = "msg") {
  LogRecord record;
  record.tag = tag;
  record.file = "/src/devices/sparsedevice.cpp";
  record.line = 88;
  record.function = "qv::SparseDevice::Update";
  record.level = level;
  record.raw = raw;
  record.severe = IsSevereLevel(level);
  record.message = message;
  return record;
}

// Everything a handler printed to a temporary stream.
std::string Printed(StdioLogHandler& handler, FILE* stream, const LogRecord& record) {
  // Going back to the start and cutting the file to zero length removes what an earlier call
  // printed, so each result holds one record's output only.
  std::rewind(stream);
  ::ftruncate(::fileno(stream), 0);
  handler.Write(record);
  std::fflush(stream);
  // A stream used for both needs repositioning between writing and reading.
  std::rewind(stream);
  std::string text;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
  return text;
}

class ConsoleHandlerTest : public ::testing::Test {
 protected:
  // A QVLOG_COLOR inherited from the caller's shell would override the colour that the tests pass
  // to the handlers.
  void SetUp() override {
    ::unsetenv("QVLOG_COLOR");
    stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
  }
  void TearDown() override {
    // LineLayout raises the level of the global logger, which outlives the fixture, so it is put
    // back for later tests.
    Logger::Instance().SetLogLevel(LOG_LEVEL_INFO);
    std::fclose(stream);
  }
  Logger owner{false};
  FILE* stream = nullptr;
};

// Each row gives the handler's target, the record's level, raw flag and tag, the process-wide
// verbosity, and the colour setting. Row {0, 5, false, "TAG", 4} shows two rules at once:
// verbosity 4 is enough to add the pid, and a level 5 record is still printed, since the handler
// makes no verbosity test of its own.
TEST_F(ConsoleHandlerTest, LineLayout) {
  struct Case {
    int target;
    int level;
    bool raw;
    const char* tag;
    int verbosity;
    bool colour;
    std::string expected;
  };
  const std::string E = "\x1b[";
  const Case cases[] = {
      // Acceptance: severe records on standard error only, the others on
      // standard output only, raw or not.
      {0, 3, false, nullptr, 3, false, "I [SparseDevice] msg\n"},
      {1, 3, false, nullptr, 3, false, ""},
      {1, 2, false, nullptr, 3, false, "W [SparseDevice] msg\n"},
      {0, 2, true, nullptr, 3, false, ""},
      {1, 1, false, nullptr, 3, false, "E [sparsedevice.cpp:88] msg\n"},
      {1, 0, false, nullptr, 3, false, "F [sparsedevice.cpp:88] msg\n"},
      {0, 4, false, nullptr, 5, false, kPid + " V [SparseDevice] msg\n"},
      {0, 5, false, "TAG", 4, false, "TAG " + kPid + " T [SparseDevice] msg\n"},
      {0, 3, false, "TAG", 3, false, "TAG I [SparseDevice] msg\n"},
      {0, 7, false, nullptr, 3, false, "? [SparseDevice] msg\n"},
      // Raw records carry the level name for severe levels only.
      {1, 2, true, "TAG", 3, false, "warning: msg\n"},
      {1, 1, true, nullptr, 3, false, "error: msg\n"},
      {1, 0, true, nullptr, 3, false, "FATAL: msg\n"},
      {1, -1, true, nullptr, 3, false, "???: msg\n"},
      {0, 3, true, nullptr, 4, false, "msg\n"},
      {0, 7, true, nullptr, 3, false, "msg\n"},
      // Colour: magenta header, reset, level colour, message, reset after the line end.
      {0, 3, false, nullptr, 3, true, E + "35mI [SparseDevice] " + E + "m" + E + "mmsg\n" + E + "m"},
      {1, 1, false, nullptr, 3, true,
       E + "35mE [sparsedevice.cpp:88] " + E + "m" + E + "1;31mmsg\n" + E + "m"},
      {0, 4, true, nullptr, 3, true, E + "1;34mmsg\n" + E + "m"},
      {1, 2, true, nullptr, 3, true, E + "1;33mwarning: msg\n" + E + "m"},
  };
  for (const Case& test : cases) {
    StdioLogHandler handler(&owner, test.target, stream, test.colour);
    // Set on the global logger, not on owner, because the pid rule reads the process-wide level.
    Logger::Instance().SetLogLevel(test.verbosity);
    EXPECT_EQ(Printed(handler, stream, MakeRecord(test.level, test.raw, test.tag)), test.expected)
        << "target " << test.target << " level " << test.level << " raw " << test.raw;
  }
}

TEST_F(ConsoleHandlerTest, EmptyRecordsAreDroppedUnlessTheyHaveASourceLine) {
  StdioLogHandler handler(&owner, LOG_TARGET_STDOUT, stream, false);
  LogRecord record = MakeRecord(3, false, nullptr, "");
  record.line = 0;
  record.file = "";
  EXPECT_EQ(Printed(handler, stream, record), "");
  record.file = nullptr;
  EXPECT_EQ(Printed(handler, stream, record), "");
  record.line = 12;
  EXPECT_EQ(Printed(handler, stream, record), "I [SparseDevice] \n");
}

// With a limit of 16, "TwentyCharacterClass" is cut to "TwentyCharacterC". Names that say little,
// such as "TestBody" or a lambda, fall back to file and line; there the limit applies to the file
// name alone, so ":88" still follows 16 characters.
TEST(LogHandlerTest, ShortFunctionName) {
  struct Case {
    const char* function;
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {"ns::Class::Method", "/a/b.cpp", "Class"},
      {"Class::Method", "/a/b.cpp", "Class"},
      {"ns::TwentyCharacterClass::M", "/a/b.cpp", "TwentyCharacterC"},
      {"main", "/a/b.cpp", "main"},
      {"AFunctionNameLongerThanSixteen", "/a/b.cpp", "AFunctionNameLon"},
      {"TestBody", "/a/b.cpp", "b.cpp:88"},
      {"<lambda()>", "/a/b.cpp", "b.cpp:88"},
      {"operator()", "/a/averyveryverylongname.cpp", "averyveryverylon:88"},
      {"TestBody", nullptr, "88"},
      {"::f", "/a/b.cpp", ""},
      {"Class::", "/a/b.cpp", "Class"},
      {"", "/a/b.cpp", ""},
  };
  for (const Case& test : cases) {
    LogRecord record = MakeRecord(3, false);
    record.function = test.function;
    record.file = test.file;
    EXPECT_EQ(LogHandler::ShortFunctionName(record, 16), test.expected) << test.function;
  }
}

TEST(LogHandlerTest, PrefixesAndLevelTables) {
  std::string out;
  LogRecord record = MakeRecord(2, false);
  LogHandler::FormatLogPrefix(out, record);
  EXPECT_EQ(out, "[SparseDevice] ");
  // The formatting helpers append to the string, so it is emptied before each check.
  out.clear();
  record.level = 1;
  LogHandler::FormatLogPrefix(out, record);
  // At level 1 the prefix switches from the class name to file and line, even though the function
  // is unchanged.
  EXPECT_EQ(out, "[sparsedevice.cpp:88] ");
  out.clear();
  record.file = nullptr;
  LogHandler::FormatFileLinePrefix(out, record);
  EXPECT_EQ(out, "[qv::SparseDevice::Update] ");
  out.clear();
  record.function = nullptr;
  LogHandler::FormatFileLinePrefix(out, record);
  EXPECT_EQ(out, "[???] ");

  const char* names[] = {"???", "FATAL", "error", "warning", "info", "verbose", "trace", "???"};
  const char* letters[] = {"?", "F", "E", "W", "I", "V", "T", "?"};
  const int colours[] = {7, 7, 7, 6, 0, 4, 5, 7};
  // The tables start at level -1, hence the index level + 1. Both ends, -1 and 6, lie just outside
  // the valid levels and check the fallback entries.
  for (int level = -1; level <= 6; ++level) {
    EXPECT_STREQ(LogHandler::LogLevelName(level), names[level + 1]);
    EXPECT_STREQ(LogHandler::LevelLetter(level), letters[level + 1]);
    EXPECT_EQ(LogHandler::LevelColor(level), colours[level + 1]);
  }
  EXPECT_STREQ(BaseStdioLogHandler::AnsiSequence(1), "\x1b[1;37m");
  EXPECT_STREQ(BaseStdioLogHandler::AnsiSequence(2), "\x1b[2m");
  EXPECT_STREQ(BaseStdioLogHandler::AnsiSequence(5), "\x1b[1;30m");
  // Numbers outside the colour table, on either side, give the plain reset sequence.
  EXPECT_STREQ(BaseStdioLogHandler::AnsiSequence(8), "\x1b[m");
  EXPECT_STREQ(BaseStdioLogHandler::AnsiSequence(-1), "\x1b[m");
}

TEST(LogHandlerTest, FormatLogTime) {
  // 2024-01-02 03:04:05.678 UTC; tests run with TZ=UTC and the C locale.
  const int64_t ticks = 1704164645LL * 10000000 + 6789999;
  std::string out;
  LogHandler::FormatLogTime(out, ticks, false);
  // The 6789999 ticks of 100 ns are 678.9999 ms; the expected .678 shows that the fraction is cut,
  // as rounding would give .679.
  EXPECT_EQ(out, "030405.678");
  out.clear();
  LogHandler::FormatLogTime(out, ticks, true);
  EXPECT_EQ(out, "Tue Jan  2 03:04:05 2024");
}

// Only the exact lower-case words and "0" switch colour off. "OFF" and an empty value count as set
// and switch it on, even for the plain handler.
TEST(LogHandlerTest, ColourSettingFromTheEnvironment) {
  Logger owner(false);
  struct Case {
    const char* value;  // null: unset
    bool stdioColour;
    bool terminalColour;
  };
  const Case cases[] = {
      {nullptr, false, true}, {"0", false, false},    {"off", false, false}, {"no", false, false},
      {"false", false, false}, {"OFF", true, true},   {"", true, true},      {"1", true, true},
  };
  for (const Case& test : cases) {
    if (test.value == nullptr) {
      ::unsetenv("QVLOG_COLOR");
    } else {
      ::setenv("QVLOG_COLOR", test.value, 1);
    }
    // Built inside the loop, after the variable is changed, because the constructors read it.
    StdioLogHandler stdio(&owner, LOG_TARGET_STDOUT);
    TerminalLogHandler terminal(&owner, LOG_TARGET_STDERR);
    const char* shown = test.value != nullptr ? test.value : "(unset)";
    EXPECT_EQ(stdio.ColorEnabled(), test.stdioColour) << shown;
    EXPECT_EQ(terminal.ColorEnabled(), test.terminalColour) << shown;
    // The return value tells whether the variable was set, not whether colour is on.
    EXPECT_EQ(stdio.ReadColorSetting(), test.value != nullptr);
  }
  ::unsetenv("QVLOG_COLOR");
}

// A stream whose first write fails; counts the write calls it sees.
struct FlakyStream {
  int calls = 0;
  static ssize_t Write(void* cookie, const char*, size_t size) {
    auto* self = static_cast<FlakyStream*>(cookie);
    // Only the first call fails. A later one would succeed, so an unchanged count shows that the
    // handler stopped trying, not that the stream kept failing.
    return ++self->calls == 1 ? -1 : static_cast<ssize_t>(size);
  }
};

TEST_F(ConsoleHandlerTest, FailedWriteSilencesTheHandlerForGood) {
  FlakyStream flaky;
  cookie_io_functions_t io{};
  io.write = &FlakyStream::Write;
  FILE* failing = ::fopencookie(&flaky, "w", io);
  ASSERT_NE(failing, nullptr);
  {
    StdioLogHandler handler(&owner, LOG_TARGET_STDOUT, failing, false);
    handler.Write(MakeRecord(3, false));
    EXPECT_EQ(flaky.calls, 1);
    handler.Write(MakeRecord(3, false));
    // Raw records are silenced too, although they get past muting.
    handler.Write(MakeRecord(3, true));
  }
  // The test closes the stream, since the handler only borrows it; the inner scope ends the
  // handler first.
  std::fclose(failing);
  EXPECT_EQ(flaky.calls, 1);
}

TEST(ConsoleHandlerDeathTest, WriteToAClosedPipeDoesNotKillTheProcess) {
  // The statement runs in a child process. With the read end closed, an unhandled SIGPIPE would
  // end the child by signal instead of exit code 0. The second write checks that a silenced
  // handler is still usable.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        ::close(fds[0]);
        FILE* writer = ::fdopen(fds[1], "w");
        Logger owner(false);
        StdioLogHandler handler(&owner, LOG_TARGET_STDOUT, writer, false);
        handler.Write(MakeRecord(3, false));
        handler.Write(MakeRecord(3, false));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleFactoryTest, CreateLogHandlerPicksTheTerminalHandlerOnATerminal) {
  ::unsetenv("QVLOG_COLOR");
  Logger owner(false);
  // Under the test runner standard output is not a terminal.
  if (::isatty(STDOUT_FILENO) == 0) {
    auto handler = CreateLogHandler(owner, LOG_TARGET_STDOUT);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(dynamic_cast<TerminalLogHandler*>(handler.get()), nullptr);
    EXPECT_NE(dynamic_cast<StdioLogHandler*>(handler.get()), nullptr);
    EXPECT_FALSE(handler->ColorEnabled());
  }
  // Put a pseudo-terminal behind standard error for a moment.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Pending output is flushed first so that it reaches the real standard error and not the
  // pseudo-terminal.
  std::fflush(stderr);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(slave, STDERR_FILENO);
  // The factory must run while descriptor 2 is the terminal. The descriptor is restored before the
  // checks, so that their failure messages go to the usual place.
  auto handler = CreateLogHandler(owner, LOG_TARGET_STDERR);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(slave);
  ::close(master);
  ASSERT_NE(handler, nullptr);
  EXPECT_NE(dynamic_cast<TerminalLogHandler*>(handler.get()), nullptr);
  EXPECT_TRUE(handler->ColorEnabled());
  EXPECT_EQ(handler->Target(), LOG_TARGET_STDERR);
}

}  // namespace
}  // namespace qv
