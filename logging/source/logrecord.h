// One log message as the log handlers receive it, and the level and target
// vocabulary of the logger.
//
// Levels: 0 fatal (the process aborts after the record is written), 1 error,
// 2 warning, 3 info (the default verbosity), 4 verbose, 5 trace. Levels
// below 3 are severe: they go to standard error. Targets name a handler's
// destination: 0 standard output, 1 standard error, 2 the log file.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

constexpr int LOG_LEVEL_FATAL = 0;
constexpr int LOG_LEVEL_ERROR = 1;
constexpr int LOG_LEVEL_WARNING = 2;
constexpr int LOG_LEVEL_INFO = 3;
constexpr int LOG_LEVEL_VERBOSE = 4;
constexpr int LOG_LEVEL_TRACE = 5;

constexpr int LOG_TARGET_STDOUT = 0;
constexpr int LOG_TARGET_STDERR = 1;
constexpr int LOG_TARGET_FILE = 2;

// Whether records of `level` are severe (standard error rather than output).
constexpr bool IsSevereLevel(int level) { return level < LOG_LEVEL_INFO; }

struct LogRecord {
  int64_t time = 0;              // 100-ns ticks since 1970 UTC
  const char* tag = nullptr;     // null, or a non-empty tag printed before the level letter
  const char* file = "";         // source file of the call site (borrowed)
  int line = 0;                  // source line of the call site
  const char* function = "";     // function of the call site (borrowed)
  int level = 0;
  bool raw = false;              // user-facing: no console header, reaches muted handlers
  bool severe = false;           // level < 3
  std::string message;           // formatted text, no trailing newline

  // No message, line 0 and no file: a record that writes nothing (the file
  // handler only opens its file for one).
  bool IsEmpty() const { return message.empty() && line == 0 && (file == nullptr || *file == '\0'); }

  // Same call site (tag, file and function compared as pointers), line,
  // level and message text. Time, raw and severe are not compared.
  bool IsRepeatOf(const LogRecord& other) const {
    return tag == other.tag && file == other.file && function == other.function &&
           line == other.line && level == other.level && message == other.message;
  }
};

}  // namespace qv

// Call sites anywhere name the levels and targets without qualification.
using qv::LOG_LEVEL_ERROR;
using qv::LOG_LEVEL_FATAL;
using qv::LOG_LEVEL_INFO;
using qv::LOG_LEVEL_TRACE;
using qv::LOG_LEVEL_VERBOSE;
using qv::LOG_LEVEL_WARNING;
using qv::LOG_TARGET_FILE;
using qv::LOG_TARGET_STDERR;
using qv::LOG_TARGET_STDOUT;
