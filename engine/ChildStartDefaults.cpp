// The process-start calls the engine offers its modules (see the header for
// why they exist). Linked into the engine program only, never into a
// library: a module's reference binds to the definition of the program
// that loads it.
#include "engine/ChildStartDefaults.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

// What runs in a child that shares its parent's memory (the engine's own
// children start so, and a module's vfork child): no sanitizer may mark
// the child's stack, which is the parent's memory and is never unmarked
// once the exec succeeds.
#define CORVANE_IN_SHARED_CHILD __attribute__((no_sanitize("address", "undefined")))

namespace {

using SpawnFn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                        char *const[], char *const[]);
using ExecFn = int (*)(const char *, char *const[], char *const[]);
using FexecFn = int (*)(int, char *const[], char *const[]);

// The C library's own calls, found once at the engine's start
// (engine::GiveChildrenStopSignalDefaults), so that a child that shares its
// parent's memory (vfork) never calls dlsym.
struct LibraryCalls {
    SpawnFn spawn = nullptr;
    SpawnFn spawnp = nullptr;
    ExecFn execve = nullptr;
    ExecFn execvpe = nullptr;
    FexecFn fexecve = nullptr;
    // The C library's environ, looked up rather than named: a program that
    // names it gets a copy of it in its own dynamic symbol table.
    char ***environment = nullptr;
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
                                    Next<ExecFn>("execve"),
                                    Next<ExecFn>("execvpe"),
                                    Next<FexecFn>("fexecve"),
                                    static_cast<char ***>(::dlsym(RTLD_DEFAULT, "environ"))};
    return calls;
}

CORVANE_IN_SHARED_CHILD char **Environment()
{
    return *Library().environment;
}

constexpr int kStopSignals[] = {SIGTERM, SIGHUP};

// The stop signals the engine only shields that the process still ignores.
// Async-signal-safe.
CORVANE_IN_SHARED_CHILD sigset_t ShieldedStopSignals()
{
    sigset_t shielded;
    sigemptyset(&shielded);
    for (const int sig : kStopSignals) {
        struct sigaction current {};
        if (cmbase::StopSignalShielded(sig) && ::sigaction(sig, nullptr, &current) == 0 &&
            current.sa_handler == SIG_IGN)
            sigaddset(&shielded, sig);
    }
    return shielded;
}

CORVANE_IN_SHARED_CHILD void SetEach(const sigset_t &signals, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int sig : kStopSignals)
        if (sigismember(&signals, sig) == 1)
            ::sigaction(sig, &action, nullptr);
}

// The shielded stop signals at their default for as long as it lives: just
// before an exec, which keeps them so in the new program; an exec that
// fails shields them again. Async-signal-safe.
class StopSignalDefaults {
public:
    CORVANE_IN_SHARED_CHILD StopSignalDefaults() : changed_(ShieldedStopSignals()) { SetEach(changed_, SIG_DFL); }
    CORVANE_IN_SHARED_CHILD ~StopSignalDefaults()
    {
        const int error = errno;
        SetEach(changed_, SIG_IGN);
        errno = error;
    }
    StopSignalDefaults(const StopSignalDefaults &) = delete;
    StopSignalDefaults &operator=(const StopSignalDefaults &) = delete;

private:
    sigset_t changed_;
};

// A child forked without exec (a helper a module forks) takes the stop
// signals as any child does.
void DefaultsInForkedChild()
{
    SetEach(ShieldedStopSignals(), SIG_DFL);
}

