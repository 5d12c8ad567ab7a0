// Monitor threads of captured child output (see processrunstate.h).
#include "processrunstate.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "logger.h"
#include "osutils.h"
#include "process.h"

namespace qv {
namespace {

constexpr int kPollIntervalMs = 50;
constexpr size_t kChunkBytes = 64 * 1024;
// Once stopped, a monitor reads at most this many more chunks: enough for
// everything a pipe can buffer, not enough for a writer that never pauses.
constexpr int kMaxChunksAfterStop = 64;

// Setting -1 makes a second call harmless, so the destructor may run after a descriptor was
// released.
void CloseDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessRunState::ProcessRunState(bool captureOutput, int stdoutRead, int stderrRead, int inputWrite)
    : inputWrite_(inputWrite) {
  stdout_.fd = stdoutRead;
  stdout_.name = "standard output";
  stderr_.fd = stderrRead;
  stderr_.name = "standard error";
  if (!captureOutput) return;
  try {
    // Descriptors and names are set for both streams before the first thread starts, as a monitor
    // reads them without a lock.
    for (Stream* stream : {&stdout_, &stderr_}) {
      if (stream->fd >= 0) stream->monitor = std::make_unique<std::thread>(MonitorStandardStream, this, stream);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the cleanup happens here. The join
    // comes first: a monitor already started still uses this object and its descriptor, and
    // destroying a joinable std::thread ends the program.
    StopMonitors();
    CloseDescriptor(stdout_.fd);
    CloseDescriptor(stderr_.fd);
    CloseDescriptor(inputWrite_);
    throw;
  }
}

ProcessRunState::~ProcessRunState() {
  StopMonitors();
  CloseDescriptor(stdout_.fd);
  CloseDescriptor(stderr_.fd);
  CloseDescriptor(inputWrite_);
}

void ProcessRunState::JoinMonitors() {
  for (Stream* stream : {&stdout_, &stderr_}) {
    if (stream->monitor && stream->monitor->joinable()) stream->monitor->join();
    // Dropping the thread object makes later calls do nothing, so CollectOutput followed by the
    // destructor is fine.
    stream->monitor.reset();
  }
}

void ProcessRunState::StopMonitors() {
  stop_.store(true);
  JoinMonitors();
}

void ProcessRunState::CollectOutput(ProcessResult& result) {
  StopMonitors();
  // The texts may be touched only after the join, since the monitors append to them without a
  // lock.
  result.stdoutText = std::move(stdout_.text);
  result.stderrText = std::move(stderr_.text);
}

int ProcessRunState::ReleaseInput() {
  const int fd = inputWrite_;
  inputWrite_ = -1;
  return fd;
}

std::vector<int> ProcessRunState::ReleaseOutput() {
  // Set before stop_, so a monitor leaves instead of draining up to the chunk limit. One that has
  // just passed its release_ check finishes that pass, reading at most one more chunk.
  release_.store(true);
  StopMonitors();
  std::vector<int> fds;
  for (Stream* stream : {&stdout_, &stderr_}) {
    if (stream->fd >= 0) fds.push_back(stream->fd);
    // Ownership moves to the caller; the destructor then has nothing to close.
    stream->fd = -1;
  }
  return fds;
}

void ProcessRunState::MonitorStandardStream(ProcessRunState* state, Stream* stream) {
  const int fd = stream->fd;
  char buffer[kChunkBytes];
  int chunksAfterStop = 0;
  for (;;) {
    if (state->release_.load()) return;  // someone else drains the pipe on
    // Read once per pass, so timeout and exit agree. If stop_ is set during an empty 50 ms wait,
    // one more pass with timeout 0 still picks up what was written before the stop.
    const bool stopping = state->stop_.load();
    // Passes 1 to 64 may read and the 65th ends the loop: at most 64 * 64 KiB = 4 MiB after the
    // stop.
    if (stopping && ++chunksAfterStop > kMaxChunksAfterStop) break;
    struct pollfd entry {fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, stopping ? 0 : kPollIntervalMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      QV_LOG(LOG_LEVEL_ERROR, "error reading stdout/stderr: %s", GetErrorString(errno).c_str());
      break;
    }
    if (ready == 0) {
      if (stopping) break;
      continue;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      // Cannot wrap, because no append exceeds the room left. With 10 bytes left and 4096 read, 10
      // are kept and the rest is logged once as dropped; from then on room is 0, and reading goes
      // on so that the child does not block on a full pipe.
      const size_t room = kMaxCapturedOutputBytes - stream->text.size();
      const size_t kept = static_cast<size_t>(count) < room ? static_cast<size_t>(count) : room;
      stream->text.append(buffer, kept);
      if (kept < static_cast<size_t>(count) && !stream->dropped) {
        stream->dropped = true;
        QV_LOG(LOG_LEVEL_WARNING, "Child output on %s exceeds %zu bytes; dropping the rest", stream->name,
               kMaxCapturedOutputBytes);
      }
      continue;
    }
    if (count == 0) break;  // end of file: every writer has gone
    if (errno == EINTR || errno == EAGAIN) continue;
    QV_LOG(LOG_LEVEL_ERROR, "error reading stdout/stderr: %s", GetErrorString(errno).c_str());
    break;
  }
  // The descriptor itself is closed by the state, after the join.
}

}  // namespace qv
