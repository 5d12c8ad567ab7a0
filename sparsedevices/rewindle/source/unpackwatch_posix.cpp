#include "unpackwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "archivelisting.h"

namespace qv {
namespace {

constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

UnpackWatch::UnpackWatch(int folderFd, int maxDepth) : folderFd_(folderFd), maxDepth_(maxDepth) {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watching_ = inotifyFd_ >= 0;
}

UnpackWatch::~UnpackWatch() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

void UnpackWatch::Wait(int alsoFd, int timeoutMs) {
  pollfd ready[2] = {{inotifyFd_, POLLIN, 0}, {alsoFd, POLLIN, 0}};
  const int timeout = watching_ || timeoutMs < kFallbackMs ? timeoutMs : kFallbackMs;
  int got;
  do {
    got = ::poll(ready, 2, timeout);
  } while (got < 0 && errno == EINTR);
}

void UnpackWatch::Drain() {
  if (inotifyFd_ < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
}

bool UnpackWatch::Measure(uint64_t& charged) {
  // What happens from here on wakes the next Wait.
  Drain();
  charged = 0;
  return Walk(folderFd_, maxDepth_, charged);
}

bool UnpackWatch::Walk(int folderFd, int depthLeft, uint64_t& charged) {
  if (watching_) {
    const std::string self = "/proc/self/fd/" + std::to_string(folderFd);
    if (::inotify_add_watch(inotifyFd_, self.c_str(), kWatchedEvents) < 0) watching_ = false;
  }
  const int copy = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  while (ok) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat info {};
    // An entry that went away meanwhile costs nothing.
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    charged += S_ISREG(info.st_mode) ? ChargedBytes(static_cast<uint64_t>(info.st_size)) : kChargedBlockBytes;
    if (!S_ISDIR(info.st_mode)) continue;
    if (depthLeft <= 0) {
      ok = false;
      break;
    }
    const int sub = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    ok = Walk(sub, depthLeft - 1, charged);
    ::close(sub);
  }
  ::closedir(dir);
  return ok;
}

}  // namespace qv
