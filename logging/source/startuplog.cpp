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
  std::shared_ptr<LogHandler> handler = logger.GetFileLogHandler();
  const char* testDirectory = std::getenv("VEK_TEST_DIR");
  if (testDirectory != nullptr && *testDirectory != '\0') {
    if (handler == nullptr) handler = logger.GetOrCreateFileLogHandler();
    auto file = std::dynamic_pointer_cast<FileLogHandler>(handler);
    if (file != nullptr && file->GetLogFilePath() == FileLogHandler::GetDefaultLogFilePath()) {
      file->SetLogFilePath(std::string(testDirectory) + "/VEKTests.log");
    }
  }
  if (handler == nullptr) handler = logger.GetOrCreateLogHandler(LOG_TARGET_FILE);
  auto file = std::dynamic_pointer_cast<FileLogHandler>(handler);
  if (file == nullptr) return;
  LogRecord opening;
  opening.time = 0;
  opening.file = nullptr;
  opening.level = LOG_LEVEL_FATAL;
  file->Write(opening);
}

}  // namespace qv
