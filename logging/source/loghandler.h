// Destinations of the logger, and the line formatting they share.
//
// A LogHandler receives every record the logger dispatches (Write, called
// from any thread without a logger lock) and decides itself whether and how
// to print it. Its target says where it writes: 0 standard output, 1
// standard error, 2 the log file. Colour and muting may change at any time
// while other threads log; a muted handler receives raw records only.
//
// The static helpers compose the pieces of a line into a std::string:
//   prefix       "[file.cpp:88] " for fatal and error, "[Class] " otherwise
//   class name   the part before the last "::" of the function name
//   time         local time, long ("%c") or short ("HHMMSS.mmm")
//   level        names FATAL error warning info verbose trace ???,
//                letters F E W I V T ?, and a colour index per level
// BaseStdioLogHandler adds a C stream and writes colour as ANSI sequences.
// Colour indexes: 0 reset, 1 bright white, 2 dim, 3 magenta, 4 bright blue,
// 5 dark grey, 6 bright yellow, 7 bright red.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "logrecord.h"

namespace qv {

class Logger;

class LogHandler {
 public:
  LogHandler(Logger* owner, int target);
  virtual ~LogHandler();
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  virtual void Write(const LogRecord& record) = 0;
  // Writes out whatever the handler still buffers. Console handlers hold
  // nothing back.
  virtual void Flush() {}
  // False when Write never reads LogRecord::time: a logger whose handlers
  // all say so skips reading the clock.
  virtual bool UsesRecordTime() const { return true; }

  Logger* Owner() const { return owner_; }
  int Target() const { return target_; }
  bool ColorEnabled() const { return colour_.load(std::memory_order_relaxed); }
  void SetColorEnabled(bool on) { colour_.store(on, std::memory_order_relaxed); }
  bool Muted() const { return muted_.load(std::memory_order_relaxed); }
  void SetMuted(bool on) { muted_.store(on, std::memory_order_relaxed); }

  // Applies QVLOG_COLOR: unset leaves colour alone and returns false; "0",
  // "off", "no" or "false" turn it off, anything else (also "") turns it on,
  // and the result is true.
  bool ReadColorSetting();

  // "[file:line] " below level 2, "[Class] " from level 2 up.
  static void FormatLogPrefix(std::string& out, const LogRecord& record);
  // "[" + file name without directories + ":" + line + "] "; a null file
  // gives "[" + function + "] " ("???" for a null function).
  static void FormatFileLinePrefix(std::string& out, const LogRecord& record);
  // "[" + ShortFunctionName(record, 16) + "] ".
  static void FormatClassPrefix(std::string& out, const LogRecord& record);
  // The class part of the function name ("ns::Class::Method" -> "Class"), cut
  // to maxLength. A name without "::" is returned cut, except "TestBody" and
  // names holding "lambda" or "operator", which give "file:line".
  static std::string ShortFunctionName(const LogRecord& record, std::size_t maxLength);
  // Local time of `time` (100-ns ticks since 1970): "%c" when longForm,
  // else "HHMMSS.mmm".
  static void FormatLogTime(std::string& out, int64_t time, bool longForm);

  static int LevelColor(int level);
  static const char* LogLevelName(int level);
  static const char* LevelLetter(int level);

 private:
  Logger* const owner_;
  const int target_;
  std::atomic<bool> colour_{false};
  std::atomic<bool> muted_{false};
};

// A handler that writes to a C stream.
class BaseStdioLogHandler : public LogHandler {
 public:
  BaseStdioLogHandler(Logger* owner, int target);

  // Appends the ANSI sequence of colour `index` (ESC "[" params "m"; the
  // reset sequence for 0 and for an index outside 0..7) when colour is on.
  void SetColor(std::string& out, int index) const;
  static const char* AnsiSequence(int index);

 protected:
  FILE* Stream() const { return stream_.load(std::memory_order_acquire); }
  void SetStream(FILE* stream) { stream_.store(stream, std::memory_order_release); }

 private:
  std::atomic<FILE*> stream_{nullptr};
};

}  // namespace qv
