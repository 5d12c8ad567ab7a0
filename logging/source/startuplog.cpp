#include "startuplog.h"

#include <cstdlib>
#include <string>

#include "fileloghandler.h"
#include "loghandler.h"

namespace qv {

namespace {

// The logger whose diverting filter this thread is running, if any.
thread_local const Logger* t_divertingFor = nullptr;

}  // namespace

ScopedLogFilter::ScopedLogFilter(Logger& logger)
    : logger_(logger), handler_(CreateLogHandler(logger, LOG_TARGET_STDERR)) {
  std::weak_ptr<LogHandler> weak = handler_;
  const Logger* owner = &logger_;
  previousFilter_ = logger_.SetLogFilter([weak, owner](const LogRecord& record) {
    // Whatever the private handler logs itself, on this thread, reaches the
    // logger's handlers as usual. The filter itself is never swapped, so
    // other threads stay diverted and the scope's end is never undone.
    if (t_divertingFor == owner) return true;
    const std::shared_ptr<LogHandler> handler = weak.lock();
    if (handler == nullptr) return true;
    LogRecord copy = record;
    copy.severe = true;
    const Logger* outer = t_divertingFor;
    t_divertingFor = owner;
    handler->Write(copy);
    t_divertingFor = outer;
    return false;
  });
}

ScopedLogFilter::~ScopedLogFilter() {
  logger_.SetLogFilter(std::move(previousFilter_));
  handler_.reset();
}

void ConfigureTestLogging() {
  Logger& logger = Logger::Instance();
  ScopedLogFilter divert(logger);
  const std::shared_ptr<FileLogHandler> file = logger.GetOrCreateFileLogHandler();
  if (file == nullptr) return;
  const char* testDirectory = std::getenv("VEK_TEST_DIR");
  if (testDirectory != nullptr && *testDirectory != '\0' &&
      file->GetLogFilePath() == FileLogHandler::GetDefaultLogFilePath()) {
    file->SetLogFilePath(std::string(testDirectory) + "/VEKTests.log");
  }
  file->Write(LogRecord());  // an empty record only opens the file
}

}  // namespace qv
