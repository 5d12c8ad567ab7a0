// Linux half of archivefolder.h: stat, lstat, mkdir and realpath.
#include "archivefolder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "osutils.h"

namespace qv {
namespace {

// The real path of `path`, or "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return resolved;
}

// The real path of `path` or of its nearest existing parent, with the
// missing tail appended as it is.
std::string RealPathOfNearestExisting(const std::string& path) {
  std::string existing = path;
  std::string tail;
  for (;;) {
    const std::string real = RealPath(existing);
    if (!real.empty()) return tail.empty() ? real : (real == "/" ? "" : real) + "/" + tail;
    if (errno != ENOENT && errno != ENOTDIR) return "";
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    const size_t cut = existing.find_last_of('/');
    if (cut == std::string::npos || existing.size() <= 1) return "";
    const std::string name = existing.substr(cut + 1);
    tail = tail.empty() ? name : name + "/" + tail;
    existing = cut == 0 ? "/" : existing.substr(0, cut);
  }
}

}  // namespace

bool IsRegularFileAt(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool CreatePrivateFolder(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  error = GetErrorString(errno);
  return false;
}

bool IsInsideFolder(const std::string& path, const std::string& folder) {
  const std::string root = RealPath(folder);
  if (root.empty()) return false;
  const std::string real = RealPathOfNearestExisting(GetAbsolutePath(path));
  if (real.empty()) return false;
  if (real == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return real.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace qv
