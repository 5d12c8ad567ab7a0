/*
 * Keeps a running total of what lies below a folder, correcting it from inotify events where it
 * can and rebuilding it from a full walk where it cannot. Measure first lets TakeEvents drain the
 * queue; if the events do not suffice, it clears the totals and calls Walk from the top. Both
 * paths price entries with CostOf and book them through Charge, keyed by watch and name, so
 * looking at an entry twice does not count it twice. Measure must have walked once before events
 * can be used.
 */
#include "unpackwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archivefolder.h"
#include "archivelisting.h"

namespace qv {
namespace {

// Removals are not watched for, so one alone neither wakes Wait nor lowers the counts. IN_ONLYDIR
// makes adding a watch fail on anything but a folder.
constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

UnpackWatch::UnpackWatch(int folderFd, int maxDepth) : folderFd_(folderFd), maxDepth_(maxDepth) {
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watching_ = inotifyFd_ >= 0;
}

UnpackWatch::~UnpackWatch() {
  CloseFolders();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
}

// Forgets the folders but leaves their inotify watches in place. The next walk gets the same watch
// number for the same folder and records it afresh.
void UnpackWatch::CloseFolders() {
  for (const auto& folder : folders_) {
    if (folder.second.fd >= 0) ::close(folder.second.fd);
  }
  folders_.clear();
  held_ = 0;
}

// For "PeerA/b" this opens PeerA, then b, closing each parent on the way. It starts from a
// duplicate so that the loop can close every step alike without closing folderFd_; an empty path
// returns that duplicate.
int UnpackWatch::OpenFolder(const Folder& folder, bool& owned) const {
  owned = folder.fd < 0;
  if (!owned) return folder.fd;
  int fd = ::fcntl(folderFd_, F_DUPFD_CLOEXEC, 3);
  size_t start = 0;
  while (fd >= 0 && start < folder.path.size()) {
    const size_t end = folder.path.find('/', start);
    const std::string part = folder.path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    start = end == std::string::npos ? folder.path.size() : end + 1;
  }
  return fd;
}

// True also on a timeout or a poll error, so false means there is something new to measure.
// Without working watches a timeout of 100 becomes 2, while 1 stays 1. poll skips negative
// descriptors, so either one may be -1.
bool UnpackWatch::Wait(int alsoFd, int timeoutMs) {
  pollfd ready[2] = {{inotifyFd_, POLLIN, 0}, {alsoFd, POLLIN, 0}};
  const int timeout = watching_ || timeoutMs < kFallbackMs ? timeoutMs : kFallbackMs;
  int got;
  do {
    got = ::poll(ready, 2, timeout);
  } while (got < 0 && errno == EINTR);
  return got <= 0 || ready[1].revents != 0 || ready[0].revents == 0;
}

UnpackWatch::Charged UnpackWatch::CostOf(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return {kChargedBlockBytes, 0, S_ISDIR(info.st_mode)};
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  return {ChargedBytes(size), size, false};
}

// Replaces what the key cost before: a file growing from 5 to 9 bytes takes 5 off `written` and
// adds 9. A cost of 0 bytes only takes the old charge off. The subtraction cannot wrap, as long as
// charges_ and made_ are reset together.
void UnpackWatch::Charge(const Key& key, const Charged& cost) {
  Charged& charged = charges_[key];
  if (charged.bytes > 0) {
    made_.charged -= charged.bytes;
    made_.written -= charged.size;
    --made_.entries;
    if (charged.folder) --made_.folders;
  }
  charged = cost;
  if (cost.bytes > 0) Count(cost);
}

void UnpackWatch::Count(const Charged& cost) {
  made_.charged += cost.bytes;
  made_.written += cost.size;
  ++made_.entries;
  if (cost.folder) ++made_.folders;
}

// Reads the queue empty even once a walk is known to be needed, since events left behind would
// wake the next Wait for changes already measured.
bool UnpackWatch::TakeEvents() {
  if (inotifyFd_ < 0) return false;
  bool cheap = watching_ && walked_;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Records vary in length with their padded name, so the step is taken before any `continue`.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (!cheap) continue;
      const auto found = folders_.find(event->wd);
      // An entry moved in may bring a whole tree or replace a counted entry, and an event without
      // a name does not say what to look at.
      if ((event->mask & (IN_Q_OVERFLOW | IN_MOVED_TO)) != 0 || event->len == 0 || found == folders_.end()) {
        cheap = false;
        continue;
      }
      const Folder folder = found->second;
      bool owned = false;
      const int fd = OpenFolder(folder, owned);
      if (fd < 0) {
        cheap = false;
        continue;
      }
      struct stat info {};
      // An entry that went away meanwhile costs nothing.
      const bool there = ::fstatat(fd, event->name, &info, AT_SYMLINK_NOFOLLOW) == 0;
      Charge({event->wd, event->name}, there ? CostOf(info) : Charged());
      // Files written before the new folder was watched raised no event; the walk finds them by
      // listing. At depth 0 the folder is not opened, which forces the full walk that reports it
      // as too deep.
      if (there && S_ISDIR(info.st_mode)) {
        // A new folder: walked (and watched) on its own.
        const int sub = folder.depthLeft > 0
                            ? ::openat(fd, event->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
        const std::string path = folder.path.empty() ? event->name : folder.path + "/" + event->name;
        if (sub < 0 || !Walk(sub, path, folder.depthLeft - 1)) cheap = false;
        if (sub >= 0) ::close(sub);
      }
      if (owned) ::close(fd);
    }
  }
  return cheap;
}

bool UnpackWatch::Measure(Made& made) {
  // What happens from here on wakes the next Wait.
  if (!TakeEvents()) {
    charges_.clear();
    made_ = Made();
    tooDeep_ = false;
    CloseFolders();
    // A failed walk leaves walked_ false, so the next measurement walks again instead of trusting
    // partial totals.
    walked_ = Walk(folderFd_, "", maxDepth_);
  }
  made = made_;
  made.tooDeep = tooDeep_;
  return walked_;
}

// The watch is added before the listing, so an entry made in between is listed, queued as an
// event, or both. The other order would miss some.
bool UnpackWatch::Walk(int folderFd, const std::string& path, int depthLeft) {
  int watch = -1;
  if (watching_) {
    const std::string self = "/proc/self/fd/" + std::to_string(folderFd);
    watch = ::inotify_add_watch(inotifyFd_, self.c_str(), kWatchedEvents);
    if (watch < 0) watching_ = false;
  }
  // A folder walked again keeps its record; overwriting it would leak the held descriptor.
  if (watch >= 0 && folders_.count(watch) == 0) {
    Folder& folder = folders_[watch];
    folder.path = path;
    folder.depthLeft = depthLeft;
    if (held_ < kHeldFolders) {
      folder.fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 3);
      if (folder.fd >= 0) ++held_;
    }
  }
  DIR* dir = OpenFolderListing(folderFd);
  if (dir == nullptr) return false;
  bool ok = true;
  while (ok) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat info {};
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (watch >= 0) {
      Charge({watch, name}, CostOf(info));
    } else {
      Count(CostOf(info));
    }
    if (!S_ISDIR(info.st_mode)) continue;
    // With a maximum of 2, the top has 2 left, PeerA 1 and PeerA/b 0, so a folder inside PeerA/b
    // ends the walk.
    if (depthLeft <= 0) {
      tooDeep_ = true;
      ok = false;
      break;
    }
    const int sub = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    ok = Walk(sub, path.empty() ? std::string(name) : path + "/" + name, depthLeft - 1);
    ::close(sub);
  }
  ::closedir(dir);
  return ok;
}

}  // namespace qv
