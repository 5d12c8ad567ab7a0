// FileLogHandler: construction, settings, record formatting and writing.
// Opening, locking and rotation live in filelogrotation.cpp.
#include "fileloghandler.h"

#include <cstdarg>
#include <cstdint>
#include <string>

#include "filelogscope.h"
#include "logger.h"
#include "osutils.h"
#include "steadyclock.h"

namespace qv {

// Turns log records into text lines and puts them in a file, either at once or through a memory
// buffer that also folds repeats into a count. Write opens the file, composes the line in a
// per-thread string without the lock, then takes mutex_ again to count, buffer or write it. The
// setters, Flush and the destructor share that lock and state. Pending text leaves in order:
// buffered lines first, then the repeat line.
FileLogHandler::FileLogHandler(Logger* owner)
    : BaseStdioLogHandler(owner, LOG_TARGET_FILE), exeName_(GetExecutableName()) {
  SetLogFilePath(GetDefaultLogFilePath());
  lastFlushTime_ = SystemClockTicks();
}

// Flushing comes before closing, since FlushPending opens the file again when it has text to
// write.
FileLogHandler::~FileLogHandler() {
  InHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  FlushPending();
  CloseFiles();
}

std::string FileLogHandler::GetDefaultLogFilePath() { return GetUserConfigDirectory() + "logfile.txt"; }

// The thread's in-handler mark matters here: the report can come back through the logger to Write,
// which must return before it tries to take a mutex_ this thread may already hold.
void FileLogHandler::Report(const char* file, int line, const char* function, int level,
                            const char* format, ...) {
  Logger& logger = Owner() != nullptr ? *Owner() : Logger::Instance();
  va_list args;
  va_start(args, format);
  logger.LogMessageV(true, "", file, line, function, level, format, args);
  va_end(args);
}

void FileLogHandler::SetLogFilePath(const std::string& path, bool refuseLinks) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseFiles();
  refuseLinks_ = refuseLinks;
  directory_ = GetDirectoryName(path);
  const std::string name = GetFileName(path);
  // Splits at the last dot: "run.1.log" gives base "run.1" and extension ".log"; a name without a
  // dot has an empty extension.
  const std::size_t dot = name.rfind('.');
  if (!name.empty() && dot != std::string::npos) {
    baseName_ = name.substr(0, dot);
    extension_ = name.substr(dot);
  } else {
    baseName_ = name;
    extension_.clear();
  }
  const bool here = directory_ == "./" || directory_ == ".\\";
  path_ = (here ? std::string() : directory_) + baseName_ + extension_;
}

std::string FileLogHandler::GetLogFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void FileLogHandler::SetBuffering(bool on) {
  InHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffering_ == on) return;
  // Unbuffered writes bypass buffer_, so older lines left there would land after newer ones.
  FlushPending();
  buffering_ = on;
}

bool FileLogHandler::GetBuffering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffering_;
}

void FileLogHandler::SetMaxLogFileSize(uint64_t bytes) {
  InHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  maxFileSize_ = bytes;
  FILE* log = Stream();
  // Without an open log, or when its lock is not obtained in time, only the new maximum is stored.
  // The 0 means that no write is about to follow.
  if (log != nullptr && LockFile(log, waits_.rotationSeconds)) {
    CheckLogFileSize(0);
    UnlockFile(log);
  }
}

uint64_t FileLogHandler::GetMaxLogFileSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxFileSize_;
}

bool FileLogHandler::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Stream() != nullptr;
}

void FileLogHandler::SetWaitsForTesting(const Waits& waits) {
  std::lock_guard<std::mutex> lock(mutex_);
  waits_ = waits;
}

namespace {

// FormatLogTime(out, time, false), with the local time of the last second
// this thread formatted kept for the next record.
void AppendShortTime(std::string& out, int64_t time) {
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local std::string cachedText;
  // Rounds down for negative times too, so the remainder is never negative: time -1 gives second
  // -1, and the digits below stay within 0 to 9.
  const int64_t second = time >= 0 ? time / kTicksPerSecond : -((-time - 1) / kTicksPerSecond) - 1;
  if (second != cachedSecond) {
    cachedText.clear();
    LogHandler::FormatLogTime(cachedText, second * kTicksPerSecond, false);
    cachedText.resize(cachedText.size() - 4);  // without ".000"
    cachedSecond = second;
  }
  out += cachedText;
  const int millis = static_cast<int>((time - second * kTicksPerSecond) / kTicksPerMillisecond);
  const char fraction[] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
  out.append(fraction, sizeof fraction);
}

}  // namespace

