/*
 * Turns log calls into records and delivers them to the handlers. A call takes the current filter
 * and handler list under the mutex, formats its message into a record from per-thread storage,
 * asks the filter, and then writes to the handlers with the mutex released. A published handler
 * list is not modified; adding or removing builds a new list and swaps it in, so a delivery under
 * way keeps the handlers it started with. A fatal record ends with a flush and an abort.
 */
#include "logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <stdio_ext.h>

#include "loghandler.h"
#include "steadyclock.h"

namespace qv {
namespace {

constexpr std::size_t kFormatBufferSize = 4096;

// Records are built in per-thread storage whose message strings keep their
// capacity, so a record costs no heap allocation once the thread has logged a
// message of that size. A handler may log while it writes (the file handler
// reports its own troubles), so each nesting depth has its own record; deeper
// nesting, and logging after the thread's storage is gone, use a record on
// the stack.
//
// Messages are formatted by vfprintf into a per-thread stream whose
// 4096-byte buffer drains straight into the record's message. Unlike
// vsnprintf into a fixed buffer, a long message is formatted once and costs
// no discarded output (glibc's truncating vsnprintf is slow per byte beyond
// the buffer).
constexpr int kPooledRecords = 4;
// A message string that grew beyond this is freed after use, so one huge message does not hold its
// memory for the life of the thread.
constexpr std::size_t kMaxPooledCapacity = 16384;

// `depth` counts the records in use and is also the index of the next free one. `target` is the
// string that the formatter currently fills, and `formatterBusy` sends a log call made during
// formatting to the plain buffer instead.
struct RecordPool {
  LogRecord records[kPooledRecords];
  int depth = 0;
  FILE* formatter = nullptr;
  bool formatterBusy = false;
  bool outOfMemory = false;
  std::string* target = nullptr;
  char formatBuffer[kFormatBufferSize];
};

// The stream calls this when its buffer is full or flushed. An exception must not travel through
// the C library, so running out of memory is noted in a flag that FormatThroughStream reads
// afterwards.
ssize_t AppendToTarget(void* cookie, const char* data, std::size_t size) {
  auto* pool = static_cast<RecordPool*>(cookie);
  try {
    pool->target->append(data, size);
  } catch (const std::bad_alloc&) {
    pool->outOfMemory = true;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// If the stream cannot be opened, the pool is still used for its records, and FormatMessage
// formats through a buffer.
RecordPool* NewRecordPool() {
  auto* pool = new RecordPool;
  cookie_io_functions_t io{};
  io.write = &AppendToTarget;
  pool->formatter = ::fopencookie(pool, "w", io);
  if (pool->formatter != nullptr) {
    std::setvbuf(pool->formatter, pool->formatBuffer, _IOFBF, sizeof pool->formatBuffer);
    ::__fsetlocking(pool->formatter, FSETLOCKING_BYCALLER);
  }
  return pool;
}

// A plain pointer and a plain flag have no destructors, so both can still be read by code that
// logs late in the thread's exit.
thread_local RecordPool* t_pool = nullptr;
thread_local bool t_poolGone = false;

struct RecordPoolOwner {
  ~RecordPoolOwner() {
    // Closed before the pool is deleted, because the stream's buffer and its callback data lie
    // inside the pool.
    if (t_pool != nullptr && t_pool->formatter != nullptr) std::fclose(t_pool->formatter);
    delete t_pool;
    t_pool = nullptr;
    // Keeps a later log call on this thread from creating a second pool that nothing would
    // release.
    t_poolGone = true;
  }
};
thread_local RecordPoolOwner t_poolOwner;

// Borrows a pooled record for the length of one log call. Nested calls end in reverse order, so a
// counter is enough to manage the pool: depths 0 to 3 use the pool, and a fifth nested call gets
// `local_`. Copying is disabled because `record_` may point into the object itself.
class ScratchRecord {
 public:
  ScratchRecord() {
    if (t_pool == nullptr && !t_poolGone) {
      t_pool = NewRecordPool();
      static_cast<void>(&t_poolOwner);  // registers the pool's release at thread exit
    }
    if (t_pool != nullptr && t_pool->depth < kPooledRecords) {
      pool_ = t_pool;
      record_ = &pool_->records[pool_->depth++];
    }
  }
  ~ScratchRecord() {
    if (pool_ != nullptr) {
      // Swapping with an empty string gives the memory back; clear() would normally keep the
      // capacity.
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

// Writes straight to stderr, since a log call at this point would need memory again. The
// unformatted text then serves as the message.
void ReportOutOfMemory(std::string& out, const char* format) {
  std::fputs("*** out of memory allocating log buffer", stderr);
  out.assign(format);
}

// Formats through the thread's stream. A negative vfprintf result is a
// formatting error that no retry cures: the message is then the unformatted
// text.
void FormatThroughStream(RecordPool& pool, std::string& out, const char* format, va_list args) {
  // Clearing leaves the string's capacity in place, which is what spares later records an
  // allocation.
  out.clear();
  pool.target = &out;
  pool.outOfMemory = false;
  pool.formatterBusy = true;
  va_list attempt;
  va_copy(attempt, args);
  const int written = std::vfprintf(pool.formatter, format, attempt);
  va_end(attempt);
  // Text shorter than the stream's buffer reaches the target only through this flush.
  const bool complete = written >= 0 && std::fflush(pool.formatter) == 0;
  // Drops leftovers of a failed message, which would otherwise appear at the start of the next
  // one.
  if (!complete) ::__fpurge(pool.formatter);
  std::clearerr(pool.formatter);
  pool.formatterBusy = false;
  // Tested first, because running out of memory normally leaves the message incomplete as well.
  if (pool.outOfMemory) {
    ReportOutOfMemory(out, format);
  } else if (!complete) {
    out.assign(format);
  } else {
    const std::size_t end = std::strlen(out.c_str());  // the message ends at the first NUL
    if (end < out.size()) out.resize(end);
  }
}

// Formats into a buffer of 4096 bytes, or one of the needed size.
void FormatThroughBuffer(std::string& out, const char* format, va_list args) {
  char local[kFormatBufferSize];
  va_list attempt;
  va_copy(attempt, args);
  int needed = std::vsnprintf(local, sizeof local, format, attempt);
  va_end(attempt);
  if (needed < 0) {
    out.assign(format);
    return;
  }
  // The count excludes the terminator: 4095 characters still fit in the 4096-byte buffer, 4096 do
  // not.
  if (static_cast<std::size_t>(needed) < sizeof local) {
    out.assign(local);
    return;
  }
  std::size_t capacity = sizeof local;
  // A result of 5000 leads to a buffer of 5001 and normally ends the loop on the first pass. It
  // repeats only if the text came out longer the second time, for example because an argument
  // changed in between.
  while (static_cast<std::size_t>(needed) >= capacity) {
    capacity = static_cast<std::size_t>(needed) + 1;
    std::unique_ptr<char[]> heap(new (std::nothrow) char[capacity]);
    if (!heap) {
      ReportOutOfMemory(out, format);
      return;
    }
    // Each vsnprintf uses up its argument list, so every attempt needs a fresh copy.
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

void FormatMessage(std::string& out, const char* format, va_list args) {
  // The exact format "%s" copies its argument without formatting.
  if (std::strcmp(format, "%s") == 0) {
    const char* text = va_arg(args, const char*);
    out.assign(text != nullptr ? text : "(null)");
    return;
  }
  RecordPool* pool = t_pool;
  if (pool != nullptr && pool->formatter != nullptr && !pool->formatterBusy) {
    FormatThroughStream(*pool, out, format, args);
  } else {
    FormatThroughBuffer(out, format, args);
  }
}

}  // namespace

// The handler list starts out empty rather than null, and later swaps keep it so; the code that
// walks a snapshot relies on this.
Logger::Logger(bool installDefaultHandlers)
    : verbosity_(&ownVerbosity_), handlers_(MakeList({})) {
  Reset(installDefaultHandlers);
}

Logger::Logger(ProcessWide)
    : verbosity_(&detail::g_processVerbosity), handlers_(MakeList({})) {
  Reset(true);
}

Logger::~Logger() { Reset(false); }

Logger::HandlerListPtr Logger::MakeList(std::vector<HandlerPtr> handlers) {
  auto list = std::make_shared<HandlerList>();
  list->handlers = std::move(handlers);
  // Asked once, when the list is built, so that a log call reads one flag instead of questioning
  // each handler about the clock.
  for (const HandlerPtr& handler : list->handlers) list->usesTime = list->usesTime || handler->UsesRecordTime();
  return list;
}

// The logger is not deleted, so destructors of static objects can still log. Its handlers are
// flushed at normal exit instead.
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
    old = std::exchange(handlers_, MakeList({}));
  }
  // The old handlers are let go after the mutex is released, because a destructor that logs would
  // otherwise wait for it forever.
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
  // An empty filter is stored as a null pointer, so a log call without one has only a pointer to
  // test.
  if (filter) next = std::make_shared<const Filter>(std::move(filter));
  std::shared_ptr<const Filter> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(filter_, std::move(next));
  }
  return previous ? *previous : Filter();
}

// Refuses null and a handler already in the list. The comparison is by object, so two handlers
// with the same target can coexist.
bool Logger::AddLogHandler(HandlerPtr handler) {
  if (!handler) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const HandlerPtr& held : handlers_->handlers) {
    if (held == handler) return false;
  }
  std::vector<HandlerPtr> next = handlers_->handlers;
  next.push_back(std::move(handler));
  handlers_ = MakeList(std::move(next));
  return true;
}

Logger::HandlerPtr Logger::FindLogHandler(int target) const {
  HandlerListPtr list = Snapshot();
  for (const HandlerPtr& handler : list->handlers) {
    if (handler->Target() == target) return handler;
  }
  return nullptr;
}

Logger::HandlerPtr Logger::GetOrCreateLogHandler(int target) {
  // A separate mutex makes find and create one step, so two threads cannot both create a handler
  // here. mutex_ would not do, as the two calls below lock it themselves.
  std::lock_guard<std::mutex> lock(createMutex_);
  if (HandlerPtr found = FindLogHandler(target)) return found;
  HandlerPtr created = CreateLogHandler(*this, target);
  if (created) AddLogHandler(created);
  return created;
}

bool Logger::RemoveLogHandler(const LogHandler* handler) {
  if (handler == nullptr) return false;
  // Declared before the lock and so destroyed after it: the handler's destructor, if this was its
  // last owner, runs without the mutex. A delivery already under way may still write to the
  // removed handler.
  HandlerListPtr old;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<HandlerPtr>& current = handlers_->handlers;
  for (auto it = current.begin(); it != current.end(); ++it) {
    if (it->get() == handler) {
      std::vector<HandlerPtr> next = current;
      next.erase(next.begin() + (it - current.begin()));
      old = std::exchange(handlers_, MakeList(std::move(next)));
      return true;
    }
  }
  return false;
}

std::vector<Logger::HandlerPtr> Logger::GetLogHandlers() const { return Snapshot()->handlers; }

void Logger::FlushHandlers() const {
  HandlerListPtr list = Snapshot();
  for (const HandlerPtr& handler : list->handlers) handler->Flush();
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
  std::shared_ptr<const Filter> filter;
  HandlerListPtr list;
  {
    // Filter and list are read under one lock, so they belong together; nothing below runs with
    // the mutex held, and handlers may log or change the list.
    std::lock_guard<std::mutex> lock(mutex_);
    filter = filter_;
    list = handlers_;
  }
  {
    ScratchRecord scratch;
    LogRecord& record = scratch.Get();
    // The clock is read only when a handler or a filter can see the time.
    record.time = (filter || list->usesTime) ? SystemClockTicks() : 0;
    record.tag = (tag != nullptr && *tag != '\0') ? tag : nullptr;
    record.file = file != nullptr ? file : "";
    record.line = line;
    record.function = function != nullptr ? function : "";
    record.level = level;
    record.raw = raw;
    record.severe = IsSevereLevel(level);
    FormatMessage(record.message, format, args);
    bool pass = true;
    if (filter) {
      // The filter may change the handlers: deliver to the list as it is now.
      pass = (*filter)(record);
      list = Snapshot();
    }
    if (pass) {
      for (const HandlerPtr& handler : list->handlers) {
        if (record.raw || !handler->Muted()) handler->Write(record);
      }
    }
  }
  // Outside the filter's reach: a fatal record ends the process even when the filter rejected it.
  if (level == LOG_LEVEL_FATAL) AbortAfterFatal();
}

// The list is swapped out first, so records logged from now on find no handlers. The flush is done
// here because abort() does not run the atexit function.
void Logger::AbortAfterFatal() {
  HandlerListPtr list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list = std::exchange(handlers_, MakeList({}));
  }
  for (const HandlerPtr& handler : list->handlers) handler->Flush();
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
