// Child processes: spawning another program, waiting for it, killing it and
// collecting what it wrote; finding running processes by name; the id of the
// current process.
//
// ProcessFactory is a builder: it takes the command line (the program first)
// and options, and Spawn starts the child and returns its Process. The
// program is started directly from the argument vector, never through a
// shell; QuoteCommandLine gives the text shown in log lines only. A program
// name without a directory is looked up on the search path
// (ResolveExecutablePath: absolute entries only); one that is not found
// there makes Spawn throw, it is never tried in the working directory. The
// child starts with an empty signal mask and default signal dispositions,
// and only its standard streams (and a descriptor named with
// KeepDescriptor) are inherited.
// Everything the child sets up before it executes the program (streams,
// session, working directory, limits) is done between fork and exec with
// system calls only; a step that fails there makes Spawn throw.
//
// With CaptureOutput the child's standard output and error go to pipes that
// two monitor threads drain while it runs; the texts come back in the final
// ProcessResult. The monitors end at end of file, or, once the child has
// ended, after taking what is already readable, so a grandchild that keeps
// the pipes open does not hold up the parent.
//
// How a child's end maps to a ProcessResult:
//   exit(n)                        {n, Exited}
//   killed by signal s             {128 + s, ExitedWithException}
//   killed by our own Kill()       {0xFFFFFFFF, Exited}
//   status cannot be queried       {0x80000000, Error}
// A result that is not final is {0, Running} with empty texts.
//
// A child's status is read, and the child signalled, through its pidfd
// (opened right after the fork, while the unreaped child still holds its
// id), by id only where the kernel has no pidfd. That needs the child to
// stay unreaped until its Process collects it: Spawn first undoes an
// inherited SIGCHLD disposition that has the kernel reap children itself
// (KeepChildrenWaitable), and nothing else in the process may wait for
// any child (waitpid(-1)).
//
// Spawn throws ProcessException; Wait and Kill never throw. A Process and its
// factory are used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class ProcessRunState;

enum class ProcessState : uint32_t {
  Running = 0,              // not ended, or the wait ran out of time
  Exited = 1,               // ended; exitCode holds the exit code
  ExitedWithException = 2,  // ended by a signal; exitCode is 128 + the signal
  Error = 3,                // the wait failed; exitCode holds an errno value or 0x80000000
};

struct ProcessResult {
  uint32_t exitCode = 0;
  ProcessState state = ProcessState::Running;
  std::string stdoutText;
  std::string stderrText;
};

class ProcessException : public std::exception {
 public:
  explicit ProcessException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class Process {
 public:
  // The process `pid` that this process did not necessarily start (no run
  // state, no output). Id 0, or a process that cannot be opened, gives an
  // object whose Wait reports {0x80000000, Error}.
  explicit Process(uint32_t pid);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A spawned child that still runs is not killed: it is handed, with its
  // output pipes, to the reaper (processreaper.h), which drains them and
  // collects the child when it ends. An ended one is collected here.
  ~Process();

  // Waits at most timeoutMs (INT64_MAX or a negative value: no limit; 0:
  // just looks) and returns a copy of the result. The first call that sees
  // the child ended finalizes it; later calls return the cached result.
  ProcessResult Wait(int64_t timeoutMs);
  // Kills the child (SIGKILL) and waits for it; an ended child's result is
  // returned as it is.
  ProcessResult Kill();
  // Sends SIGKILL to the child's process group when it leads one of its own
  // (RunDetached), so what it started in that group ends with it, and
  // otherwise to the child alone; does not wait. The group is signalled only
  // after its leader, the child, is seen unreaped (ended or not): while the
  // leader is unreaped its id, which is the group's, cannot be handed to
  // another process or group, and only this object reaps it. False when
  // nothing was signalled (the child was reaped, or the signal failed). A
  // child ended this way reports as killed by Kill().
  bool KillGroup();
  // Whether the child still runs (does not reap it).
  bool IsRunning() const;
  // The processor time the child has used so far, user and system, its own
  // and that of the children it has waited for, in milliseconds (at the
  // kernel's clock-tick resolution); -1 once it was reaped, or when it
  // cannot be read.
  int64_t GetProcessorTimeMs() const;
  // A stream writing to the child's standard input (PipeInput), or null
  // (logged) without one. The caller owns it: closing it ends the child's
  // input. Only the first call hands it out.
  FILE* GetInputFileDescriptor();
  // Caches `result`, completed with the collected output, as the final one.
  const ProcessResult* Finalize(const ProcessResult& result);

  uint32_t GetPid() const { return pid_; }

  // Ids of running processes whose executable's file name equals the file
  // name part of `name` ignoring case (every process for null), in
  // ascending order. Zombies and processes this one may not signal are left
  // out.
  static std::vector<uint32_t> FindRunningProcesses(const char* name);
  static bool IsProcessRunning(const char* name);
  // Kills every process FindRunningProcesses(name) finds; true when any was
  // found.
  static bool KillProcesses(const char* name);
  // The id of the calling process.
  static uint32_t GetCurrentProcessId();

 private:
  friend class ProcessFactory;
  Process(uint32_t pid, int pidfd, bool ownGroup, std::unique_ptr<ProcessRunState> runState);

  bool WaitForEnd(int64_t timeoutMs, int& error);
  ProcessResult ReapResult();

  uint32_t pid_ = 0;
  int handle_ = -1;      // pidfd; -1 once closed or when none could be had
  bool child_ = false;   // a child of this process: its exit status can be read
  bool owner_ = false;   // spawned through this object, which reaps it
  bool killed_ = false;  // our Kill() delivered SIGKILL
  bool ownGroup_ = false;  // the child leads its own process group
  std::unique_ptr<ProcessRunState> runState_;
  std::unique_ptr<ProcessResult> result_;
};

class ProcessFactory {
 public:
  // `commandLine` holds the program first; it may not be empty (Spawn
  // throws otherwise).
  explicit ProcessFactory(const std::vector<std::string>& commandLine);