void FileLogHandler::FormatTimeHeader(std::string& out, int64_t time) const {
  SetColor(out, 2);
  AppendShortTime(out, time);
  out += " <";
  out += exeName_;
  out += '~';
  out += GetCurrentThreadName();
  out += "> ";
}

void FileLogHandler::FormatRecord(std::string& out, const LogRecord& record) const {
  SetColor(out, 3);
  if (record.tag != nullptr) out += record.tag;
  out += LevelLetter(record.level);
  out += ' ';
  FormatFileLinePrefix(out, record);
  SetColor(out, LevelColor(record.level));
  out += record.message;
  SetColor(out, 0);
}

void FileLogHandler::Write(const LogRecord& record) {
  // Checked before locking, because mutex_ is not recursive and a nested call would deadlock.
  if (InHandlerScope::Active()) return;
  InHandlerScope scope;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Opening precedes the empty-record test, so an empty record still opens the file.
    EnsureFile();
    if (Stream() == nullptr) return;
  }
  if (record.IsEmpty()) return;
  // Composed outside the lock, so that threads format in parallel, in a
  // per-thread buffer that keeps its capacity.
  thread_local std::string composed;
  std::string& line = composed;
  // clear() keeps the capacity; swapping with a temporary gives the memory back.
  if (line.capacity() > kDefaultBufferSize) std::string().swap(line);  // after a huge record
  line.clear();
  FormatTimeHeader(line, record.time);
  FormatRecord(line, record);

  std::lock_guard<std::mutex> lock(mutex_);
  if (buffering_ && record.IsRepeatOf(lastRecord_)) {
    ++repeatCount_;
    // Replaced at each repeat, so only the final count is written: three equal records give one
    // full line and one "(repeated 2 times)".
    pendingRepeatLine_ = line;
    pendingRepeatLine_ += " (repeated ";
    pendingRepeatLine_ += std::to_string(repeatCount_);
    pendingRepeatLine_ += repeatCount_ == 1 ? " time)\n" : " times)\n";
    return;
  }
  if (repeatCount_ == 0) {
    lastRecord_ = record;
  } else {
    // Writes the finished run's repeat line ahead of the new record.
    FlushPending();
  }
  line += '\n';
  if (!buffering_) {
    // The path may have changed since the file was opened above.
    EnsureFile();
    FlushStream(line);
    return;
  }
  AppendBuffered(line);
}

void FileLogHandler::AppendBuffered(const std::string& line) {
  buffer_ += line;
  const int64_t now = SystemClockTicks();
  const int64_t period = static_cast<int64_t>(flushPeriodMs_) * kTicksPerMillisecond;
  if (buffer_.size() >= bufferSize_ || now >= lastFlushTime_ + period) {
    EnsureFile();
    // Text that could not be written stays buffered for a later attempt.
    if (FlushStream(buffer_)) buffer_.clear();
  }
}

void FileLogHandler::Flush() {
  InHandlerScope scope;
  std::lock_guard<std::mutex> lock(mutex_);
  FlushPending();
}

void FileLogHandler::FlushPending() {
  const bool pending = !buffer_.empty() || repeatCount_ != 0;
  if (!pending) return;
  // Text buffered before a change of path belongs in the new file.
  EnsureFile();
  if (Stream() == nullptr) return;
  std::string text;
  text.swap(buffer_);
  if (repeatCount_ != 0) {
    repeatCount_ = 0;
    // Forgetting the record makes the next identical one appear in full instead of continuing a
    // count already written.
    lastRecord_ = LogRecord();
    text += pendingRepeatLine_;
    pendingRepeatLine_.clear();
  }
  FlushStream(text);
}

}  // namespace qv
