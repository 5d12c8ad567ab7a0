// Linux half of the OS utilities.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "logger.h"
#include "osutils.h"
#include "osutils_platform.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {
namespace {

constexpr std::size_t kThreadNameCapacity = 256;
thread_local char t_threadName[kThreadNameCapacity];

std::atomic<size_t> g_pageSize{0};

// Home and configuration directories, filled on first success.
struct UserDirectories {
  std::mutex mutex;
  std::string home;
  std::string config;
};

UserDirectories& UserDirs() {
  static UserDirectories* const dirs = new UserDirectories;  // outlives every caller
  return *dirs;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The current directory without a trailing separator; false on failure
// (errno set).
bool ReadWorkingDirectory(std::string& out) {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return false;
  out = cwd;
  std::free(cwd);
  return true;
}

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct flock WholeFileLock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however far it grows
  lock.l_pid = 0;  // required for open-file-description locks
  return lock;
}

}  // namespace

namespace platform {

std::string ReadExecutablePath() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool MayStartFromOwnDirectory(const std::string& directory, const std::string& file, std::string& why) {
  const uid_t self = ::geteuid();
  const auto trusted = [&](const std::string& path, const char* what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      why = std::string(what) + " " + path + " cannot be examined: " + std::strerror(errno);
      return false;
    }
    if (info.st_uid != 0 && info.st_uid != self) {
      why = std::string(what) + " " + path + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
      return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      why = std::string(what) + " " + path + " is writable by " +
            ((info.st_mode & S_IWOTH) != 0 ? "anyone" : "its group");
      return false;
    }
    return true;
  };
  return trusted(directory, "the folder") && trusted(file, "the file");
}

void ResetCaches() {
  UserDirectories& dirs = UserDirs();
  std::lock_guard<std::mutex> lock(dirs.mutex);
  dirs.home.clear();
  dirs.config.clear();
  g_pageSize.store(0);
}

}  // namespace platform

// ---- Paths ----

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string GetAbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::string full;
  if (IsAbsolutePath(path)) {
    full = path;
  } else {
    std::string cwd;
    if (!ReadWorkingDirectory(cwd)) {
      std::fprintf(stderr, "GetAbsolutePath failed for '%s' (%s)", path.c_str(),
                   GetErrorString(errno).c_str());
      return path;
    }
    full = cwd + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = start;
    while (end < full.size() && !IsSeparator(full[end])) ++end;
    const std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  if (result.empty()) return "/";
  if (EndsWithSeparator(path)) result += '/';
  return result;
}

// ---- Well-known directories ----

std::string GetCurrentWorkingDirectory() {
  std::string cwd;
  if (!ReadWorkingDirectory(cwd)) {
    QV_LOG(LOG_LEVEL_ERROR, "getcwd() failed: %s", GetErrorString(errno).c_str());
    return "./";
  }
  return EnsureTrailingSeparator(cwd);
}

std::string GetUserHomeDirectory() {
  UserDirectories& dirs = UserDirs();
  std::lock_guard<std::mutex> lock(dirs.mutex);
  if (dirs.home.empty()) {
    const char* value = NonEmptyEnv("USERPROFILE");
    if (value == nullptr) value = NonEmptyEnv("HOME");
    dirs.home = EnsureTrailingSeparator(value != nullptr ? value : GetAbsolutePath("."));
  }
  return dirs.home;
}

std::string GetUserConfigDirectory() {
  const std::string home = GetUserHomeDirectory();
  UserDirectories& dirs = UserDirs();
  std::lock_guard<std::mutex> lock(dirs.mutex);
  if (!dirs.config.empty()) return dirs.config;
  const std::string config = home + ".config";
  if (!CreateDirectoryIfMissing(config, 0700)) {
    std::fprintf(stderr, "Failed to create directory '%s' (%s)", config.c_str(), std::strerror(errno));
    return home;
  }
  const std::string product = config + "/vedad";
  if (!CreateDirectoryIfMissing(product, 0700)) {
    std::fprintf(stderr, "Failed to create directory '%s' (%s)", product.c_str(), std::strerror(errno));
    return config + "/";
  }
  dirs.config = product + "/";
  return dirs.config;
}

std::vector<std::string> GetSharedLibraryExtensions() { return {".so"}; }

