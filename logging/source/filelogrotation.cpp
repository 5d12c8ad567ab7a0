// FileLogHandler: rotation into dated copies and the listing of old logs.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fileloghandler.h"
#include "filelogscope.h"
#include "logfilestat.h"
#include "osutils.h"
#include "steadyclock.h"

namespace qv {
namespace {

// One read's worth of log; 64 such chunks fill the copy's 1 MiB buffer, so the copy reaches the
// disk in few large writes.
constexpr std::size_t kCopyChunkSize = 16384;
constexpr std::size_t kCopyBufferSize = 1 << 20;

// Whether anything at all (file, directory, link) already has this name.
bool NameTaken(const std::string& path) {
  return FileExists(path) || IsDirectory(path) || IsSymbolicLink(path);
}

// baseName + extension, or baseName + a run of '-' and digits + extension
// (the extension non-empty, so that it starts with its '.').
bool IsLogName(const std::string& name, const std::string& baseName, const std::string& extension) {
  if (name.size() < baseName.size() || name.compare(0, baseName.size(), baseName) != 0) return false;
  const std::string rest = name.substr(baseName.size());
  // With "app" and ".log", "app.log" matches here. In "app-0001.log" the run covers "-0001" and
  // the rest equals the extension, while "app-old.log" fails because the run stops at 'o'.
  if (rest == extension) return true;
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '-' || std::isdigit(static_cast<unsigned char>(rest[i])))) ++i;
  return i > 0 && i < rest.size() && rest[i] == '.' && rest.compare(i, std::string::npos, extension) == 0;
}

}  // namespace

// Called from FlushStream with the log locked. Rotates as soon as the pending text would bring the
// file to the maximum: with a maximum of 1000 and 990 bytes present, 9 more are appended, 10 more
// rotate first. An empty log is left alone however large the text is, since a copy of it would
// hold nothing.
void FileLogHandler::CheckLogFileSize(uint64_t pendingBytes) {
  FILE* log = Stream();
  if (log == nullptr || lockFile_ == nullptr) return;
  const uint64_t size = GetCurrentFileSize(log);
  if (size == 0 || size + pendingBytes < maxFileSize_) return;
  QV_FILELOG_REPORT(LOG_LEVEL_VERBOSE, "Log file is %llu bytes, rotating...",
                    static_cast<unsigned long long>(size));
  RunUnderLogRotateLockFile([this, log] { RotateOpenLog(log); });
  QV_FILELOG_REPORT(LOG_LEVEL_VERBOSE, "... done!");
}

void FileLogHandler::CheckLogFileDate() {
  if (lockFile_ == nullptr) return;
  // Listing and rotating under one hold of the rotation lock: another
  // process opening the same old log at the same moment then finds it
  // already rotated instead of rotating it a second time.
  RunUnderLogRotateLockFile([this] {
    // Dated copies are in this list too; only the entry under the active name has to move.
    for (const LogFileEntry& entry : DoGetLogsBeforeToday()) {
      if (entry.second != path_) continue;
      QV_FILELOG_REPORT(LOG_LEVEL_VERBOSE, "Moving old log file out of the way...");
      RotateExistingLog();
      QV_FILELOG_REPORT(LOG_LEVEL_VERBOSE, "... done!");
      break;
    }
  });
}

// Used before this process has a stream of its own, so it opens the file separately; "r+" does not
// create a missing file. The caller holds the rotation lock.
void FileLogHandler::RotateExistingLog() {
  if (lockFile_ == nullptr) return;
  FILE* log = OpenSharedFile(path_, refuseLinks_ ? "r+tn" : "r+t");
  if (log == nullptr) {
    const int error = errno;
    QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "Failed to open log file %s (%s)", path_.c_str(),
                      GetErrorString(error).c_str());
    return;
  }
  // Without this lock, a line written by another process between the copy and the truncation would
  // be lost.
  if (LockFile(log, waits_.lockSeconds)) {
    RotateOpenLog(log);
    UnlockFile(log);
  } else {
    QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "Failed to open log file %s (%s)", path_.c_str(),
                      GetErrorString(EDEADLK).c_str());
  }
  std::fclose(log);
}

