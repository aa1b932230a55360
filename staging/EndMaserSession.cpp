/*
 * Ends the controller session with one request carrying its handle, and forgets the session once
 * that request has succeeded.
 */
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {
constexpr uint8_t kEndSession = 0x01;
}

bool secureMaser::EndMaserSession()
{
    return runMaserOperation(*this, false, "EndMaserSession failed", kTorqInternalError, [&] {
        clearRecord(IPMIReqBuf);
        if (!IsSessionActive()) {
            MASER_LOG("No Active Session Found");
            // Ending without a session counts as a failure with an error of its own.
            storeErrorInfo(torq::kSessionNotStarted);
            MASER_LOG("EndMaserSession failed");
            return false;
        }
        putLowFirst(IPMIReqBuf, 3, session.handle);
        if (IPMIRequest(kEndSession, &IPMIReqBuf, 7, 5) != kRequestSuccess) {
            MASER_LOG("EndMaserSession failed");
            storeErrorInfo(torq::kEndSessionFailed);
            MASER_LOG("EndMaserSession failed");
            return false;
        }
        // Drops the handle together with the partition bitmaps held beside it. The failure paths
        // return earlier and leave the session as it was.
        session = sessionHandle();
        MASER_LOG("EndMaserSession succeeded");
        return true;
    });
}
