// Linux implementation of the named-object files: OFD byte locks on regular
// files in private directories.
#include "namedobject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "logger.h"
#include "osutils.h"

namespace qv {
namespace {

// An open that keeps finding its file replaced gives up after this many
// tries (each replacement needs a whole close-and-recreate elsewhere).
constexpr int kMaxReopenAttempts = 100;

// Guards the override string below. Readers copy the string under this mutex and do their
// directory work on the copy.
std::mutex& DirectoryMutex() {
  static std::mutex m;
  return m;
}

// An empty string means no override, so GetSharedMemoryDirectory falls back to its per-user
// default.
std::string& SharedMemoryDirectoryOverride() {
  static std::string dir;
  return dir;
}

// Creates `dir` (no trailing '/') with mode 0700 when missing and checks that
// it is a real directory of this user that nobody else may enter.
int EnsurePrivateDirectory(const std::string& dir) {
  // EEXIST is not a failure here: the checks below decide whether whatever already has that name
  // can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create directory %s (%s)", dir.c_str(),
           GetErrorString(error).c_str());
    return error;
  }
  struct stat info {};
  // lstat describes the entry itself, so a symbolic link shows up as a link and ends in ELOOP
  // below instead of being judged by its target.
  if (::lstat(dir.c_str(), &info) != 0) {
    const int error = errno;
    QV_LOG(LOG_LEVEL_ERROR, "Failed to inspect directory %s (%s)", dir.c_str(),
           GetErrorString(error).c_str());
    return error;
  }
  if (!S_ISDIR(info.st_mode)) {
    QV_LOG(LOG_LEVEL_ERROR, "%s is not a directory", dir.c_str());
    return S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
  }
  // The mask 077 covers every group and other bit: mode 0750 leaves 050 and is refused, while 0700
  // leaves 0 and passes.
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Directory %s is not private to this user (owner %u, mode %03o)",
           dir.c_str(), static_cast<unsigned>(info.st_uid),
           static_cast<unsigned>(info.st_mode & 07777));
    return EACCES;
  }
  return 0;
}

// A lock of `type` on the one byte at `offset`.
struct flock OneByteLock(short type, off_t offset) {
  // Zeroing the whole struct matters because open-file-description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  return lock;
}

// Trailing slashes go first because lstat on a link written as "link/" would follow it. On success
// the result ends with '/', so a file name can be appended directly; on failure it is empty and
// `error`, when given, holds the errno value.
std::string CheckedDirectory(std::string dir, int* error) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int result = EnsurePrivateDirectory(dir);
  if (error != nullptr) *error = result;
  return result == 0 ? dir + "/" : std::string();
}

}  // namespace

std::string SafeObjectFileName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  return safe;
}

std::string GetSharedMemoryDirectory(int* error) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(DirectoryMutex());
    dir = SharedMemoryDirectoryOverride();
  }
  // User id 1000 gets /dev/shm/vedad-1000, so each user has a separate directory.
  if (dir.empty()) dir = "/dev/shm/vedad-" + std::to_string(::geteuid());
  return CheckedDirectory(dir, error);
}

void SetSharedMemoryDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> lock(DirectoryMutex());
  SharedMemoryDirectoryOverride() = directory;
}

std::string GetNamedMutexDirectory(int* error) {
  return CheckedDirectory(GetUserConfigDirectory() + "locks", error);
}

// Returns 0 or an errno value. A wait broken by a signal is started again, and both codes fcntl
// may use for a conflict come back as EAGAIN.
int SetByteLock(int fd, short type, off_t offset, bool wait) {
  struct flock lock = OneByteLock(type, offset);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

bool IsByteLockedByOthers(int fd, off_t offset) {
  // A write lock conflicts with any lock another description holds.
  struct flock lock = OneByteLock(F_WRLCK, offset);
  // F_OFD_GETLK only asks: the kernel sets l_type to F_UNLCK when the lock could be placed and
  // otherwise describes the conflicting one. Locks of this same open description never conflict,
  // so a holder does not see itself. A failed query counts as not locked.
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

bool IsNamedFileHeld(const std::string& path, off_t offset) {
  // c_str() would end at an embedded NUL and name a different file.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the S_ISREG
  // test then rejects. Read access is enough because the lock is only queried.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  const bool held = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && IsByteLockedByOthers(fd, offset);
  ::close(fd);
  return held;
}

NamedObjectFile::NamedObjectFile(Layout layout) : layout_(layout) {}

NamedObjectFile::~NamedObjectFile() { Close(); }

// The locks belong to the open file description, so they move along with the descriptor. The
// source is left with -1 and not acquired, which makes its destructor do nothing.
NamedObjectFile::NamedObjectFile(NamedObjectFile&& other) noexcept
    : layout_(other.layout_),
      fd_(std::exchange(other.fd_, -1)),
      acquired_(std::exchange(other.acquired_, false)),
      create_(other.create_),
      path_(std::move(other.path_)) {}

NamedObjectFile& NamedObjectFile::operator=(NamedObjectFile&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is released before the new state overwrites it; otherwise its
    // descriptor and locks would leak.
    Close();
    layout_ = other.layout_;
    fd_ = std::exchange(other.fd_, -1);
    acquired_ = std::exchange(other.acquired_, false);
    create_ = other.create_;
    path_ = std::move(other.path_);
  }
  return *this;
}

int NamedObjectFile::OpenFile(const std::string& path, bool create) {
  if (fd_ >= 0) return EEXIST;
  if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
  // Without O_EXCL, `create` also accepts a file that already exists. O_NOFOLLOW makes a link as
  // the last component fail.
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat info {};
  int error = 0;
  // The checks run on the opened descriptor, so they describe the very file that will be locked,
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  } else if (info.st_uid != ::geteuid()) {
    // Group and other bits are removed from a file that has them: 0664 & 0700 gives 0600.
    error = EACCES;
  } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  // The members change only after every check has passed, so a failed open leaves the object
  // closed.
  fd_ = fd;
  path_ = path;
  create_ = create;
  return 0;
}

