// The signals of a staging run: the interrupt signal is ignored for the rest
// of the process; a stop request (SIGTERM, SIGHUP) is recorded while the
// staging object lives, so that the staging ends through its own clean-up,
// and the handling from before is put back when the object goes.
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

void secureMaser::logStopAfterStaging()
{
    int signalNumber = hostvolumes::StopRequested();
    if (signalNumber != 0 && !stopLogged)
        MASER_LOG("Stop requested by signal " + std::to_string(signalNumber) +
                  " after the staging's work: passed on to the engine once the clean-up is done");
}

// A stop the staging acted on is spent: it ended the staging, and the
// engine goes on to its own end. One that came after the staging's last
// look is raised again for the handling from before (by default it ends
// the engine), now that nothing of the staging is left to clean up.
void secureMaser::endStopHandling()
{
    if (stopLogged)
        hostvolumes::ClearStopRequest();
    hostvolumes::RestoreStopHandlers();
}
