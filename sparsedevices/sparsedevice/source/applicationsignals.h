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
// PrepareProcessStart runs first in main, before anything opens a file or
// starts a thread. It opens /dev/null on every standard descriptor (0-2)
// the program was started without, so that no log, lock or shared-memory
// file takes one and console output or reads never reach such a file; and
// it undoes an inherited SIGCHLD disposition under which the kernel would
// reap children itself (KeepChildrenWaitable, process.h). False when a
// closed standard descriptor could not be filled (nothing can be reported
// then: there is no console and no log yet).
//
// Any thread may call HookTerminationSignals and EndProcessImmediately.
#pragma once

namespace qv {

using TerminationSignalCallback = void (*)(int signalNumber);

// False when the pipe or the watcher could not be set up (logged).
bool HookTerminationSignals(TerminationSignalCallback onSignal);

[[noreturn]] void EndProcessImmediately(int code);

bool PrepareProcessStart();

}  // namespace qv
