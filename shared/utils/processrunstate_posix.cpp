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
constexpr size_t kChunkBytes = 1024;
// Once stopped, a monitor reads at most this many more chunks: enough for
// everything a pipe can buffer, not enough for a writer that never pauses.
constexpr int kMaxChunksAfterStop = 1024;

void CloseDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ProcessRunState::ProcessRunState(bool captureOutput, int stdoutRead, int stderrRead, int inputWrite)
    : inputWrite_(inputWrite), stdoutRead_(stdoutRead), stderrRead_(stderrRead) {
  if (!captureOutput) return;
  try {
    if (stdoutRead_ >= 0) {
      stdoutThread_ = std::make_unique<std::thread>(MonitorStandardStream, this, stdoutRead_, &stdoutText_);
      stdoutRead_ = -1;  // the monitor closes it
    }
    if (stderrRead_ >= 0) {
      stderrThread_ = std::make_unique<std::thread>(MonitorStandardStream, this, stderrRead_, &stderrText_);
      stderrRead_ = -1;
    }
  } catch (...) {
    StopMonitors();
    CloseDescriptor(stdoutRead_);
    CloseDescriptor(stderrRead_);
    CloseDescriptor(inputWrite_);
    throw;
  }
}

ProcessRunState::~ProcessRunState() {
  StopMonitors();
  CloseDescriptor(stdoutRead_);
  CloseDescriptor(stderrRead_);
  CloseDescriptor(inputWrite_);
}

void ProcessRunState::StopMonitors() {
  stop_.store(true);
  for (std::unique_ptr<std::thread>* thread : {&stdoutThread_, &stderrThread_}) {
    if (*thread && (*thread)->joinable()) (*thread)->join();
    thread->reset();
  }
}

void ProcessRunState::CollectOutput(ProcessResult& result) {
  StopMonitors();
  result.stdoutText = stdoutText_.str();
  result.stderrText = stderrText_.str();
}

int ProcessRunState::ReleaseInput() {
  const int fd = inputWrite_;
  inputWrite_ = -1;
  return fd;
}

void ProcessRunState::MonitorStandardStream(ProcessRunState* state, int fd, std::stringstream* text) {
  char buffer[kChunkBytes];
  int chunksAfterStop = 0;
  for (;;) {
    const bool stopping = state->stop_.load();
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
      text->write(buffer, count);
      continue;
    }
    if (count == 0) break;  // end of file: every writer has gone
    if (errno == EINTR || errno == EAGAIN) continue;
    QV_LOG(LOG_LEVEL_ERROR, "error reading stdout/stderr: %s", GetErrorString(errno).c_str());
    break;
  }
  ::close(fd);
}

}  // namespace qv
