// The signal dispositions the engine's modules see and hand on (see the
// header for why). Linked into the engine program only.
#include "engine/ChildStartSignals.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

using SigactionFn = int (*)(int, const struct sigaction *, struct sigaction *);
using ExecFn = int (*)(const char *, char *const[], char *const[]);

// The C library's calls the engine's own code reaches past the stand-ins,
// found once at the start (RecordStarterDispositions).
struct LibrarySignalCalls {
    SigactionFn sigaction = nullptr;
    ExecFn execve = nullptr;
};

CORVANE_IN_SHARED_CHILD const LibrarySignalCalls &Library()
{
    static const LibrarySignalCalls calls{reinterpret_cast<SigactionFn>(::dlsym(RTLD_NEXT, "sigaction")),
                                          reinterpret_cast<ExecFn>(::dlsym(RTLD_NEXT, "execve"))};
    return calls;
}

// The signals the engine sets a disposition of its own for: the stop
// signals and SIGPIPE it ignores, SIGINT and SIGQUIT it passes on to its
// children's groups or ignores for a while.
constexpr int kEngineSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
constexpr int kEngineSignalCount = sizeof kEngineSignals / sizeof kEngineSignals[0];

CORVANE_IN_SHARED_CHILD int IndexOf(int signalNumber)
{
    for (int i = 0; i < kEngineSignalCount; ++i)
        if (kEngineSignals[i] == signalNumber)
            return i;
    return -1;
}

enum Kind : int { kDefault, kIgnore, kHandler };

CORVANE_IN_SHARED_CHILD Kind KindOf(const struct sigaction &action)
{
    if (action.sa_handler == SIG_DFL)
        return kDefault;
    return action.sa_handler == SIG_IGN ? kIgnore : kHandler;
}

// One of the engine's signals: the disposition a plain process would have
// (the engine's starter's, then the module's choices), and the engine's
// own, kept while a module's choice other than the default covers it.
struct EngineSignal {
    struct sigaction plain;
    struct sigaction engines;
};
EngineSignal g_signals[kEngineSignalCount];
// The kind of each plain disposition, read without the lock (children).
std::atomic<int> g_plainKinds[kEngineSignalCount];
// Held while the table changes, with every signal blocked in the holding
// thread: a module may set a disposition in a signal handler.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
// The engine's process id (0 until the start has recorded the table).
pid_t g_engine = 0;
// Set by the fork handler in the child: its dispositions are the plain ones
// from then on, and the calls act on them directly.
bool g_forkedChild = false;
// The signals a child that shares or copied the engine's memory without the
// fork handler (vfork, clone, _Fork) set itself, and which child that is.
std::atomic<pid_t> g_choosingChild{0};
std::atomic<unsigned> g_childsChoices{0};
// The signals siginterrupt(2) asked to interrupt system calls, as bits.
std::atomic<std::uint64_t> g_interrupting{0};

void Acquire(sigset_t &before)
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    while (g_busy.test_and_set(std::memory_order_acquire))
        ::sched_yield();
}

