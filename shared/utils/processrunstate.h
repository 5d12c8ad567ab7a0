// Output collection of one child process: the parent's ends of its pipes
// and, with captured output, one monitor thread per output stream.
//
// A monitor blocks in poll() with a short timeout, appends what it reads
// and ends at end of file. Once stopped it takes what is already readable
// and ends, so output written before the child ended is never lost and a
// grandchild holding the pipe cannot keep it alive. Each stream keeps at
// most kMaxCapturedOutputBytes; what comes after is read and dropped, with
// one log line per stream. Threads are always joined before the state is
// destroyed.
//
// Threads: one owner thread calls everything; the monitors touch only their
// own stream's text and counters until they are joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv {

struct ProcessResult;

// Captured output kept per stream; the rest is dropped.
constexpr size_t kMaxCapturedOutputBytes = size_t{16} << 20;

class ProcessRunState {
 public:
  // Takes ownership of the descriptors (-1 for none). With captureOutput
  // the two monitors start at once; std::system_error when they cannot.
  ProcessRunState(bool captureOutput, int stdoutRead, int stderrRead, int inputWrite);
  ~ProcessRunState();
  ProcessRunState(const ProcessRunState&) = delete;
  ProcessRunState& operator=(const ProcessRunState&) = delete;

  // Sets the stop flag and joins both monitors.
  void StopMonitors();
  // StopMonitors, then moves the collected texts into `result`.
  void CollectOutput(ProcessResult& result);
  // Hands over the write end of the child's standard input (-1 when there
  // is none or it was handed over before).
  int ReleaseInput();
  // Joins the monitors at once (without reading on) and hands over the
  // read ends of the output pipes that are still open, so that someone
  // else can keep draining them.
  std::vector<int> ReleaseOutput();

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool dropped = false;  // output beyond the cap was dropped (logged once)
    std::unique_ptr<std::thread> monitor;
    const char* name = "";
  };

  static void MonitorStandardStream(ProcessRunState* state, Stream* stream);
  void JoinMonitors();

  std::atomic<bool> stop_{false};
  std::atomic<bool> release_{false};
  int inputWrite_ = -1;
  Stream stdout_;
  Stream stderr_;
};

}  // namespace qv
