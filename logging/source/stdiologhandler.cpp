/*
 * Prints log records on the console. Write drops records meant for the other stream and empty
 * ones, has FormatLine compose the whole line, then writes and flushes it in one go. The stream
 * pointer doubles as the on/off state: a failed write sets it to null, and later calls return
 * early.
 */
#include "stdiologhandler.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include "logger.h"
#include "process.h"

namespace qv {
namespace {

FILE* StandardStream(int target) {
  if (target == LOG_TARGET_STDOUT) return stdout;
  if (target == LOG_TARGET_STDERR) return stderr;
  std::abort();
}

// A console write to a closed pipe must fail with EPIPE, not kill the
// process. A handler that the program installed itself is left alone.
void IgnoreSigpipeUnlessHandled() {
  struct sigaction current {};
  // With SA_SIGINFO set the handler is stored in sa_sigaction, so sa_handler alone would not show
  // whether the program installed one.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

}  // namespace

StdioLogHandler::StdioLogHandler(Logger* owner, int target)
    : StdioLogHandler(owner, target, StandardStream(target), false) {
  std::setvbuf(Stream(), nullptr, _IOLBF, 512);
}

StdioLogHandler::StdioLogHandler(Logger* owner, int target, FILE* stream, bool defaultColor)
    : BaseStdioLogHandler(owner, target) {
  StandardStream(target);  // aborts for a target that is not a console
  IgnoreSigpipeUnlessHandled();
  SetStream(stream);
  // The default goes in first so that the environment setting, when present, can override it.
  SetColorEnabled(defaultColor);
  ReadColorSetting();
}

std::string StdioLogHandler::FormatLine(const LogRecord& record) const {
  std::string line;
  line.reserve(record.message.size() + 64);
  if (!record.raw) {
    SetColor(line, 3);
    if (record.tag != nullptr) {
      line += record.tag;
      line += ' ';
    }
    // The process-wide verbosity decides about the pid, not the level of the record or of the
    // owning logger.
    if (Logger::ProcessLogLevel() >= LOG_LEVEL_VERBOSE) {
      line += std::to_string(Process::GetCurrentProcessId());
      line += ' ';
    }
    line += LevelLetter(record.level);
    line += ' ';
    FormatLogPrefix(line, record);
    SetColor(line, 0);
    SetColor(line, LevelColor(record.level));
  } else {
    SetColor(line, LevelColor(record.level));
    if (record.level < LOG_LEVEL_INFO) {
      line += LogLevelName(record.level);
      line += ": ";
    }
  }
  line += record.message;
  line += '\n';
  SetColor(line, 0);
  return line;
}

void StdioLogHandler::Write(const LogRecord& record) {
  // Severe records pass only on target 1, the others only on target 0, so a pair of handlers
  // prints each record once.
  if (record.severe != (Target() == LOG_TARGET_STDERR)) return;
  FILE* stream = Stream();
  if (stream == nullptr) return;
  if (record.IsEmpty()) return;
  const std::string line = FormatLine(record);
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    // The stream is only forgotten, not closed, as the handler does not own it.
    SetStream(nullptr);
  }
}

TerminalLogHandler::TerminalLogHandler(Logger* owner, int target)
    : StdioLogHandler(owner, target, StandardStream(target), true) {
  std::setvbuf(Stream(), nullptr, _IOLBF, 512);
}

}  // namespace qv
