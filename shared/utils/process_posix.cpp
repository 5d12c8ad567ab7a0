// Linux half of the child-process runner: fork and exec with an argument
// vector, pidfd waits and signals, SIGKILL, and the /proc scan.
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "logger.h"
#include "osutils.h"
#include "processreaper.h"
#include "processrunstate.h"
#include "steadyclock.h"
#include "timeouts.h"

namespace qv {
namespace {

constexpr uint32_t kQueryFailed = 0x80000000u;
constexpr uint32_t kKilledExitCode = 0xFFFFFFFFu;
// The kernel keeps only this many characters of a process name in comm.
constexpr size_t kCommLength = 15;

// Process descriptors, through the system calls themselves.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SendSignalThroughPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

ProcessResult MakeResult(uint32_t exitCode, ProcessState state) {
  ProcessResult result;
  result.exitCode = exitCode;
  result.state = state;
  return result;
}

std::string EnvironmentName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Closes the descriptors it holds unless they were taken out.
struct PipeEnds {
  int fds[2] = {-1, -1};
  ~PipeEnds() {
    for (int& fd : fds) Close(fd);
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int Take(int index) { return std::exchange(fds[index], -1); }
};

void MakePipe(PipeEnds& ends) {
  if (::pipe2(ends.fds, O_CLOEXEC) != 0) {
    throw ProcessException("Failed to create pipes: " + GetErrorString(errno));
  }
}

// What the child does between fork and exec, all prepared beforehand: the
// child may only make system calls (the parent may have other threads, so
// no allocation or lock is safe there).
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1;      // becomes standard input, unless inputFromNull
  bool inputFromNull = false;
  int output = -1;     // becomes standard output
  int errors = -1;     // becomes standard error
  bool newSession = false;
  bool dieWithParent = false;
  pid_t parent = 0;
  const char* directory = nullptr;  // chdir target, unless directoryFd >= 0
  int directoryFd = -1;
  bool limitFileSize = false;
  rlim_t fileSizeLimit = 0;
  rlim_t cpuSecondsLimit = 0;  // 0: none
  bool lowestPriority = false;
  int keep = -1;       // inherited under its own number
  int report = -1;     // close-on-exec pipe: a failed step writes to it
};

// The steps a child can fail at, as the parent reports them.
enum ChildStep : int { kStepSession = 1, kStepStreams, kStepDirectory, kStepLimit, kStepExec };

[[noreturn]] void ChildFailed(int report, int step) {
  const int message[2] = {step, errno};
  ssize_t written;
  do {
    written = ::write(report, message, sizeof message);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// Lowers the calling child to the lowest priority; lowering never needs a
// privilege, and a child left at its priority still runs correctly.
void LowerChildPriority() { ::setpriority(PRIO_PROCESS, 0, 19); }

bool MoveDescriptor(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;  // keep it across exec
  return ::dup2(from, to) == to;
}

[[noreturn]] void RunChild(const ChildSetup& setup) {
  // Whatever this process catches, blocks or ignores (SIGPIPE, say) is not
  // the child's business: defaults first, then the mask the parent blocked
  // around the fork is cleared.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
  }
  if (setup.dieWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request took effect.
    if (::getppid() != setup.parent) ::_exit(127);
  }
  if (setup.newSession && ::setsid() < 0) ChildFailed(setup.report, kStepSession);
  if (setup.inputFromNull) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || !MoveDescriptor(null, STDIN_FILENO)) ChildFailed(setup.report, kStepStreams);
    if (null != STDIN_FILENO) ::close(null);
  } else if (setup.input >= 0 && !MoveDescriptor(setup.input, STDIN_FILENO)) {
    ChildFailed(setup.report, kStepStreams);
  }
  if (setup.output >= 0 && !MoveDescriptor(setup.output, STDOUT_FILENO)) ChildFailed(setup.report, kStepStreams);
  if (setup.errors >= 0 && !MoveDescriptor(setup.errors, STDERR_FILENO)) ChildFailed(setup.report, kStepStreams);
  if (setup.directoryFd >= 0) {
    if (::fchdir(setup.directoryFd) != 0) ChildFailed(setup.report, kStepDirectory);
  } else if (setup.directory != nullptr && ::chdir(setup.directory) != 0) {
    ChildFailed(setup.report, kStepDirectory);
  }
  if (setup.limitFileSize) {
    const struct rlimit limit {setup.fileSizeLimit, setup.fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ChildFailed(setup.report, kStepLimit);
  }
  if (setup.cpuSecondsLimit > 0) {
    // A lower hard limit this process has already stays (it cannot be raised).
    struct rlimit cpu {};
    const struct rlimit noCore {0, 0};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0) ChildFailed(setup.report, kStepLimit);
    const rlim_t hard = cpu.rlim_max;
    cpu.rlim_max = hard == RLIM_INFINITY || hard > setup.cpuSecondsLimit ? setup.cpuSecondsLimit + 1 : hard;
    cpu.rlim_cur = std::min<rlim_t>(setup.cpuSecondsLimit, cpu.rlim_max);
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0) {
      ChildFailed(setup.report, kStepLimit);
    }
  }
  if (setup.lowestPriority) LowerChildPriority();
  // Only the three standard streams and the kept descriptor reach the
  // program (the report pipe is closed by the exec itself).
  if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long last = ::sysconf(_SC_OPEN_MAX);
    for (int fd = STDERR_FILENO + 1; fd < (last > 0 ? last : 1024); ++fd) {
      if (fd != setup.report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (setup.keep >= 0 && ::fcntl(setup.keep, F_SETFD, 0) != 0) ChildFailed(setup.report, kStepStreams);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.program, setup.argv, setup.envp);
  ChildFailed(setup.report, kStepExec);
}

std::string ChildFailure(int step, int error) {
  const std::string reason = GetErrorString(error);
  switch (step) {
    case kStepSession:
      return "Failed to execute: cannot start a new session: " + reason;
    case kStepStreams:
      return "Failed to execute: cannot set up the standard streams: " + reason;
    case kStepDirectory:
      return "Failed to execute: cannot enter the working directory: " + reason;
    case kStepLimit:
      return "Failed to execute: cannot limit the file size: " + reason;
    default:
      return "Failed to execute: " + reason;
  }
}

// The file-name part of a name given to the by-name operations.
std::string TargetName(const char* name) {
  const std::string text(name);
  const size_t cut = text.find_last_of("/\\");
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool ExecutableNameMatches(uint32_t pid, const std::string& target) {
  const std::string base = "/proc/" + std::to_string(pid);
  char link[PATH_MAX];
  const ssize_t length = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
  if (length > 0) {
    std::string exe(link, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.erase(exe.size() - deleted.size());
    }
    return ::strcasecmp(GetFileName(exe).c_str(), target.c_str()) == 0;
  }
  // No executable to read (kernel threads, or not ours to inspect): the
  // kernel's short name, which keeps 15 characters.
  const std::string comm = ReadFirstLine(base + "/comm");
  if (comm.empty()) return false;
  if (::strcasecmp(comm.c_str(), target.c_str()) == 0) return true;
  return comm.size() == kCommLength && target.size() > kCommLength &&
         ::strncasecmp(comm.c_str(), target.c_str(), kCommLength) == 0;
}

// Not a zombie, and this process may signal it.
bool IsLiveAndSignalable(uint32_t pid) {
  const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

}  // namespace

uint32_t Process::GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

Process::Process(uint32_t pid) : pid_(pid) {
  if (pid == 0) return;
  handle_ = OpenPidfd(static_cast<pid_t>(pid));
  siginfo_t info {};
  child_ = WaitForChild(pid, handle_, info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

Process::Process(uint32_t pid, int pidfd, bool ownGroup, std::unique_ptr<ProcessRunState> runState)
    : pid_(pid), handle_(pidfd), child_(true), owner_(true), ownGroup_(ownGroup), runState_(std::move(runState)) {}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      handle_(std::exchange(other.handle_, -1)),
      child_(std::exchange(other.child_, false)),
      owner_(std::exchange(other.owner_, false)),
      killed_(other.killed_),
      ownGroup_(other.ownGroup_),
      runState_(std::move(other.runState_)),
      result_(std::move(other.result_)) {}

Process::~Process() {
  if (owner_ && !result_) {
    // Collect a child that has already ended; one that still runs goes to
    // the reaper with its output pipes.
    siginfo_t info {};
    if (WaitForChild(pid_, handle_, info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
      std::vector<int> outputs = runState_ ? runState_->ReleaseOutput() : std::vector<int>();
      runState_.reset();
      ProcessReaper::Adopt(pid_, std::exchange(handle_, -1), std::move(outputs));
      return;
    }
  }
  runState_.reset();
  if (handle_ >= 0) ::close(handle_);
}

bool Process::WaitForEnd(int64_t timeoutMs, int& error) {
  error = 0;
  const bool unlimited = IsUnlimitedTimeout(timeoutMs);
  const int64_t start = SteadyClockNs();
  const int64_t limitNs = unlimited || timeoutMs > INT64_MAX / 1000000 ? INT64_MAX : timeoutMs * 1000000;
  auto remainingMs = [&]() -> int64_t { return MsUntil(limitNs, SteadyClockNs() - start); };

  if (handle_ >= 0) {
    for (;;) {
      const int64_t left = unlimited ? -1 : remainingMs();
      struct pollfd entry {handle_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        error = errno;
        return false;
      }
      if (ready == 0 && !unlimited && remainingMs() == 0) return false;
    }
  }
  // A child without a pidfd: look about every millisecond.
  for (;;) {
    siginfo_t info {};
    if (WaitForChild(pid_, -1, info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return true;  // the exit status query will report the failure
    }
    if (info.si_pid != 0) return true;
    if (!unlimited && remainingMs() == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ProcessResult Process::ReapResult() {
  ProcessResult result = MakeResult(kQueryFailed, ProcessState::Error);
  if (child_) {
    // Only the object that spawned the child reaps it; one made from the id
    // reads the status and leaves it for the owner.
    siginfo_t info {};
    const int queried = WaitForChild(pid_, handle_, info, WEXITED | WNOHANG | (owner_ ? 0 : WNOWAIT));
    if (queried == 0 && info.si_pid == 0) return MakeResult(0, ProcessState::Running);
    if (queried != 0) {
      QV_LOG(LOG_LEVEL_ERROR, "Failed to query the exit status of process %u: %s", pid_,
             GetErrorString(errno).c_str());
    } else if (info.si_code == CLD_EXITED) {
      result = MakeResult(static_cast<uint32_t>(info.si_status), ProcessState::Exited);
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      const int signal = info.si_status;
      result = killed_ && signal == SIGKILL
                   ? MakeResult(kKilledExitCode, ProcessState::Exited)
                   : MakeResult(128u + static_cast<uint32_t>(signal), ProcessState::ExitedWithException);
    }
  } else if (killed_) {
    // Not our child: its status belongs to its parent, but we know how it ended.
    result = MakeResult(kKilledExitCode, ProcessState::Exited);
  }
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  child_ = false;
  owner_ = false;
  return result;
}

ProcessResult Process::Wait(int64_t timeoutMs) {
  if (result_) return *result_;
  if (handle_ < 0 && !child_) return MakeResult(kQueryFailed, ProcessState::Error);
  int error = 0;
  if (!WaitForEnd(timeoutMs, error)) {
    return error == 0 ? ProcessResult() : MakeResult(static_cast<uint32_t>(error), ProcessState::Error);
  }
  const ProcessResult result = ReapResult();
  if (result.state == ProcessState::Running) return result;
  return *Finalize(result);
}

ProcessResult Process::Kill() {
  if (result_) return *result_;
  if (handle_ >= 0 || child_) {
    const int sent = handle_ >= 0 ? SendSignalThroughPidfd(handle_, SIGKILL)
                                  : ::kill(static_cast<pid_t>(pid_), SIGKILL);
    if (sent == 0) {
      killed_ = true;
    } else if (errno != ESRCH) {  // ESRCH: it has ended already
      const int error = errno;
      QV_LOG(LOG_LEVEL_ERROR, "Failed to terminate process %u: %s", pid_, GetErrorString(error).c_str());
      return MakeResult(static_cast<uint32_t>(error), ProcessState::Running);
    }
  }
  return Wait(INT64_MAX);
}

bool Process::KillGroup() {
  if (result_) return false;
  int sent = -1;
  if (ownGroup_ && owner_ && child_) {
    // The kernel must not reap the leader behind our back: then, seen
    // unreaped here, it stays so until this object collects it, and its id,
    // which is its group's, cannot have been handed on.
    KeepChildrenWaitable();
    siginfo_t info {};
    if (WaitForChild(pid_, handle_, info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    sent = ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  } else if (handle_ >= 0) {
    sent = SendSignalThroughPidfd(handle_, SIGKILL);
  } else if (child_) {
    sent = ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }
  if (sent != 0) return false;
  killed_ = true;
  return true;
}

bool Process::IsRunning() const {
  if (result_) return false;
  if (child_) {
    siginfo_t info {};
    if (WaitForChild(pid_, handle_, info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }
  if (handle_ < 0) return false;
  struct pollfd entry {handle_, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

int64_t Process::GetProcessorTimeMs() const {
  if (result_ || pid_ == 0) return -1;
  // Unreaped, the id is still this process's; the fields after the name
  // (which may hold anything, so the last ')' ends it): state is field 3,
  // utime, stime, cutime and cstime are fields 14 to 17.
  const std::string stat = ReadFirstLine("/proc/" + std::to_string(pid_) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long long ticks[4] = {};
  for (long long& value : ticks) fields >> value;
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!fields || perSecond <= 0) return -1;
  return (ticks[0] + ticks[1] + ticks[2] + ticks[3]) * 1000 / perSecond;
}

FILE* Process::GetInputFileDescriptor() {
  if (!runState_) return nullptr;
  const int fd = runState_->ReleaseInput();
  if (fd < 0) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to map input to file: %s", GetErrorString(EBADF).c_str());
    return nullptr;
  }
  FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    QV_LOG(LOG_LEVEL_ERROR, "Failed to map input to file: %s", GetErrorString(error).c_str());
  }
  return stream;
}

std::vector<uint32_t> Process::FindRunningProcesses(const char* name) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    QV_LOG(LOG_LEVEL_ERROR, "Failed to list running processes in /proc: %s", GetErrorString(errno).c_str());
    return {};
  }
  std::vector<uint32_t> ids;
  while (const struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && id > 0 && id <= UINT32_MAX) {
      ids.push_back(static_cast<uint32_t>(id));
    }
  }
  ::closedir(proc);
  std::sort(ids.begin(), ids.end());

  const std::string target = name != nullptr ? TargetName(name) : std::string();
  std::vector<uint32_t> found;
  for (uint32_t id : ids) {
    if (name != nullptr && !ExecutableNameMatches(id, target)) continue;
    if (IsLiveAndSignalable(id)) found.push_back(id);
  }
  return found;
}

std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string>& added,
                                               const std::vector<std::string>& removed) {
  if (added.empty() && removed.empty()) return {};
  std::vector<std::string> extra;
  for (const std::string& entry : added) {
    const std::string name = EnvironmentName(entry);
    extra.erase(std::remove_if(extra.begin(), extra.end(),
                               [&name](const std::string& e) { return EnvironmentName(e) == name; }),
                extra.end());
    extra.push_back(entry);
  }
  std::vector<std::string> block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string inherited(*entry);
    const std::string name = EnvironmentName(inherited);
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&name](const std::string& e) { return EnvironmentName(e) == name; });
    const bool dropped = std::find(removed.begin(), removed.end(), name) != removed.end();
    if (!replaced && !dropped) block.push_back(inherited);
  }
  block.insert(block.end(), extra.begin(), extra.end());
  return block;
}

bool KeepChildrenWaitable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
  if (!ignored && (current.sa_flags & SA_NOCLDWAIT) == 0) return false;
  struct sigaction waitable = current;
  if (ignored) {
    waitable = {};
    waitable.sa_handler = SIG_DFL;
    sigemptyset(&waitable.sa_mask);
  } else {
    waitable.sa_flags &= ~SA_NOCLDWAIT;
  }
  return ::sigaction(SIGCHLD, &waitable, nullptr) == 0;
}

Process ProcessFactory::Spawn() {
  if (arguments_.empty()) throw ProcessException("Failed to execute: empty command line");
  if (keptDescriptor_ >= 0 && (keptDescriptor_ <= STDERR_FILENO || ::fcntl(keptDescriptor_, F_GETFD) < 0)) {
    throw ProcessException("Failed to execute: descriptor " + std::to_string(keptDescriptor_) +
                           " cannot be kept for the child");
  }
  if (Logger::ProcessLogLevel() >= LOG_LEVEL_VERBOSE) {
    std::string text = workingDirectory_ + "> ";
    for (const std::string& entry : environment_) text += entry + " ";
    text += QuoteCommandLine(arguments_);
    QV_LOG(LOG_LEVEL_VERBOSE, "Spawning process: %s", text.c_str());
  }
  bool detach = runDetached_;
  if (runInConsole_) {
    if (runDetached_) {
      QV_LOG(LOG_LEVEL_WARNING, "Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()");
      detach = false;
    }
    QV_LOG(LOG_LEVEL_WARNING, "RunInConsole() is unsupported on this platform; ignoring it");
  }
  if (attachAsDebugger_) {
    QV_LOG(LOG_LEVEL_WARNING, "AttachAsDebugger() is unsupported on this platform; ignoring it");
  }

  PipeEnds output, errors, input;
  if (captureOutput_) {
    MakePipe(output);
    MakePipe(errors);
  }
  if (pipeInput_) MakePipe(input);
  if (inputFromNull_ && pipeInput_) {
    QV_LOG(LOG_LEVEL_WARNING, "Failed to combine InputFromNull() with PipeInput(); ignoring InputFromNull()");
  }

  // A bare name was looked up on the search path when the factory was made;
  // one that was not found there is not tried in the working directory.
  if (executable_.find('/') == std::string::npos) {
    throw ProcessException("Failed to execute: " + GetErrorString(ENOENT));
  }
  // A relative path with a directory part is resolved against this
  // process's directory, not the child's.
  const std::string program = IsAbsolutePath(executable_) ? executable_ : GetAbsolutePath(executable_);
  std::vector<char*> argv = MakeCStringArray(arguments_);
  const std::vector<std::string> environment = BuildEnvironmentBlock(environment_, removedEnvironment_);
  std::vector<char*> envp = MakeCStringArray(environment);
  const bool ownEnvironment = !environment_.empty() || !removedEnvironment_.empty();

  PipeEnds report;
  MakePipe(report);
  ChildSetup setup;
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = ownEnvironment ? envp.data() : environ;
  setup.input = pipeInput_ ? input.fds[0] : -1;
  setup.inputFromNull = inputFromNull_ && !pipeInput_;
  setup.output = captureOutput_ ? output.fds[1] : -1;
  setup.errors = captureOutput_ ? errors.fds[1] : -1;
  setup.newSession = detach;
  setup.dieWithParent = dieWithParent_;
  setup.parent = ::getpid();
  setup.directory = workingDirectory_.empty() ? nullptr : workingDirectory_.c_str();
  setup.directoryFd = workingDirectoryFd_;
  setup.limitFileSize = limitFileSize_;
  setup.fileSizeLimit = static_cast<rlim_t>(fileSizeLimit_);
  setup.cpuSecondsLimit = static_cast<rlim_t>(cpuSecondsLimit_);
  setup.lowestPriority = lowestPriority_;
  setup.keep = keptDescriptor_;
  setup.report = report.fds[1];

  // An inherited "ignore SIGCHLD" would have the kernel reap the child
  // itself, losing its status and freeing its id for reuse.
  KeepChildrenWaitable();
  // No handler of this process may run in the child before it has reset
  // them: every signal stays blocked across the fork.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(setup);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw ProcessException("Failed to execute: " + GetErrorString(forkError));
  // The unreaped child holds its id, so the pidfd names it and no other.
  const int pidfd = OpenPidfd(pid);
  PipeEnds::Close(report.fds[1]);
  PipeEnds::Close(output.fds[1]);
  PipeEnds::Close(errors.fds[1]);
  PipeEnds::Close(input.fds[0]);
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report.fds[0], failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // The child ended before the program started: collect it and say why.
    siginfo_t info {};
    WaitForChild(static_cast<uint32_t>(pid), pidfd, info, WEXITED);
    if (pidfd >= 0) ::close(pidfd);
    throw ProcessException(got == sizeof failure ? ChildFailure(failure[0], failure[1])
                                                 : "Failed to execute: the child ended while starting");
  }

  std::unique_ptr<ProcessRunState> runState;
  try {
    runState = std::make_unique<ProcessRunState>(captureOutput_, output.Take(0), errors.Take(0), input.Take(1));
  } catch (const std::exception& e) {
    if (pidfd < 0 || SendSignalThroughPidfd(pidfd, SIGKILL) != 0) ::kill(pid, SIGKILL);
    siginfo_t info {};
    WaitForChild(static_cast<uint32_t>(pid), pidfd, info, WEXITED);
    if (pidfd >= 0) ::close(pidfd);
    throw ProcessException(std::string("Failed to execute: ") + e.what());
  }
  return Process(static_cast<uint32_t>(pid), pidfd, detach, std::move(runState));
}

}  // namespace qv
