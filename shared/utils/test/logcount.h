// Counting helpers over the records of a LogCapture (logcapture.h).
//
//   LogCapture logs(LOG_LEVEL_VERBOSE);
//   ...
//   EXPECT_EQ(CountLogs(logs, "Invalid port in", LOG_LEVEL_ERROR), 1);
#pragma once

#include <string>
#include <vector>

#include "logcapture.h"

namespace qv {
namespace testing {

// Records whose message contains `part`, at exactly `level` unless it is -1.
inline int CountLogs(const LogCapture& logs, const std::string& part, int level = -1) {
  int n = 0;
  for (const LogRecord& r : logs.Records()) {
    n += r.message.find(part) != std::string::npos && (level < 0 || r.level == level) ? 1 : 0;
  }
  return n;
}

// Records at `level` or more severe.
inline int CountSevere(const LogCapture& logs, int level) {
  int n = 0;
  for (const LogRecord& r : logs.Records()) n += r.level <= level ? 1 : 0;
  return n;
}

// Every message, in order.
inline std::vector<std::string> AllMessages(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const LogRecord& r : logs.Records()) out.push_back(r.message);
  return out;
}

}  // namespace testing
}  // namespace qv
