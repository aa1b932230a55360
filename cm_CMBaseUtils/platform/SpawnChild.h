// The one way both programs start a program as a child: its signals as
// ChildSignals gives them, its standard descriptors, its environment and
// working folder set between its start and its exec, in a process group of
// its own. posix_spawn cannot start a child with a signal ignored that the
// parent handles, so the child is started here sharing the parent's memory
// (StartSharingMemory with CLONE_VFORK: the parent waits until the exec),
// with only system calls in it.
//
// A process group of its own, as a shell gives each job, and never the
// terminal's foreground: what is sent to the run's group (timeout(1),
// "kill -TERM -PGID", a shell's job control, a terminal's hang-up, Ctrl-Z,
// the keys typed at the shell) reaches the run, which records a stop and
// lets the child finish, and not the child, while the child and all it
// starts keep SIGTERM and SIGHUP at their defaults; the terminal's job
// control never stops it (ChildSignals: SIGTTOU and SIGTTIN ignored where
// the program has a controlling terminal). The program keeps a record of
// its children's groups that a signal handler may read, from before the
// child's exec: Ctrl-C of a silent run is passed on to them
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
    // The program's group instead of a group of its own: only for the
    // pager, the one child that reads keys, which is stopped, continued and
    // hung up with the run as one job of the shell (ChildGroup).
    ChildGroup group = ChildGroup::Own;
};

// Starts the program (a name without "/" looked up on PATH as execvp
// does, before the start) with the NULL-terminated arguments, as
// posix_spawnp does. The child's id; -1 with errno set when it could not be
// started: the lookup's error, the start's, or the error of its exec (that
// child is reaped).
pid_t SpawnChild(const char *program, char *const argv[], const ChildLaunch &launch = {});

// The same with the arguments as strings, the first naming the program.
pid_t SpawnChild(const std::vector<std::string> &argv, const ChildLaunch &launch = {});

// Waits for the child's end, through interruptions: its raw wait status,
// -1 when it cannot be waited for. The child's record is dropped.
int WaitForChild(pid_t pid);

// The same without waiting: the pid once the child has ended (its status
// in status, its record dropped), 0 while it runs, -1 with errno when it
// cannot be waited for.
pid_t PollChild(pid_t pid, int &status);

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

// Keeps SIGINT and SIGQUIT (Ctrl-C, Ctrl-\) from ending the program while
// it waits for a child that shares the terminal's keys with it, as
// std::system does for a shell command, for the life of the object (the
// first of several at once sets it, the last puts the program's own
// actions back): where the program passes them on to its children
// (PassInterruptsToChildren) they are still passed on, where it ignores
// them they stay ignored, and otherwise (its own handler, or the default)
// they are taken and dropped. Not ignored in the program, so a child
// started meanwhile gets them as from the program itself (ChildSignals).
class InterruptsLeftToChildren {
public:
    InterruptsLeftToChildren();
    ~InterruptsLeftToChildren();
    InterruptsLeftToChildren(const InterruptsLeftToChildren &) = delete;
    InterruptsLeftToChildren &operator=(const InterruptsLeftToChildren &) = delete;
};

// Runs the command line through "/bin/sh -c" as std::system does (SIGINT
// and SIGQUIT left to the shell while it is waited for; the raw wait
// status, 127 << 8 when the shell cannot be started, -1 when it cannot be
// waited for), but the shell starts as every child does (SpawnChild).
int RunShellCommand(const std::string &command);

} // namespace cmbase