// ---- Files and directories ----

bool IsSymbolicLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string GetCanonicalPath(const std::string& path) {
  if (path.empty()) return std::string();
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string canonical = resolved;
  std::free(resolved);
  return canonical;
}

bool CreateDirectoryIfMissing(const std::string& path, unsigned mode) {
  std::string dir = path;
  if (dir.size() > 1 && EndsWithSeparator(dir)) dir.pop_back();
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // Another process may have created it meanwhile.
  return errno == EEXIST && IsDirectory(dir);
}

bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without no-replace renames: check, then rename.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> ListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

namespace {

int OpenDirectoryAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The mount of an entry below `parent`, links not followed: its mount id
// where the kernel gives one (0 otherwise), and whether it is the root of a
// mount (a bind mount of the same file system has the same device).
struct MountOf {
  uint64_t id = 0;
  bool root = false;
};
bool GetMountAt(int parent, const char* name, MountOf& mount) {
  struct statx info {};
  if (::statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &info) != 0) {
    return false;
  }
  mount.id = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
  mount.root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
               (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return true;
}

// One folder on the way down from the one being emptied.
struct WalkLevel {
  dev_t device;
  ino_t inode;
  std::string name;              // its name in the folder above ("" at the top)
  std::set<std::string> failed;  // entries that stay: reported, not retried
};

// Opens the folder `name` below `parent` with its identity; -1 on failure.
int EnterDirectory(int parent, const char* name, struct stat& info) {
  const int fd = OpenDirectoryAt(parent, name);
  if (fd >= 0 && ::fstat(fd, &info) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the entry open as `fd` (any descriptor, O_PATH included), whose
// status is `info`, the owner's `bits` when it is this user's and lacks
// one; false when that fails. The mode is changed through the descriptor's
// /proc entry, which reaches the very entry opened (an O_PATH descriptor
// cannot be given to fchmod).
bool GiveOwnerBits(int fd, const struct stat& info, mode_t bits) {
  if (info.st_uid != ::geteuid() || (info.st_mode & bits) == bits) return true;
  const mode_t mode = static_cast<mode_t>((info.st_mode & 07777) | bits);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(self.c_str(), mode) == 0 || ::fchmod(fd, mode) == 0;
}

bool GiveOwnerAccess(int fd, const struct stat& info) { return GiveOwnerBits(fd, info, S_IRWXU); }

// OpenOwnDirectoryAt, when `device` (not 0) is the device the folder must
// be on: a folder on another (mounted meanwhile) is not changed, and the
// call fails with EXDEV.
int OpenOwnDirectoryOn(int parent, const char* name, dev_t device, struct stat& info) {
  const int path = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) return -1;
  int fd = -1;
  int error = 0;
  if (::fstat(path, &info) != 0) {
    error = errno;
  } else if (device != 0 && info.st_dev != device) {
    error = EXDEV;
  } else if (!GiveOwnerAccess(path, info)) {
    error = errno;
  } else {
    fd = ::openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) error = errno;
  }
  if (fd >= 0 && ::fstat(fd, &info) != 0) {
    error = errno;
    ::close(fd);
    fd = -1;
  }
  ::close(path);
  errno = error;
  return fd;
}

}  // namespace

int OpenOwnDirectoryAt(int parentFd, const std::string& name, struct stat& info) {
  return OpenOwnDirectoryOn(parentFd, name.c_str(), 0, info);
}

