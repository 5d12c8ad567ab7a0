/*
 * Answers the log handler's questions about size and times with the POSIX calls fstat, stat and
 * futimens. Both queries pass their result through one conversion, so an open file and a path are
 * reported alike, and `out` is left untouched on failure.
 */
#include "logfilestat.h"

#include <sys/stat.h>

namespace qv {
namespace {

void FromStat(const struct stat& info, LogFileStat& out) {
  // A negative size would turn into a huge unsigned number, so it counts as 0.
  out.size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
  out.times.accessSeconds = info.st_atim.tv_sec;
  out.times.accessNanoseconds = info.st_atim.tv_nsec;
  out.times.modifySeconds = info.st_mtim.tv_sec;
  out.times.modifyNanoseconds = info.st_mtim.tv_nsec;
}

}  // namespace

bool StatOpenLogFile(FILE* file, LogFileStat& out) {
  struct stat info {};
  if (file == nullptr || ::fstat(::fileno(file), &info) != 0) return false;
  FromStat(info, out);
  return true;
}

bool StatLogFilePath(const std::string& path, LogFileStat& out) {
  struct stat info {};
  // stat follows links, so a linked log reports its target's size and times.
  if (::stat(path.c_str(), &info) != 0) return false;
  FromStat(info, out);
  return true;
}

bool SetOpenLogFileTimes(FILE* file, const LogFileTimes& times) {
  if (file == nullptr) return false;
  const struct timespec values[2] = {
      {static_cast<time_t>(times.accessSeconds), static_cast<long>(times.accessNanoseconds)},
      {static_cast<time_t>(times.modifySeconds), static_cast<long>(times.modifyNanoseconds)}};
  return ::futimens(::fileno(file), values) == 0;
}

}  // namespace qv
