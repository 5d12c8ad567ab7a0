// The file log handler: dated and size rotation, a failed copy, the listing
// of old logs and waiting for locks that other descriptors hold.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filelog_fixture.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::DatedName;
using testing::FileLines;
using testing::FileLogTest;
using testing::ModificationTime;
using testing::ReadTextFile;
using testing::SetModificationTime;
using testing::WriteTextFile;

// Makes the handler rotate its log by age and by size and compares the log and its dated copies
// with what was written. FileLogRotationTest supplies logs of a chosen age or size;
// FileLogContentionTest adds second opens that hold the log or its lock file while the handler
// works. The handler's clock is fixed in 2024, but files it writes get the machine's real
// modification time. Copies are named after that time, so a test reads it before the rotation,
// which changes it by emptying the log.
constexpr int64_t kTwoDays = 2 * 86400;

class FileLogRotationTest : public FileLogTest {
 protected:
  // An existing log last written two days before the fixed date.
  void WriteOldLog(const std::string& content) {
    // Content first, time second: writing the file would set its modification time to the present
    // again.
    ASSERT_TRUE(WriteTextFile(path, content));
    SetModificationTime(path, oldTime);
  }
  std::string OldDated(const std::string& suffix = "") const {
    return DatedName(dir, "test", oldTime, ".log", suffix);
  }
  // Fills the open log with numbered lines until it holds at least `bytes`.
  std::vector<std::string> FillTo(uint64_t bytes) {
    std::vector<std::string> lines;
    // Measured on disk, header included, so callers turn buffering off first; otherwise the size
    // would stand still while the lines pile up in memory.
    while (ReadTextFile(path).size() < bytes) {
      lines.push_back(Line("line " + std::to_string(lines.size())));
      handler->Write(Record("line " + std::to_string(lines.size())));
    }
    return lines;
  }

  const int64_t oldTime = testing::kFixedSeconds - kTwoDays;
};

// The file is examined at the first Write, not when the path is set. Its modification time lies
// two days before the fixed clock, so the content is moved to a copy named after that day before
// "today" is written.
TEST_F(FileLogRotationTest, LogFromAnEarlierDayIsMovedAsideWhenOpened) {
  WriteOldLog("yesterday's line\n");
  handler->SetBuffering(false);
  handler->Write(Record("today"));

  EXPECT_EQ(ReadTextFile(OldDated()), "yesterday's line\n");
  // The copy takes over the log's own time, which the listing of old logs sorts by.
  EXPECT_EQ(ModificationTime(OldDated()), oldTime);
  const std::vector<std::string> lines = FileLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("*** "));
  EXPECT_EQ(lines[1], Line("today"));
  EXPECT_TRUE(reports->Saw("Moving old log file out of the way..."));
  EXPECT_TRUE(reports->Saw("Rotating log into " + OldDated() + "..."));
  EXPECT_TRUE(reports->Saw("Logging to " + path));  // emptied before the header

  // A second log of that day gets the next number.
  handler.reset();
  // The handler was destroyed above, so the next one opens this file afresh and finds an old log
  // again. The plain dated name is taken by now, which leads to -0001.
  WriteOldLog("another old line\n");
  handler = MakeHandler(path);
  handler->Write(Record("again"));
  EXPECT_EQ(ReadTextFile(OldDated("-0001")), "another old line\n");
  EXPECT_EQ(ReadTextFile(OldDated()), "yesterday's line\n");
}

TEST_F(FileLogRotationTest, NoRotationWhenEveryDatedNameOfTheDayIsTaken) {
  ASSERT_TRUE(WriteTextFile(OldDated(), "kept"));
  // The plain name and -0001 to -0099 make the 100 names that the handler tries.
  for (int n = 1; n <= 99; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%04d", n);
    ASSERT_TRUE(WriteTextFile(OldDated(suffix), "kept"));
  }
  WriteOldLog("still here\n");
  handler->SetBuffering(false);
  handler->Write(Record("appended"));

  EXPECT_TRUE(reports->Saw("All 100 existing files at " + OldDated() + " exist, cannot rotate"));
  EXPECT_FALSE(FileExists(OldDated("-0100")));
  const std::vector<std::string> lines = FileLines(path);
  // The old line, the header of this opening and the new record: without a free name the log is
  // continued rather than emptied.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "still here");
  EXPECT_EQ(lines[2], Line("appended"));
}

