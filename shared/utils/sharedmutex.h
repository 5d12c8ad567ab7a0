// A mutex known by name to every process of the user, through which
// processes serialise their use of a named shared-memory block.
//
// Ownership belongs to a thread and is recursive: a thread that owns the
// mutex may lock it again and must unlock it as many times. The mutex is
// a lock file <config dir>locks/<safe name>.lock (mode 0600): ownership is an
// open-file-description write lock on its byte 0, so the kernel releases it
// the moment an owning process dies (a mutex is never left abandoned), and
// every open object holds a presence lock on byte 1; the mutex exists while
// anybody holds it open, and its file goes with the last holder.
//
// Exclusion holds between processes, between objects of one process, and
// between threads that share one object (Lock and Unlock may be called from
// several threads at once). Recursion counts per object: two objects of one
// name in one thread exclude each other like any two holders. Create, Open,
// Close, Destroy, moves and destruction must not run concurrently with
// other calls on the same object.
//
// Timeouts are milliseconds; INT64_MAX (InfiniteTimeout) and negative values
// wait without limit, 0 makes exactly one attempt. A timed wait retries about
// every millisecond. Failures are a false result plus one error record; a
// lock that times out is silent and reported through `timedOut` only.
//
// Usual order: Exists; Open when it exists, else Create; Lock and Unlock
// around each use; Close or destruction at the end. Both drop the ownership
// whichever thread of this object holds it: a thread that owned the mutex
// before a Close takes it afresh with its next Lock, and its Unlock fails.
// The object is move-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

class SharedMutex {
 public:
  SharedMutex();
  explicit SharedMutex(const std::string& name);
  ~SharedMutex();
  SharedMutex(SharedMutex&& other) noexcept;
  SharedMutex& operator=(SharedMutex&& other) noexcept;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // Creates the named mutex, or opens it when it exists. False (logged)
  // when this object is already open.
  bool Create();
  // Opens a mutex that some process holds open.
  bool Open();
  // Whether some process (this one included) holds a mutex of this name.
  bool Exists() const;

  bool Lock(int64_t timeoutMs, bool* timedOut = nullptr);
  bool Lock();
  // Releases one ownership level of the calling thread. The timeout is not
  // used; `timedOut` is cleared.
  bool Unlock(int64_t timeoutMs, bool* timedOut = nullptr);
  bool Unlock();

  // Drops every level any thread of this object owns and closes. False when
  // not open.
  bool Close();
  // Closes, then reports whether the mutex has vanished (no process holds
  // it any more).
  bool Destroy();

  const std::string& GetName() const { return name_; }
  bool IsOpen() const;

 private:
  struct State;
  std::string LockFilePath(int* error) const;
  bool OpenAs(bool create);
  void ReleaseOwnership();

  std::string name_;
  std::unique_ptr<State> state_;
};

}  // namespace qv
