// Output collection of one child process: the parent's ends of its pipes
// and, with captured output, one monitor thread per output stream.
//
// A monitor blocks in poll() with a short timeout, appends what it reads
// (at most 1024 bytes a time) and ends at end of file. Once stopped it takes
// what is already readable and ends, so output written before the child
// ended is never lost and a grandchild holding the pipe cannot keep it
// alive. Threads are always joined before the state is destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

namespace qv {

struct ProcessResult;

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

 private:
  static void MonitorStandardStream(ProcessRunState* state, int fd, std::stringstream* text);

  std::atomic<bool> stop_{false};
  int inputWrite_ = -1;
  int stdoutRead_ = -1;
  int stderrRead_ = -1;
  std::unique_ptr<std::thread> stdoutThread_;
  std::unique_ptr<std::thread> stderrThread_;
  std::stringstream stdoutText_;
  std::stringstream stderrText_;
};

}  // namespace qv
