// What a step of the run (a child the run waits for, in a process group of
// its own in the terminal's background) can do to the terminal the run was
// started at, and what the run does about it, as a shell does for each job
// it waits for.
//
// A step starts with SIGTTOU and SIGTTIN ignored (ChildSignals), so the
// terminal's job control never stops it; but a process of the step may set
// them back to their defaults (an interactive shell, "bash -i", sends
// SIGTTIN to its own group until it is the terminal's foreground job; a
// program that takes SIGTTIN back and reads the terminal). Such a process
// stops for good: no one will hand it the foreground, and a stopped child
// holds the run to the step's time limit. StoppedStepWatch finds it and
// ends it. StepTerminalModes puts back what a step the run cut left of the
// terminal (its modes, its foreground group) and drops what was typed while
// the step ran.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <set>
#include <string>
#include <vector>

namespace cmbase {

// A process the run ended because the terminal's job control stopped it.
struct EndedStoppedProcess {
    pid_t pid = 0;
    // Its command name as the kernel keeps it (/proc/PID/comm).
    std::string name;
};

// Watches one step for a process stopped by the terminal's job control.
// Active only where the program has a controlling terminal (off a terminal
// no job control stops a process). A process of the step is the step itself
// or a process that descends from it (in whatever process group; one whose
// parent ended has left the tree and is not looked at); only those of the
// program's own session count (a step that starts a terminal of
// its own, as script(1) does, has that terminal's job control). A process
// counts as stopped by the terminal's job control when it is found stopped
// at two looks in a row while SIGTTIN or SIGTTOU takes its default action in
// it: SIGSTOP, which no one can ignore, stops a process with both ignored
// too, and is left alone then (the one who sent it continues it). Such a
// process is ended with SIGKILL, the one signal a stopped process takes
// without being continued (continued, it would stop again at its next
// touch of the terminal, and an interactive shell ignores SIGTERM): its
// parent sees it killed, as any failed tool.
class StoppedStepWatch {
public:
    explicit StoppedStepWatch(pid_t step);

    bool Active() const { return active_; }

    // One look at the step's processes; ends each one found stopped at this
    // look and at the one before.
    void Look();

    // Every process ended so far.
    const std::vector<EndedStoppedProcess> &Ended() const { return ended_; }

    // How often to look, in milliseconds, while the step runs.
    static constexpr int kLookIntervalMs = 200;

private:
    pid_t step_;
    pid_t session_;
    bool active_;
    std::set<pid_t> stoppedBefore_;
    std::vector<EndedStoppedProcess> ended_;
};

// For the life of one step: what the terminal was before it (its modes, and
// whether the program's group held its foreground), put back as the step
// ends, as a shell does for a job that ends by a signal:
//  - the foreground: where the program's group held it before the step and
//    the step's group (or a group that has no process left) holds it now,
//    it is taken back: a step that called tcsetpgrp does not keep the
//    terminal's Ctrl-C, Ctrl-Z and hang-up from the run;
//  - the modes: where the run cut the step (its time limit, a process of it
//    ended for a stop) or a signal ended it (StepCut), they are put back as
//    they were before it; a step that ended by itself keeps what it set
//    (stty as a step's work);
//  - the input: what was typed at the terminal while the step ran is
//    dropped: a step cannot read it, and an answer typed to a step's
//    question (a password) must not reach the run's next question or the
//    shell after the run as a command.
// Only where the program has a controlling terminal and its group holds its
// foreground at the step's end (a run in the background leaves the
// terminal to the job that holds it); SIGTTOU is blocked in the calling
// thread around each change, so that a run moved to the background
// meanwhile is never stopped by it.
class StepTerminalModes {
public:
    StepTerminalModes();
    ~StepTerminalModes();
    StepTerminalModes(const StepTerminalModes &) = delete;
    StepTerminalModes &operator=(const StepTerminalModes &) = delete;

    // The step's process group (its own: the step's pid).
    void Started(pid_t step) { step_ = step; }
    // The run cut the step, or a signal ended it: its modes are put back.
    void StepCut() { cut_ = true; }

private:
    int tty_ = -1;
    bool haveModes_ = false;
    bool foreground_ = false;
    bool cut_ = false;
    pid_t step_ = 0;
    struct termios modes_ {};
};

} // namespace cmbase