// Copies the log and then empties it in place instead of renaming it, so other processes that have
// it open go on writing to the active log and not to the dated copy. The caller holds the lock on
// `log` and the rotation lock. If the copy fails, the log keeps its content.
void FileLogHandler::RotateOpenLog(FILE* log) {
  if (lockFile_ == nullptr) return;
  std::string dated;
  if (!MakeUniqueDatedLogFile(log, dated)) return;
  QV_FILELOG_REPORT(LOG_LEVEL_VERBOSE, "Rotating log into %s...", dated.c_str());
  LogFileStat original;
  // Zeroed times make the timestamp step below skip itself, so the copy simply keeps its own.
  if (!StatOpenLogFile(log, original)) original = LogFileStat();

  // A name nobody uses, so that a failed copy can be removed safely.
  FILE* copy = OpenSharedFile(dated, "ax", 0600);
  if (copy == nullptr) {
    const int error = errno;
    QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "Failed to open backup log file %s: %s", dated.c_str(),
                      GetErrorString(error).c_str());
    return;
  }
  // Has to come before the first write to the copy, as the C library requires.
  std::setvbuf(copy, nullptr, _IOFBF, kCopyBufferSize);

  int error = 0;
  // Hands buffered output to the file before reading restarts at the beginning. Wherever errno was
  // left at 0, EIO stands in, so that a failure cannot pass for success.
  std::fflush(log);
  if (::fseeko(log, 0, SEEK_SET) != 0) error = errno != 0 ? errno : EIO;
  std::vector<char> chunk(kCopyChunkSize);
  while (error == 0) {
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), log);
    if (got == 0) {
      if (std::ferror(log)) error = errno != 0 ? errno : EIO;
      break;
    }
    if (std::fwrite(chunk.data(), 1, got, copy) != got) error = errno != 0 ? errno : EIO;
  }
  // Reading to the end set the end-of-file flag; it is cleared and the position put back at the
  // end for the writes that follow.
  std::clearerr(log);
  ::fseeko(log, 0, SEEK_END);
  // A full disk often shows only when the copy's buffer is written out.
  if (std::fflush(copy) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  // Set after the flush, because a later write would change the modification time again. The
  // listing sorts and filters by that time, so a copy of yesterday's log still counts as
  // yesterday's.
  if (error == 0 && original.times.modifySeconds != 0 && !SetOpenLogFileTimes(copy, original.times)) {
    const int timesError = errno;
    QV_FILELOG_REPORT(LOG_LEVEL_WARNING, "Failed to restore timestamps on %s: %s", dated.c_str(),
                      GetErrorString(timesError).c_str());
  }
  // The close stands first in the condition, so it runs even after an earlier error, and the first
  // error is the one kept.
  if (std::fclose(copy) != 0 && error == 0) error = errno != 0 ? errno : EIO;

  if (error != 0) {
    // The log keeps every line; the next write past the maximum tries again.
    QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "Log file backup to %s failed: %s", dated.c_str(),
                      GetErrorString(error).c_str());
    RemoveFile(dated);
    return;
  }
  // Reached only with a complete copy. If emptying fails, the lines exist in both files and none
  // is lost.
  if (!TruncateFile(log, 0)) {
    const int truncateError = errno;
    QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "Failed to empty log file %s after its backup: %s",
                      path_.c_str(), GetErrorString(truncateError).c_str());
  }
}

