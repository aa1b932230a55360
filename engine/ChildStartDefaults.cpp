// The process-start calls the engine offers its modules (see the header for
// why they exist). Linked into the engine program only, never into a
// library: a module's reference binds to the definition of the program
// that loads it.
#include "engine/ChildStartDefaults.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"
#include "engine/ChildStartSignals.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>

namespace {

using SpawnFn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                        char *const[], char *const[]);
using PidfdSpawnFn = int (*)(int *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                             char *const[], char *const[]);
using ExecFn = int (*)(const char *, char *const[], char *const[]);
using FexecFn = int (*)(int, char *const[], char *const[]);
using ExecAtFn = int (*)(int, const char *, char *const[], char *const[], int);

// The C library's own calls, found once at the engine's start
// (engine::GiveChildrenStopSignalDefaults), so that a child that shares its
// parent's memory (vfork) never calls dlsym.
struct LibraryCalls {
    SpawnFn spawn = nullptr;
    SpawnFn spawnp = nullptr;
    // The versions before glibc 2.15, for callers bound to them.
    SpawnFn spawnBefore215 = nullptr;
    SpawnFn spawnpBefore215 = nullptr;
    ExecFn execve = nullptr;
    ExecFn execvpe = nullptr;
    FexecFn fexecve = nullptr;
    // The C library's environ, looked up rather than named: a program that
    // names it gets a copy of it in its own dynamic symbol table.
    char ***environment = nullptr;
    // Only in the C libraries that have them (glibc 2.34, 2.39): a module
    // that calls them does not load where they are missing.
    ExecAtFn execveat = nullptr;
    PidfdSpawnFn pidfdSpawn = nullptr;
    PidfdSpawnFn pidfdSpawnp = nullptr;
};

template <class Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

CORVANE_IN_SHARED_CHILD const LibraryCalls &Library()
{
    static const LibraryCalls calls{Next<SpawnFn>("posix_spawn"),
                                    Next<SpawnFn>("posix_spawnp"),
                                    reinterpret_cast<SpawnFn>(::dlvsym(RTLD_NEXT, "posix_spawn", "GLIBC_2.2.5")),
                                    reinterpret_cast<SpawnFn>(::dlvsym(RTLD_NEXT, "posix_spawnp", "GLIBC_2.2.5")),
                                    Next<ExecFn>("execve"),
                                    Next<ExecFn>("execvpe"),
                                    Next<FexecFn>("fexecve"),
                                    static_cast<char ***>(::dlsym(RTLD_DEFAULT, "environ")),
                                    Next<ExecAtFn>("execveat"),
                                    Next<PidfdSpawnFn>("pidfd_spawn"),
                                    Next<PidfdSpawnFn>("pidfd_spawnp")};
    return calls;
}

