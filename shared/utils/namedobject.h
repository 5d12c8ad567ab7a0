// Files that stand for named objects shared by the processes of one user:
// named shared-memory blocks and named mutexes.
//
// A named object is a regular file, mode 0600, opened with O_NOFOLLOW and
// O_CLOEXEC. Every open object holds an open-file-description (OFD) read lock
// on the file's presence byte, so "some process holds this object open" is a
// lock probe, and the kernel forgets a holder the moment it dies. Objects
// that vanish with their last holder unlink their file on the last close; a
// write lock on the guard byte serialises that close against concurrent
// opens, and an open that finds its file replaced or removed retries on the
// new one. All locks here are OFD locks: they exclude other opens in this
// process as well as other processes.
//
// Names from outside become one file-name component through
// SafeObjectFileName, the same function on every side, so a name cannot
// reach outside its directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// `name` as a file-name component: every '/' and NUL becomes '_'. Callers
// always add a suffix of their own, so "." and ".." cannot result.
std::string SafeObjectFileName(const std::string& name);

// The directory of objects that vanish with their last holder:
// /dev/shm/vedad-<uid>/ (or the testing override), with a trailing '/'. It
// is created with mode 0700; one that exists must be a directory (not a
// link) owned by this user and closed to everyone else. On failure the
// reason is logged, `error` (optional) receives an errno value and the
// result is "".
std::string GetSharedMemoryDirectory(int* error = nullptr);
// Test hook: use `directory` instead of /dev/shm/vedad-<uid>/ ("" restores
// the default). The same checks apply to it.
void SetSharedMemoryDirectoryForTesting(const std::string& directory);

// <user configuration directory>locks/, created with mode 0700; "" (with
// `error` set and the reason logged) when it cannot be created.
std::string GetNamedMutexDirectory(int* error = nullptr);

// Byte-range OFD locks on one byte at `offset`. `type` is F_RDLCK, F_WRLCK or
// F_UNLCK. Without `wait` one attempt is made. Returns 0 or an errno value
// (EAGAIN when another holder conflicts).
int SetByteLock(int fd, short type, off_t offset, bool wait);
// Whether an open file description other than fd's holds any lock on the
// byte at `offset`.
bool IsByteLockedByOthers(int fd, off_t offset);
// Whether the file at `path` exists and some open object holds a lock on
// its byte at `offset`. Nothing is created.
bool IsNamedFileHeld(const std::string& path, off_t offset);

// One open of a named object's file and its presence lock. Move-only; the
// destructor releases presence and closes.
class NamedObjectFile {
 public:
  struct Layout {
    off_t presenceByte;
    off_t guardByte;
    bool unlinkWhenLast;  // the object vanishes with its last holder
  };
  // Runs under the guard with the open descriptor, before presence is taken;
  // `firstHolder` tells whether nobody else holds the object. Returns 0 or an
  // errno value, which fails the acquisition.
  using Initializer = std::function<int(int fd, bool firstHolder)>;

  explicit NamedObjectFile(Layout layout);
  ~NamedObjectFile();
  NamedObjectFile(NamedObjectFile&& other) noexcept;
  NamedObjectFile& operator=(NamedObjectFile&& other) noexcept;
  NamedObjectFile(const NamedObjectFile&) = delete;
  NamedObjectFile& operator=(const NamedObjectFile&) = delete;

  // Opens `path` read-write, creating it (mode 0600) when `create` is set.
  // It must be a regular file owned by this user. Returns 0 or an errno
  // value (EEXIST when a file is already open).
  int OpenFile(const std::string& path, bool create);
  // Takes presence on the open file. With `requireOtherHolders`, succeeds
  // only when another object already holds it; an unheld file counts as
  // missing (ENOENT) and, for objects that vanish with their last holder,
  // is removed. Returns 0 or an errno value; on failure the file stays
  // open unless it vanished and could not be opened again.
  int Acquire(bool requireOtherHolders, const Initializer& init = nullptr);
  // Drops presence; the last holder of an object that vanishes with it
  // removes the file. The file stays open.
  void Release();
  // Release(), then closes the file.
  void Close();

  int fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  bool IsAcquired() const { return acquired_; }
  const std::string& path() const { return path_; }

 private:
  int ReopenIfReplaced(bool& replaced);
  bool IsStillLinked() const;

  Layout layout_;
  int fd_ = -1;
  bool acquired_ = false;
  bool create_ = false;
  std::string path_;
};

}  // namespace qv
