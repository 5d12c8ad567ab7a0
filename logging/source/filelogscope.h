// Marks the calling thread as working inside a file log handler, for the
// lifetime of the scope. Every file handler ignores records that a marked
// thread logs, so a handler's own reports reach the other handlers only.
// Private to the file handler's implementation files.
#pragma once

#include "fileloghandler.h"
#include "logger.h"

namespace qv {

class FileLogHandler::InHandlerScope {
 public:
  InHandlerScope() : previous_(active_) { active_ = true; }
  ~InHandlerScope() { active_ = previous_; }
  InHandlerScope(const InHandlerScope&) = delete;
  InHandlerScope& operator=(const InHandlerScope&) = delete;

  static bool Active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  const bool previous_;
};

}  // namespace qv

// A raw report of the handler about itself, naming the calling method.
#define QV_FILELOG_REPORT(level, ...) Report(__FILE__, __LINE__, QV_FUNCTION_NAME, (level), __VA_ARGS__)
