// The one way both programs start a program as a child: its signals as
// ChildSignals gives them, its standard descriptors, its environment and
// working folder set between its start and its exec. posix_spawn cannot
// start a child with a signal ignored that the parent handles (a stop
// signal the package program takes over), so the child is started here
// sharing the parent's memory (StartSharingMemory with CLONE_VFORK: the
// parent waits until the exec), with only system calls in it.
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
};

// Starts the program (a name without "/" looked up on PATH as execvp
// does, before the start) with the NULL-terminated arguments, as
// posix_spawnp does. The child's id; -1 with errno set when it could not be
// started: the lookup's error, the start's, or the error of its exec (that
// child is reaped).
pid_t SpawnChild(const char *program, char *const argv[], const ChildLaunch &launch = {});

// The same with the arguments as strings, the first naming the program.
pid_t SpawnChild(const std::vector<std::string> &argv, const ChildLaunch &launch = {});

// Waits for the child, through interruptions: its raw wait status, -1 when
// it cannot be waited for.
int WaitForChild(pid_t pid);

} // namespace cmbase
