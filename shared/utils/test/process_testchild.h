// Starting the helper child (helper/testchild.cpp) from tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "osutils.h"
#include "process.h"
#include "testenv.h"

namespace qv {
namespace testing {

inline std::string TestChildPath() { return QV_TEST_CHILD_PATH; }

// The helper's command line: its path, then `args`.
inline std::vector<std::string> TestChildCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command{TestChildPath()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Runs the helper with captured output until it ends.
inline ProcessResult RunTestChild(const std::vector<std::string>& args) {
  return ProcessFactory(TestChildCommand(args)).CaptureOutput().Run();
}

// A helper that performs `args`, reports that it is done, and then holds
// on (keeping whatever it opened or locked) until Release closes its
// standard input.
class HoldingChild {
 public:
  explicit HoldingChild(const std::vector<std::string>& args)
      : readyPath_(MakeTempDir("ready") + "/ready"), process_(Start(args, readyPath_)) {
    input_ = process_.GetInputFileDescriptor();
    // Bounded only to turn a broken helper into a failure instead of a hang.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!FileExists(readyPath_) && std::chrono::steady_clock::now() < giveUp) {
      if (process_.Wait(0).state != ProcessState::Running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ready_ = FileExists(readyPath_);
    EXPECT_TRUE(ready_) << "helper did not get ready: " << process_.Wait(0).stderrText;
  }
  ~HoldingChild() { Release(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool ready() const { return ready_; }
  Process& process() { return process_; }

  // Lets the helper finish and returns its result.
  ProcessResult Release() {
    if (input_ != nullptr) std::fclose(input_);
    input_ = nullptr;
    return process_.Wait(INT64_MAX);
  }

 private:
  static Process Start(std::vector<std::string> args, const std::string& readyPath) {
    args.insert(args.end(), {"--ready", readyPath, "--wait-stdin"});
    return ProcessFactory(TestChildCommand(args)).CaptureOutput().PipeInput().Spawn();
  }

  std::string readyPath_;
  Process process_;
  FILE* input_ = nullptr;
  bool ready_ = false;
};

}  // namespace testing
}  // namespace qv
