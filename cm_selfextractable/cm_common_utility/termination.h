// Orderly stop of the package program on SIGTERM and SIGHUP. The handler
// only records the request (and wakes the thread that tells it at once,
// StopNotice); the run then starts no further step or child but the
// clean-up that puts back what it changed (the IPMI library, told through
// zlqipmi::SetStopQuery, loads no further kernel module and only unloads
// the ones it loaded; the flows' phase runner starts no step), lets a
// running child (or the extraction) finish and ends through its exit
// tail, which logs the request, writes the exit line, removes the temporary
// folder and releases the lock. A stop request sent to the program, its
// process group or its terminal's job (timeout(1), "kill -TERM -PGID", a
// hang-up, a shell's job control) never cuts a child short: every child
// starts in a process group of its own (cmbase::SpawnChild), with SIGTERM
// and SIGHUP at their defaults, as on any server, so that what it starts
// can be ended by them. The engine ignores both (it shields itself, so
// that no wait of its own or of a module is cut short) and finishes its
// step even when the stop is sent to every process of the run; a maker's
// command or a host tool that is sent one itself takes it as on any
// server. A stop signal the run was started ignoring (nohup)
// stays ignored, for the run and its children. The exit status
// is what the run reached: a step the stop prevented fails where it was
// prevented, work that completed keeps its own result.
#pragma once

// Installs the recording handler for SIGTERM and SIGHUP; a stop signal the
// program was started ignoring (nohup's SIGHUP; SIGTERM, when the operator
// started it so) stays ignored (cmbase::TakesOverStopSignal).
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