TEST_F(FileLogRotationTest, WriteThatWouldReachTheMaximumRotatesFirst) {
  handler->SetBuffering(false);
  handler->SetMaxLogFileSize(1000);
  std::vector<std::string> written;
  std::string dated;
  // Each round writes one record and then looks for a second file in the listing. The bound of 50
  // ends the loop if no rotation ever comes.
  while (dated.empty() && written.size() < 50) {
    const std::string message = "line " + std::to_string(written.size());
    written.push_back(Line(message));
    handler->Write(Record(message));
    const std::vector<FileLogHandler::LogFileEntry> logs = handler->GetLogsAtLocation();
    if (logs.size() == 2) dated = logs[0].second;
  }
  ASSERT_FALSE(dated.empty());
  EXPECT_NE(dated, path);
  // The last write found the log too full: the log was copied, emptied and
  // only then written, without a new header.
  EXPECT_THAT(FileLines(path), ElementsAre(written.back()));
  const std::size_t copySize = ReadTextFile(dated).size();
  // Together the two bounds pin the rule to the byte. With a maximum of 1000, a log of 949 bytes
  // still takes a line of 50 bytes with its newline, giving 999; a log of 950 would reach 1000 and
  // is rotated first.
  EXPECT_LT(copySize, 1000u);
  EXPECT_GE(copySize + written.back().size() + 1, 1000u);
  std::vector<std::string> copied = FileLines(dated);
  ASSERT_FALSE(copied.empty());
  EXPECT_THAT(copied[0], ::testing::StartsWith("*** "));
  copied.erase(copied.begin());
  // The last record went into the emptied log, so the copy holds the header and all the records
  // before it.
  written.pop_back();
  EXPECT_EQ(copied, written);
  EXPECT_TRUE(reports->Saw("... done!"));
}

TEST_F(FileLogRotationTest, LoweringTheMaximumBelowTheSizeRotatesAtOnce) {
  handler->SetBuffering(false);
  FillTo(2000);
  const std::string before = ReadTextFile(path);
  // Read before the rotation, because emptying the log changes this time and the copy is named
  // after the earlier one.
  const int64_t written = ModificationTime(path);

  handler->SetMaxLogFileSize(before.size() + 1);  // not reached: nothing happens
  EXPECT_EQ(ReadTextFile(path), before);
  // The setter itself rotates, without waiting for a record. No header or line follows, so the log
  // stays empty until the next write.
  handler->SetMaxLogFileSize(before.size() / 2);
  EXPECT_EQ(ReadTextFile(DatedName(dir, "test", written, ".log")), before);
  EXPECT_EQ(ReadTextFile(path), "");
  EXPECT_TRUE(reports->Saw("Log file is " + std::to_string(before.size()) + " bytes, rotating..."));
}

// The log must be emptied only after a complete copy exists. Here the copy breaks off part way,
// and the test checks that the log keeps every byte, that the partial copy is removed and that a
// later write can still rotate.
TEST_F(FileLogRotationTest, FailedCopyLeavesTheLogWholeAndIsRetried) {
  handler->SetBuffering(false);
  FillTo(20000);
  const std::string before = ReadTextFile(path);
  const std::string dated = DatedName(dir, "test", ModificationTime(path), ".log");

  // The process may not write files beyond 8 KiB: the copy runs short.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, the write fails with EFBIG instead, the "File too large" in the report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again without privileges. The log
  // has at least 20000 bytes, over the maximum of 10000, while a copy can't grow beyond 8192.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  handler->SetMaxLogFileSize(10000);
  // Limit and signal action belong to the whole process, so both are put back before the checks
  // and the second attempt.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);

  EXPECT_TRUE(reports->Saw("Log file backup to " + dated + " failed: File too large"));
  EXPECT_EQ(ReadTextFile(path), before);
  EXPECT_FALSE(FileExists(dated));  // the partial copy is gone

  // The next write past the maximum tries again, and succeeds.
  handler->Write(Record("after"));
  // The same dated name serves again: the failed attempt left neither a file there nor a changed
  // time on the log.
  EXPECT_EQ(ReadTextFile(dated), before);
  EXPECT_THAT(FileLines(path), ElementsAre(Line("after")));
}