bool GiveOwnFileReadAt(int parentFd, const std::string& name) {
  const int path = ::openat(parentFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (path < 0) return false;
  struct stat info {};
  bool ok = ::fstat(path, &info) == 0;
  int error = ok ? 0 : errno;
  if (ok && !S_ISREG(info.st_mode)) {
    ok = false;
    error = EINVAL;
  } else if (ok && !GiveOwnerBits(path, info, S_IRUSR)) {
    ok = false;
    error = errno;
  }
  ::close(path);
  errno = error;
  return ok;
}

bool RemoveContentsAt(int dirFd, const std::string& displayPath, std::ostream& report, const std::string& keep,
                      bool ownerAccess) {
  const std::string top = EnsureTrailingSeparator(displayPath);
  struct stat info {};
  // The top folder is the caller's: its owner's bits come back through the
  // caller's descriptor.
  if (ownerAccess && ::fstat(dirFd, &info) == 0) GiveOwnerAccess(dirFd, info);
  // An own open of the folder: the caller's descriptor and its offset stay as they were.
  int fd = EnterDirectory(dirFd, ".", info);
  MountOf topMount;
  if (fd < 0 || !GetMountAt(fd, ".", topMount)) {
    if (fd >= 0) ::close(fd);
    report << top << " (failed to remove)\n";
    return false;
  }
  const dev_t topDevice = info.st_dev;
  std::vector<WalkLevel> levels;
  levels.push_back(WalkLevel{info.st_dev, info.st_ino, std::string(), {}});
  // The entry the caller removes itself stays, unreported.
  if (!keep.empty()) levels.back().failed.insert(keep);
  std::string dir = top;  // the display name of the level `fd` is open on
  bool ok = true;
  for (;;) {
    WalkLevel& level = levels.back();
    // Each pass lists the level anew (what was removed is gone, what failed
    // is skipped), so no listing stays open while the walk is deeper down.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
      if (listing >= 0) ::close(listing);
      report << dir << " (failed to remove)\n";
      ok = false;
      level.failed.insert(".");  // not emptied: the folder stays
    }
    int below = -1;
    std::string belowName;
    while (entries != nullptr) {
      const dirent* entry = ::readdir(entries);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || level.failed.count(name) != 0) continue;
      // What the listing says is no folder is unlinked without a look first
      // (unlinkat without AT_REMOVEDIR never removes a folder nor follows a
      // link); a folder in its place meanwhile is looked at below.
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
          report << dir << name << " (failed to remove)\n";
          level.failed.insert(name);
          ok = false;
          continue;
        }
      }
      struct stat kind {};
      if (::fstatat(fd, name.c_str(), &kind, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed by someone else meanwhile
        report << dir << name << " (unknown file)\n";
        level.failed.insert(name);
        ok = false;
        continue;
      }
      if (!S_ISDIR(kind.st_mode)) {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
          report << dir << name << " (failed to remove)\n";
          level.failed.insert(name);
          ok = false;
        }
        continue;
      }
      // Another file system (or another mount of this one) mounted here is
      // not entered: the mount point and everything under it stay.
      MountOf mount;
      if (kind.st_dev != topDevice ||
          (GetMountAt(fd, name.c_str(), mount) && (mount.root || (mount.id != 0 && mount.id != topMount.id)))) {
        report << dir << name << "/ (a mount point, left as it is)\n";
        level.failed.insert(name);
        ok = false;
        continue;
      }
      // An empty folder goes at once; any other is entered.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
      below = ownerAccess ? OpenOwnDirectoryOn(fd, name.c_str(), topDevice, info) : EnterDirectory(fd, name.c_str(), info);
      if ((below >= 0 && info.st_dev != topDevice) || (below < 0 && errno == EXDEV)) {
        // Mounted between the look and the open.
        if (below >= 0) ::close(below);
        below = -1;
        report << dir << name << "/ (a mount point, left as it is)\n";
        level.failed.insert(name);
        ok = false;
        continue;
      }
      if (below >= 0) {
        belowName = name;
        break;
      }
      // No longer a folder (a link or file took its place): an entry.
      if (errno == ENOENT) continue;
      if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
      report << dir << name << "/ (failed to remove)\n";
      level.failed.insert(name);
      ok = false;
    }
    if (entries != nullptr) ::closedir(entries);
    if (below >= 0) {
      ::close(fd);
      fd = below;
      levels.push_back(WalkLevel{info.st_dev, info.st_ino, belowName, {}});
      dir += belowName + "/";
      continue;
    }
    if (levels.size() == 1) break;
    // This level is done: back up through "..", which must be the folder
    // the walk came down from.
    const WalkLevel done = std::move(levels.back());
    levels.pop_back();
    const int parent = EnterDirectory(fd, "..", info);
    ::close(fd);
    fd = -1;
    if (parent < 0 || info.st_dev != levels.back().device || info.st_ino != levels.back().inode) {
      if (parent >= 0) ::close(parent);
      report << dir << " (moved while it was being removed)\n";
      return false;
    }
    fd = parent;
    dir.erase(dir.size() - done.name.size() - 1);
    if (!done.failed.empty()) {
      levels.back().failed.insert(done.name);
    } else if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      report << dir << done.name << "/ (failed to remove)\n";
      levels.back().failed.insert(done.name);
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

