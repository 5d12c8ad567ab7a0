// The operating-system side of a device application: termination signals and
// ending the process at once.
//
// HookTerminationSignals installs, once per process, one handler for SIGINT,
// SIGTERM and SIGABRT that does nothing but write the signal number into a
// self-pipe. A watcher thread named "Exitable thread" reads the pipe and calls
// `onSignal` with each number, so the callback may lock and log freely. Later
// calls only return (the first callback stays). Until the first call every
// signal keeps its default action. SIGPIPE is set to be ignored when it still
// has its default action.
//
// EndProcessImmediately ends the process with `code` without running exit
// handlers or destructors; flush the log first.
//
// Any thread may call both.
#pragma once

namespace qv {

using TerminationSignalCallback = void (*)(int signalNumber);

// False when the pipe or the watcher could not be set up (logged).
bool HookTerminationSignals(TerminationSignalCallback onSignal);

[[noreturn]] void EndProcessImmediately(int code);

}  // namespace qv
