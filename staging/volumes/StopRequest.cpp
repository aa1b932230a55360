// SIGTERM and SIGHUP while the controller's volumes are in use: recorded,
// so that the work ends through its own clean-up instead of leaving a
// mount, a link, an attached partition or rule files behind.
#include "staging/volumes/HostVolumes.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <csignal>
#include <cstring>

namespace hostvolumes {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

volatile std::sig_atomic_t g_stop = 0;
// The handling from before the outermost install, by the index of the
// signal in kStopSignals; written before the handlers go in.
struct sigaction g_before[kSignalCount];
unsigned g_depth = 0;

std::size_t indexOf(int signalNumber)
{
    return signalNumber == SIGTERM ? 0 : 1;
}

// Only async-signal-safe calls: sigaction and raise.
void onStopSignal(int signalNumber)
{
    if (g_stop == 0) {
        g_stop = signalNumber;
        return;
    }
    // A second request: the earlier handling takes it. The signal is
    // blocked while this handler runs, so it arrives there on return.
    ::sigaction(signalNumber, &g_before[indexOf(signalNumber)], nullptr);
    ::raise(signalNumber);
}

} // namespace

void InstallStopHandlers()
{
    if (g_depth++ != 0)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a pause or a wait that a stop interrupts returns.
    action.sa_flags = 0;
    // A stop signal the program ignores stays ignored: one its starter left
    // ignored (nohup starts a program with SIGHUP ignored, and the package
    // program passes that on), and both in the engine, which shields itself
    // from them so that a stop never cuts its work (the staging then runs
    // to its end and sends its request).
    for (std::size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kStopSignals[i], cmbase::TakesOverStopSignal(kStopSignals[i]) ? &action : nullptr, &g_before[i]);
}

void RestoreStopHandlers()
{
    if (g_depth == 0 || --g_depth != 0)
        return;
    for (std::size_t i = 0; i < kSignalCount; ++i)
        ::sigaction(kStopSignals[i], &g_before[i], nullptr);
    if (g_stop != 0)
        ::raise(g_stop);
}

int StopRequested()
{
    return g_stop;
}

void ClearStopRequest()
{
    g_stop = 0;
}

} // namespace hostvolumes
