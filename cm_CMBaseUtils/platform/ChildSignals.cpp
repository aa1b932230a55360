/*
 * Reads and changes the process's own signal dispositions, and works out from them which signals a
 * child gets at default, ignored or blocked. ShieldStopSignals notes in one atomic word the stop
 * signals it turned off itself, and the ChildSignals constructor consults that word to tell them
 * from those that were ignored beforehand. The sets it fills are a snapshot: a disposition changed
 * later does not alter them.
 */
#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>

namespace cmbase {

namespace {

// Whether the program ignores the signal now.
bool IgnoredByTheProgram(int signalNumber)
{
    struct sigaction current {};
    return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

bool HasControllingTerminal()
{
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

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
    // SIGHUP (1) gives 2 and SIGTERM (15) gives 32768; any other number gives 0, so it never tests
    // as shielded.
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
        // Recorded before the ignore takes effect, so that no reader finds the signal ignored by
        // the shield without its bit.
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
    // An ignored SIGINT or SIGQUIT is in neither set, so Apply passes over it and the child
    // inherits the ignore.
    for (const int sig : {SIGINT, SIGQUIT})
        if (IgnoredByTheProgram(sig))
            sigdelset(&defaults_, sig);
    for (const int sig : {SIGTERM, SIGHUP}) {
        // A shielded signal stays in defaults_: Apply finds it ignored in the child and puts its
        // default back.
        if (IgnoredByTheProgram(sig) && !StopSignalShielded(sig))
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