// A copy of the caller's spawn attributes (or fresh ones) that also puts
// the given signals back to their default in the child.
class SpawnAttributes {
public:
    SpawnAttributes(const posix_spawnattr_t *caller, const sigset_t &defaults)
    {
        ::posix_spawnattr_init(&attr_);
        short flags = 0;
        sigset_t sigdefault;
        sigemptyset(&sigdefault);
        if (caller != nullptr) {
            ::posix_spawnattr_getflags(caller, &flags);
            if ((flags & POSIX_SPAWN_SETSIGDEF) != 0)
                ::posix_spawnattr_getsigdefault(caller, &sigdefault);
            sigset_t mask;
            ::posix_spawnattr_getsigmask(caller, &mask);
            ::posix_spawnattr_setsigmask(&attr_, &mask);
            pid_t group = 0;
            ::posix_spawnattr_getpgroup(caller, &group);
            ::posix_spawnattr_setpgroup(&attr_, group);
            int policy = 0;
            ::posix_spawnattr_getschedpolicy(caller, &policy);
            ::posix_spawnattr_setschedpolicy(&attr_, policy);
            struct sched_param param {};
            ::posix_spawnattr_getschedparam(caller, &param);
            ::posix_spawnattr_setschedparam(&attr_, &param);
        }
        for (const int sig : kStopSignals)
            if (sigismember(&defaults, sig) == 1)
                sigaddset(&sigdefault, sig);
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

int SpawnWithDefaults(SpawnFn spawn, pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                      const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    const sigset_t shielded = ShieldedStopSignals();
    if (sigisemptyset(&shielded) == 1)
        return spawn(pid, path, actions, attr, argv, envp);
    const SpawnAttributes withDefaults(attr, shielded);
    return spawn(pid, path, actions, withDefaults.get(), argv, envp);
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

int WaitForShell(pid_t pid)
{
    int status = 0;
    pid_t waited = 0;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited == pid ? status : -1;
}

char kShellName[] = "sh";
char kShellOption[] = "-c";
constexpr const char *kShell = "/bin/sh";

// SIGINT and SIGQUIT ignored by the caller while at least one system() call
// waits, as the C library does; the first waiter sets them, the last one
// restores them.
std::mutex g_systemMutex;
int g_systemWaiters = 0;
struct sigaction g_interruptBefore;
struct sigaction g_quitBefore;

} // namespace

namespace engine {

void GiveChildrenStopSignalDefaults()
{
    Library();
    ::pthread_atfork(nullptr, nullptr, DefaultsInForkedChild);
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

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execve(const char *path, char *const argv[], char *const envp[]) noexcept
{
    const StopSignalDefaults defaults;
    return Library().execve(path, argv, envp);
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept
{
    const StopSignalDefaults defaults;
    return Library().execvpe(file, argv, envp);
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int fexecve(int fd, char *const argv[], char *const envp[]) noexcept
{
    const StopSignalDefaults defaults;
    return Library().fexecve(fd, argv, envp);
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execv(const char *path, char *const argv[]) noexcept
{
    return execve(path, argv, Environment());
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execvp(const char *file, char *const argv[]) noexcept
{
    return execvpe(file, argv, Environment());
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execl(const char *path, const char *arg, ...) noexcept
{
    va_list list;
    va_start(list, arg);
    const std::size_t count = CountArguments(&list);
    // on the caller's stack: a child that shares its parent's memory
    // (vfork) must not use the heap
    auto **argv = static_cast<char **>(__builtin_alloca((count + 2) * sizeof(char *)));
    TakeArguments(argv, arg, count, &list);
    va_end(list);
    return execve(path, argv, Environment());
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execlp(const char *file, const char *arg, ...) noexcept
{
    va_list list;
    va_start(list, arg);
    const std::size_t count = CountArguments(&list);
    // on the caller's stack: a child that shares its parent's memory
    // (vfork) must not use the heap
    auto **argv = static_cast<char **>(__builtin_alloca((count + 2) * sizeof(char *)));
    TakeArguments(argv, arg, count, &list);
    va_end(list);
    return execvpe(file, argv, Environment());
}

[[gnu::visibility("default")]] CORVANE_IN_SHARED_CHILD int execle(const char *path, const char *arg, ...) noexcept
{
    va_list list;
    va_start(list, arg);
    const std::size_t count = CountArguments(&list);
    // on the caller's stack: a child that shares its parent's memory
    // (vfork) must not use the heap
    auto **argv = static_cast<char **>(__builtin_alloca((count + 2) * sizeof(char *)));
    TakeArguments(argv, arg, count, &list);
    // the environment follows the argument list's closing null pointer
    char *const *envp = va_arg(list, char *const *);
    va_end(list);
    return execve(path, argv, envp);
}

// As the C library's: the shell's raw wait status, 127 << 8 when the shell
// cannot be started, -1 when it cannot be waited for; SIGINT and SIGQUIT
// ignored and SIGCHLD blocked in the caller while it waits; the shell gets
// the caller's mask and SIGINT and SIGQUIT at their default unless the
// caller ignored them.
[[gnu::visibility("default")]] int system(const char *command)
{
    if (command == nullptr)
        return system("exit 0") == 0 ? 1 : 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    {
        const std::lock_guard<std::mutex> guard(g_systemMutex);
        if (g_systemWaiters++ == 0) {
            ::sigaction(SIGINT, &ignore, &g_interruptBefore);
            ::sigaction(SIGQUIT, &ignore, &g_quitBefore);
        }
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &child, &before);
    sigset_t defaults = ShieldedStopSignals();
    if (g_interruptBefore.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGINT);
    if (g_quitBefore.sa_handler != SIG_IGN)
        sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setsigmask(&attr, &before);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char *argv[] = {kShellName, kShellOption, const_cast<char *>(command), nullptr};
    pid_t pid = 0;
    const int error = Library().spawn(&pid, kShell, nullptr, &attr, argv, Environment());
    ::posix_spawnattr_destroy(&attr);
    const int status = error == 0 ? WaitForShell(pid) : 127 << 8;
    {
        const std::lock_guard<std::mutex> guard(g_systemMutex);
        if (--g_systemWaiters == 0) {
            ::sigaction(SIGINT, &g_interruptBefore, nullptr);
            ::sigaction(SIGQUIT, &g_quitBefore, nullptr);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0)
        errno = error;
    return status;
}

} // extern "C"