  // Extra NAME=value entries; they replace inherited ones of the same name.
  ProcessFactory& AddEnvironment(const std::vector<std::string>& entries);
  // Variables the child does not inherit (added ones of these names stay).
  ProcessFactory& RemoveEnvironment(const std::vector<std::string>& names);
  // No meaning here: logged as unsupported and ignored.
  ProcessFactory& AttachAsDebugger();
  ProcessFactory& CaptureOutput();
  ProcessFactory& PipeInput();
  // The child's standard input is /dev/null (ignored with PipeInput).
  ProcessFactory& InputFromNull();
  // The child starts a new session (setsid).
  ProcessFactory& RunDetached();
  // No meaning here (there is no console window to open): logged as
  // unsupported and ignored.
  ProcessFactory& RunInConsole();
  // "" runs the child in the caller's working directory.
  ProcessFactory& SetWorkingDirectory(const std::string& directory);
  // The working directory becomes the program's directory ("./" for a
  // program that was not found).
  ProcessFactory& UseExecutableDirectory();
  // The child enters the directory open as `fd` (fchdir) before it starts
  // the program; this wins over a working directory given by name. The
  // descriptor stays the caller's and must stay open until Spawn returns.
  ProcessFactory& SetWorkingDirectoryDescriptor(int fd);
  // The child gets SIGKILL when the thread that spawned it ends (the kernel
  // ties this to the spawning thread, so spawn from a thread that lives as
  // long as the child should); a child whose parent is already gone by then
  // exits at once.
  ProcessFactory& DieWithParent();
  // No file the child (or what it starts) writes may grow past `bytes`:
  // both limits of RLIMIT_FSIZE are set, and SIGXFSZ has its default action,
  // so a write past the limit ends the writer, or fails with EFBIG where the
  // signal is ignored.
  ProcessFactory& LimitFileSize(uint64_t bytes);
  // The child (and each process it starts) may use at most `seconds` of
  // processor time (at least 1): RLIMIT_CPU's soft limit is set to it, so
  // SIGXCPU (default action) ends it there, and the hard limit a second
  // later (SIGKILL, should it ignore the first). No core is dumped
  // (RLIMIT_CORE 0), so nothing lands in its working directory. It ends
  // with exit code 128 + SIGXCPU.
  ProcessFactory& LimitCpuTime(uint64_t seconds);
  // The child runs at the lowest priority (nice 19), so the threads of this
  // process (one watching the child, say) get the processor first however
  // busy the machine is.
  ProcessFactory& RunAtLowestPriority();
  // The open descriptor `fd` (above standard error) reaches the program
  // under its own number, so the child can open "/dev/fd/<fd>"; it stays
  // the caller's and must stay open until Spawn returns. Spawn throws for a
  // descriptor that is not open or is one of the standard streams.
  ProcessFactory& KeepDescriptor(int fd);

  // Starts the child. Throws ProcessException "Failed to create pipes: ..."
  // or "Failed to execute: ..." with the step and the system's reason (only
  // the reason when the program itself cannot be executed).
  Process Spawn();
  // Spawn, then Wait without limit.
  ProcessResult Run();

  const std::string& GetExecutable() const { return executable_; }
  const std::vector<std::string>& GetArguments() const { return arguments_; }

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  std::vector<std::string> environment_;
  std::vector<std::string> removedEnvironment_;
  std::string workingDirectory_;
  int workingDirectoryFd_ = -1;
  bool dieWithParent_ = false;
  bool limitFileSize_ = false;
  uint64_t fileSizeLimit_ = 0;
  uint64_t cpuSecondsLimit_ = 0;  // 0: none
  bool lowestPriority_ = false;
  int keptDescriptor_ = -1;
  bool runInConsole_ = false;
  bool captureOutput_ = false;
  bool pipeInput_ = false;
  bool inputFromNull_ = false;
  bool runDetached_ = false;
  bool attachAsDebugger_ = false;
};

// The arguments joined by single spaces; an argument that holds a space,
// tab, CR, LF, '|', '<', '>' or '^' is put between double quotes, nothing is
// escaped. For log lines only.
std::string QuoteCommandLine(const std::vector<std::string>& arguments);

// The environment of a child given `added` NAME=value entries and
// `removed` names: empty when there is neither (the child inherits the
// environment unchanged); otherwise the calling process's environment in
// its own order, less the names that `added` sets or `removed` holds,
// followed by `added` (of repeated names the last wins).
std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string>& added,
                                               const std::vector<std::string>& removed = {});

// Children stay waitable: when SIGCHLD is ignored (SIG_IGN, which a
// process inherits across exec) or carries SA_NOCLDWAIT, the kernel reaps
// every child itself, so its exit status is lost and its id may be reused
// while its parent still names it. This sets an ignored SIGCHLD back to its
// default action and clears SA_NOCLDWAIT from a handler; true when it
// changed anything. Spawn calls it; a program calls it at start-up.
bool KeepChildrenWaitable();

// Null-terminated array of pointers into `strings` (valid while `strings`
// lives unchanged), as argv and envp take them.
std::vector<char*> MakeCStringArray(const std::vector<std::string>& strings);

}  // namespace qv
