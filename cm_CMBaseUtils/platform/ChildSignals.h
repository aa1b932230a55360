// Signals as both programs rely on them, whatever a parent handed down
// through exec, and as every child they start gets them. A parent that
// ignores SIGCHLD hands that on, and the kernel then reaps every child
// before it can be waited for; a parent that blocks SIGTERM hands the
// blocked mask on, and a stop request never arrives. Ignored signals and
// the mask survive exec, so the programs set them at their start and give
// each child every signal's default action and an empty mask, but for the
// signals ChildSignals ignores.
#pragma once

#include <csignal>

#include <string>

namespace cmbase {

// At a program's start, before anything else: SIGCHLD back to its default
// action and no signal blocked. The program's own dispositions (SIGPIPE
// ignored, its handlers) are set after this.
void TakeSignalsAsTheProgramNeeds();

// Whether the program takes the stop signal (SIGTERM or SIGHUP) over with
// its own handler: unless the program ignores it, as its starter left it.
// The package program starts every child it waits for with both ignored
// (ChildSignals), and nohup a program with SIGHUP ignored: a program its
// starter shielded from a stop signal keeps it ignored, for itself and for
// every child.
bool TakesOverStopSignal(int signalNumber);

// What a child asks for beyond the rule of ChildSignals.
struct ChildSignalOptions {
    // SIGINT ignored: an interactive action, where the terminal's Ctrl-C
    // must not reach the child.
    bool ignoreInterrupt = false;
};

// The one rule of what a child inherits, fixed before it starts: an empty
// mask and every signal's default action, but
//  - SIGTERM and SIGHUP, the stop signals, ignored wherever the program
//    takes them over (its own handler) or ignores them: a stop request,
//    in whatever form it reaches the run (to the program, its process
//    group, its session, every process of its service), never cuts a
//    child short; the program lets the child it waits for run to its end
//    and then stops;
//  - SIGINT and SIGQUIT, which the terminal sends to its whole foreground
//    process group, stay ignored where the program ignores them (a Ctrl-C
//    absorbed during an interactive action; a run started in the
//    background of a script), as std::system and the shells keep them: a
//    signal its program lets live never cuts a child short. Where the
//    program takes them at their default (the silent run), Ctrl-C ends the
//    child with it.
// An ignored signal stays ignored through fork and exec, so what a child
// starts inherits SIGTERM and SIGHUP ignored too (a daemon is started
// through the service manager, or under "env --default-signal=TERM,HUP").
// The options ignore more.
class ChildSignals {
public:
    explicit ChildSignals(ChildSignalOptions options = {});

    // Sets the child's signals, between its start and its exec, in a child
    // that shares its parent's memory: the parent's handlers (which must
    // not run there) dropped first, the mask emptied last. Only
    // async-signal-safe calls; always inlined, where no sanitizer may touch
    // the child's stack.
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
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }

private:
    sigset_t defaults_;
    sigset_t ignored_;
};

// Runs the command line through "/bin/sh -c" as std::system does (SIGINT
// and SIGQUIT ignored by the caller while it waits; the raw wait status,
// 127 << 8 when the shell cannot be started, -1 when it cannot be waited
// for), but the shell starts as ChildSignals starts a child (SpawnChild).
int RunShellCommand(const std::string &command);

} // namespace cmbase
