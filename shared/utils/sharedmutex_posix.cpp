// Linux named mutex: a lock file with OFD byte locks (see sharedmutex.h).
#include "sharedmutex.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "logger.h"
#include "namedobject.h"
#include "osutils.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {
namespace {

// Byte 0: ownership. Byte 1: presence. Byte 2: open/close guard.
constexpr off_t kOwnershipByte = 0;
// Presence is kept apart from ownership so that Exists can find a mutex that is open but not
// locked by anyone.
constexpr NamedObjectFile::Layout kMutexLayout{1, 2, true};
constexpr int64_t kRetryPauseNs = 1000000;

// Takes the ownership lock: 0, ETIMEDOUT, or another errno value.
int AcquireOwnership(int fd, bool unlimited, int64_t deadline) {
  // Waits inside the kernel instead of polling; the deadline is not used.
  if (unlimited) return SetByteLock(fd, F_WRLCK, kOwnershipByte, true);
  for (;;) {
    // The attempt comes before the deadline check, so a timeout of 0 still gets one try.
    const int error = SetByteLock(fd, F_WRLCK, kOwnershipByte, false);
    if (error != EAGAIN) return error;
    const int64_t remaining = deadline - SteadyClockNs();
    if (remaining <= 0) return ETIMEDOUT;
    // The pause is cut to the time left: with 0.4 ms remaining it sleeps about 0.4 ms, tries once
    // more and then reports ETIMEDOUT.
    std::this_thread::sleep_for(std::chrono::nanoseconds(remaining < kRetryPauseNs ? remaining : kRetryPauseNs));
  }
}

}  // namespace

// Held through a pointer because std::mutex cannot be moved; moving a SharedMutex hands over the
// whole state.
struct SharedMutex::State {
  std::mutex mutex;  // guards owner and depth
  std::condition_variable released;
  std::thread::id owner;  // the thread that owns, or is acquiring, the lock
  // Stays 0 while the owner is still waiting for the kernel lock, and counts its levels
  // afterwards.
  int depth = 0;
  NamedObjectFile file{kMutexLayout};
};

SharedMutex::SharedMutex() = default;

SharedMutex::SharedMutex(const std::string& name) : name_(name) {}

SharedMutex::~SharedMutex() { Close(); }

SharedMutex::SharedMutex(SharedMutex&& other) noexcept
    : name_(std::move(other.name_)), state_(std::move(other.state_)) {}

SharedMutex& SharedMutex::operator=(SharedMutex&& other) noexcept {
  if (this != &other) {
    // Releases the lock and file held so far before the other object's state replaces them.
    Close();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// The state is null before the first open and after a move, and outlives a Close, so both parts
// are tested.
bool SharedMutex::IsOpen() const { return state_ && state_->file.IsAcquired(); }

std::string SharedMutex::LockFilePath(int* error) const {
  const std::string dir = GetNamedMutexDirectory(error);
  return dir.empty() ? dir : dir + SafeObjectFileName(name_) + ".lock";
}

bool SharedMutex::OpenAs(bool create) {
  if (IsOpen()) {
    if (create) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to create mutex %s, already open", name_.c_str());
    } else {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to open mutex %s, already open", name_.c_str());
    }
    return false;
  }
  if (!state_) state_ = std::make_unique<State>();
  int error = 0;
  const std::string path = LockFilePath(&error);
  if (error == 0) error = state_->file.OpenFile(path, create);
  if (error == 0) error = state_->file.Acquire(!create);
  if (error != 0) {
    state_->file.Close();
    if (create) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to create mutex %s: %s", name_.c_str(), GetErrorString(error).c_str());
    } else {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to open mutex %s, does not exist: %s", name_.c_str(),
             GetErrorString(error).c_str());
    }
    return false;
  }
  return true;
}

bool SharedMutex::Create() { return OpenAs(true); }

bool SharedMutex::Open() { return OpenAs(false); }

bool SharedMutex::Exists() const {
  const std::string path = LockFilePath(nullptr);
  return !path.empty() && IsNamedFileHeld(path, kMutexLayout.presenceByte);
}

