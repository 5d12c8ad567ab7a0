#include "startuplog.h"

#include <cstdlib>
#include <string>

#include "fileloghandler.h"
#include "loghandler.h"

namespace qv {

ScopedLogFilter::ScopedLogFilter(Logger& logger)
    : logger_(logger), handler_(CreateLogHandler(logger, LOG_TARGET_STDERR)) {
  std::weak_ptr<LogHandler> weak = handler_;
  Logger* owner = &logger_;
  previousFilter_ = logger_.SetLogFilter([weak, owner](const LogRecord& record) {
    const std::shared_ptr<LogHandler> handler = weak.lock();
    if (handler == nullptr) return true;
    // Out of the way while the private handler prints: whatever it logs
    // itself reaches the logger's handlers as usual.
    Logger::Filter kept = owner->SetLogFilter(Logger::Filter());
    LogRecord copy = record;
    copy.severe = true;
    handler->Write(copy);
    owner->SetLogFilter(std::move(kept));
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
