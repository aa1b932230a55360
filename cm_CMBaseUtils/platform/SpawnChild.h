// The one way both programs start a program as a child: its signals as
// ChildSignals gives them, its standard descriptors, its environment and
// working folder set between its start and its exec, in a process group of
// its own. posix_spawn cannot start a child with a signal ignored that the
// parent handles, nor hand it the terminal, so the child is started here
// sharing the parent's memory (StartSharingMemory with CLONE_VFORK: the
// parent waits until the exec), with only system calls in it.
//
// A process group of its own, as a shell gives each job: what is sent to
// the run's group (timeout(1), "kill -TERM -PGID", a shell's job control,
// a terminal's hang-up the shell passes on to its job) reaches the run,
// which records the stop and lets the child finish, and not the child,
// while the child and all it starts keep SIGTERM and SIGHUP at their
// defaults. The program keeps a record of its children's groups that a
// signal handler may read: Ctrl-C of a silent run is passed on to them
// (PassInterruptsToChildren), and a child killed at its time limit is
// killed with its whole group (SignalChildGroup).
#pragma once

#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace cmbase {

// What one standard descriptor (0, 1 or 2) of a child is.
struct ChildStream {
    enum class Kind { Inherited, Null, Descriptor };
    Kind kind = Kind::Inherited;
    int fd = -1;

    // The parent's own.
    static ChildStream Inherited() { return {}; }
    // /dev/null, opened for reading (standard input) or writing.
    static ChildStream Null() { return {Kind::Null, -1}; }
    // A descriptor of the parent, duplicated onto it.
    static ChildStream From(int descriptor) { return {Kind::Descriptor, descriptor}; }
};

struct ChildLaunch {
    ChildStream input;
    ChildStream output;
    ChildStream error;
    // The program's environment; nullptr: this process's.
    char *const *environment = nullptr;
    // Its working folder; nullptr: this process's.
    const char *folder = nullptr;
    // Descriptors of this process that it inherits, though they are
    // close-on-exec for every other child.
    const int *keepOpen = nullptr;
    std::size_t keepOpenCount = 0;
    ChildSignalOptions signals;
    // The child reads or sets the terminal (the pager, a command of an
    // interactive run). Where the program's group is the foreground group
    // of its controlling terminal, the child's group becomes it for the
    // child's life, as a shell hands it to its foreground job, so that the
    // terminal's job control never stops the child (SIGTTIN, SIGTTOU); the
    // wait takes it back when the child ends. A Ctrl-Z that stops the
    // child stops the run too, as a shell's job would look to the shell
    // that started the run; once the run is continued, so is the child.
    bool usesTerminal = false;
};

// Starts the program (a name without "/" looked up on PATH as execvp
// does, before the start) with the NULL-terminated arguments, as
// posix_spawnp does. The child's id; -1 with errno set when it could not be
// started: the lookup's error, the start's, or the error of its exec (that
// child is reaped).
pid_t SpawnChild(const char *program, char *const argv[], const ChildLaunch &launch = {});

// The same with the arguments as strings, the first naming the program.
pid_t SpawnChild(const std::vector<std::string> &argv, const ChildLaunch &launch = {});

// Waits for the child, through interruptions and the stops of a child that
// uses the terminal: its raw wait status, -1 when it cannot be waited for.
int WaitForChild(pid_t pid);

// For a caller that waits for a child of SpawnChild itself, with waitpid:
// the flags to add to waitpid's (WUNTRACED for a child that uses the
// terminal), and for each status it takes, whether it is the child's last
// (its end: the record of the child is dropped and the terminal taken
// back) or a stop that has been followed (the run stopped with it and
// continued).
int ChildWaitFlags(pid_t pid);
bool ChildStatusIsFinal(pid_t pid, int status);

// The child's record dropped without a wait, for a child that is not
// waited for (it outlives the run).
void ForgetChild(pid_t pid);

// Sends the signal to the child's whole process group (the child leads
// it), or to the child alone where it leads none: what a command started
// is ended with it.
int SignalChildGroup(pid_t pid, int signalNumber);

// Where the program takes SIGINT and SIGQUIT at their default (a silent
// run), installs a handler that passes them on to the process groups of
// its live children and then ends the program by them as the default
// does: the children are out of the terminal's foreground group, and
// Ctrl-C still ends a run at once with its child. Where the program
// ignores or handles them, nothing changes.
void PassInterruptsToChildren();

// The action that sets SIGINT or SIGQUIT aside while a shell command is
// waited for, as std::system does: where the program passes them on to
// its children (PassInterruptsToChildren), one that still passes them on
// without ending the program; otherwise ignored.
struct sigaction InterruptSetAside(const struct sigaction &programs);

} // namespace cmbase
