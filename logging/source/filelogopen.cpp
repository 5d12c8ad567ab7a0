// FileLogHandler: opening the log, the two locks, and writing under them.
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include "fileloghandler.h"
#include "filelogscope.h"
#include "logfilestat.h"
#include "osutils.h"
#include "process.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {
namespace {

// Read and write for the owner, nothing for group or others; used when the log and the lock file
// are created.
constexpr unsigned kPrivateFileMode = 0600;

// 1,000,000 ns is one millisecond. A signal may end the sleep early, which does no harm because
// the waiting loop tests its condition again.
void PauseBriefly() {
  const timespec pause{0, 1000000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

// The parts are joined without a separator, so directory_ must end with one: "/logs/" and "app"
// give "/logs/.app.lock".
std::string FileLogHandler::LockFilePath() const { return directory_ + "." + baseName_ + ".lock"; }

// The stream is unpublished before it is closed, so Stream() does not hand out a closed FILE.
// Calling this again does nothing, as both pointers are null by then.
void FileLogHandler::CloseFiles() {
  if (FILE* log = Stream()) {
    SetStream(nullptr);
    std::fclose(log);
  }
  if (lockFile_ != nullptr) {
    std::fclose(lockFile_);
    lockFile_ = nullptr;
  }
}

void FileLogHandler::EnsureFile() {
  if (Stream() != nullptr) return;
  path_ = directory_ + baseName_ + extension_;
  int error = 0;
  if (TryEnsureFile(error)) return;
  QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "*** failed to open log stream: %s (%s)", path_.c_str(),
                    GetErrorString(error).c_str());
  if (directory_ == GetUserConfigDirectory() && baseName_ == "logfile") return;
  baseName_ = "logfile";
  path_ = directory_ + baseName_ + extension_;
  if (TryEnsureFile(error)) return;
  QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "failed to open fallback %s (%s)", path_.c_str(),
                    GetErrorString(error).c_str());
  path_.clear();
}

// Rotation by date comes before the open, so yesterday's log is moved aside before the new header
// is added. The stream is published only after the header is written; on failure both files are
// closed and `error` holds the reason.
bool FileLogHandler::TryEnsureFile(int& error) {
  if (TryEnsureLogRotateLockFile()) CheckLogFileDate();
  FILE* log = OpenSharedFile(path_, refuseLinks_ ? "a+tn" : "a+t", kPrivateFileMode);
  if (log == nullptr) {
    // Saved first, because closing files may change errno.
    error = errno;
    CloseFiles();
    return false;
  }
  // The stream is not published yet, so CloseFiles would miss it and it is closed by hand.
  if (!LockFile(log, waits_.lockSeconds)) {
    std::fclose(log);
    CloseFiles();
    error = EDEADLK;
    return false;
  }
  // Measured before the header goes in; afterwards the size could no longer tell a new log from a
  // continued one.
  const uint64_t sizeBefore = GetCurrentFileSize(log);
  std::string header = "*** " + exeName_ + " pid " + std::to_string(Process::GetCurrentProcessId()) +
                       " started logging at ";
  FormatLogTime(header, SystemClockTicks(), true);
  header += '\n';
  std::fwrite(header.data(), 1, header.size(), log);
  std::fflush(log);
  UnlockFile(log);
  SetStream(log);
  if (sizeBefore == 0) QV_FILELOG_REPORT(LOG_LEVEL_INFO, "Logging to %s", path_.c_str());
  return true;
}

// Failure here does not stop logging: the log is still opened, and the rotation methods return
// early while lockFile_ is null.
bool FileLogHandler::TryEnsureLogRotateLockFile() {
  if (lockFile_ != nullptr) return true;
  const std::string lockPath = LockFilePath();
  // Only its lock matters: never emptied, never reached through a link.
  lockFile_ = OpenSharedFile(lockPath, "a+n", kPrivateFileMode);
  if (lockFile_ != nullptr) return true;
  const int error = errno;
  QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "failed to create lockfile %s, cannot rotate logs (%s)",
                    lockPath.c_str(), GetErrorString(error).c_str());
  return false;
}

// Returns true when the action ran, also in the case without a lock file, where it runs unlocked.
// On false the action was skipped.
bool FileLogHandler::RunUnderLogRotateLockFile(const std::function<void()>& action) {
  if (lockFile_ == nullptr) {
    action();
    return true;
  }
  const int64_t deadline = DeadlineAfterSeconds(SteadyClockNs(), waits_.rotationDeadlineSeconds);
  bool timedOut = false;
  while (!LockFile(lockFile_, waits_.rotationSeconds, &timedOut)) {
    if (!timedOut) {
      const int error = errno;
      QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "failed to lock %s, cannot rotate logs (%s)",
                        LockFilePath().c_str(), GetErrorString(error).c_str());
      return false;
    }
    if (SteadyClockNs() >= deadline) {
      QV_FILELOG_REPORT(LOG_LEVEL_ERROR,
                        "Timed out waiting for logfile directory lock... forging ahead...");
      return false;
    }
    QV_FILELOG_REPORT(LOG_LEVEL_VERBOSE, "Waiting for logfile directory lock...");
    // With a zero wait each lock attempt may return at once; the pause keeps the loop from
    // spinning until the deadline.
    if (waits_.rotationSeconds <= 0) PauseBriefly();
  }
  // Unlocks from a destructor, so the lock is released even if the action throws.
  struct Release {
    FILE* file;
    ~Release() { UnlockFile(file); }
  } release{lockFile_};
  action();
  return true;
}

bool FileLogHandler::FlushStream(const std::string& text) {
  FILE* log = Stream();
  if (log == nullptr) return false;
  bool locked = LockFile(log, waits_.lockSeconds);
  if (!locked) {
    // Normally another process is rotating: wait for it to finish.
    if (lockFile_ != nullptr) {
      bool rotationLock = LockFile(lockFile_, waits_.rotationProbeSeconds);
      if (!rotationLock) {
        QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "waiting for log rotation on %s", path_.c_str());
        rotationLock = LockFile(lockFile_, waits_.rotationSeconds);
      }
      // The lock was wanted only as a sign that the rotation is over, so it is given back at once.
      if (rotationLock) UnlockFile(lockFile_);
    }
    locked = LockFile(log, waits_.lockSeconds);
    if (!locked) {
      QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "log stream %s is stuck, writing anyway", path_.c_str());
    }
  }
  // Rotation copies and then empties the log, so it is tried only while this process holds the
  // log's lock, and before the new text is written.
  if (locked) CheckLogFileSize(text.size());
  std::fwrite(text.data(), 1, text.size(), log);
  std::fflush(log);
  if (locked) UnlockFile(log);
  lastFlushTime_ = SystemClockTicks();
  return true;
}

// Falls back to seeking to the end and back when the file cannot be examined. An unknown size
// comes out as 0, which CheckLogFileSize takes as nothing to rotate.
uint64_t FileLogHandler::GetCurrentFileSize(FILE* file) {
  if (file == nullptr) return 0;
  LogFileStat info;
  if (StatOpenLogFile(file, info)) return info.size;
  const int error = errno;
  const off_t position = ::ftello(file);
  off_t end = -1;
  if (::fseeko(file, 0, SEEK_END) == 0) end = ::ftello(file);
  if (position >= 0) ::fseeko(file, position, SEEK_SET);
  if (end < 0) return 0;
  QV_FILELOG_REPORT(LOG_LEVEL_ERROR, "Failed to query log file %s size: %s", path_.c_str(),
                    GetErrorString(error).c_str());
  return static_cast<uint64_t>(end);
}

}  // namespace qv