// A copy of the caller's spawn attributes (or fresh ones) that also puts
// the given signals back to their default in the child. The caller's are
// copied whole, with what a newer C library keeps in them (a cgroup).
class SpawnAttributes {
public:
    SpawnAttributes(const posix_spawnattr_t *caller, const sigset_t &defaults)
    {
        if (caller != nullptr)
            attr_ = *caller;
        else
            ::posix_spawnattr_init(&attr_);
        short flags = 0;
        ::posix_spawnattr_getflags(&attr_, &flags);
        sigset_t sigdefault;
        sigemptyset(&sigdefault);
        if ((flags & POSIX_SPAWN_SETSIGDEF) != 0)
            ::posix_spawnattr_getsigdefault(&attr_, &sigdefault);
        sigorset(&sigdefault, &sigdefault, &defaults);
        ::posix_spawnattr_setsigdefault(&attr_, &sigdefault);
        ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;

    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// posix_spawn, posix_spawnp, pidfd_spawn and pidfd_spawnp: the C library's
// call, with the signals the engine alone ignores at their default in the
// child.
template <class Id>
int SpawnWithDefaults(int (*spawn)(Id *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                                   char *const[], char *const[]),
                      Id *id, const char *path, const posix_spawn_file_actions_t *actions,
                      const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    if (spawn == nullptr)
        return ENOSYS;
    const sigset_t defaults = engine::SignalsToDefaultInChild();
    if (sigisemptyset(&defaults) == 1)
        return spawn(id, path, actions, attr, argv, envp);
    const SpawnAttributes withDefaults(attr, defaults);
    return spawn(id, path, actions, withDefaults.get(), argv, envp);
}

// An exec call with the plain dispositions (ChildStartSignals.h).
CORVANE_IN_SHARED_CHILD int ExecWithPlainDispositions(ExecFn exec, const char *file, char *const argv[],
                                                      char *const envp[])
{
    const engine::PlainDispositionsForExec plain;
    return exec(file, argv, envp);
}

// The arguments of execl, execle and execlp: how many follow the first,
// up to the closing null pointer.
CORVANE_IN_SHARED_CHILD std::size_t CountArguments(va_list *list)
{
    std::size_t count = 0;
    va_list copy;
    va_copy(copy, *list);
    while (va_arg(copy, char *) != nullptr)
        ++count;
    va_end(copy);
    return count;
}

// Fills argv (room for count + 2 pointers) with the first argument, the
// count that follow and the closing null pointer, which it takes from the
// list too.
CORVANE_IN_SHARED_CHILD void TakeArguments(char **argv, const char *first, std::size_t count, va_list *list)
{
    argv[0] = const_cast<char *>(first);
    for (std::size_t i = 1; i <= count + 1; ++i)
        argv[i] = va_arg(*list, char *);
}

// The one body of execl, execlp and execle: the argument list as a vector
// on this call's stack (a child that shares its parent's memory, vfork,
// must not use the heap), handed to the exec call with the environment
// that follows the list's closing null pointer (execle) or the process's.
CORVANE_IN_SHARED_CHILD int ExecArgumentList(ExecFn exec, const char *file, const char *first, va_list *list,
                                             bool environmentFollows)
{
    const std::size_t count = CountArguments(list);
    auto **argv = static_cast<char **>(__builtin_alloca((count + 2) * sizeof(char *)));
    TakeArguments(argv, first, count, list);
    char *const *envp = environmentFollows ? va_arg(*list, char *const *) : engine::ProcessEnvironment();
    return ExecWithPlainDispositions(exec, file, argv, envp);
}

// The shell system() waits for. A thread cancelled in the wait (waitpid is
// a cancellation point) leaves no shell behind: as the C library's cleanup
// does, it is killed and reaped while the thread unwinds.
class ShellWait {
public:
    explicit ShellWait(pid_t pid) : pid_(pid) {}
    ~ShellWait()
    {
        if (waited_)
            return;
        int state = 0;
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
        ::kill(pid_, SIGKILL);
        cmbase::WaitForChild(pid_);
        ::pthread_setcancelstate(state, nullptr);
    }
    ShellWait(const ShellWait &) = delete;
    ShellWait &operator=(const ShellWait &) = delete;

    int Status()
    {
        const int status = cmbase::WaitForChild(pid_);
        waited_ = true;
        return status;
    }

private:
    pid_t pid_;
    bool waited_ = false;
};

} // namespace

namespace engine {

void GiveChildrenStopSignalDefaults()
{
    Library();
    RecordStarterDispositions();
}

CORVANE_IN_SHARED_CHILD char **ProcessEnvironment()
{
    return *Library().environment;
}

} // namespace engine

// The calls the modules bind to. Each behaves as the C library's own, but
// for the stop signals the engine only shields, which the child gets at
// their default.
extern "C" {

[[gnu::visibility("default")]] int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                                               const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return SpawnWithDefaults(Library().spawn, pid, path, actions, attr, argv, envp);
}

[[gnu::visibility("default")]] int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                                                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return SpawnWithDefaults(Library().spawnp, pid, file, actions, attr, argv, envp);
}

// The versions before glibc 2.15 (child_start.map), for a module or library
// bound to them (linked before 2012): the C library's older calls, which
// also run a file that exec refuses with ENOEXEC through /bin/sh.
[[gnu::visibility("default")]] int corvane_posix_spawn_before_2_15(pid_t *pid, const char *path,
                                                                   const posix_spawn_file_actions_t *actions,
                                                                   const posix_spawnattr_t *attr, char *const argv[],
                                                                   char *const envp[])
{
    return SpawnWithDefaults(Library().spawnBefore215, pid, path, actions, attr, argv, envp);
}
__asm__(".symver corvane_posix_spawn_before_2_15, posix_spawn@GLIBC_2.2.5");