bool RemoveRecursively(const std::string& path, std::ostream& report) {
  const std::string dir = EnsureTrailingSeparator(path);
  std::string trimmed = path;
  while (trimmed.size() > 1 && EndsWithSeparator(trimmed)) trimmed.pop_back();
  const std::string name = GetFileName(trimmed);
  const int parent = ::open(GetDirectoryName(trimmed).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  // A link is an entry to remove, never a tree to enter.
  if (parent < 0 || ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
    if (parent >= 0) ::close(parent);
    return true;
  }
  const int fd = OpenDirectoryAt(parent, name.c_str());
  if (fd < 0) {
    const int error = errno;
    ::close(parent);
    if (error == ELOOP || error == ENOTDIR || error == ENOENT) return true;  // swapped meanwhile
    report << dir << " (failed to remove)\n";
    return false;
  }
  bool ok = RemoveContentsAt(fd, dir, report);
  ::close(fd);
  if (ok && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    report << dir << " (failed to remove)\n";
    ok = false;
  }
  ::close(parent);
  return ok;
}

namespace {

// 1: openat2 is there, 0: not yet known, -1: the kernel lacks it or a test
// asked for the walk.
std::atomic<int> g_openat2State{0};
// How often openat2 is asked before a recurring EAGAIN goes to the walk.
constexpr int kOpenat2Attempts = 8;

std::string CannotOpen(const std::string& relative, const std::string& reason) {
  return "Cannot open '" + relative + "': " + reason;
}

// The components of `relative` other than "" and "."; false (with `error`)
// for an empty or absolute path or one whose ".." climbs above its start.
bool SplitBeneath(const std::string& relative, std::vector<std::string>& parts, std::string& error) {
  if (relative.empty()) {
    error = CannotOpen(relative, "the path is empty");
    return false;
  }
  if (relative[0] == '/') {
    error = CannotOpen(relative, "it is an absolute path");
    return false;
  }
  size_t depth = 0;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) {
        error = CannotOpen(relative, "it leaves its folder");
        return false;
      }
      --depth;
      parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      ++depth;
      parts.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

// Why opening `name` below `parent` met a link, or the system's reason.
std::string LinkOrErrno(int parent, const std::string& name, bool last, const std::string& relative, int code) {
  struct stat info {};
  if ((code == ELOOP || code == ENOTDIR) && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return CannotOpen(relative, last ? "it is a symbolic link" : "it passes through a symbolic link");
  }
  return CannotOpen(relative, GetErrorString(code));
}

// One component at a time from `dirFd`, each opened without following a
// link; ".." steps back to the level held before, never above `dirFd`.
int WalkBeneath(int dirFd, const std::vector<std::string>& parts, bool directoryOnly, int flags,
                const std::string& relative, std::string& error) {
  std::vector<int> held;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{held};
  int result = -1;
  bool opened = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const int current = held.empty() ? dirFd : held.back();
    if (parts[i] == "..") {
      ::close(held.back());
      held.pop_back();
      continue;
    }
    const bool last = i + 1 == parts.size();
    const int stepFlags = last ? flags | O_NOFOLLOW | O_CLOEXEC | (directoryOnly ? O_DIRECTORY : 0)
                               : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(current, parts[i].c_str(), stepFlags, 0666);
    if (fd < 0) {
      error = LinkOrErrno(current, parts[i], last, relative, errno);
      return -1;
    }
    if (last) {
      result = fd;
      opened = true;
    } else {
      held.push_back(fd);
    }
  }
  if (!opened) {
    // The path ends at a folder reached on the way ("." or "a/..").
    result = ::openat(held.empty() ? dirFd : held.back(), ".", flags | O_CLOEXEC, 0666);
    if (result < 0) error = CannotOpen(relative, GetErrorString(errno));
  }
  return result;
}

}  // namespace

void SetOpenBeneathWalkForTesting(bool walk) { g_openat2State.store(walk ? -1 : 0); }