// Picks a free name dated by the log's last modification, taken from the open file or else from
// path_; the clock serves only if neither can be examined. A log last written yesterday and
// rotated today therefore gets yesterday's date.
bool FileLogHandler::MakeUniqueDatedLogFile(FILE* log, std::string& out) {
  LogFileStat info;
  std::time_t when = static_cast<std::time_t>(SystemClockTicks() / kTicksPerSecond);
  if ((log != nullptr && StatOpenLogFile(log, info)) || StatLogFilePath(path_, info)) {
    when = static_cast<std::time_t>(info.times.modifySeconds);
  }
  char date[32] = "";
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr || std::strftime(date, sizeof date, "-%Y%m%d", &local) == 0) {
    // Without a date the first candidate is the active log's own name; where that file exists it
    // counts as taken, and the search goes on to "-0001".
    date[0] = '\0';
  }
  const std::string prefix = directory_ + baseName_ + date;
  std::string candidate = prefix + extension_;
  int n = 0;
  // With maxDatedFiles_ at 3 the names tried are the plain dated one, "-0001" and "-0002"; if all
  // are taken, n reaches 3 and the method gives up.
  while (NameTaken(candidate)) {
    if (++n >= maxDatedFiles_) break;
    char number[16];
    std::snprintf(number, sizeof number, "-%04d", n);
    candidate = prefix + number + extension_;
  }
  if (n >= maxDatedFiles_) {
    QV_FILELOG_REPORT(LOG_LEVEL_WARNING, "All %d existing files at %s%s exist, cannot rotate",
                      maxDatedFiles_, prefix.c_str(), extension_.c_str());
    return false;
  }
  out = candidate;
  return true;
}

// Takes the current local time and sets its clock fields to zero. The initial -1 is also what
// mktime returns on failure, so one test covers both conversions.
bool FileLogHandler::GetMidnightTime(int64_t& out) {
  const std::time_t now = static_cast<std::time_t>(SystemClockTicks() / kTicksPerSecond);
  std::tm local{};
  std::time_t midnight = -1;
  if (::localtime_r(&now, &local) != nullptr) {
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    midnight = std::mktime(&local);
  }
  if (midnight == static_cast<std::time_t>(-1)) {
    QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "The clock is broken.  I have no idea what today is.");
    return false;
  }
  out = midnight;
  return true;
}

// Takes no lock itself; both ListLogs and CheckLogFileDate call it through
// RunUnderLogRotateLockFile.
std::vector<FileLogHandler::LogFileEntry> FileLogHandler::DoGetLogsAtLocation() {
  std::vector<LogFileEntry> logs;
  for (const std::string& name : ListDirectory(directory_)) {
    if (!IsLogName(name, baseName_, extension_)) continue;
    const std::string full = directory_ + name;
    LogFileStat info;
    // A file may disappear between the listing and this query; it is then left out and the others
    // are still returned.
    if (!StatLogFilePath(full, info)) {
      Logger& logger = Owner() != nullptr ? *Owner() : Logger::Instance();
      if (logger.IsEnabled(LOG_LEVEL_WARNING)) {
        logger.LogMessage(false, "", __FILE__, __LINE__, QV_FUNCTION_NAME, LOG_LEVEL_WARNING,
                          "Failed to get file attributes for %s", full.c_str());
      }
      continue;
    }
    logs.emplace_back(info.times.modifySeconds, full);
  }
  // Pairs compare by time first and then by path, so the oldest log comes first and equal times
  // have a fixed order.
  std::sort(logs.begin(), logs.end());
  return logs;
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::DoGetLogsBeforeToday() {
  std::vector<LogFileEntry> logs = DoGetLogsAtLocation();
  int64_t midnight = 0;
  if (!GetMidnightTime(midnight)) return logs;
  logs.erase(std::remove_if(logs.begin(), logs.end(),
                            [midnight](const LogFileEntry& entry) { return entry.first >= midnight; }),
             logs.end());
  return logs;
}

// The scope is entered before the mutex is taken: a report made in here is ignored by file
// handlers on this thread, so it does not come back and wait for the mutex this thread already
// holds. The result is empty when the rotation lock cannot be had.
std::vector<FileLogHandler::LogFileEntry> FileLogHandler::ListLogs(bool beforeTodayOnly) {
  InHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogFileEntry> logs;
  RunUnderLogRotateLockFile([this, &logs, beforeTodayOnly] {
    logs = beforeTodayOnly ? DoGetLogsBeforeToday() : DoGetLogsAtLocation();
  });
  return logs;
}

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::GetLogsAtLocation() { return ListLogs(false); }

std::vector<FileLogHandler::LogFileEntry> FileLogHandler::GetLogsBeforeToday() { return ListLogs(true); }

}  // namespace qv
