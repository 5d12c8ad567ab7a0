// The file log handler: line layout, buffering and its flush triggers,
// repeat collapsing, file names, opening failures and file permissions.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filelog_fixture.h"
#include "process.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::FileLines;
using testing::FileLogTest;
using testing::PermissionBits;
using testing::ReadTextFile;
using testing::WriteTextFile;

// Sends records to a file handler, changes its settings and reads the log file back as text. The
// clock stands still unless a test moves g_fakeTicks, which makes time stamps predictable and
// keeps buffered lines in memory until enough time or text builds up, a setting changes, Flush is
// called or the handler is destroyed. Tests that read the file straight after a write therefore
// turn buffering off or flush first. What the handler has to say about its own files goes to the
// reports handler, never into the log.
TEST_F(FileLogTest, WritesHeaderAndRecordLines) {
  handler->SetBuffering(false);
  LogRecord tagged = Record("tagged", LOG_LEVEL_WARNING, 7);
  tagged.tag = "TAG";
  handler->Write(Record("hello"));
  handler->Write(tagged);
  handler->Write(Record("", LOG_LEVEL_ERROR, 9));  // empty message, but a call site

  const std::string header = "*** " + GetExecutableName() + " pid " +
                             std::to_string(Process::GetCurrentProcessId()) +
                             " started logging at Tue Mar  5 12:34:56 2024";
  // A tag stands directly before the level letter, with no space between them: "TAG" and "W" give
  // "TAGW".
  EXPECT_THAT(FileLines(path), ElementsAre(header, Line("hello"),
                                           "123456.789 <" + GetExecutableName() +
                                               "~main> TAGW [widget.cpp:7] tagged",
                                           Line("", "E", 9)));
}

TEST_F(FileLogTest, ColourWrapsThePiecesOfALine) {
  handler->SetBuffering(false);
  handler->SetColorEnabled(true);
  handler->Write(Record("careful", LOG_LEVEL_WARNING));
  // Time and thread are dim, level and call site magenta, and a warning's text bold yellow. The
  // closing reset keeps the colour from running into the next line.
  const std::string expected = std::string("\x1b[2m") + "123456.789 <" + GetExecutableName() +
                               "~main> \x1b[35mW [widget.cpp:42] \x1b[1;33mcareful\x1b[m";
  EXPECT_THAT(Body(), ElementsAre(expected));
}

TEST_F(FileLogTest, EmptyRecordOnlyOpensTheFile) {
  LogRecord empty;
  // With neither a message nor a file name there is nothing to print. An empty message with a call
  // site, as in the test above, still gives a line.
  empty.file = nullptr;
  handler->Write(empty);
  EXPECT_TRUE(handler->IsOpen());
  EXPECT_EQ(FileLines(path).size(), 1u);  // the header alone
  EXPECT_THAT(Body(), IsEmpty());
}

TEST_F(FileLogTest, BufferedLinesWaitForSizeOrAgeOfTheLastWrite) {
  handler->Write(Record("first"));
  EXPECT_THAT(Body(), IsEmpty());

  // 99 ms after the opening is one short of the limit of 100 ms, so both lines stay in memory.
  testing::g_fakeTicks += 99 * kTicksPerMillisecond;
  handler->Write(Record("second"));
  EXPECT_THAT(Body(), IsEmpty());

  testing::g_fakeTicks += 1 * kTicksPerMillisecond;  // 100 ms after the handler's last write
  // Age is checked when a record arrives; this one takes the two waiting lines with it, hence
  // three.
  handler->Write(Record("third"));
  EXPECT_EQ(Body().size(), 3u);

  // Measured from that write now, not from the start.
  testing::g_fakeTicks += 50 * kTicksPerMillisecond;
  handler->Write(Record("fourth"));
  EXPECT_EQ(Body().size(), 3u);

  // 64 KiB pending forces a write whatever the clock says.
  const std::string big(1000, 'x');
  // The clock now stays at 50 ms, so only the amount of text can cause a write. Each line has over
  // 1000 bytes, so at most 66 are needed to reach 65536, well within the bound of 100.
  int written = 0;
  while (Body().size() == 3u && written < 100) handler->Write(Record(big + std::to_string(written++)));
  const std::vector<std::string> body = Body();
  // Three lines from the first write, "fourth", which was still waiting, and the big ones.
  ASSERT_EQ(body.size(), 4u + written);
  // Adds up what was pending, newlines included, from "fourth" at index 3. The total must reach
  // 65536 with the last line and not before it.
  std::size_t pending = 0;
  for (std::size_t i = 3; i < body.size(); ++i) pending += body[i].size() + 1;
  EXPECT_GE(pending, 65536u);
  EXPECT_LT(pending - (body.back().size() + 1), 65536u);
}