TEST_F(FileLogRotationTest, ListsTheLogAndItsDatedCopiesOldestFirst) {
  // A name counts if it is the log's own or has digits after the dash, even when they form no
  // date, as in test-7.log. The times decide the order: by name, -0001 would come before the plain
  // copy of that day.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"test.log", testing::kFixedSeconds},         // today
      {"test-20240301.log", oldTime - 20},
      {"test-20240301-0001.log", oldTime - 10},
      {"test-7.log", testing::kFixedSeconds + 5},
      {"test-x.log", oldTime},                      // not a log name
      {"test.log.bak", oldTime},
      {"testing.log", oldTime},
      {"other.log", oldTime},
      {"test-1.txt", oldTime},
  };
  for (const auto& file : files) {
    ASSERT_TRUE(WriteTextFile(dir + file.first, "x"));
    SetModificationTime(dir + file.first, file.second);
  }
  // The name fits, but the link's target doesn't exist, so its attributes can't be read.
  ASSERT_EQ(::symlink((dir + "missing").c_str(), (dir + "test-2.log").c_str()), 0);

  EXPECT_THAT(handler->GetLogsAtLocation(),
              ElementsAre(FileLogHandler::LogFileEntry{oldTime - 20, dir + "test-20240301.log"},
                          FileLogHandler::LogFileEntry{oldTime - 10, dir + "test-20240301-0001.log"},
                          FileLogHandler::LogFileEntry{testing::kFixedSeconds, dir + "test.log"},
                          FileLogHandler::LogFileEntry{testing::kFixedSeconds + 5, dir + "test-7.log"}));
  // "Today" is the day of the fixed clock, and the file times are compared with it: test.log and
  // test-7.log drop out.
  EXPECT_THAT(handler->GetLogsBeforeToday(),
              ElementsAre(FileLogHandler::LogFileEntry{oldTime - 20, dir + "test-20240301.log"},
                          FileLogHandler::LogFileEntry{oldTime - 10, dir + "test-20240301-0001.log"}));
  // The broken link is left out with an ordinary warning.
  const std::vector<LogRecord> records = reports->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "Failed to get file attributes for " + dir + "test-2.log");
  EXPECT_FALSE(records[0].raw);
  EXPECT_EQ(records[0].level, LOG_LEVEL_WARNING);
}

// Another open of the log or of the lock file, as another process would
// hold them.
class FileLogContentionTest : public FileLogRotationTest {
 protected:
  // The log is opened before a test takes a lock, because a log already locked at opening would
  // send the handler to its fallback file.
  void SetUp() override {
    FileLogRotationTest::SetUp();
    handler->SetBuffering(false);
    handler->Write(Record("opened"));
  }
  void TearDown() override {
    // Closing the files releases their locks, so the handler is destroyed without having to wait
    // for them.
    for (FILE* file : held) std::fclose(file);
    FileLogRotationTest::TearDown();
  }
  FILE* Hold(const std::string& file) {
    // The lock belongs to this separate open and not to the process, so it blocks the handler
    // although both run in the same process. "r+" needs an existing file; the write in SetUp has
    // created both the log and its lock file.
    FILE* other = OpenSharedFile(file, "r+");
    EXPECT_NE(other, nullptr);
    EXPECT_TRUE(LockFile(other, 0));
    held.push_back(other);
    return other;
  }
  std::vector<FILE*> held;
};

