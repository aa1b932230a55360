#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <sys/wait.h>

#include <cerrno>
#include <mutex>

extern char **environ;

namespace cmbase {

namespace {

// SIGINT and SIGQUIT ignored while at least one shell command is waited
// for, as std::system does: a Ctrl-C meant for the command does not end
// the caller. The first waiter sets them aside, the last one restores them.
class InterruptsSetAside {
public:
    InterruptsSetAside()
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (waiters_++ != 0)
            return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &interrupt_);
        ::sigaction(SIGQUIT, &ignore, &quit_);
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

bool TakesOverStopSignal(int signalNumber)
{
    return signalNumber == SIGTERM || (signalNumber == SIGHUP && !InterruptsSetAside::IgnoredByTheProgram(SIGHUP));
}

ChildSignals::ChildSignals(ChildSignalOptions options)
{
    sigfillset(&defaults_);
    sigemptyset(&ignored_);
    for (const int sig : {SIGINT, SIGQUIT, SIGHUP})
        if (InterruptsSetAside::IgnoredByTheProgram(sig))
            sigdelset(&defaults_, sig);
    const auto ignore = [this](int sig) {
        sigaddset(&ignored_, sig);
        sigdelset(&defaults_, sig);
    };
    if (options.ignoreInterrupt)
        ignore(SIGINT);
    if (options.ignoreHangUp)
        ignore(SIGHUP);
}

DefaultSignalsSpawnAttr::DefaultSignalsSpawnAttr()
{
    posix_spawnattr_init(&attr_);
    const ChildSignals signals;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &signals.Defaults());
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

DefaultSignalsSpawnAttr::~DefaultSignalsSpawnAttr()
{
    posix_spawnattr_destroy(&attr_);
}

int RunShellCommand(const std::string &command)
{
    const InterruptsSetAside aside;
    const DefaultSignalsSpawnAttr attr;
    char shell[] = "sh";
    char option[] = "-c";
    char dashes[] = "--";
    char *argv[] = {shell, option, dashes, const_cast<char *>(command.c_str()), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, attr.get(), argv, environ) != 0)
        return 127 << 8;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

} // namespace cmbase