int OpenBeneath(int dirFd, const std::string& relative, int flags, std::string& error) {
  error.clear();
  std::vector<std::string> parts;
  if (!SplitBeneath(relative, parts, error)) return -1;
  int fd = -1;
  for (int attempt = 0; g_openat2State.load() >= 0 && attempt < kOpenat2Attempts; ++attempt) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
    if (fd >= 0) {
      g_openat2State.store(1);
      break;
    } else if (errno == EAGAIN && attempt + 1 < kOpenat2Attempts) {
      // The kernel saw a rename race on the way and could not vouch for the
      // walk: try again.
      continue;
    } else if (errno == ENOSYS || errno == EPERM || errno == EAGAIN) {
      // No openat2 (or a filter forbids it: EPERM here may also be a real
      // refusal, which the walk then reports itself); a race that kept
      // recurring is left to the walk, which steps by descriptor.
      if (errno != EAGAIN && g_openat2State.load() == 0) g_openat2State.store(-1);
      fd = -1;
      break;
    } else {
      const int code = errno;
      if (code == EXDEV) {
        error = CannotOpen(relative, "it leaves its folder");
      } else {
        struct stat info {};
        const bool link = ::fstatat(dirFd, relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        error = code == ELOOP ? CannotOpen(relative, link ? "it is a symbolic link" : "it passes through a symbolic link")
                              : CannotOpen(relative, GetErrorString(code));
      }
      return -1;
    }
  }
  if (fd < 0) {
    const bool directoryOnly = relative.back() == '/';
    fd = WalkBeneath(dirFd, parts, directoryOnly, flags, relative, error);
    if (fd < 0) return -1;
  }
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW hands out the link itself rather than failing.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
      ::close(fd);
      error = CannotOpen(relative, "it is a symbolic link");
      return -1;
    }
  }
  return fd;
}

int OpenRegularFileBeneath(int dirFd, const std::string& relative, std::string& error) {
  // The kind is looked at on a descriptor that opens nothing (a device or a
  // FIFO is never opened), and only a regular file is then opened for
  // reading, through that descriptor rather than its name.
  const int pathFd = OpenBeneath(dirFd, relative, O_PATH, error);
  if (pathFd < 0) return -1;
  struct stat kind {};
  if (::fstat(pathFd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
    error = CannotOpen(relative, "it is not a regular file");
    ::close(pathFd);
    return -1;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd);
  const int fd = ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  const int code = errno;
  ::close(pathFd);
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != kind.st_dev || opened.st_ino != kind.st_ino) {
    if (fd >= 0) ::close(fd);
    error = CannotOpen(relative, fd < 0 && code == ENOENT ? "it cannot be reopened (is /proc mounted?)"
                                                          : GetErrorString(fd < 0 ? code : EIO));
    return -1;
  }
  return fd;
}

ReadFileResult ReadRegularFile(const std::string& path, uint64_t maxBytes, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ReadFileResult::kUnreadable;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return ReadFileResult::kUnreadable;
  if (!S_ISREG(info.st_mode)) return ReadFileResult::kNotRegular;
  const uint64_t limit = maxBytes == UINT64_MAX ? maxBytes : maxBytes + 1;
  if (info.st_size > 0) text.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(info.st_size), limit)));
  char buffer[16384];
  while (text.size() < limit) {
    const uint64_t wanted = std::min<uint64_t>(sizeof buffer, limit - text.size());
    const ssize_t got = ::read(fd, buffer, static_cast<size_t>(wanted));
    if (got < 0) {
      if (errno == EINTR) continue;
      text.clear();
      return ReadFileResult::kUnreadable;
    }
    if (got == 0) return ReadFileResult::kOk;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text.size() > maxBytes ? ReadFileResult::kTooLarge : ReadFileResult::kOk;
}

bool GetFreeDiskSpace(const std::string& path, uint64_t& bytes) {
  bytes = 0;
  // The path need not exist yet: ask for its nearest existing parent.
  std::string probe = GetAbsolutePath(path.empty() ? "." : path);
  struct statvfs info {};
  while (::statvfs(probe.c_str(), &info) != 0) {
    if (errno != ENOENT || probe == "/") return false;
    if (EndsWithSeparator(probe)) probe.pop_back();
    probe = GetDirectoryName(probe);
  }
  bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
  return true;
}

