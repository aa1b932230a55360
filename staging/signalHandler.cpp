#include <signal.h>

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

bool CSignalHandler::setupSignalHandlers()
{
    MASER_LOG("Inside CSignalHandler::setupSignalHandlers()");
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        MASER_LOG("CSignalHandler::setupSignalHandlers() : signal is failed");
        return false;
    }
    return true;
}