void Release(const sigset_t &before)
{
    g_busy.clear(std::memory_order_release);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

class TableLock {
public:
    TableLock() { Acquire(before_); }
    ~TableLock() { Release(before_); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;

private:
    sigset_t before_;
};

// Whether the calls keep the plain dispositions: in the engine's process
// only.
bool KeepsPlainDispositions()
{
    return g_engine != 0 && !g_forkedChild && ::getpid() == g_engine;
}

// A child that shares or copied the engine's memory without the fork
// handler sets a disposition itself.
CORVANE_IN_SHARED_CHILD void NoteChildsChoice(int index)
{
    const pid_t self = ::getpid();
    if (g_choosingChild.exchange(self) != self)
        g_childsChoices.store(0);
    g_childsChoices.fetch_or(1U << index);
}

CORVANE_IN_SHARED_CHILD bool ChildsOwnChoice(int index)
{
    return g_choosingChild.load() == ::getpid() && (g_childsChoices.load() & (1U << index)) != 0;
}

// sigaction as the modules see it.
int SetDisposition(int signalNumber, const struct sigaction *action, struct sigaction *old)
{
    const int index = IndexOf(signalNumber);
    if (index < 0 || !KeepsPlainDispositions()) {
        if (index >= 0 && action != nullptr && g_engine != 0 && !g_forkedChild)
            NoteChildsChoice(index);
        return engine::LibrarySigaction(signalNumber, action, old);
    }
    const TableLock lock;
    EngineSignal &entry = g_signals[index];
    const struct sigaction before = entry.plain;
    if (action != nullptr) {
        const struct sigaction wanted = *action;
        const bool covered = KindOf(before) != kDefault;
        if (KindOf(wanted) != kDefault) {
            // the module's handler or ignore, for real; the engine's own
            // kept under it
            if (engine::LibrarySigaction(signalNumber, &wanted, covered ? nullptr : &entry.engines) != 0)
                return -1;
        } else if (covered && engine::LibrarySigaction(signalNumber, &entry.engines, nullptr) != 0) {
            return -1;
        }
        entry.plain = wanted;
        g_plainKinds[index].store(KindOf(wanted));
    }
    if (old != nullptr)
        *old = before;
    return 0;
}

std::uint64_t SignalBit(int signalNumber)
{
    return signalNumber > 0 && signalNumber < 64 ? std::uint64_t{1} << signalNumber : 0;
}

bool ValidHandler(int signalNumber, sighandler_t handler)
{
    if (handler == SIG_ERR || signalNumber <= 0 || signalNumber >= NSIG) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// signal() with the C library's two semantics: BSD (the signal blocked in
// its handler, calls restarted unless siginterrupt asked otherwise) and
// System V (the handler reset on delivery, the signal not blocked in it).
sighandler_t SetHandler(int signalNumber, sighandler_t handler, bool systemV)
{
    if (!ValidHandler(signalNumber, handler))
        return SIG_ERR;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (systemV) {
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
    } else {
        sigaddset(&action.sa_mask, signalNumber);
        action.sa_flags = (g_interrupting.load() & SignalBit(signalNumber)) != 0 ? 0 : SA_RESTART;
    }
    struct sigaction old {};
    if (SetDisposition(signalNumber, &action, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

// The fork handler: the table held over the fork, and a child forked
// without exec (a helper a module forks) takes the plain dispositions.
sigset_t g_maskOverFork;

void BeforeFork()
{
    sigset_t before;
    Acquire(before);
    g_maskOverFork = before;
}

void AfterForkInParent()
{
    const sigset_t before = g_maskOverFork;
    Release(before);
}

void AfterForkInChild()
{
    const sigset_t before = g_maskOverFork;
    if (!g_forkedChild) {
        for (int i = 0; i < kEngineSignalCount; ++i)
            engine::LibrarySigaction(kEngineSignals[i], &g_signals[i].plain, nullptr);
        g_forkedChild = true;
    }
    Release(before);
}

} // namespace

namespace engine {

CORVANE_IN_SHARED_CHILD int LibrarySigaction(int signalNumber, const struct sigaction *action, struct sigaction *old)
{
    return Library().sigaction(signalNumber, action, old);
}

void RecordStarterDispositions()
{
    Library();
    for (int i = 0; i < kEngineSignalCount; ++i) {
        LibrarySigaction(kEngineSignals[i], nullptr, &g_signals[i].plain);
        g_signals[i].engines = g_signals[i].plain;
        g_plainKinds[i].store(KindOf(g_signals[i].plain));
    }
    g_engine = ::getpid();
    ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

CORVANE_IN_SHARED_CHILD sigset_t SignalsToDefaultInChild()
{
    sigset_t defaults;
    sigemptyset(&defaults);
    if (g_forkedChild || g_engine == 0)
        return defaults;
    const bool inEngine = ::getpid() == g_engine;
    for (int i = 0; i < kEngineSignalCount; ++i) {
        struct sigaction current {};
        if ((inEngine || !ChildsOwnChoice(i)) && g_plainKinds[i].load() != kIgnore &&
            LibrarySigaction(kEngineSignals[i], nullptr, &current) == 0 && KindOf(current) == kIgnore)
            sigaddset(&defaults, kEngineSignals[i]);
    }
    return defaults;
}

CORVANE_IN_SHARED_CHILD PlainDispositionsForExec::PlainDispositionsForExec()
{
    if (g_forkedChild || g_engine == 0)
        return;
    const bool inEngine = ::getpid() == g_engine;
    for (int i = 0; i < kEngineSignalCount; ++i) {
        if (!inEngine && ChildsOwnChoice(i))
            continue;
        const int signalNumber = kEngineSignals[i];
        const bool ignore = g_plainKinds[i].load() == kIgnore;
        struct sigaction current {};
        // a handler and the default both become the default in the new
        // program: only an ignore differs
        if (LibrarySigaction(signalNumber, nullptr, &current) != 0 || (KindOf(current) == kIgnore) == ignore)
            continue;
        struct sigaction wanted {};
        wanted.sa_handler = ignore ? SIG_IGN : SIG_DFL;
        sigemptyset(&wanted.sa_mask);
        if (LibrarySigaction(signalNumber, &wanted, nullptr) == 0)
            changed_[count_++] = {signalNumber, current};
    }
}

CORVANE_IN_SHARED_CHILD PlainDispositionsForExec::~PlainDispositionsForExec()
{
    const int error = errno;
    for (int i = 0; i < count_; ++i)
        LibrarySigaction(changed_[i].signalNumber, &changed_[i].before, nullptr);
    errno = error;
}

} // namespace engine

extern "C" {

// The engine's own code (linked with --wrap) reaches the C library's calls.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name --wrap gives
CORVANE_IN_SHARED_CHILD int __wrap_sigaction(int signalNumber, const struct sigaction *action, struct sigaction *old)
{
    return engine::LibrarySigaction(signalNumber, action, old);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name --wrap gives
sighandler_t __wrap_signal(int signalNumber, sighandler_t handler)
{
    if (!ValidHandler(signalNumber, handler))
        return SIG_ERR;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, signalNumber);
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (engine::LibrarySigaction(signalNumber, &action, &old) != 0)
        return SIG_ERR;
    return old.sa_handler;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name --wrap gives
CORVANE_IN_SHARED_CHILD int __wrap_execve(const char *path, char *const argv[], char *const envp[])
{
    return Library().execve(path, argv, envp);
}

// The calls the modules bind to (child_start.dynlist): the plain
// dispositions of the engine's signals, the C library's for every other.
[[gnu::visibility("default")]] int sigaction(int signalNumber, const struct sigaction *action,
                                             struct sigaction *old) noexcept
{
    return SetDisposition(signalNumber, action, old);
}

// glibc exports the same call under the name the C library itself uses.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's exported name
[[gnu::visibility("default")]] int __sigaction(int signalNumber, const struct sigaction *action,
                                               struct sigaction *old) noexcept
{
    return SetDisposition(signalNumber, action, old);
}

[[gnu::visibility("default")]] sighandler_t signal(int signalNumber, sighandler_t handler) noexcept
{
    return SetHandler(signalNumber, handler, false);
}

[[gnu::visibility("default")]] sighandler_t bsd_signal(int signalNumber, sighandler_t handler) noexcept
{
    return SetHandler(signalNumber, handler, false);
}

[[gnu::visibility("default")]] sighandler_t ssignal(int signalNumber, sighandler_t handler) noexcept
{
    return SetHandler(signalNumber, handler, false);
}

[[gnu::visibility("default")]] sighandler_t sysv_signal(int signalNumber, sighandler_t handler) noexcept
{
    return SetHandler(signalNumber, handler, true);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's exported name
[[gnu::visibility("default")]] sighandler_t __sysv_signal(int signalNumber, sighandler_t handler) noexcept
{
    return SetHandler(signalNumber, handler, true);
}

// As the C library's: SIG_HOLD blocks the signal; any other disposition is
// set and the signal unblocked; SIG_HOLD returned where it was blocked.
[[gnu::visibility("default")]] sighandler_t sigset(int signalNumber, sighandler_t disposition) noexcept
{
    if (!ValidHandler(signalNumber, disposition))
        return SIG_ERR;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signalNumber);
    sigset_t before;
    struct sigaction old {};
    if (disposition == SIG_HOLD) {
        if (::sigprocmask(SIG_BLOCK, &one, &before) != 0)
            return SIG_ERR;
        if (sigismember(&before, signalNumber) == 1)
            return SIG_HOLD;
        if (SetDisposition(signalNumber, nullptr, &old) != 0)
            return SIG_ERR;
        return old.sa_handler;
    }
    struct sigaction action {};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    if (SetDisposition(signalNumber, &action, &old) != 0 || ::sigprocmask(SIG_UNBLOCK, &one, &before) != 0)
        return SIG_ERR;
    return sigismember(&before, signalNumber) == 1 ? SIG_HOLD : old.sa_handler;
}

[[gnu::visibility("default")]] int sigignore(int signalNumber) noexcept
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return SetDisposition(signalNumber, &action, nullptr);
}

// As the C library's: the signal's SA_RESTART cleared (flag != 0) or set,
// and remembered for later signal() calls.
[[gnu::visibility("default")]] int siginterrupt(int signalNumber, int flag) noexcept
{
    struct sigaction action {};
    if (signalNumber <= 0 || signalNumber >= NSIG || SetDisposition(signalNumber, nullptr, &action) != 0) {
        errno = EINVAL;
        return -1;
    }
    if (flag != 0) {
        g_interrupting.fetch_or(SignalBit(signalNumber));
        action.sa_flags &= ~SA_RESTART;
    } else {
        g_interrupting.fetch_and(~SignalBit(signalNumber));
        action.sa_flags |= SA_RESTART;
    }
    return SetDisposition(signalNumber, &action, nullptr);
}

} // extern "C"
