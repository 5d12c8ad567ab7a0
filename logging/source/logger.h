// The process-wide leveled logger.
//
// Every call site logs through QV_LOG(level, format, ...) or
// QV_LOG_RAW(level, format, ...). The macro tests the level against the
// process-wide verbosity (one relaxed atomic load) and evaluates nothing else
// when the level is off; otherwise it calls Log() with the call site's file,
// line and qualified function name. `format` is a printf format checked by
// the compiler: text from outside the process (peers, tools, files) only ever
// reaches it as an argument of "%s".
//
// Log() builds one LogRecord, passes it through the logger's optional filter
// and hands it to every handler (muted handlers get raw records only). A
// record of level 0 (fatal) then flushes and drops every handler and aborts
// the process. Messages under 4096 bytes are formatted without touching the
// heap; the exact format "%s" copies its argument without formatting.
//
// The process-wide Logger (Logger::Instance()) is created on first use with a
// standard-output and a standard-error handler and is never destroyed, so
// threads may log during process exit. Logger::FlushAll() writes out what
// buffering handlers hold; it runs at exit and must be called before any
// _exit() or abort() that bypasses exit.
//
// Handlers are shared: the logger holds them by std::shared_ptr and every
// record is delivered from a snapshot of the list, so a handler removed while
// another thread writes through it lives until that write returns.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "functionname.h"
#include "logrecord.h"
#include "logstream.h"

namespace qv {

class FileLogHandler;
class LogHandler;

namespace detail {
// Verbosity of the process-wide logger, read by the call-site gate.
inline std::atomic<int> g_processVerbosity{LOG_LEVEL_INFO};

inline bool ProcessLogLevelEnabled(int level) {
  return level <= g_processVerbosity.load(std::memory_order_relaxed);
}
}  // namespace detail

class Logger {
 public:
  using Filter = std::function<bool(const LogRecord&)>;
  using HandlerPtr = std::shared_ptr<LogHandler>;

  // A logger with an empty filter, verbosity 3 and, when asked, the default
  // standard-output and standard-error handlers.
  explicit Logger(bool installDefaultHandlers);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide logger (created on first use, never destroyed).
  static Logger& Instance();

  // Verbosity of the process-wide logger, without creating it.
  static int ProcessLogLevel() { return detail::g_processVerbosity.load(std::memory_order_relaxed); }

  // Flush() on every handler of the process-wide logger.
  static void FlushAll();

  // Verbosity 3, no filter, no handlers; then the default console handlers
  // when asked and missing.
  void Reset(bool installDefaultHandlers);

  // Stores `level` (not clamped) and returns the previous verbosity.
  int SetLogLevel(int level);
  int GetLogLevel() const { return verbosity_->load(std::memory_order_relaxed); }
  bool IsEnabled(int level) const { return level <= GetLogLevel(); }

  // Installs `filter` (empty: every record passes) and returns the previous
  // one. A filter runs outside the logger's lock and may call SetLogFilter.
  Filter SetLogFilter(Filter filter);

  // False for null or for a handler already held; otherwise appends it.
  bool AddLogHandler(HandlerPtr handler);
  // The first handler of `target`, or null.
  HandlerPtr FindLogHandler(int target) const;
  HandlerPtr GetFileLogHandler() const { return FindLogHandler(LOG_TARGET_FILE); }
  // FindLogHandler, else CreateLogHandler + AddLogHandler (null when the
  // target cannot be created).
  HandlerPtr GetOrCreateLogHandler(int target);
  // GetOrCreateLogHandler(LOG_TARGET_FILE) when that is a FileLogHandler,
  // else null.
  std::shared_ptr<FileLogHandler> GetOrCreateFileLogHandler();
  // Removes the first entry equal to `handler`; false when absent or null.
  // The handler is destroyed once no record in flight still uses it.
  bool RemoveLogHandler(const LogHandler* handler);
  // A copy of the handler list.
  std::vector<HandlerPtr> GetLogHandlers() const;
  // Flush() on every handler.
  void FlushHandlers() const;

  // Builds and dispatches one record through this logger (no level gate).
  void LogMessage(bool raw, const char* tag, const char* file, int line, const char* function,
                  int level, const char* format, ...) __attribute__((format(printf, 8, 9)));
  void LogMessageV(bool raw, const char* tag, const char* file, int line, const char* function,
                   int level, const char* format, va_list args)
      __attribute__((format(printf, 8, 0)));

 private:
  struct ProcessWide {};
  // An immutable version of the handler list; replaced whole on every change.
  struct HandlerList {
    std::vector<HandlerPtr> handlers;
    bool usesTime = false;  // some handler reads LogRecord::time
  };
  using HandlerListPtr = std::shared_ptr<const HandlerList>;

  explicit Logger(ProcessWide);
  static HandlerListPtr MakeList(std::vector<HandlerPtr> handlers);
  [[noreturn]] void AbortAfterFatal();
  HandlerListPtr Snapshot() const;

  std::atomic<int> ownVerbosity_{LOG_LEVEL_INFO};
  std::atomic<int>* verbosity_;  // ownVerbosity_, or the process-wide one
  mutable std::mutex mutex_;     // guards filter_ and handlers_
  std::shared_ptr<const Filter> filter_;
  HandlerListPtr handlers_;
  std::mutex createMutex_;  // serialises GetOrCreateLogHandler
};

// A new, not yet added handler for `target`: 0 standard output, 1 standard
// error (a TerminalLogHandler on a terminal, else a StdioLogHandler), 2 the
// log file. Any other target writes "Unknown log target <n>" to standard
// error and gives null.
std::shared_ptr<LogHandler> CreateLogHandler(Logger& owner, int target);

// Builds and dispatches one record through the process-wide logger. Does
// nothing for a null format. No level gate: call sites use QV_LOG.
void Log(bool raw, const char* tag, const char* file, int line, const char* function, int level,
         const char* format, ...) __attribute__((format(printf, 7, 8)));

}  // namespace qv

#define QV_LOG_AT_(raw, level, ...)                                                          \
  do {                                                                                       \
    const int qv_log_level_ = (level);                                                       \
    if (::qv::detail::ProcessLogLevelEnabled(qv_log_level_)) {                               \
      ::qv::Log(raw, "", __FILE__, __LINE__, QV_FUNCTION_NAME, qv_log_level_, __VA_ARGS__);  \
    }                                                                                        \
  } while (0)

// QV_LOG(level, format, ...): a developer message, gated by the verbosity.
#define QV_LOG(level, ...) QV_LOG_AT_(false, level, __VA_ARGS__)
// QV_LOG_RAW(level, format, ...): a user-facing message (no console header,
// reaches muted handlers), gated by the verbosity.
#define QV_LOG_RAW(level, ...) QV_LOG_AT_(true, level, __VA_ARGS__)

// Stream forms: one record when the temporary stream dies, no level gate.
//   QV_LOG_STREAM(LOG_LEVEL_ERROR) << "bad size " << size;
#define QV_LOG_STREAM(level) ::qv::LogStream(false, "", __FILE__, __LINE__, QV_FUNCTION_NAME, (level))
#define QV_LOG_STREAM_RAW(level) ::qv::LogStream(true, "", __FILE__, __LINE__, QV_FUNCTION_NAME, (level))
