// The stream form of a log call.
//
// A LogStream collects text by stream insertion and logs it as exactly one
// record (format "%s") when it is destroyed, also when nothing was inserted.
// It applies no level gate of its own: a call site that wants the verbosity
// test makes it first. Records go to the process-wide logger unless another
// logger is given.
#pragma once

#include <ostream>
#include <sstream>

namespace qv {

class Logger;

// The buffer of a LogStream; its destructor logs the collected text.
class LogBuffer : public std::stringbuf {
 public:
  LogBuffer(bool raw, const char* tag, const char* file, int line, const char* function, int level,
            Logger* logger = nullptr);
  ~LogBuffer() override;

 private:
  bool raw_;
  const char* tag_;
  const char* file_;
  int line_;
  const char* function_;
  int level_;
  Logger* logger_;
};

class LogStream : public std::ostream {
 public:
  LogStream(bool raw, const char* tag, const char* file, int line, const char* function, int level,
            Logger* logger = nullptr);
  ~LogStream() override;

 private:
  LogBuffer buffer_;
};

}  // namespace qv
