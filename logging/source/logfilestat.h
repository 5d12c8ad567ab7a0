// The few file-system queries the log-file handler needs beyond the OS
// utilities: size and times of an open file or a path, and copying times
// from one file to another. Times are seconds plus nanoseconds since 1970.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qv {

struct LogFileTimes {
  int64_t accessSeconds = 0;
  int64_t accessNanoseconds = 0;
  int64_t modifySeconds = 0;
  int64_t modifyNanoseconds = 0;
};

struct LogFileStat {
  uint64_t size = 0;
  LogFileTimes times;
};

// False (errno set) when the file cannot be examined.
bool StatOpenLogFile(FILE* file, LogFileStat& out);
bool StatLogFilePath(const std::string& path, LogFileStat& out);
// Gives the open file `file` the access and modification times `times`.
bool SetOpenLogFileTimes(FILE* file, const LogFileTimes& times);

}  // namespace qv
