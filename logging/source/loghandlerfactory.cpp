// CreateLogHandler: the handler for each log target.
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "fileloghandler.h"
#include "logger.h"
#include "stdiologhandler.h"

namespace qv {
namespace {

// Decides per stream and once, at creation: with standard output redirected to a file and standard
// error on a terminal, the two targets get different handler classes.
std::shared_ptr<LogHandler> CreateConsoleLogHandler(Logger& owner, int target) {
  FILE* stream = target == LOG_TARGET_STDOUT ? stdout : stderr;
  if (::isatty(::fileno(stream)) == 1) return std::make_shared<TerminalLogHandler>(&owner, target);
  return std::make_shared<StdioLogHandler>(&owner, target);
}

}  // namespace

// The cast gives null both when no handler could be made and when the one found for the file
// target is of another class.
std::shared_ptr<FileLogHandler> Logger::GetOrCreateFileLogHandler() {
  return std::dynamic_pointer_cast<FileLogHandler>(GetOrCreateLogHandler(LOG_TARGET_FILE));
}

std::shared_ptr<LogHandler> CreateLogHandler(Logger& owner, int target) {
  switch (target) {
    case LOG_TARGET_STDOUT:
    case LOG_TARGET_STDERR:
      return CreateConsoleLogHandler(owner, target);
    case LOG_TARGET_FILE:
      return std::make_shared<FileLogHandler>(&owner);
    default:
      std::fprintf(stderr, "Unknown log target %d\n", target);
      std::fflush(stderr);
      return nullptr;
  }
}

}  // namespace qv
