// Portable half of the child-process runner: the builder, command-line and
// environment texts, finalizing, and the by-name operations.
#include "process.h"

#include <cstdint>

#include "logger.h"
#include "osutils.h"
#include "processrunstate.h"

namespace qv {
// Builds up a child's launch options and handles the parts of its end that need no system calls.
// The setters only record values and return the factory for chaining; nothing is checked or
// started until Spawn reads them. Run chains Spawn and Wait, and Wait hands the ended child's
// result to Finalize, which caches it. The program path is resolved once, at construction, so
// environment entries added later do not affect that lookup.
ProcessFactory::ProcessFactory(const std::vector<std::string>& commandLine) : arguments_(commandLine) {
  if (!commandLine.empty()) executable_ = ResolveExecutablePath(commandLine[0]);
}

ProcessFactory& ProcessFactory::AddEnvironment(const std::vector<std::string>& entries) {
  // Entries accumulate over calls; BuildEnvironmentBlock later lets the last one of a repeated
  // name win.
  environment_.insert(environment_.end(), entries.begin(), entries.end());
  return *this;
}

ProcessFactory& ProcessFactory::RemoveEnvironment(const std::vector<std::string>& names) {
  removedEnvironment_.insert(removedEnvironment_.end(), names.begin(), names.end());
  return *this;
}

ProcessFactory& ProcessFactory::InputFromNull() {
  inputFromNull_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::AttachAsDebugger() {
  attachAsDebugger_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::CaptureOutput() {
  captureOutput_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::PipeInput() {
  pipeInput_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::RunDetached() {
  runDetached_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::RunInConsole() {
  runInConsole_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::SetWorkingDirectory(const std::string& directory) {
  workingDirectory_ = directory;
  return *this;
}

ProcessFactory& ProcessFactory::UseExecutableDirectory() {
  // Shares its field with SetWorkingDirectory, so whichever is called last decides.
  workingDirectory_ = GetDirectoryName(executable_);
  return *this;
}

ProcessFactory& ProcessFactory::SetWorkingDirectoryDescriptor(int fd) {
  workingDirectoryFd_ = fd;
  return *this;
}

ProcessFactory& ProcessFactory::DieWithParent() {
  dieWithParent_ = true;
  return *this;
}

ProcessFactory& ProcessFactory::KeepDescriptor(int fd) {
  keptDescriptor_ = fd;
  return *this;
}

ProcessFactory& ProcessFactory::LimitFileSize(uint64_t bytes) {
  limitFileSize_ = true;
  fileSizeLimit_ = bytes;
  return *this;
}

ProcessFactory& ProcessFactory::LimitCpuTime(uint64_t seconds) {
  // Zero in this field means no limit, so a request for 0 seconds is stored as 1.
  cpuSecondsLimit_ = seconds < 1 ? 1 : seconds;
  return *this;
}

ProcessFactory& ProcessFactory::RunAtLowestPriority() {
  lowestPriority_ = true;
  return *this;
}

ProcessResult ProcessFactory::Run() { return Spawn().Wait(INT64_MAX); }

const ProcessResult* Process::Finalize(const ProcessResult& result) {
  QV_LOG(LOG_LEVEL_VERBOSE, "The result of finalizing pid %d is %d / 0x%x", static_cast<int>(pid_),
         static_cast<int>(result.state), result.exitCode);
  // From here on a non-null result_ marks the child as finished: Wait and Kill return this copy,
  // and KillGroup signals nothing.
  result_ = std::make_unique<ProcessResult>(result);
  if (runState_) {
    // The output goes into the cached copy, not the caller's argument, so Wait returns what this
    // method hands back.
    runState_->CollectOutput(*result_);
    runState_.reset();
  }
  return result_.get();
}

bool Process::IsProcessRunning(const char* name) { return !FindRunningProcesses(name).empty(); }

bool Process::KillProcesses(const char* name) {
  const std::vector<uint32_t> ids = FindRunningProcesses(name);
  // Kill also waits without limit, so the processes end one after another in ascending id order.
  for (uint32_t id : ids) Process(id).Kill();
  // Reports that something was found, even if a kill failed.
  return !ids.empty();
}

std::string QuoteCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string& argument = arguments[i];
    // {"ls", "a b"} gives ls "a b"; an empty argument leaves just its separating space.
    if (!argument.empty() && argument.find_first_of(" \t\r\n|<>^") != std::string::npos) {
      line += '"' + argument + '"';
    } else {
      line += argument;
    }
  }
  return line;
}

std::vector<char*> MakeCStringArray(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  array.reserve(strings.size() + 1);
  for (const std::string& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  // Even an empty input yields one null element, so data() is a valid empty list.
  array.push_back(nullptr);
  return array;
}

}  // namespace qv
