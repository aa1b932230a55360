/*
 * Sends a state flag for the current session to the controller and records the outcome as the TORQ
 * error.
 */
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {
constexpr uint8_t kSetStateFlag = 0x11;
}

// 0 on success and 1 on failure, the reverse of the boolean operations.
int secureMaser::setStateFlag(unsigned char flag)
{
    return runMaserOperation(*this, 1, nullptr, kTorqInternalError, [&] {
        clearRecord(IPMIReqBuf);
        // A handle of 0x1234 goes out as 34 12 in bytes 3 and 4; byte 5 keeps its cleared value.
        putLowFirst(IPMIReqBuf, 3, session.handle);
        IPMIReqBuf.Request[6] = flag;
        if (IPMIRequest(kSetStateFlag, &IPMIReqBuf, 7, 7) != kRequestSuccess) {
            MASER_LOG("IPMI call for setStateFlag failed.");
            storeErrorInfo(torq::kStateFlagSetFailed);
            return 1;
        }
        storeErrorInfo(torq::kSuccess);
        return 0;
    });
}
