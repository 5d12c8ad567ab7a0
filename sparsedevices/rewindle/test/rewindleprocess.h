// The playback program as a child process of an end-to-end test.
//
// Starts the real `rewindle` binary through the project's process runner,
// with the test process's environment (its private HOME) plus what the test
// adds, standard input on a pipe (the program's console) and its output
// captured. Every wait is bounded. The destructor kills the program when it
// still runs, so a failing test never leaves it behind.
//
// Used by one test thread.
#pragma once

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "waituntil.h"

namespace qv {
namespace testing {

class RewindleProcess {
 public:
  // `wrapper`, when given, is the start of the command line, followed by
  // the program's path and `arguments` (a shell that changes what the
  // program inherits and then executes it, say).
  RewindleProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> commandLine = wrapper;
    commandLine.push_back(QV_REWINDLE_BINARY);
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    ProcessFactory factory(commandLine);
    factory.AddEnvironment(environment).CaptureOutput().PipeInput();
    process_ = std::make_unique<Process>(factory.Spawn());
    input_ = process_->GetInputFileDescriptor();
  }
  ~RewindleProcess() {
    CloseInput();
    if (process_ && process_->IsRunning()) process_->Kill();
  }
  // Runs `write` with SIGPIPE held back on this thread: a write to a
  // program that has already ended fails with EPIPE instead of ending the
  // test process. A SIGPIPE it raised is taken before the mask is restored.
  template <typename Write>
  static bool WithoutSigpipe(Write write) {
    sigset_t pipe;
    sigset_t old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool ok = write();
    const timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  RewindleProcess(const RewindleProcess&) = delete;
  RewindleProcess& operator=(const RewindleProcess&) = delete;

  // Types one console line; false when the program no longer reads.
  bool Type(const std::string& line) {
    if (input_ == nullptr) return false;
    const std::string text = line + "\n";
    return WithoutSigpipe([&] {
      return std::fwrite(text.data(), 1, text.size(), input_) == text.size() && std::fflush(input_) == 0;
    });
  }
  void CloseInput() {
    if (input_ != nullptr) WithoutSigpipe([&] { return std::fclose(input_) == 0; });
    input_ = nullptr;
  }
  bool Signal(int signalNumber) { return ::kill(static_cast<pid_t>(process_->GetPid()), signalNumber) == 0; }
  bool IsRunning() const { return process_->IsRunning(); }
  uint32_t Pid() const { return process_->GetPid(); }

  // Waits at most timeoutMs for the program to end; its result (state
  // Running when it did not end, after which it is killed).
  ProcessResult WaitForExit(int64_t timeoutMs) {
    ProcessResult result = process_->Wait(timeoutMs);
    if (result.state == ProcessState::Running) {
      process_->Kill();
      ProcessResult killed = process_->Wait(5000);
      killed.state = ProcessState::Running;
      return killed;
    }
    return result;
  }

  // The exit code as the shell sees it (-1 becomes 255).
  static int ExitCode(const ProcessResult& result) { return static_cast<int>(result.exitCode & 0xFF); }

 private:
  std::unique_ptr<Process> process_;
  FILE* input_ = nullptr;
};

// The process `pid` has ended (it may linger as a zombie until its parent
// reaps it).
inline bool ProcessEnded(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

}  // namespace testing
}  // namespace qv