bool SharedMutex::Lock() { return Lock(INT64_MAX, nullptr); }

bool SharedMutex::Lock(int64_t timeoutMs, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!IsOpen()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to lock mutex %s, not open", name_.c_str());
    return false;
  }
  State& state = *state_;
  const bool unlimited = IsUnlimitedTimeout(timeoutMs);
  // Computed once and used for both waits: with 100 ms, a thread that queues 60 ms behind another
  // has about 40 ms left for the kernel lock.
  const int64_t deadline = unlimited ? INT64_MAX : DeadlineAfterMs(SteadyClockNs(), timeoutMs);
  const std::thread::id me = std::this_thread::get_id();

  std::unique_lock<std::mutex> lock(state.mutex);
  // A repeated Lock only counts; the kernel lock is taken once, at the first level.
  if (state.owner == me) {
    ++state.depth;
    return true;
  }
  // Another thread of this object owns it: the kernel lock would not tell
  // the two apart, so they queue here first.
  while (state.owner != std::thread::id()) {
    if (unlimited) {
      state.released.wait(lock);
      continue;
    }
    const int64_t remaining = deadline - SteadyClockNs();
    if (remaining <= 0) {
      if (timedOut != nullptr) *timedOut = true;
      return false;
    }
    // The loop tests the owner again after waking, since wakeups can be spurious and another
    // thread may have claimed the mutex first.
    state.released.wait_for(lock, std::chrono::nanoseconds(remaining));
  }
  // Claimed before the state mutex is released, so other threads of this object queue above
  // instead of also reaching the kernel lock, which would let them through.
  state.owner = me;
  const int fd = state.file.fd();
  // The kernel wait may be long; without this, queued threads could not notice their own timeouts.
  lock.unlock();
  const int error = AcquireOwnership(fd, unlimited, deadline);
  lock.lock();
  if (error == 0) {
    state.depth = 1;
    return true;
  }
  // Withdraws the claim and wakes the queue; otherwise threads waiting without limit would never
  // get a turn.
  state.owner = std::thread::id();
  state.released.notify_all();
  if (error == ETIMEDOUT) {
    if (timedOut != nullptr) *timedOut = true;
  } else {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to acquire mutex %s: %s", name_.c_str(), GetErrorString(error).c_str());
  }
  return false;
}

bool SharedMutex::Unlock() { return Unlock(0, nullptr); }

bool SharedMutex::Unlock(int64_t /*timeoutMs*/, bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  if (!IsOpen()) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to unlock mutex %s, not open", name_.c_str());
    return false;
  }
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.owner != std::this_thread::get_id() || state.depth == 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to release mutex %s: %s", name_.c_str(), GetErrorString(EPERM).c_str());
    return false;
  }
  // After two Locks the first Unlock lowers the depth from 2 to 1 and the kernel lock stays.
  if (--state.depth > 0) return true;
  const int error = SetByteLock(state.file.fd(), F_UNLCK, kOwnershipByte, false);
  // Cleared even when the kernel call failed, so the threads queued on this object are not stuck
  // behind an owner that has left.
  state.owner = std::thread::id();
  state.released.notify_all();
  if (error != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to release mutex %s: %s", name_.c_str(), GetErrorString(error).c_str());
    return false;
  }
  return true;
}

// Requires an open object: the state is used without a null check, and Close tests IsOpen first.
void SharedMutex::ReleaseOwnership() {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  // Whoever owns it: closing drops the kernel lock, so an owner kept here
  // would take its next Lock for recursion without holding anything.
  if (state.depth > 0) SetByteLock(state.file.fd(), F_UNLCK, kOwnershipByte, false);
  state.depth = 0;
  state.owner = std::thread::id();
  state.released.notify_all();
}

bool SharedMutex::Close() {
  if (!IsOpen()) return false;
  // Must precede closing the file, whose descriptor it needs for the unlock.
  ReleaseOwnership();
  state_->file.Close();
  return true;
}

bool SharedMutex::Destroy() {
  // This object's own presence has to go first, or Exists would find it. The result is then false
  // only while another holder remains, and is true as well for an object that was not open.
  Close();
  return !Exists();
}

}  // namespace qv