// Device and inode together identify a file. If the name now leads elsewhere, locks on the old
// file would not exclude anyone who opens the name.
bool NamedObjectFile::IsStillLinked() const {
  struct stat open {}, named {};
  if (::fstat(fd_, &open) != 0 || open.st_nlink == 0) return false;
  if (::lstat(path_.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int NamedObjectFile::ReopenIfReplaced(bool& replaced) {
  replaced = !IsStillLinked();
  if (!replaced) return 0;
  SetByteLock(fd_, F_UNLCK, layout_.guardByte, false);
  ::close(fd_);
  fd_ = -1;
  // The new file is not locked yet, so Acquire must take the guard byte again. If the open fails,
  // fd_ stays -1 and the object is closed.
  return OpenFile(std::string(path_), create_);
}

// The guard byte is held exclusively only during this call; the presence byte is held shared for
// as long as the object is acquired. With two processes, the first finds no presence lock and runs
// init with true; the second waits for the guard, then finds the first one's lock and gets false.
int NamedObjectFile::Acquire(bool requireOtherHolders, const Initializer& init) {
  if (fd_ < 0) return EBADF;
  if (acquired_) return 0;
  for (int attempt = 0; attempt < kMaxReopenAttempts; ++attempt) {
    int error = SetByteLock(fd_, F_WRLCK, layout_.guardByte, true);
    if (error != 0) return error;
    bool replaced = false;
    // The file may have been unlinked while this call waited for the guard, so the link is checked
    // only once the lock is held.
    error = ReopenIfReplaced(replaced);
    if (error != 0) return error;
    if (replaced) continue;

    const bool othersHold = IsByteLockedByOthers(fd_, layout_.presenceByte);
    if (requireOtherHolders && !othersHold) {
      // Left behind by a holder that died: nobody holds the object.
      if (layout_.unlinkWhenLast) ::unlink(path_.c_str());
      error = ENOENT;
    }
    // init runs under the guard, so no other Acquire can pass before it finishes. Its error skips
    // the presence lock and is returned.
    if (error == 0 && init) error = init(fd_, !othersHold);
    // A read lock lets any number of holders share the byte.
    if (error == 0) error = SetByteLock(fd_, F_RDLCK, layout_.presenceByte, false);
    SetByteLock(fd_, F_UNLCK, layout_.guardByte, false);
    if (error == 0) acquired_ = true;
    return error;
  }
  return EAGAIN;
}

void NamedObjectFile::Release() {
  if (fd_ < 0 || !acquired_) return;
  acquired_ = false;
  if (!layout_.unlinkWhenLast) {
    SetByteLock(fd_, F_UNLCK, layout_.presenceByte, false);
    return;
  }
  // The guard is taken before presence is dropped, so nobody can acquire the file between the test
  // for other holders and the unlink. Without the guard the file is left in place.
  const bool guarded = SetByteLock(fd_, F_WRLCK, layout_.guardByte, true) == 0;
  SetByteLock(fd_, F_UNLCK, layout_.presenceByte, false);
  // The link check prevents removal of a newer file that has taken over the name.
  if (guarded && !IsByteLockedByOthers(fd_, layout_.presenceByte) && IsStillLinked()) {
    ::unlink(path_.c_str());
  }
  if (guarded) SetByteLock(fd_, F_UNLCK, layout_.guardByte, false);
}

void NamedObjectFile::Close() {
  // Release needs the descriptor for its unlocking, so it comes before the close. A second Close
  // finds fd_ at -1 and does nothing.
  Release();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qv
