// Orderly stop of the package program on SIGTERM and SIGHUP. The handler
// only records the request (and wakes the thread that tells it at once,
// StopNotice); the run then starts no further step or child,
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

// Records a stop request for the signal (what the handler does), and
// wakes the waiter on stop_request_descriptor.
void request_termination(int signal_number);

// A descriptor (close-on-exec, non-blocking) that becomes readable when a
// stop request is recorded, so that a thread can wait for one in poll; -1
// before install_termination_handlers made it. Its reader drains it.
int stop_request_descriptor();

// True once a stop was requested; the signal number that asked for it,
// 0 when none did.
bool termination_requested();
int termination_signal();

// Whether the signal reaches the program as a stop request: its recording
// handler is in place (install_termination_handlers took it over).
bool stop_signal_taken(int signal_number);

// A terminal that hangs up (an SSH session that drops, a modem line) gives
// its reader an end of input, and the program, whose session it was, a
// SIGHUP that may come after it. When fd is a terminal that has hung up and
// the program takes SIGHUP as a stop request, records that request (a
// reader's end of input is then the hang-up's) and answers true.
bool record_hang_up_of_terminal(int fd);

// Counts a child that a stop request kept from starting (the child runner
// refuses to start one once a stop was requested); how many were so far.
void count_child_kept_from_starting();
unsigned children_kept_from_starting();

// Forgets a recorded request, and drains the stop request descriptor (for
// tests).
void clear_termination_request();
