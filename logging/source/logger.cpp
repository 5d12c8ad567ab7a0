#include "logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "loghandler.h"
#include "steadyclock.h"

namespace qv {
namespace {

constexpr std::size_t kFormatBufferSize = 4096;

// Records are built in per-thread storage whose message strings keep their
// capacity, so a short record costs no heap allocation. A handler may log
// while it writes (the file handler reports its own troubles), so each
// nesting depth has its own record; deeper nesting, and logging after the
// thread's storage is gone, use a record on the stack.
constexpr int kPooledRecords = 4;
constexpr std::size_t kMaxPooledCapacity = 16384;

struct RecordPool {
  LogRecord records[kPooledRecords];
  int depth = 0;
};

thread_local RecordPool* t_pool = nullptr;
thread_local bool t_poolGone = false;

struct RecordPoolOwner {
  ~RecordPoolOwner() {
    delete t_pool;
    t_pool = nullptr;
    t_poolGone = true;
  }
};
thread_local RecordPoolOwner t_poolOwner;

class ScratchRecord {
 public:
  ScratchRecord() {
    if (t_pool == nullptr && !t_poolGone) {
      t_pool = new RecordPool;
      static_cast<void>(&t_poolOwner);  // registers the pool's release at thread exit
    }
    if (t_pool != nullptr && t_pool->depth < kPooledRecords) {
      pool_ = t_pool;
      record_ = &pool_->records[pool_->depth++];
    }
  }
  ~ScratchRecord() {
    if (pool_ != nullptr) {
      if (record_->message.capacity() > kMaxPooledCapacity) std::string().swap(record_->message);
      --pool_->depth;
    }
  }
  ScratchRecord(const ScratchRecord&) = delete;
  ScratchRecord& operator=(const ScratchRecord&) = delete;

  LogRecord& Get() { return *record_; }

 private:
  RecordPool* pool_ = nullptr;
  LogRecord local_;
  LogRecord* record_ = &local_;
};

// Formats into `out`. A negative vsnprintf result is a formatting error that
// a bigger buffer does not cure: the message is then the unformatted text.
void FormatMessage(std::string& out, const char* format, va_list args) {
  if (std::strcmp(format, "%s") == 0) {
    const char* text = va_arg(args, const char*);
    out.assign(text != nullptr ? text : "(null)");
    return;
  }
  char local[kFormatBufferSize];
  va_list attempt;
  va_copy(attempt, args);
  int needed = std::vsnprintf(local, sizeof local, format, attempt);
  va_end(attempt);
  if (needed < 0) {
    out.assign(format);
    return;
  }
  if (static_cast<std::size_t>(needed) < sizeof local) {
    out.assign(local);
    return;
  }
  std::size_t capacity = sizeof local;
  while (static_cast<std::size_t>(needed) >= capacity) {
    capacity = static_cast<std::size_t>(needed) + 1;
    std::unique_ptr<char[]> heap(new (std::nothrow) char[capacity]);
    if (!heap) {
      std::fputs("*** out of memory allocating log buffer", stderr);
      out.assign(format);
      return;
    }
    va_copy(attempt, args);
    needed = std::vsnprintf(heap.get(), capacity, format, attempt);
    va_end(attempt);
    if (needed < 0) {
      out.assign(format);
      return;
    }
    if (static_cast<std::size_t>(needed) < capacity) {
      heap[capacity - 1] = '\0';
      out.assign(heap.get());
      return;
    }
  }
}

}  // namespace

Logger::Logger(bool installDefaultHandlers)
    : verbosity_(&ownVerbosity_), handlers_(std::make_shared<const HandlerList>()) {
  Reset(installDefaultHandlers);
}

Logger::Logger(ProcessWide)
    : verbosity_(&detail::g_processVerbosity), handlers_(std::make_shared<const HandlerList>()) {
  Reset(true);
}

Logger::~Logger() { Reset(false); }

Logger& Logger::Instance() {
  static Logger* const instance = [] {
    Logger* logger = new Logger(ProcessWide{});
    std::atexit(&Logger::FlushAll);
    return logger;
  }();
  return *instance;
}

void Logger::FlushAll() { Instance().FlushHandlers(); }

void Logger::Reset(bool installDefaultHandlers) {
  verbosity_->store(LOG_LEVEL_INFO, std::memory_order_relaxed);
  SetLogFilter(Filter());
  HandlerListPtr old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(handlers_, std::make_shared<const HandlerList>());
  }
  old.reset();
  if (installDefaultHandlers) {
    for (int target : {LOG_TARGET_STDOUT, LOG_TARGET_STDERR}) {
      if (!FindLogHandler(target)) AddLogHandler(CreateLogHandler(*this, target));
    }
  }
}

