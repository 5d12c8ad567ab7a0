// Portable half of the OS utilities: path strings, well-known directories
// built from the platform half, executable search and recursive removal.
#include "osutils.h"

#include <cstdlib>
#include <mutex>

#include <sys/stat.h>

#include "logger.h"
#include "osutils_platform.h"

namespace qv {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The executable path and name and the search list, filled on first use.
// The mutex is recursive: the name and the list are computed from the path
// while it is held.
struct OsUtilsCache {
  std::recursive_mutex mutex;
  // Empty means not computed yet, for the path and the name alike.
  std::string executablePath;
  std::string executableName;
  std::vector<std::string> searchPaths;
  // Marks the list as filled; clearing it makes the next GetSearchPaths read the environment
  // again.
  bool searchPathsKnown = false;
  // Takes the place of the platform's answer the next time executablePath is filled.
  std::string executablePathOverride;
};

OsUtilsCache& Cache() {
  static OsUtilsCache* const cache = new OsUtilsCache;  // outlives every caller
  return *cache;
}

bool StatEntry(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// ---- Paths and names ----

bool EndsWithSeparator(const std::string& path, char ch) {
  if (path.empty()) return false;
  const char last = path.back();
  return ch != 0 ? last == ch : IsSeparator(last);
}

std::string EnsureTrailingSeparator(const std::string& path) {
  if (path.empty()) return "./";
  if (EndsWithSeparator(path)) return path;
  return path + '/';
}

// Climbs from fromDirectory until the directory is a prefix of the target, adding one "../" per
// step. From /a/b to /a/c/f, "/a/b/" does not match, its parent "/a/" does, and the result is
// "../c/f".
std::string GetRelativePath(const std::string& fromDirectory, const std::string& toPath) {
  const std::string target = GetAbsolutePath(toPath);
  // The trailing separator makes the prefix test stop at whole names: "/a/b/" does not match
  // "/a/bc".
  std::string dir = EnsureTrailingSeparator(GetAbsolutePath(fromDirectory));
  std::string ups;
  for (;;) {
    if (target.compare(0, dir.size(), dir) == 0) return ups + target.substr(dir.size());
    const std::string parent = EnsureTrailingSeparator(GetAbsolutePath(dir + "../"));
    // The root is its own parent, so the climb ends there. An empty toPath gets this far, because
    // it stays empty and no directory is a prefix of it.
    if (parent == dir) return "";
    dir = parent;
    ups += "../";
  }
}

std::string GetFileName(const std::string& path) {
  std::size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string GetDirectoryName(const std::string& path) {
  std::size_t pos = path.rfind('/');
  if (pos == std::string::npos) pos = path.rfind('\\');
  return pos == std::string::npos ? "./" : path.substr(0, pos + 1);
}

std::string StripExtension(const std::string& path) {
  const std::size_t pos = path.rfind('.');
  return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string AddExtensionIfMissing(const std::string& name, const std::string& extension) {
  return name.find('.') == std::string::npos ? name + extension : name;
}

// ---- Well-known directories ----

const std::string& GetExecutablePath() {
  OsUtilsCache& cache = Cache();
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  // The path is read once and then served by reference, so the string must stay unchanged until
  // one of the test hooks clears it.
  if (cache.executablePath.empty()) {
    cache.executablePath = cache.executablePathOverride.empty() ? platform::ReadExecutablePath()
                                                                : cache.executablePathOverride;
  }
  return cache.executablePath;
}

const std::string& GetExecutableName() {
  OsUtilsCache& cache = Cache();
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  if (cache.executableName.empty()) cache.executableName = GetFileName(GetExecutablePath());
  return cache.executableName;
}

std::string GetExecutableDirectory() {
  OsUtilsCache& cache = Cache();
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  return GetDirectoryName(GetExecutablePath());
}

std::string GetDataDirectory() {
  // The variable wins without a check that the directory exists. Set but empty, it gives "./".
  if (const char* data = std::getenv("QV_VEK_DATA")) return EnsureTrailingSeparator(data);
  const std::string exeDir = GetExecutableDirectory();
  // exeDir already ends with a separator, so "data" is appended directly.
  if (IsDirectory(exeDir + "data")) return exeDir + "data/";
  if (IsDirectory(exeDir + "../data")) return exeDir + "../data/";
  return "data/";
}

std::string GetTestDirectory() {
  const char* test = std::getenv("QV_VEK_TEST");
  return EnsureTrailingSeparator(test != nullptr ? test : "test");
}

bool IsTestEnvironment() { return std::getenv("QV_VEK_TEST") != nullptr; }

// ---- Executable search ----

std::vector<std::string> GetSearchPaths() {
  OsUtilsCache& cache = Cache();
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  if (!cache.searchPathsKnown) {
    // The executable's directory always goes first, even without a PATH; ResolveExecutablePath
    // relies on that to tell it from the PATH entries.
    std::vector<std::string> list{GetExecutableDirectory()};
    const char* value = std::getenv("PATH");
    if (value == nullptr) value = std::getenv("Path");
    if (value != nullptr) {
      const std::string text = value;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = text.find(platform::kSearchPathSeparator, start);
        // "/a::/b" gives "/a", "" and "/b", and an empty PATH gives one empty entry. The last
        // piece has no separator after it and runs to the end of the text.
        list.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    cache.searchPaths = std::move(list);
    cache.searchPathsKnown = true;
  }
  // Callers get a copy, so they may edit the list without touching the cache.
  return cache.searchPaths;
}

bool FindExecutable(const std::vector<std::string>& searchList, const std::string& name,
                    bool executable, std::string& found) {
  // Only the owner's bit is tested, whoever owns the file; this does not ask whether the current
  // user may run or read it.
  const mode_t mask = executable ? S_IXUSR : S_IRUSR;
  auto qualifies = [mask](const std::string& candidate) {
    struct stat info {};
    // The status is that of a link's target, so a link to a suitable regular file qualifies, while
    // a directory fails even with its execute bit set.
    return StatEntry(candidate, info) && (info.st_mode & mask) != 0 && S_ISREG(info.st_mode);
  };
  if (IsAbsolutePath(name)) {
    if (!qualifies(name)) return false;
    found = GetAbsolutePath(name);
    return true;
  }
  for (const std::string& dir : searchList) {
    // Only absolute entries count: an empty or relative one would name a
    // place under whatever the working directory happens to be.
    if (!IsAbsolutePath(dir)) continue;
    // An entry that ends with a separator gives a double one, which GetAbsolutePath merges:
    // "/opt/x/" and "tool" become "/opt/x//tool" and then "/opt/x/tool".
    const std::string candidate = dir + "/" + name;
    if (qualifies(candidate)) {
      found = GetAbsolutePath(candidate);
      return true;
    }
  }
  return false;
}

// Tries the program's own directory first, then the PATH entries. When neither has a match the
// name comes back unchanged, so a caller cannot take a relative result as proof that the program
// exists.
std::string ResolveExecutablePath(const std::string& name) {
  if (IsAbsolutePath(name)) return name;
  std::vector<std::string> path = GetSearchPaths();
  const std::string own = path.front();  // the executable's directory
  // With its first entry removed, the copy holds only what came from PATH, and the second search
  // runs in PATH order.
  path.erase(path.begin());
  std::string found;
  // A tool shipped beside the program comes first, but only from a folder
  // nobody else could have put it in: anyone who may write there could
  // otherwise have any program started in the place of the system's unzip.
  if (FindExecutable({own}, name, true, found)) {
    std::string why;
    // The platform check judges both the folder and the file found in it. A refusal is not an
    // error: `why` goes to the log and the search moves on to PATH.
    if (platform::MayStartFromOwnDirectory(own, found, why)) return found;
    QV_LOG(LOG_LEVEL_WARNING, "Not starting %s from the program's folder: %s", found.c_str(), why.c_str());
  }
  return FindExecutable(path, name, true, found) ? found : name;
}

std::vector<std::string> GetSharedLibrarySearchPaths() { return GetSearchPaths(); }

// ---- Files and directories ----

bool FileExists(const std::string& path) {
  struct stat info {};
  // A link whose target is missing fails the stat and so counts as not existing. Devices, FIFOs
  // and sockets count as files here.
  return StatEntry(path, info) && !S_ISDIR(info.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return StatEntry(path, info) && S_ISDIR(info.st_mode);
}

// ---- System queries ----

std::string GetOSName() { return "Linux"; }

size_t RoundUpToPageSize(size_t n) {
  const size_t page = GetPageSize();
  if (n == 0) return page;
  // Integer division drops the remainder after page - 1 was added. With 4096-byte pages, 1 and
  // 4096 both give 4096, while 4097 gives 8192 / 4096 * 4096 = 8192.
  return (n + page - 1) / page * page;
}

std::string GetStackTrace() { return "<GetStackTrace not implemented>"; }

bool IsInteractiveConsole() { return true; }

void ThreadStartHook() {}

// ---- Test hooks ----

void ResetOsUtilsCachesForTesting() {
  OsUtilsCache& cache = Cache();
  {
    std::lock_guard<std::recursive_mutex> lock(cache.mutex);
    // executablePathOverride is not cleared, so a path set for testing survives the reset and is
    // used again on the next fill.
    cache.executablePath.clear();
    cache.executableName.clear();
    cache.searchPaths.clear();
    cache.searchPathsKnown = false;
  }
  // Called after the block has released the mutex, so the platform half does not run under this
  // cache's lock.
  platform::ResetCaches();
}

void SetExecutablePathForTesting(const std::string& path) {
  OsUtilsCache& cache = Cache();
  std::lock_guard<std::recursive_mutex> lock(cache.mutex);
  // The name and the search list derive from the path, so all three are cleared with it; a
  // leftover value would still describe the previous location. References handed out earlier must
  // not be used after this.
  cache.executablePathOverride = path;
  cache.executablePath.clear();
  cache.executableName.clear();
  cache.searchPaths.clear();
  cache.searchPathsKnown = false;
}

}  // namespace qv
