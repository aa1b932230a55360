// Signals as both programs rely on them, whatever a parent handed down
// through exec, and as every child they start gets them. A parent that
// ignores SIGCHLD hands that on, and the kernel then reaps every child
// before it can be waited for; a parent that blocks SIGTERM hands the
// blocked mask on, and a stop request never arrives. Ignored signals and
// the mask survive exec, so the programs set them at their start and give
// each child every signal's default action and an empty mask.
#pragma once

#include <csignal>
#include <spawn.h>

#include <string>

namespace cmbase {

// The one exception for a child: SIGINT and SIGQUIT, which the terminal
// sends to its whole foreground process group, stay ignored in a child
// where the program ignores them (a Ctrl-C absorbed during an interactive
// action; a run started in the background of a script), as std::system
// and the shells keep them, so that a Ctrl-C never cuts an engine or a
// module command short that its program lets live. Always inlined: a
// child that shares its parent's memory asks it between its start and its
// exec, where no sanitizer may touch its stack.
[[gnu::always_inline]] constexpr bool KeepsIgnoredInChildren(int signalNumber)
{
    return signalNumber == SIGINT || signalNumber == SIGQUIT;
}

// At a program's start, before anything else: SIGCHLD back to its default
// action and no signal blocked. The program's own dispositions (SIGPIPE
// ignored, its handlers) are set after this.
void TakeSignalsAsTheProgramNeeds();

// posix_spawn attributes that start the child with every signal's default
// action (but KeepsIgnoredInChildren) and an empty signal mask.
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
