#include "cm_selfextractable/cm_common_utility/termination.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <csignal>
#include <cstring>

namespace {

volatile std::sig_atomic_t g_signal = 0;

} // namespace

void install_termination_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = request_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int sig : {SIGTERM, SIGHUP})
        if (cmbase::TakesOverStopSignal(sig))
            ::sigaction(sig, &action, nullptr);
}

void request_termination(int signal_number)
{
    g_signal = signal_number;
}

bool termination_requested()
{
    return g_signal != 0;
}

int termination_signal()
{
    return g_signal;
}

void clear_termination_request()
{
    g_signal = 0;
}
