// The process-start calls the engine offers its modules.
//
// The engine sets some signal dispositions for itself (SIGTERM, SIGHUP and
// SIGPIPE ignored, SIGINT and SIGQUIT passed on or ignored for a while:
// ChildStartSignals.h). An ignored signal passes through fork and exec to
// everything a process starts, and a module starts its tools with the C
// library's calls, which keep it: a tool would then not end on SIGTERM or
// SIGPIPE, a script could not even trap SIGTERM. So the engine program
// itself defines those calls (posix_spawn, posix_spawnp, pidfd_spawn,
// pidfd_spawnp, system, the exec family with execveat; popen, pclose and
// fclose in ChildStartStreams.cpp) and exports them from its dynamic symbol
// table (child_start.dynlist):
// the modules it loads bind to them before the C library. Each gives the
// child the dispositions a plain program would hand on (the engine's
// starter's, and the module's own choices), and otherwise behaves as the C
// library's own. A fork handler does the same in a child forked without
// exec (a helper a module forks), and the exec calls cover vfork, clone and
// _Fork followed by one of them. The C library's own calls are reached
// with dlsym(RTLD_NEXT, ...).
//
// The exports carry no symbol version, so that a module bound to any
// version of a name binds to them (an unversioned definition takes every
// version's callers), but for the two names that have an older version in
// the x86-64 C libraries of Debian 11, 12 and 13: posix_spawn and
// posix_spawnp at GLIBC_2.2.5 (programs linked before glibc 2.15, 2012)
// also run a file that exec refuses with ENOEXEC through /bin/sh. The
// engine defines both versions of both (child_start.map), each giving the C
// library's call of that version. Every other name has one version there.
//
// Roads these calls do not cover, measured in the minimal roots of Debian
// 11, 12 and 13: on the first four a child keeps the engine's own
// dispositions (SIGTERM, SIGHUP and SIGPIPE ignored, and SIGINT where the
// engine ignores it); on the last a module's own choice does not reach its
// children:
//  - a call taken past the engine: dlsym(RTLD_NEXT, ...) or a lookup in a
//    handle of the C library (system, popen, posix_spawn, the exec calls
//    and the others above);
//  - __libc_system;
//  - wordexp with a command substitution, whose shell the C library starts
//    inside itself (Debian 11, 12 and 13);
//  - _Fork without an exec (no fork handler runs), and vfork, clone or
//    _Fork followed by the raw execve or execveat system call (vfork,
//    clone or _Fork followed by an exec call of the C library is covered);
//  - a disposition set with the raw rt_sigaction system call or with the
//    compatibility sigvec (a module bound to it before glibc 2.21).
#pragma once

namespace engine {

// Finds the C library's calls, records the dispositions the engine's
// starter gave it and registers the fork handler. Once, first thing at the
// engine's start, before any module is loaded or any thread started.
void GiveChildrenStopSignalDefaults();

// What system() and popen start a command with: the shell's path, and
// its argument vector "sh -c command" with the closing null pointer.
struct ShellCommand {
    static constexpr const char *kPath = "/bin/sh";
    explicit ShellCommand(const char *command) : argv{name, option, const_cast<char *>(command), nullptr} {}
    ShellCommand(const ShellCommand &) = delete;
    ShellCommand &operator=(const ShellCommand &) = delete;

    char name[3] = "sh";
    char option[3] = "-c";
    char *argv[4];
};

// The process's environment: the C library's environ, looked up rather
// than named (a program that names it gets a copy of it in its own dynamic
// symbol table). Async-signal-safe once GiveChildrenStopSignalDefaults
// has run.
char **ProcessEnvironment();

} // namespace engine
