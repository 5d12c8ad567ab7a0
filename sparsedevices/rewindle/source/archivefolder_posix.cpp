// Linux half of archivefolder.h: openat, mkdirat, fstatat, linkat and
// unlinkat on held descriptors.
#include "archivefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "osutils.h"

namespace qv {

// A link that leads nowhere, or to something other than a regular file, gives false here, while
// EntryExists gives true for the same path because it looks at the link itself.
bool IsRegularFileAt(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// "/data/out//" is opened as "/data/out", while "/" alone is kept, since the trimming stops at one
// character. `error` is written only on failure.
int OpenFolderNoFollow(const std::string& path, std::string& error) {
  std::string trimmed = path;
  // A trailing '/' would make the kernel follow a link in the last place.
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const int fd = ::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = GetErrorString(errno);
  return fd;
}

int OpenFolderAt(int parentFd, const std::string& name, std::string& error) {
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) error = GetErrorString(errno);
  return fd;
}

// Splits off the last component and looks it up in its parent folder. For "a/b/c" with no "a",
// opening "a/b" fails, then "a", until the lookup of "a" itself reports ENOENT and the answer is
// true. If "a/b" is a regular file instead, the step back finds it present, so "a/b/c" is not
// reported absent.
bool IsAbsentBeneath(int folderFd, const std::string& relative) {
  const size_t cut = relative.rfind('/');
  const std::string parent = cut == std::string::npos ? std::string() : relative.substr(0, cut);
  const std::string name = cut == std::string::npos ? relative : relative.substr(cut + 1);
  // An empty path or one ending in '/' names no entry, so absence is not claimed for it.
  if (name.empty()) return false;
  std::string error;
  // A path without a folder part uses a duplicate of `folderFd`, so the close below never closes
  // the caller's descriptor.
  const int dirFd = parent.empty() ? ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)
                                   : OpenBeneath(folderFd, parent, O_PATH | O_DIRECTORY, error);
  if (dirFd < 0) return !parent.empty() && IsAbsentBeneath(folderFd, parent);
  struct stat info {};
  // Only ENOENT proves absence; a lookup refused for another reason, such as missing search
  // permission, counts as not absent.
  const bool absent = ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  ::close(dirFd);
  return absent;
}

bool GetIdentityAt(int parentFd, const std::string& name, FolderIdentity& identity) {
  struct stat info {};
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  return true;
}

DIR* OpenFolderListing(int folderFd) {
  // Opening "." gives the listing a read position of its own. A descriptor from dup would share
  // the position with `folderFd`, so a second listing could start where the first one ended.
  const int copy = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only when it
  // fails is the copy still ours to close.
  if (dir == nullptr && copy >= 0) ::close(copy);
  return dir;
}

// Adds to `bytes` without resetting it, so the caller sets the starting value, and after a false
// return it may hold a partial sum. With `maxDepth` 1, a file "a/f" is counted, but a folder "a/b"
// ends the walk with false.
bool SumFolderSize(int folderFd, int maxDepth, uint64_t& bytes) {
  DIR* dir = OpenFolderListing(folderFd);
  if (dir == nullptr) return false;
  bool ok = true;
  errno = 0;
  while (ok) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // An entry that went away meanwhile adds nothing.
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      // This is the file's length, not its allocated blocks, so holes count in full, and a file
      // with two names below the folder counts twice.
      bytes += static_cast<uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
      if (maxDepth <= 0) {
        ok = false;
        break;
      }
      // The entry may have been exchanged since fstatat; O_NOFOLLOW keeps a link put in its place
      // from leading the walk elsewhere.
      const int sub = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      ok = SumFolderSize(sub, maxDepth - 1, bytes);
      ::close(sub);
    }
  }
  ::closedir(dir);
  return ok;
}

// The checks run in order and `why` names the first that fails. The link count is left out for
// folders, whose count can grow with their subfolders.
bool IsOwnPrivateEntry(int fd, mode_t kind, mode_t mode, std::string& why) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    why = GetErrorString(errno);
    return false;
  }
  const bool folder = kind == S_IFDIR;
  if ((info.st_mode & S_IFMT) != kind) {
    why = folder ? "it is not a folder" : "it is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    why = "it belongs to another user";
  } else if ((info.st_mode & 07777) != mode) {
    // The mask keeps setuid, setgid and sticky too, so a folder with mode 2700 fails a check for
    // 0700 and is reported as "2700". Four digits and the terminator fit the buffer.
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    why = std::string("its mode is ") + octal;
  } else if (!folder && info.st_nlink != 1) {
    why = "it has further links";
  } else {
    return true;
  }
  return false;
}

namespace {

// Makes `fd` (a new file of this user) mode 0600 and locked; false with
// `error` set otherwise.
bool LockNewFile(int fd, std::string& error) {
  // The mode given at creation is cut by the umask, so fchmod sets it exactly. LOCK_NB makes a
  // lock held elsewhere an error instead of a wait.
  if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = GetErrorString(errno);
    return false;
  }
  return true;
}