int Logger::SetLogLevel(int level) { return verbosity_->exchange(level, std::memory_order_relaxed); }

Logger::Filter Logger::SetLogFilter(Filter filter) {
  std::shared_ptr<const Filter> next;
  if (filter) next = std::make_shared<const Filter>(std::move(filter));
  std::shared_ptr<const Filter> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(filter_, std::move(next));
  }
  return previous ? *previous : Filter();
}

bool Logger::AddLogHandler(HandlerPtr handler) {
  if (!handler) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const HandlerPtr& held : *handlers_) {
    if (held == handler) return false;
  }
  auto next = std::make_shared<HandlerList>(*handlers_);
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
  return true;
}

Logger::HandlerPtr Logger::FindLogHandler(int target) const {
  HandlerListPtr list = Snapshot();
  for (const HandlerPtr& handler : *list) {
    if (handler->Target() == target) return handler;
  }
  return nullptr;
}

Logger::HandlerPtr Logger::GetOrCreateLogHandler(int target) {
  std::lock_guard<std::mutex> lock(createMutex_);
  if (HandlerPtr found = FindLogHandler(target)) return found;
  HandlerPtr created = CreateLogHandler(*this, target);
  if (created) AddLogHandler(created);
  return created;
}

bool Logger::RemoveLogHandler(const LogHandler* handler) {
  if (handler == nullptr) return false;
  HandlerListPtr old;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = handlers_->begin(); it != handlers_->end(); ++it) {
    if (it->get() == handler) {
      auto next = std::make_shared<HandlerList>(*handlers_);
      next->erase(next->begin() + (it - handlers_->begin()));
      old = std::exchange(handlers_, std::move(next));
      return true;
    }
  }
  return false;
}

std::vector<Logger::HandlerPtr> Logger::GetLogHandlers() const { return *Snapshot(); }

void Logger::FlushHandlers() const {
  HandlerListPtr list = Snapshot();
  for (const HandlerPtr& handler : *list) handler->Flush();
}

Logger::HandlerListPtr Logger::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_;
}

void Logger::LogMessage(bool raw, const char* tag, const char* file, int line,
                        const char* function, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(raw, tag, file, line, function, level, format, args);
  va_end(args);
}

void Logger::LogMessageV(bool raw, const char* tag, const char* file, int line,
                         const char* function, int level, const char* format, va_list args) {
  if (format == nullptr) return;
  {
    ScratchRecord scratch;
    LogRecord& record = scratch.Get();
    record.time = SystemClockTicks();
    record.tag = (tag != nullptr && *tag != '\0') ? tag : nullptr;
    record.file = file != nullptr ? file : "";
    record.line = line;
    record.function = function != nullptr ? function : "";
    record.level = level;
    record.raw = raw;
    record.severe = IsSevereLevel(level);
    FormatMessage(record.message, format, args);
    Dispatch(record);
  }
  if (level == LOG_LEVEL_FATAL) AbortAfterFatal();
}

void Logger::Dispatch(const LogRecord& record) const {
  std::shared_ptr<const Filter> filter;
  HandlerListPtr list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    filter = filter_;
    if (!filter) list = handlers_;
  }
  if (filter) {
    if (!(*filter)(record)) return;
    list = Snapshot();
  }
  for (const HandlerPtr& handler : *list) {
    if (record.raw || !handler->Muted()) handler->Write(record);
  }
}

void Logger::AbortAfterFatal() {
  HandlerListPtr list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list = std::exchange(handlers_, std::make_shared<const HandlerList>());
  }
  for (const HandlerPtr& handler : *list) handler->Flush();
  list.reset();
  std::abort();
}

void Log(bool raw, const char* tag, const char* file, int line, const char* function, int level,
         const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  Logger::Instance().LogMessageV(raw, tag, file, line, function, level, format, args);
  va_end(args);
}

}  // namespace qv