[[gnu::visibility("default")]] int corvane_posix_spawnp_before_2_15(pid_t *pid, const char *file,
                                                                    const posix_spawn_file_actions_t *actions,
                                                                    const posix_spawnattr_t *attr, char *const argv[],
                                                                    char *const envp[])
{
    return SpawnWithDefaults(Library().spawnpBefore215, pid, file, actions, attr, argv, envp);
}
__asm__(".symver corvane_posix_spawnp_before_2_15, posix_spawnp@GLIBC_2.2.5");

[[gnu::visibility("default")]] int pidfd_spawn(int *pidfd, const char *path, const posix_spawn_file_actions_t *actions,
                                               const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return SpawnWithDefaults(Library().pidfdSpawn, pidfd, path, actions, attr, argv, envp);
}

[[gnu::visibility("default")]] int pidfd_spawnp(int *pidfd, const char *file, const posix_spawn_file_actions_t *actions,
                                                const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return SpawnWithDefaults(Library().pidfdSpawnp, pidfd, file, actions, attr, argv, envp);
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execve(const char *path, char *const argv[], char *const envp[]) noexcept
{
    return ExecWithPlainDispositions(Library().execve, path, argv, envp);
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept
{
    return ExecWithPlainDispositions(Library().execvpe, file, argv, envp);
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int fexecve(int fd, char *const argv[], char *const envp[]) noexcept
{
    const engine::PlainDispositionsForExec plain;
    return Library().fexecve(fd, argv, envp);
}

// Where the C library has no execveat (before glibc 2.34) no module bound
// to it loads; the system call stands in all the same.
[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execveat(int dirfd, const char *path, char *const argv[],
                                                                    char *const envp[], int flags) noexcept
{
    const engine::PlainDispositionsForExec plain;
    if (Library().execveat != nullptr)
        return Library().execveat(dirfd, path, argv, envp, flags);
    return static_cast<int>(::syscall(SYS_execveat, dirfd, path, argv, envp, flags));
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execv(const char *path, char *const argv[]) noexcept
{
    return ExecWithPlainDispositions(Library().execve, path, argv, engine::ProcessEnvironment());
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execvp(const char *file, char *const argv[]) noexcept
{
    return ExecWithPlainDispositions(Library().execvpe, file, argv, engine::ProcessEnvironment());
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execl(const char *path, const char *arg, ...) noexcept
{
    va_list list;
    va_start(list, arg);
    const int result = ExecArgumentList(Library().execve, path, arg, &list, false);
    va_end(list);
    return result;
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execlp(const char *file, const char *arg, ...) noexcept
{
    va_list list;
    va_start(list, arg);
    const int result = ExecArgumentList(Library().execvpe, file, arg, &list, false);
    va_end(list);
    return result;
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execle(const char *path, const char *arg, ...) noexcept
{
    va_list list;
    va_start(list, arg);
    const int result = ExecArgumentList(Library().execve, path, arg, &list, true);
    va_end(list);
    return result;
}

// As the C library's: the shell's raw wait status, 127 << 8 when the shell
// cannot be started, -1 when it cannot be waited for; SIGCHLD blocked in
// the caller while it waits; the shell gets the caller's mask and SIGINT
// and SIGQUIT at their default unless the caller ignored them. While it
// waits, SIGINT and SIGQUIT are left to the shell with the one waiter
// count the engine's own shell commands keep (cmbase::RunShellCommand):
// the engine's own passing on of Ctrl-C to its children's groups goes on,
// and a module's own handler or the default does not run. A thread
// cancelled in the wait kills and reaps the shell and puts back SIGINT,
// SIGQUIT and its mask.
[[gnu::visibility("default")]] int system(const char *command)
{
    if (command == nullptr)
        return system("exit 0") == 0 ? 1 : 0;
    const cmbase::InterruptsLeftToChildren left;
    const cmbase::SignalBlockedInThread blocked(SIGCHLD);
    const sigset_t defaults = engine::SignalsToDefaultInChild();
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setsigmask(&attr, &blocked.Before());
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    engine::ShellCommand shellCommand(command);
    pid_t pid = 0;
    const int error = Library().spawn(&pid, engine::ShellCommand::kPath, nullptr, &attr, shellCommand.argv,
                                      engine::ProcessEnvironment());
    ::posix_spawnattr_destroy(&attr);
    if (error != 0) {
        errno = error;
        return 127 << 8;
    }
    ShellWait shell(pid);
    return shell.Status();
}

} // extern "C"
