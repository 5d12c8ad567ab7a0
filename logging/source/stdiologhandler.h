// Console handlers: records to standard output or standard error.
//
// The standard-output handler (target 0) prints the records that are not
// severe (levels 3 and up), the standard-error handler (target 1) the severe
// ones. A line is composed whole and written with one write and one flush:
//   not raw  [c3] tag " " + pid " " (process-wide verbosity >= 4) + letter " "
//            + prefix + [c0] [level colour] message "\n" [c0]
//   raw      [level colour] + "FATAL: " / "error: " / "warning: " (levels
//            below 3; "???: " for negative ones) + message "\n" [c0]
// (the bracketed ANSI pieces only with colour on). A record with an empty
// message, line 0 and no file is dropped. The first failed write (a closed
// pipe, a full disk) silences the handler for good; SIGPIPE is ignored so
// that such a write fails with EPIPE instead of killing the process.
//
// StdioLogHandler has colour off unless QVLOG_COLOR turns it on;
// TerminalLogHandler, chosen when the stream is a terminal, has it on unless
// QVLOG_COLOR turns it off.
#pragma once

#include <cstdio>

#include "loghandler.h"

namespace qv {

class StdioLogHandler : public BaseStdioLogHandler {
 public:
  // Target 0 writes to stdout, 1 to stderr (line-buffered); any other
  // target aborts the process.
  StdioLogHandler(Logger* owner, int target);
  // Writes to `stream`, which the handler does not own or close. Colour is
  // `defaultColor` unless QVLOG_COLOR says otherwise.
  StdioLogHandler(Logger* owner, int target, FILE* stream, bool defaultColor);

  void Write(const LogRecord& record) override;
  bool UsesRecordTime() const override { return false; }

  // The line Write would print for `record` (acceptance not tested).
  std::string FormatLine(const LogRecord& record) const;
};

class TerminalLogHandler : public StdioLogHandler {
 public:
  TerminalLogHandler(Logger* owner, int target);
};

}  // namespace qv
