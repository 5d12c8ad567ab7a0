// Temporary: see pendingutils.h.
#include "pendingutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "osutils.h"

namespace qv {

int OpenBeneath(int dirFd, const std::string& relative, int flags, std::string& error) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Rejects an absolute path, a ".." that climbs above dirFd, and a symbolic link in any
  // component, where O_NOFOLLOW would cover only the last one.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  // openat2 reports EAGAIN when a rename or mount during the lookup keeps it from vouching for a
  // ".." step; trying again is the expected answer.
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) error = GetErrorString(errno);
  return fd;
}

int OpenRegularFileBeneath(int dirFd, const std::string& relative, std::string& error) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. It is taken off again once
  // fstat on the open descriptor has shown a regular file.
  const int fd = OpenBeneath(dirFd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, error);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool RemoveContentsAt(int dirFd, const std::string& displayPath, std::ostream& report) {
  // closedir closes the descriptor given to fdopendir, so the listing gets one of its own and
  // dirFd stays open for the caller.
  const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    report << displayPath << " (failed to open)\n";
    return false;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The entry was examined without following links, so a link to a folder is unlinked below and
    // its target is left alone.
    if (S_ISDIR(info.st_mode)) {
      const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The contents go first because AT_REMOVEDIR only removes an empty folder.
      if (sub < 0 || !RemoveContentsAt(sub, displayPath + name + "/", report)) ok = false;
      if (sub >= 0) ::close(sub);
      if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) {
        report << displayPath << name << "/ (failed to remove)\n";
        ok = false;
      }
    } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      report << displayPath << name << " (failed to remove)\n";
      ok = false;
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace qv
