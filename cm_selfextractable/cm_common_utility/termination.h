// Orderly stop of the package program on SIGTERM and SIGHUP. The handler
// only records the request; the run then starts no further step or child,
// lets a running child (or the extraction) finish and ends through its exit
// tail, which logs the request, writes the exit line, removes the temporary
// folder and releases the lock. A stop request never cuts a child short,
// in whatever form it reaches the run (to the program, its process group,
// its session, every process of its service): every child the program
// starts ignores SIGTERM and SIGHUP (cmbase::ChildSignals). The exit status
// is what the run reached: a step the stop prevented fails where it was
// prevented, work that completed keeps its own result.
#pragma once

// Installs the recording handler for SIGTERM and SIGHUP; a stop signal the
// program was started ignoring (nohup's SIGHUP; both, when another package
// run started it as a command) stays ignored (cmbase::TakesOverStopSignal).
// Interrupted system calls are not restarted, so that a read waiting at a
// prompt returns.
void install_termination_handlers();

// Records a stop request for the signal (what the handler does).
void request_termination(int signal_number);

// True once a stop was requested; the signal number that asked for it,
// 0 when none did.
bool termination_requested();
int termination_signal();

// Forgets a recorded request (for tests).
void clear_termination_request();
