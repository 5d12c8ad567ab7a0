// The log-file handler (target 2): every record, whatever its level, appended
// to one text file that all processes of the user share.
//
// Sharing. Each write holds an exclusive lock on the whole log file, so lines
// of different processes never mix; every line names its executable and
// thread. Rotation and the listing of old logs run holding a second lock, on
// the file "." + base name + ".lock" beside the log. A writer that finds the
// log locked waits for the rotation lock, then for the log again, and writes
// anyway ("log stream ... is stuck") when both waits run out. Every wait is
// bounded and sleeps between attempts.
//
// File layout (the bracketed ANSI colour pieces only with colour on):
//   header  "*** <exe> pid <pid> started logging at <%c>\n", at every open
//   record  [c2] HHMMSS.mmm " <" exe "~" thread "> " [c3] tag letter " "
//           "[file:line] " [level colour] message [c0] "\n"
//   repeat  the latest repeat's record line without "\n" +
//           " (repeated N time)\n" / " (repeated N times)\n"
// Runs of identical records (LogRecord::IsRepeatOf) collapse into one repeat
// line, while buffering only.
//
// Buffering (on by default): lines are written when 64 KiB are pending, when a
// record arrives 100 ms or more after the last write, when a setting changes,
// on Flush() and when the handler is destroyed. There is no timer.
//
// Rotation. When a write would bring the file to its maximum size (128 MiB by
// default) the log is first copied to "<base>-YYYYMMDD<ext>" (then -0001 up to
// -0099 for the same day; the date is that of the log's modification time)
// and emptied; a log last written before today is rotated the same way when
// it is opened. The log is emptied only after the copy is complete: a copy
// that fails (disk full, I/O error) is removed, the log stays as it was and
// the next write past the maximum tries again. Files the handler creates are
// readable by the user only (0600). The rotation lock file is opened without
// truncating it and never through a link; so is the log itself when its path
// was set with `refuseLinks` (paths that come from other processes).
//
// Reports. The handler reports its own troubles as raw records through its
// owner logger (the process-wide one when it has none), which must outlive
// it. They reach the other handlers only: a thread already inside a file
// handler is ignored by every file handler.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loghandler.h"
#include "logrecord.h"

namespace qv {

class FileLogHandler : public BaseStdioLogHandler {
 public:
  // How long the handler waits for locks, in seconds. 0 makes exactly one
  // attempt. Tests shorten them.
  struct Waits {
    int64_t lockSeconds = 1;              // the log file's lock, per attempt
    int64_t rotationProbeSeconds = 1;     // first look at the rotation lock when the log is busy
    int64_t rotationSeconds = 10;         // the rotation lock, per attempt
    int64_t rotationDeadlineSeconds = 60; // all attempts at the rotation lock together
  };

  // (modification time in seconds since 1970, full path)
  using LogFileEntry = std::pair<int64_t, std::string>;

  static constexpr uint64_t kDefaultBufferSize = 65536;
  static constexpr uint64_t kDefaultFlushPeriodMs = 100;
  static constexpr uint64_t kDefaultMaxFileSize = 134217728;
  static constexpr int kDefaultMaxDatedFiles = 100;

  // A handler for GetDefaultLogFilePath(). Opens nothing yet.
  explicit FileLogHandler(Logger* owner);
  // Writes what is still buffered, then closes the files.
  ~FileLogHandler() override;

  // Opens the file when needed, then appends or buffers the record. An empty
  // record (no message, line 0, no file) only opens the file.
  void Write(const LogRecord& record) override;
  // Writes the buffered lines and a pending repeat line.
  void Flush() override;

  // GetUserConfigDirectory() + "logfile.txt".
  static std::string GetDefaultLogFilePath();

  // Closes the log and lock files and points the handler at `path`; the next
  // write opens it. Buffered text goes to the new file. With `refuseLinks`
  // a link in the last component of the path is not followed: the log does
  // not open.
  void SetLogFilePath(const std::string& path, bool refuseLinks = false);
  // The file last opened or to be opened; "" after a failed fallback.
  std::string GetLogFilePath() const;

  void SetBuffering(bool on);
  bool GetBuffering() const;
  // Stores the maximum; an open log that already reaches it is rotated now.
  void SetMaxLogFileSize(uint64_t bytes);
  uint64_t GetMaxLogFileSize() const;

  // The log and its dated copies in the log's directory, oldest first; empty
  // when the rotation lock could not be had.
  std::vector<LogFileEntry> GetLogsAtLocation();
  // The same without the files modified since today's local midnight.
  std::vector<LogFileEntry> GetLogsBeforeToday();

  // Whether the log file is open (tests).
  bool IsOpen() const;
  void SetWaitsForTesting(const Waits& waits);

 private:
  class InHandlerScope;

  void Report(const char* file, int line, const char* function, int level, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  // Everything below runs with mutex_ held and the thread marked as inside
  // a file handler.
  void CloseFiles();
  void EnsureFile();
  bool TryEnsureFile(int& error);
  bool TryEnsureLogRotateLockFile();
  bool RunUnderLogRotateLockFile(const std::function<void()>& action);
  void FlushPending();
  bool FlushStream(const std::string& text);
  void AppendBuffered(const std::string& line);
  uint64_t GetCurrentFileSize(FILE* file);
  void CheckLogFileSize(uint64_t pendingBytes);
  void CheckLogFileDate();
  void RotateExistingLog();
  void RotateOpenLog(FILE* log);
  bool MakeUniqueDatedLogFile(FILE* log, std::string& out);
  bool GetMidnightTime(int64_t& out);
  std::vector<LogFileEntry> DoGetLogsAtLocation();
  std::vector<LogFileEntry> DoGetLogsBeforeToday();
  std::vector<LogFileEntry> ListLogs(bool beforeTodayOnly);
  void FormatTimeHeader(std::string& out, int64_t time) const;
  void FormatRecord(std::string& out, const LogRecord& record) const;
  std::string LockFilePath() const;

  mutable std::mutex mutex_;
  std::string directory_;
  std::string baseName_;
  std::string extension_;
  std::string path_;
  std::string buffer_;
  LogRecord lastRecord_;
  int64_t repeatCount_ = 0;
  std::string pendingRepeatLine_;
  bool buffering_ = true;
  uint64_t bufferSize_ = kDefaultBufferSize;
  uint64_t flushPeriodMs_ = kDefaultFlushPeriodMs;
  int64_t lastFlushTime_ = 0;
  FILE* lockFile_ = nullptr;
  bool refuseLinks_ = false;
  uint64_t maxFileSize_ = kDefaultMaxFileSize;
  int maxDatedFiles_ = kDefaultMaxDatedFiles;
  Waits waits_;
  const std::string exeName_;
};

}  // namespace qv
