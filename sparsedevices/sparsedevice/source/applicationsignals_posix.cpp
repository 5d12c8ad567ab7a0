/*
 * Turns asynchronous termination signals into ordinary calls on a detached thread, and prepares or
 * ends the process at its edges. A signal travels as one byte from the handler through a pipe to
 * the watcher loop, which passes the number to the callback. The write descriptor is the only
 * state the handler shares with the rest. Set-up runs once under a mutex, and its outcome is kept
 * for later callers.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "applicationsignals.h"
#include "logger.h"
#include "osutils.h"
#include "process.h"

namespace qv {
namespace {

// Written by the handler; -1 until the hook is installed.
std::atomic<int> g_signalWriteFd{-1};

// Limited to an atomic load and write(), because a handler may interrupt code that holds a lock or
// is allocating. errno is restored so that the interrupted code still sees its own value.
extern "C" void WriteSignalToPipe(int signalNumber) {
  const int savedErrno = errno;
  const int fd = g_signalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    ssize_t written;
    do {
      written = ::write(fd, &byte, 1);
    } while (written < 0 && errno == EINTR);
  }
  errno = savedErrno;
}

void WatchSignals(int readFd, TerminationSignalCallback onSignal) {
  SetThreadName("Exitable thread");
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(readFd, &byte, 1);
    if (got == 1) {
      onSignal(static_cast<int>(byte));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // the write end is never closed; this is a broken pipe
    }
  }
}

void IgnoreBrokenPipeWhenDefault() {
  struct sigaction current;
  std::memset(&current, 0, sizeof(current));
  // sa_handler is meaningful only without SA_SIGINFO, hence the flag test; a handler installed by
  // other code stays in place.
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
}

bool Install(TerminationSignalCallback onSignal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to create the signal pipe: %s", GetErrorString(errno).c_str());
    return false;
  }
  // The handler must never block, even when nobody drains the pipe.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Stored before the handlers are installed, so the first signal already finds a descriptor.
  g_signalWriteFd.store(fds[1]);
  try {
    std::thread(WatchSignals, fds[0], onSignal).detach();
  } catch (const std::exception& e) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to start the signal watcher: %s", e.what());
    return false;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = WriteSignalToPipe;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls that can be restarted resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int signalNumber : {SIGINT, SIGTERM, SIGABRT}) ::sigaction(signalNumber, &action, nullptr);
  IgnoreBrokenPipeWhenDefault();
  return true;
}

}  // namespace

bool HookTerminationSignals(TerminationSignalCallback onSignal) {
  static std::mutex mutex;
  static bool installed = false;
  static bool result = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!installed) {
    // Set before the attempt, so a failure is final: later calls return false without retrying.
    installed = true;
    result = Install(onSignal);
  }
  return result;
}

void EndProcessImmediately(int code) { ::_exit(code); }

bool PrepareProcessStart() {
  bool filled = true;
  // In ascending order: each lower one is open by then, so /dev/null comes
  // back as the descriptor that is missing.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // With only 1 closed, open() returns 1, which equals fd and stays open.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) {
      filled = false;
    } else if (null != fd) {
      filled = ::dup2(null, fd) == fd && filled;
      ::close(null);
    }
  }
  KeepChildrenWaitable();
  return filled;
}

}  // namespace qv