// The unnamed way; -1 with `unsupported` set when the file system has no
// unnamed files, or with `error` set.
int CreateUnnamedLockedAt(int folderFd, const std::string& name, bool& unsupported, std::string& error) {
  const int fd = ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Only a failed open can set `unsupported`. A later failure to lock or link leaves it false,
    // so the caller reports that error instead of trying the temporary name.
    unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    error = GetErrorString(errno);
    return -1;
  }
  if (!LockNewFile(fd, error)) {
    ::close(fd);
    return -1;
  }
  // Linking a descriptor needs the /proc form without privileges; without
  // /proc the empty-path form is tried (it needs CAP_DAC_READ_SEARCH).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // linkat never replaces an existing entry, so a taken name fails with EEXIST. If linking fails,
  // closing the descriptor discards the file, as it has no name.
  if (::linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
      (errno != ENOENT || ::linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) != 0)) {
    error = GetErrorString(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int CreateLockedFileAt(int folderFd, const std::string& name, bool unnamedFirst, std::string& error) {
  if (unnamedFirst) {
    bool unsupported = false;
    const int fd = CreateUnnamedLockedAt(folderFd, name, unsupported, error);
    // When the fallback follows, `error` still holds the text of this attempt, so it means
    // something only if -1 is returned.
    if (fd >= 0 || !unsupported) return fd;
  }
  // The folder is new and closed to others: a fixed temporary name, made
  // exclusively, is nobody else's.
  const std::string temporary = name + ".new";
  const int fd = ::openat(folderFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = GetErrorString(errno);
    return -1;
  }
  bool linked = LockNewFile(fd, error);
  // A link, unlike a plain rename, fails when `name` already exists. The temporary name is removed
  // afterwards either way; on success the file lives on under `name`, still locked through `fd`.
  if (linked && ::linkat(folderFd, temporary.c_str(), folderFd, name.c_str(), 0) != 0) {
    error = GetErrorString(errno);
    linked = false;
  }
  ::unlinkat(folderFd, temporary.c_str(), 0);
  if (!linked) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool RemoveEntryAt(int parentFd, const std::string& name, const FolderIdentity& identity, std::string& error) {
  FolderIdentity now;
  if (!GetIdentityAt(parentFd, name, now)) return true;  // gone already
  // Both numbers are compared because an inode number is unique only within its device.
  if (now.device != identity.device || now.inode != identity.inode) {
    error = "another entry has taken its place, which is left as it is";
    return false;
  }
  if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
    error = GetErrorString(errno);
    return false;
  }
  return true;
}

// mkdirat returns no descriptor, so the folder is opened in a second step and what was opened is
// then checked through the descriptor, not by name.
int ArchiveFolderOps::CreatePrivateFolderAt(int parentFd, const std::string& name, std::string& error) {
  if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
    error = GetErrorString(errno);
    return -1;
  }
  const int fd = OpenFolderAt(parentFd, name, error);
  if (fd < 0) return -1;  // swapped already: what is there now is not ours to remove
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = GetErrorString(errno);
    ::close(fd);
    return -1;
  }
  // The umask may have taken more than the others' bits: the folder is
  // exactly 0700, as the recovery of a folder left behind expects.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 || ::fchmod(fd, 0700) != 0) {
    error = "it does not belong to this user alone";
    // The identity comes from the opened descriptor, so the removal touches `name` only while it
    // is still that folder. Its own error goes to `ignored`, keeping the reason for the refusal in
    // `error`.
    FolderIdentity identity{info.st_dev, info.st_ino};
    std::string ignored;
    RemoveFolderAt(parentFd, name, identity, ignored);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The folder itself stays; RemoveFolderAt takes it away afterwards, which works only once `keep`
// is gone as well.
bool ArchiveFolderOps::RemoveContents(int folderFd, const std::string& displayPath, const std::string& keep,
                                      std::ostream& report) {
  return RemoveContentsAt(folderFd, displayPath, report, keep, true);
}

bool ArchiveFolderOps::RemoveFolderAt(int parentFd, const std::string& name, const FolderIdentity& identity,
                                      std::string& error) {
  FolderIdentity now;
  if (!GetIdentityAt(parentFd, name, now)) return true;  // removed by hand: nothing left to remove
  if (now.device != identity.device || now.inode != identity.inode) {
    error = "another entry has taken its place, which is left as it is";
    return false;
  }
  // AT_REMOVEDIR refuses a folder that still has entries, so leftover contents make this fail
  // instead of being deleted. ENOENT means it vanished after the identity check, which counts as
  // removed.
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    error = GetErrorString(errno);
    return false;
  }
  return true;
}

ArchiveFolderOps& DefaultArchiveFolderOps() {
  // Created on first use and never deleted, so it stays usable while other static objects are
  // being destroyed at exit.
  static ArchiveFolderOps* ops = new ArchiveFolderOps();
  return *ops;
}

}  // namespace qv