FILE* OpenSharedFile(const std::string& path, const char* mode, unsigned createMode) {
  bool plus = false;
  bool exclusive = false;
  bool noFollow = false;
  for (const char* c = mode + (*mode != '\0' ? 1 : 0); *c != '\0'; ++c) {
    if (*c == '+') plus = true;
    if (*c == 'x') exclusive = true;
    if (*c == 'n') noFollow = true;
  }
  int flags = O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  switch (*mode) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (exclusive && (flags & O_CREAT) != 0) flags |= O_EXCL;
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(createMode));
  if (fd < 0) return nullptr;
  const char streamMode[3] = {*mode, plus ? '+' : '\0', '\0'};
  FILE* stream = ::fdopen(fd, streamMode);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

bool TruncateFile(FILE* stream, int64_t size) {
  if (stream == nullptr || size < 0) return false;
  std::fflush(stream);
  ::fseeko(stream, static_cast<off_t>(size), SEEK_SET);
  return ::ftruncate(::fileno(stream), static_cast<off_t>(size)) == 0;
}

bool LockFile(FILE* stream, int64_t timeoutSeconds, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (stream == nullptr) {
    errno = EBADF;
    return false;
  }
  const int fd = ::fileno(stream);
  struct flock lock = WholeFileLock(F_WRLCK);
  if (timeoutSeconds == INT64_MAX) {
    while (::fcntl(fd, F_OFD_SETLKW, &lock) == -1) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  const int64_t deadline = DeadlineAfterSeconds(SteadyClockNs(), timeoutSeconds);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (SteadyClockNs() >= deadline) {
      if (timedOut != nullptr) *timedOut = true;
      return false;
    }
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

bool UnlockFile(FILE* stream) {
  if (stream == nullptr) return false;
  struct flock lock = WholeFileLock(F_UNLCK);
  return ::fcntl(::fileno(stream), F_OFD_SETLK, &lock) == 0;
}

// ---- System queries and threads ----

std::string GetErrorString(int code) {
  char buffer[256];
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  if (text != nullptr && *text != '\0' && std::strncmp(text, "Unknown error", 13) != 0) return text;
  std::snprintf(buffer, sizeof buffer, "Error code %d (%x)", code, static_cast<unsigned>(code));
  return buffer;
}

bool GetOSVersion(uint32_t& major, uint32_t& minor) {
  major = 0;
  minor = 0;
  struct utsname info {};
  if (::uname(&info) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "uname() failed: %s", GetErrorString(errno).c_str());
    return false;
  }
  char* end = nullptr;
  const unsigned long maj = std::strtoul(info.release, &end, 10);
  if (end == info.release || *end != '.') {
    QV_LOG(LOG_LEVEL_ERROR, "Unrecognised kernel release '%s'", info.release);
    return false;
  }
  const unsigned long min = std::strtoul(end + 1, nullptr, 10);
  major = static_cast<uint32_t>(maj);
  minor = static_cast<uint32_t>(min);
  return true;
}

size_t GetPageSize() {
  size_t size = g_pageSize.load(std::memory_order_relaxed);
  if (size == 0) {
    const long reported = ::sysconf(_SC_PAGESIZE);
    size = reported > 0 ? static_cast<size_t>(reported) : 1;
    g_pageSize.store(size, std::memory_order_relaxed);
  }
  return size;
}

int GetLastSocketError() { return errno; }

void SetThreadName(const std::string& name) {
  const std::size_t n = std::min(name.size(), kThreadNameCapacity - 1);
  std::memcpy(t_threadName, name.data(), n);
  t_threadName[n] = '\0';
  // The kernel keeps 15 characters.
  char shortName[16];
  const std::size_t shortLength = std::min<std::size_t>(n, sizeof shortName - 1);
  std::memcpy(shortName, t_threadName, shortLength);
  shortName[shortLength] = '\0';
  ::pthread_setname_np(::pthread_self(), shortName);
}

bool SetThreadTimerSlackNs(unsigned long ns) { return ::prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0; }

std::string GetCurrentThreadName() {
  if (t_threadName[0] == '\0') {
    std::snprintf(t_threadName, kThreadNameCapacity, "%u", static_cast<unsigned>(::gettid()));
  }
  return t_threadName;
}

}  // namespace qv