TEST_F(FileLogContentionTest, StuckLogIsWrittenAnywayAfterBoundedWaits) {
  struct Case {
    bool rotationBusy;
    bool waitedForRotation;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.rotationBusy ? "rotation lock busy" : "rotation lock free");
    // The first round's lock on the log must go before Hold can take it again. Clearing the list
    // keeps TearDown from closing a file twice.
    for (FILE* file : held) std::fclose(file);
    held.clear();
    Hold(path);
    if (c.rotationBusy) Hold(dir + ".test.lock");
    // Reports from the earlier round stay in the list, so only those from this index on count.
    const std::size_t mark = reports->Count();
    handler->Write(Record(c.rotationBusy ? "busy" : "free"));
    // A busy log alone doesn't lead to this message; the handler waits for a rotation only if the
    // rotation lock is held too.
    EXPECT_EQ(reports->Saw("waiting for log rotation on " + path, mark), c.waitedForRotation);
    EXPECT_TRUE(reports->Saw("log stream " + path + " is stuck, writing anyway", mark));
    EXPECT_EQ(FileLines(path).back(), Line(c.rotationBusy ? "busy" : "free"));
  }
}

TEST_F(FileLogContentionTest, RotationGivesUpAtTheDeadline) {
  FillTo(2000);
  const std::string before = ReadTextFile(path);
  Hold(dir + ".test.lock");
  // At least 2000 bytes against a maximum of 1000 call for a rotation, but the lock can't be had
  // and the log stays as it is.
  handler->SetMaxLogFileSize(1000);
  EXPECT_TRUE(reports->Saw("Timed out waiting for logfile directory lock... forging ahead..."));
  EXPECT_EQ(ReadTextFile(path), before);
  EXPECT_EQ(handler->GetLogsAtLocation().size(), 0u);  // the listing gives up as well
}

TEST_F(FileLogContentionTest, RotationWaitsForTheLockUntilItIsFree) {
  FillTo(2000);
  const std::string before = ReadTextFile(path);
  const int64_t written = ModificationTime(path);
  FILE* lock = Hold(dir + ".test.lock");
  // Only the last of the four waits is made long, the one for the directory lock, so that the
  // handler is still trying when the lock is released.
  handler->SetWaitsForTesting(FileLogHandler::Waits{0, 0, 0, 3600});
  // The holder lets go once the handler says it is waiting.
  reports->SetHook([lock](const LogRecord& record) {
    // The hook runs on the logging thread, inside SetMaxLogFileSize, so no second thread is
    // needed. It only unlocks; the file stays in the held list and is closed in TearDown.
    if (record.message == "Waiting for logfile directory lock...") UnlockFile(lock);
  });
  handler->SetMaxLogFileSize(1000);
  // Removed before the checks, so that the hook can't touch the file once TearDown has closed it.
  reports->SetHook(nullptr);
  EXPECT_TRUE(reports->Saw("Waiting for logfile directory lock..."));
  EXPECT_FALSE(reports->Saw("Timed out waiting for logfile directory lock... forging ahead..."));
  EXPECT_EQ(ReadTextFile(DatedName(dir, "test", written, ".log")), before);
  EXPECT_THAT(ReadTextFile(path), IsEmpty());
}

TEST_F(FileLogContentionTest, ALogLockedAtOpeningSendsTheProcessToTheFallback) {
  handler->SetLogFilePath(path);  // closed; the next write opens again
  Hold(path);
  handler->Write(Record("elsewhere"));
  EXPECT_TRUE(reports->Saw("*** failed to open log stream: " + path + " (" + GetErrorString(EDEADLK) + ")"));
  // The fallback keeps the directory and extension of the failed path, and from then on it is the
  // handler's path.
  EXPECT_EQ(handler->GetLogFilePath(), dir + "logfile.log");
  EXPECT_THAT(Body(dir + "logfile.log"), ElementsAre(Line("elsewhere")));
}

}  // namespace
}  // namespace qv
