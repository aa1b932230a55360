#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace cmbase {

namespace {

// Whether the program ignores the signal now.
bool IgnoredByTheProgram(int signalNumber)
{
    struct sigaction current {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Whether the program has a controlling terminal: /dev/tty opens only then.
bool HasControllingTerminal()
{
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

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
    return (signalNumber == SIGTERM || signalNumber == SIGHUP) && !IgnoredByTheProgram(signalNumber);
}

ChildSignals::ChildSignals(ChildSignalOptions options, ChildGroup group)
{
    sigfillset(&defaults_);
    sigemptyset(&ignored_);
    sigemptyset(&blocked_);
    const auto ignore = [this](int sig) {
        sigaddset(&ignored_, sig);
        sigdelset(&defaults_, sig);
    };
    for (const int sig : {SIGINT, SIGQUIT})
        if (IgnoredByTheProgram(sig))
            sigdelset(&defaults_, sig);
    for (const int sig : {SIGTERM, SIGHUP}) {
        if (IgnoredByTheProgram(sig))
            ignore(sig);
        if (options.blockStopSignals)
            sigaddset(&blocked_, sig);
    }
    if (options.ignoreInterrupt)
        ignore(SIGINT);
    if (group == ChildGroup::Own && HasControllingTerminal()) {
        ignore(SIGTTOU);
        ignore(SIGTTIN);
    }
}

} // namespace cmbase
