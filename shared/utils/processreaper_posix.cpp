// Linux half of the reaper (see processreaper.h): one thread polls the
// adopted children's pidfds and output pipes, plus a wake-up pipe.
#include "processreaper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "logger.h"
#include "osutils.h"

namespace qv {
namespace {

// A child without a pidfd is looked at this often.
constexpr int kFallbackPollMs = 100;

struct Adopted {
  pid_t pid = 0;
  int pidfd = -1;
  std::vector<int> outputs;
};

class Reaper {
 public:
  static Reaper& Instance() {
    // Never destroyed: its thread may still run while the process exits.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  // The child joins the list before the wake-up byte is written, so a thread blocked in poll()
  // finds it on its next round. Testing started_ under the mutex keeps two first callers from
  // starting two threads.
  void Adopt(Adopted child) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.push_back(std::move(child));
    if (!started_) {
      started_ = true;
      std::thread(&Reaper::Run, this).detach();
    }
    Wake();
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return children_.size();
  }

 private:
  Reaper() {
    // Both ends must not block: Run reads this pipe until it is empty while holding mutex_, and
    // Wake writes to it under the same mutex.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to create the reaper's wake-up pipe: %s", GetErrorString(errno).c_str());
      wake_[0] = wake_[1] = -1;
    }
  }

  void Wake() {
    if (wake_[1] < 0) return;
    const char byte = 1;
    // A full pipe fails with EAGAIN and needs no retry, since the bytes already in it wake the
    // thread.
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // Collects the child when it has ended; true then (its descriptors closed).
  static bool TryReap(Adopted& child) {
    siginfo_t info {};
    const int done = WaitForChild(static_cast<uint32_t>(child.pid), child.pidfd, info, WEXITED | WNOHANG);
    // With WNOHANG, success with si_pid 0 means that nothing has ended yet. A failing wait, such
    // as ECHILD, counts as done, so an entry that can't be waited for leaves the list.
    if (done == 0 && info.si_pid == 0) return false;  // still running
    if (child.pidfd >= 0) ::close(child.pidfd);
    for (int fd : child.outputs) {
      if (fd >= 0) ::close(fd);
    }
    return true;
  }

  void Run() {
    std::vector<struct pollfd> entries;
    char sink[64 * 1024];
    for (;;) {
      entries.clear();
      bool fallback = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < children_.size();) {
          if (TryReap(children_[i])) {
            children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
          }
          Adopted& child = children_[i];
          if (child.pidfd >= 0) {
            entries.push_back({child.pidfd, POLLIN, 0});
          } else {
            fallback = true;
          }
          for (int fd : child.outputs) {
            if (fd >= 0) entries.push_back({fd, POLLIN, 0});
          }
          ++i;
        }
      }
      if (wake_[0] >= 0) entries.push_back({wake_[0], POLLIN, 0});
      // Without a timeout only an event ends the wait, so the 100 ms limit applies when some child
      // has no pidfd or when Adopt has no pipe to wake the thread with. The mutex is free during
      // the wait. The polled descriptors stay open meanwhile because only this thread closes them.
      const int ready = ::poll(entries.data(), entries.size(), fallback || wake_[0] < 0 ? kFallbackPollMs : -1);
      if (ready <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      for (const struct pollfd& entry : entries) {
        if (entry.revents == 0) continue;
        if (entry.fd == wake_[0]) {
          while (::read(wake_[0], sink, sizeof sink) > 0) {
          }
          continue;
        }
        // A pidfd that became readable matches no output here and is left alone; the next round's
        // TryReap collects that child.
        DrainOutput(entry.fd, sink, sizeof sink);
      }
    }
  }

  // Reads and drops what an output pipe holds; closes it at end of file.
  void DrainOutput(int fd, char* sink, size_t size) {
    for (Adopted& child : children_) {
      for (int& output : child.outputs) {
        if (output != fd) continue;
        // One read per reported event, because a second one could block on an empty pipe while
        // mutex_ is held.
        const ssize_t count = ::read(fd, sink, size);
        // A pipe at end of file stays ready for poll(), so leaving it in the list would make Run
        // spin. The -1 keeps it out of later rounds and out of TryReap's closing loop.
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
          ::close(output);
          output = -1;
        }
        return;
      }
    }
  }

  std::mutex mutex_;
  std::vector<Adopted> children_;  // guarded by mutex_
  bool started_ = false;           // guarded by mutex_
  int wake_[2] = {-1, -1};
};

}  // namespace

void ProcessReaper::Adopt(uint32_t pid, int pidfd, std::vector<int> outputFds) {
  Adopted child;
  child.pid = static_cast<pid_t>(pid);
  child.pidfd = pidfd;
  child.outputs = std::move(outputFds);
  Reaper::Instance().Adopt(std::move(child));
}

size_t ProcessReaper::PendingCount() { return Reaper::Instance().Pending(); }

int WaitForChild(uint32_t pid, int pidfd, siginfo_t& info, int options) {
  int result;
  do {
    info = siginfo_t {};
    result = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) : -1;
    // The -1 chosen above for a missing pidfd is only a placeholder that leads here.
    if (pidfd < 0 || (result != 0 && errno == EINVAL)) {
      result = ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    }
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace qv
