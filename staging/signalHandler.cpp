// The signals of a staging run: the interrupt signal is ignored, and a
// stop request (SIGTERM, SIGHUP) is recorded so that the staging ends
// through its own clean-up; both hold for the rest of the process.
#include <signal.h>

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

bool CSignalHandler::setupSignalHandlers()
{
    MASER_LOG("Inside CSignalHandler::setupSignalHandlers()");
    hostvolumes::InstallStopHandlers();
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        MASER_LOG("CSignalHandler::setupSignalHandlers() : signal is failed");
        return false;
    }
    return true;
}

bool secureMaser::stopRequested()
{
    int signalNumber = hostvolumes::StopRequested();
    if (signalNumber == 0)
        return false;
    if (!stopLogged) {
        stopLogged = true;
        MASER_LOG("Stop requested by signal " + std::to_string(signalNumber) +
                  ": the staging ends here through its clean-up");
    }
    return true;
}

void secureMaser::throwIfStopRequested()
{
    if (stopRequested())
        throw torq::kStagingFailed;
}
