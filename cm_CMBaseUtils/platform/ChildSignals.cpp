#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <atomic>
#include <mutex>

namespace cmbase {

namespace {

// SIGINT and SIGQUIT set aside while at least one shell command is waited
// for, as std::system does: a Ctrl-C meant for the command does not end
// the caller (InterruptSetAside: ignored, or only passed on to the
// children's groups). The first waiter sets them aside, the last one
// restores them.
class InterruptsSetAside {
public:
    InterruptsSetAside()
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (waiters_++ != 0)
            return;
        ::sigaction(SIGINT, nullptr, &interrupt_);
        ::sigaction(SIGQUIT, nullptr, &quit_);
        const struct sigaction interrupt = InterruptSetAside(interrupt_);
        const struct sigaction quit = InterruptSetAside(quit_);
        ::sigaction(SIGINT, &interrupt, nullptr);
        ::sigaction(SIGQUIT, &quit, nullptr);
    }
    ~InterruptsSetAside()
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (--waiters_ != 0)
            return;
        ::sigaction(SIGINT, &interrupt_, nullptr);
        ::sigaction(SIGQUIT, &quit_, nullptr);
    }
    InterruptsSetAside(const InterruptsSetAside &) = delete;
    InterruptsSetAside &operator=(const InterruptsSetAside &) = delete;

    // Whether the program itself ignores the signal, also while SIGINT and
    // SIGQUIT are set aside.
    static bool IgnoredByTheProgram(int signalNumber)
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        struct sigaction current {};
        if (waiters_ != 0 && signalNumber == SIGINT)
            current = interrupt_;
        else if (waiters_ != 0 && signalNumber == SIGQUIT)
            current = quit_;
        else
            ::sigaction(signalNumber, nullptr, &current);
        return current.sa_handler == SIG_IGN;
    }

private:
    static inline std::mutex mutex_;
    static inline int waiters_ = 0;
    static inline struct sigaction interrupt_;
    static inline struct sigaction quit_;
};

} // namespace

void TakeSignalsAsTheProgramNeeds()
{
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGCHLD, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// The stop signals the program shields itself from, as bits by signal
// number; set once before any other thread, read by signal-safe code.
constinit std::atomic<unsigned> g_shieldedStopSignals{0};

unsigned StopSignalBit(int signalNumber)
{
    return signalNumber == SIGTERM || signalNumber == SIGHUP ? 1U << signalNumber : 0U;
}

} // namespace

void ShieldStopSignals()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int sig : {SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        g_shieldedStopSignals.fetch_or(StopSignalBit(sig));
        ::sigaction(sig, &ignore, nullptr);
    }
}

bool StopSignalShielded(int signalNumber)
{
    return (g_shieldedStopSignals.load() & StopSignalBit(signalNumber)) != 0;
}

bool TakesOverStopSignal(int signalNumber)
{
    return (signalNumber == SIGTERM || signalNumber == SIGHUP) &&
           !InterruptsSetAside::IgnoredByTheProgram(signalNumber);
}

ChildSignals::ChildSignals(ChildSignalOptions options)
{
    sigfillset(&defaults_);
    sigemptyset(&ignored_);
    sigemptyset(&blocked_);
    const auto ignore = [this](int sig) {
        sigaddset(&ignored_, sig);
        sigdelset(&defaults_, sig);
    };
    for (const int sig : {SIGINT, SIGQUIT})
        if (InterruptsSetAside::IgnoredByTheProgram(sig))
            sigdelset(&defaults_, sig);
    for (const int sig : {SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN && !StopSignalShielded(sig))
            ignore(sig);
        if (options.blockStopSignals)
            sigaddset(&blocked_, sig);
    }
    if (options.ignoreInterrupt)
        ignore(SIGINT);
}

int RunShellCommand(const std::string &command)
{
    const InterruptsSetAside aside;
    char shell[] = "sh";
    char option[] = "-c";
    char dashes[] = "--";
    char *argv[] = {shell, option, dashes, const_cast<char *>(command.c_str()), nullptr};
    const pid_t pid = SpawnChild("/bin/sh", argv);
    if (pid < 0)
        return 127 << 8;
    return WaitForChild(pid);
}

} // namespace cmbase