TEST_F(FileLogTest, SettingsChangesFlushAndDestructionWritesTheRest) {
  handler->Write(Record("one"));
  handler->SetBuffering(true);  // unchanged: nothing written
  EXPECT_THAT(Body(), IsEmpty());
  // A real change of the setting writes the pending text at once, while setting the same value
  // above did nothing.
  handler->SetBuffering(false);
  EXPECT_THAT(Body(), ElementsAre(Line("one")));
  handler->Write(Record("two"));  // unbuffered: at once
  EXPECT_EQ(Body().size(), 2u);

  handler->SetBuffering(true);
  handler->Write(Record("three"));
  handler->Flush();
  EXPECT_EQ(Body().size(), 3u);

  handler->Write(Record("four"));
  handler.reset();
  EXPECT_THAT(Body(), ElementsAre(Line("one"), Line("two"), Line("three"), Line("four")));
}

TEST_F(FileLogTest, CollapsesRepeatsWhileBuffering) {
  struct Case {
    const char* name;
    bool buffering;
    std::vector<LogRecord> records;
    std::vector<std::string> lines;
  };
  const LogRecord a = Record("again");
  const LogRecord b = Record("other");
  const LogRecord aElsewhere = Record("again", LOG_LEVEL_INFO, 43);
  const std::vector<Case> cases = {
      {"two give one repeat", true, {a, a}, {Line("again"), Line("again") + " (repeated 1 time)"}},
      {"three give two", true, {a, a, a}, {Line("again"), Line("again") + " (repeated 2 times)"}},
      // The record that ends a run is not compared with the next one.
      {"run ended", true, {a, a, b, b, a},
       {Line("again"), Line("again") + " (repeated 1 time)", Line("other"), Line("other"), Line("again")}},
      {"same text elsewhere", true, {a, aElsewhere}, {Line("again"), Line("again", "I", 43)}},
      {"unbuffered", false, {a, a, a}, {Line("again"), Line("again"), Line("again")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + c.name + ".log";
    auto h = MakeHandler(file);
    h->SetBuffering(c.buffering);
    for (const LogRecord& record : c.records) h->Write(record);
    // The count of a run still going on is written when the handler is destroyed, so the file is
    // read only after this.
    h.reset();
    EXPECT_THAT(Body(file), ElementsAreArray(c.lines));
  }
}

TEST_F(FileLogTest, RepeatLineCarriesTheLatestRepeatsTime) {
  handler->Write(Record("tick"));
  // 20 ms is below the age limit, so the repeat is still counted in memory. Its time, .789 plus
  // .020, gives the .809 checked below.
  testing::g_fakeTicks += 20 * kTicksPerMillisecond;
  handler->Write(Record("tick"));
  handler->Flush();
  const std::vector<std::string> body = Body();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[1].substr(0, 10), "123456.809");
  EXPECT_THAT(body[1], ::testing::EndsWith("tick (repeated 1 time)"));
}

TEST_F(FileLogTest, SplitsThePathIntoDirectoryBaseNameAndExtension) {
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The relative paths in the table need a known working directory. It belongs to the whole
  // process, so the test returns to the saved one at the end.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  struct Case {
    const char* path;
    const char* before;  // GetLogFilePath before the first write
    const char* opened;  // after it
    const char* lockFile;
  };
  // The last dot starts the extension: a.b.c has the base name a.b, and so the lock file
  // .a.b.lock. A path without a directory is reported bare until the file is opened, then with
  // "./" in front.
  const Case cases[] = {
      {"mylog.txt", "mylog.txt", "./mylog.txt", ".mylog.lock"},
      {"./dotted.txt", "dotted.txt", "./dotted.txt", ".dotted.lock"},
      {"sub/a.b.c", "sub/a.b.c", "sub/a.b.c", "sub/.a.b.lock"},
      {"noext", "noext", "./noext", ".noext.lock"},
  };
  ASSERT_EQ(::mkdir("sub", 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    handler->SetLogFilePath(c.path);
    EXPECT_EQ(handler->GetLogFilePath(), c.before);
    handler->Write(Record("x"));
    EXPECT_EQ(handler->GetLogFilePath(), c.opened);
    EXPECT_TRUE(FileExists(c.opened));
    EXPECT_TRUE(FileExists(c.lockFile));
  }
  // Destroyed while the temporary directory is still current, since the handler's path is relative
  // to it.
  handler.reset();
  ASSERT_EQ(::chdir(saved), 0);
}

TEST_F(FileLogTest, ReportsLoggingToOnlyForANewOrEmptyFile) {
  struct Case {
    const char* name;
    bool exists;
    const char* content;
    bool reported;
  };
  const Case cases[] = {
      {"new", false, "", true},
      {"empty", true, "", true},
      {"used", true, "older line\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + c.name + ".log";
    if (c.exists) {
      ASSERT_TRUE(WriteTextFile(file, c.content));
    }
    // The earlier cases' reports remain in the list, so the search starts behind them.
    const std::size_t mark = reports->Count();
    auto h = MakeHandler(file);
    h->Write(Record("x"));
    h.reset();
    EXPECT_EQ(reports->Saw("Logging to " + file, mark), c.reported);
    // The report is for the console: never in the file itself.
    EXPECT_EQ(ReadTextFile(file).find("Logging to"), std::string::npos);
    // A used file keeps its old line and gains a header and the record, three in all; a new or
    // empty one has just the last two.
    EXPECT_EQ(FileLines(file).size(), c.exists && *c.content ? 3u : 2u);
  }
  const std::vector<LogRecord> records = reports->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records[0].raw);
  EXPECT_EQ(records[0].level, LOG_LEVEL_INFO);
}

TEST_F(FileLogTest, OpenFailureTriesTheFallbackThenGivesUp) {
  // An ordinary file stands where the path needs a directory, so neither a lock file nor a log,
  // nor the fallback beside it, can be created.
  ASSERT_TRUE(WriteTextFile(dir + "plain", "not a directory"));
  const std::string bad = dir + "plain/app.log";
  handler->SetLogFilePath(bad);
  logger.AddLogHandler(handler);
  logger.LogMessage(false, "", "src/widget.cpp", 42, "Widget::Update", LOG_LEVEL_INFO, "%s",
                    "still on the console");

  EXPECT_FALSE(handler->IsOpen());
  // With the fallback failed too, the path is cleared.
  EXPECT_EQ(handler->GetLogFilePath(), "");
  // The reports handler was added to the logger first, so it has the message before the file
  // handler tries to open anything. Each of the two attempts then fails twice, first at the lock
  // file and then at the log.
  EXPECT_THAT(reports->Messages(),
              ElementsAre("still on the console",
                          "failed to create lockfile " + dir + "plain/.app.lock, cannot rotate logs (Not a directory)",
                          "*** failed to open log stream: " + bad + " (Not a directory)",
                          "failed to create lockfile " + dir + "plain/.logfile.lock, cannot rotate logs (Not a directory)",
                          "failed to open fallback " + dir + "plain/logfile.log (Not a directory)"));
  for (const LogRecord& record : reports->Records()) {
    if (record.message != "still on the console") {
      EXPECT_TRUE(record.raw);
      EXPECT_EQ(record.level, LOG_LEVEL_ERROR);
    }
  }
}

TEST_F(FileLogTest, FallbackNameIsUsedWhenTheFileItselfCannotBeOpened) {
  // The directory above is usable, so the lock file causes no error and only the opening of the
  // log itself fails.
  ASSERT_EQ(::mkdir((dir + "taken.log").c_str(), 0700), 0);  // a directory where the log should be
  handler->SetLogFilePath(dir + "taken.log");
  handler->Write(Record("rescued"));
  EXPECT_TRUE(reports->Saw("*** failed to open log stream: " + dir + "taken.log (Is a directory)"));
  EXPECT_EQ(handler->GetLogFilePath(), dir + "logfile.log");
  // Buffering is on by default, and the record has to reach the fallback file before it is read.
  handler->Flush();
  EXPECT_THAT(Body(dir + "logfile.log"), ElementsAre(Line("rescued")));
}

TEST_F(FileLogTest, BufferedTextFollowsAChangeOfPath) {
  handler->Write(Record("before"));
  const std::string other = dir + "other.log";
  handler->SetLogFilePath(other);
  handler->Flush();
  // Opening the first file wrote its header, but the record was still in memory and went to the
  // new path.
  EXPECT_THAT(Body(path), IsEmpty());
  EXPECT_THAT(Body(other), ElementsAre(Line("before")));
}

TEST_F(FileLogTest, CreatesFilesForTheUserOnly) {
  // With the mask cleared, the bits checked below are those the handler itself asks for, whatever
  // the user's own mask is.
  const mode_t previous = ::umask(0);
  handler->SetBuffering(false);
  handler->Write(Record("x"));
  const int64_t written = testing::ModificationTime(path);
  // Any content exceeds one byte, so the copy exists when the call returns. It is named after the
  // time read just before.
  handler->SetMaxLogFileSize(1);  // rotates at once into a dated copy
  ::umask(previous);
  EXPECT_EQ(PermissionBits(path), 0600u);
  EXPECT_EQ(PermissionBits(dir + ".test.lock"), 0600u);
  EXPECT_EQ(PermissionBits(testing::DatedName(dir, "test", written, ".log")), 0600u);
}

TEST_F(FileLogTest, DefaultPathIsInTheUserConfigurationDirectory) {
  EXPECT_EQ(FileLogHandler::GetDefaultLogFilePath(), GetUserConfigDirectory() + "logfile.txt");
  // Constructing a handler opens nothing, so this one leaves the user's real log file alone.
  FileLogHandler fresh(&logger);
  EXPECT_EQ(fresh.GetLogFilePath(), FileLogHandler::GetDefaultLogFilePath());
  EXPECT_TRUE(fresh.GetBuffering());
  // 128 * 1024 * 1024 bytes.
  EXPECT_EQ(fresh.GetMaxLogFileSize(), 134217728u);
  EXPECT_FALSE(fresh.ColorEnabled());
  EXPECT_EQ(fresh.Target(), LOG_TARGET_FILE);
  EXPECT_FALSE(fresh.IsOpen());
}

TEST_F(FileLogTest, LoggerCreatesAFileHandlerForTheFileTarget) {
  auto file = logger.GetOrCreateFileLogHandler();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(logger.GetFileLogHandler(), file);
  // A second request returns the handler that already exists, so the logger doesn't end up with
  // two for the file target.
  EXPECT_EQ(logger.GetOrCreateFileLogHandler(), file);
}

}  // namespace
}  // namespace qv
