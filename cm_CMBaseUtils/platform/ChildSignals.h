// Signals as both programs rely on them, whatever a parent handed down
// through exec, and as every child they start gets them. A parent that
// ignores SIGCHLD hands that on, and the kernel then reaps every child
// before it can be waited for; a parent that blocks SIGTERM hands the
// blocked mask on, and a stop request never arrives. Ignored signals and
// the mask survive exec, so the programs set them at their start and give
// each child every signal's default action and an empty mask, but for the
// signals ChildSignals keeps ignored.
#pragma once

#include <csignal>
#include <spawn.h>

#include <string>

namespace cmbase {

// At a program's start, before anything else: SIGCHLD back to its default
// action and no signal blocked. The program's own dispositions (SIGPIPE
// ignored, its handlers) are set after this.
void TakeSignalsAsTheProgramNeeds();

// Whether the program takes the stop signal over with its own handler:
// SIGTERM always; SIGHUP unless the program ignores it, as nohup starts a
// program and the package program every child it waits for: a program its
// starter shielded from hang-ups keeps them ignored, for itself and for
// every child (ChildSignals).
bool TakesOverStopSignal(int signalNumber);

// What a child asks for beyond the rule of ChildSignals.
struct ChildSignalOptions {
    // SIGINT ignored: an interactive action, where the terminal's Ctrl-C
    // must not reach the child.
    bool ignoreInterrupt = false;
    // SIGHUP ignored: a child the program waits for, which a hang-up must
    // never cut short (the program takes the hang-up as a stop request and
    // lets the child run to its end).
    bool ignoreHangUp = false;
};

// The one rule of what a child inherits, fixed before it starts: an empty
// mask and every signal's default action, but SIGINT and SIGQUIT, which the
// terminal sends to its whole foreground process group, and SIGHUP, which a
// hang-up sends to it (and a shell to each of its jobs), stay ignored where
// the program ignores them (a Ctrl-C absorbed during an interactive action;
// a run started in the background of a script; a run started by nohup), as
// std::system and the shells keep them: a signal its program lets live
// never cuts a child short. The options ignore more.
class ChildSignals {
public:
    explicit ChildSignals(ChildSignalOptions options = {});

    // The signals set back to their default action.
    const sigset_t &Defaults() const { return defaults_; }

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

// posix_spawn attributes that start the child as ChildSignals starts it
// (without options: a spawned child can only keep an ignored signal).
class DefaultSignalsSpawnAttr {
public:
    DefaultSignalsSpawnAttr();
    ~DefaultSignalsSpawnAttr();
    DefaultSignalsSpawnAttr(const DefaultSignalsSpawnAttr &) = delete;
    DefaultSignalsSpawnAttr &operator=(const DefaultSignalsSpawnAttr &) = delete;
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// Runs the command line through "/bin/sh -c" as std::system does (SIGINT
// and SIGQUIT ignored by the caller while it waits; the raw wait status,
// 127 << 8 when the shell cannot be started, -1 when it cannot be waited
// for), but the shell starts as DefaultSignalsSpawnAttr starts a child.
int RunShellCommand(const std::string &command);

} // namespace cmbase
