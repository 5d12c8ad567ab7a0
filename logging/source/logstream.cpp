/*
 * Turns text inserted into a stream into one log record. The buffer keeps the call-site data from
 * construction on, and its destructor passes that data and the collected text to the logger.
 */
#include "logstream.h"

#include "logger.h"

namespace qv {

LogBuffer::LogBuffer(bool raw, const char* tag, const char* file, int line, const char* function,
                     int level, Logger* logger)
    : raw_(raw),
      tag_(tag),
      file_(file),
      line_(line),
      function_(function),
      level_(level),
      logger_(logger != nullptr ? logger : &Logger::Instance()) {}

LogBuffer::~LogBuffer() {
  // The fixed "%s" keeps percent signs in the text from being read as format directives.
  logger_->LogMessage(raw_, tag_, file_, line_, function_, level_, "%s", str().c_str());
}

LogStream::LogStream(bool raw, const char* tag, const char* file, int line, const char* function,
                     int level, Logger* logger)
    : std::ostream(nullptr), buffer_(raw, tag, file, line, function, level, logger) {
  // The ostream base is built before buffer_, so it starts with no buffer; attaching one here also
  // clears the error state that this left.
  rdbuf(&buffer_);
}

LogStream::~LogStream() = default;

}  // namespace qv
