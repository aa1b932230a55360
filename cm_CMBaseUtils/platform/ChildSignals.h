// Signals as both programs rely on them, whatever a parent handed down
// through exec, and as every child they start gets them. A parent that
// ignores SIGCHLD hands that on, and the kernel then reaps every child
// before it can be waited for; a parent that blocks SIGTERM hands the
// blocked mask on, and a stop request never arrives. Ignored signals and
// the mask survive exec (a handler does not: exec puts it back to the
// default), so the programs set them at their start and give each child
// every signal's default action and an empty mask, but for the signals
// ChildSignals ignores.
#pragma once

#include <csignal>

namespace cmbase {

// At a program's start, before anything else: SIGCHLD back to its default
// action and no signal blocked. The program's own dispositions (SIGPIPE
// ignored, its handlers) are set after this.
void TakeSignalsAsTheProgramNeeds();

// Whether the program has a controlling terminal: /dev/tty opens only then.
bool HasControllingTerminal();

// Whether the program takes the stop signal (SIGTERM or SIGHUP) over with
// its own handler: unless the program ignores it, as its starter left it.
// nohup starts a program with SIGHUP ignored, and an operator may start a
// run with SIGTERM ignored: a program its starter shielded from a stop
// signal keeps it ignored, for itself and for every child.
// A program that shields itself (ShieldStopSignals, the engine) ignores
// both and takes neither over: no handler of its code may interrupt its
// waits.
bool TakesOverStopSignal(int signalNumber);

// Shields the program from SIGTERM and SIGHUP: both ignored from now on, so
// that a stop that reaches the process interrupts none of its waits (a
// handler would interrupt every sleeping call SA_RESTART does not restart).
// Only a stop signal the program does not ignore already is shielded, and
// only those are recorded (StopSignalShielded): a stop signal the starter
// left ignored (nohup, a run started with SIGTERM ignored) stays ignored
// for every child, one the program only shields gets its default back in
// every child (ChildSignals). Called once, at the program's start, before
// any other thread.
void ShieldStopSignals();

// Whether the program ignores the stop signal only because it shields
// itself. Async-signal-safe.
bool StopSignalShielded(int signalNumber);

// What a child asks for beyond the rule of ChildSignals.
struct ChildSignalOptions {
    // SIGINT ignored: an interactive action, where the terminal's Ctrl-C
    // must not reach the child.
    bool ignoreInterrupt = false;
    // SIGTERM and SIGHUP blocked at the child's start: only for the
    // package program's own engine, which shields itself from both first
    // and then empties its mask, so that no stop request arrives before
    // its shield is in place. Any other program would hand the blocked
    // mask on to everything it starts.
    bool blockStopSignals = false;
};

// Where a child runs: in a process group of its own, out of the terminal's
// foreground (every child but one), or in the program's own group, stopped,
// continued and hung up with the program as one job of the shell (the
// pager, the one child that reads keys).
enum class ChildGroup { Own, Programs };

// The one rule of what a child inherits, fixed before it starts: an empty
// mask and every signal's default action, but
//  - SIGTERM and SIGHUP, the stop signals, stay ignored where the program
//    ignores them (the operator started the run under nohup, or with
//    SIGTERM ignored); where the program takes them over, the child gets
//    them at their default, as on any server, so that what it starts can
//    end its own helpers with SIGTERM, trap it, or be stopped as a daemon.
//    A stop request still never cuts the child the run waits for: the
//    child starts in a process group of its own (SpawnChild), out of reach
//    of what is sent to the run's group, its terminal's job or a timeout;
//    the engine, our own program, shields itself (ShieldStopSignals), and
//    a stop signal only that shield ignores gets its default in the child;
//  - SIGINT and SIGQUIT stay ignored where the program ignores them (a
//    Ctrl-C absorbed during an interactive action; a run started in the
//    background of a script), as std::system and the shells keep them: a
//    signal its program lets live never cuts a child short. Where the
//    program takes them at their default (the silent run), Ctrl-C ends the
//    child with it (the program passes them on to its children's groups,
//    PassInterruptsToChildren);
//  - SIGTTOU and SIGTTIN ignored in a child of a group of its own while the
//    program has a controlling terminal: its group is never the terminal's
//    foreground group, and the terminal's job control must not stop it
//    (nor what it starts: the ignore is inherited) when it changes the
//    terminal's modes (stty) or writes to it, also under "stty tostop"; a
//    read of the terminal ends at once with EIO instead of stopping it. A
//    child in the program's group, and every child where there is no
//    controlling terminal, has them at their defaults.
// The options ignore or block more.
class ChildSignals {
public:
    explicit ChildSignals(ChildSignalOptions options = {}, ChildGroup group = ChildGroup::Own);

    // Sets the child's signals, between its start and its exec, in a child
    // that shares its parent's memory: the parent's handlers (which must
    // not run there) dropped first, the mask emptied last. Only
    // async-signal-safe calls; always inlined, where no sanitizer may touch
    // the child's stack. The mask is empty but for what the options block.
    [[gnu::always_inline]] inline void Apply() const
    {
        struct sigaction action {};
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction current {};
            if (sigismember(&ignored_, sig) == 1)
                action.sa_handler = SIG_IGN;
            else if (sigismember(&defaults_, sig) == 1 && ::sigaction(sig, nullptr, &current) == 0 &&
                     current.sa_handler != SIG_DFL)
                action.sa_handler = SIG_DFL;
            else
                continue;
            ::sigaction(sig, &action, nullptr);
        }
        ::sigprocmask(SIG_SETMASK, &blocked_, nullptr);
    }

private:
    sigset_t defaults_;
    sigset_t ignored_;
    sigset_t blocked_;
};

// One signal blocked in the calling thread for the life of the object,
// the thread's mask from before put back at its end.
class SignalBlockedInThread {
public:
    explicit SignalBlockedInThread(int signalNumber)
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signalNumber);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &before_);
    }
    ~SignalBlockedInThread() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    SignalBlockedInThread(const SignalBlockedInThread &) = delete;
    SignalBlockedInThread &operator=(const SignalBlockedInThread &) = delete;

    // The thread's mask from before.
    const sigset_t &Before() const { return before_; }

private:
    sigset_t before_{};
};

} // namespace cmbase
