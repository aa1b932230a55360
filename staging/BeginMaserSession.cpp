// Beginning a partition-service session, and the probes that tell whether
// the controller offers the partition service and whether it is enabled.
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr uint8_t kBeginSession = 0x00;
constexpr uint8_t kBeginSessionExtended = 0x12;
constexpr uint8_t kExtendedMode = 0x02;
constexpr uint8_t kGenerationProbe = 0x04;
// The one package allowed to stage while the service reports its recovery
// state.
const char *const kRecoveryBypassComponentId = "28897";
constexpr uint8_t kRecoveryState = 2;
const char *const kExtendedFailed = "BeginMASERSessionExtended failed";
const char *const kExtendedInternalError = "BeginMASERSessionExtended TORQ internal error";

// One OEM probe whose first answer data byte is read; -1 when it failed.
int probeFirstDataByte(eOEMIPMIRequestType command)
{
    clearRecord(IPMIReqBuf);
    int result = OEMIPMIRequest(command, 0x00, &IPMIReqBuf, 4, 6);
    // Response[3] is the fourth byte, so the answer must hold at least four before it is read. The
    // failure value -1 lies outside 0 to 255 and cannot be confused with an answer.
    if (result != kRequestSuccess || !answerHolds(IPMIReqBuf, 4))
        return -1;
    return IPMIReqBuf.Response[3];
}

} // namespace

// Shared by both ways of beginning a session, which differ in the sub-command and the mode byte.
bool secureMaser::sendSessionBegin(unsigned char subCommand, unsigned char mode, unsigned short timeout)
{
    clearRecord(IPMIReqBuf);
    IPMIReqBuf.Request[3] = mode;
    putLowFirst(IPMIReqBuf, 4, timeout);
    return IPMIRequest(subCommand, &IPMIReqBuf, 8, 9) == kRequestSuccess;
}

void secureMaser::storeBeginFailure()
{
    // The same refusal is stored under one of two codes, depending on whether the system
    // generation is above 0.
    storeErrorInfo(GetSystemGeneration() <= 0 ? torq::kSessionBusy : torq::kSessionBusyNewer);
}

bool secureMaser::BeginMaserSession(unsigned short timeout)
{
    return runMaserOperation(*this, false, "BeginMaserSession failed", kTorqInternalError, [&] {
        // An active session is an error here, whereas BeginMaserSessionExtended reports it as
        // success.
        if (IsSessionActive()) {
            MASER_LOG("Session is already active");
            storeErrorInfo(torq::kSessionAlreadyPresent);
            MASER_LOG("BeginMaserSession failed");
            return false;
        }
        // Resets the stored error before the request, so that a code found afterwards comes from
        // this attempt.
        storeErrorInfo(torq::kSuccess);
        if (!sendSessionBegin(kBeginSession, 0x00, timeout)) {
            MASER_LOG("Error starting session");
            storeBeginFailure();
            MASER_LOG("BeginMaserSession failed");
            return false;
        }
        MASER_LOG("Session started successfully");
        // Set only after the controller accepted the request, so a failed begin leaves the flag as
        // it was.
        session.active = true;
        return true;
    });
}

int secureMaser::BeginMaserSessionExtended(unsigned short timeout)
{
    return runMaserOperation(*this, 0, kExtendedFailed, kExtendedInternalError, [&] {
        // Returns before the stored error is reset, so an already active session leaves that error
        // unchanged.
        if (session.active) {
            MASER_LOG("BeginMASERSessionExtended Session is already active");
            return 1;
        }
        storeErrorInfo(torq::kSuccess);
        if (!sendSessionBegin(kBeginSessionExtended, kExtendedMode, timeout)) {
            MASER_LOG("BeginMASERSessionExtended Error starting session");
            storeBeginFailure();
            MASER_LOG(kExtendedFailed);
            return 0;
        }
        MASER_LOG("Session started successfully using BeginMASERSessionExtended command");
        session.active = true;
        return 1;
    });
}

int secureMaser::GetMaserType()
{
    return runMaserOperation(*this, 0, nullptr, kTorqInternalError, [&] {
        int type = probeFirstDataByte(OEM_PARTITION_SERVICE_TYPE);
        if (type < 0) {
            MASER_LOG("There is no maser present on this system.");
            storeErrorInfo(torq::kNoPartitionService);
            return 0;
        }
        storeErrorInfo(torq::kSuccess);
        // Answers 0, 1 and 2 become 1, 2 and 3, which keeps 0 free for "no known type". An answer
        // of 5 therefore returns 0 with kSuccess stored, while a failed probe returns 0 with
        // kNoPartitionService.
        return type <= 2 ? type + 1 : 0;
    });
}

bool secureMaser::IsMaserEnabled()
{
    return runMaserOperation(*this, false, nullptr, kTorqInternalError, [&] {
        int state = probeFirstDataByte(OEM_PARTITION_SERVICE_STATE);
        if (state < 0) {
            MASER_LOG("The getMaserAccessState IPMI command failed.");
            storeErrorInfo(torq::kAccessStateQueryFailed);
            return false;
        }
        // Only state 0 counts as enabled. The package is consulted for any other state, but the
        // bypass takes effect only in state 2: with the permitted id, state 2 gives true and is
        // recorded as 0, while state 1 stays recorded as 1 and gives false.
        bool enabled = state == 0;
        maserAccessState = static_cast<unsigned char>(state);
        if (!enabled && byPassRecoveryState()) {
            MASER_LOG("VN recovery state by pass is true.");
            if (state == kRecoveryState) {
                MASER_LOG("VN is in recovery state.");
                maserAccessState = 0;
                enabled = true;
            }
        }
        // Stored last on purpose of order: byPassRecoveryState may have left kComponentIdNotFound
        // behind, although the state query itself succeeded.
        storeErrorInfo(torq::kSuccess);
        return enabled;
    });
}

int secureMaser::IsMaserPresent()
{
    // Hands out the stored value without asking the controller; GetMaserType is the method that
    // sends the probe.
    return maserType;
}

int16_t secureMaser::iSBorlinKavlo()
{
    return runMaserOperation(*this, int16_t(1), nullptr, "iSBorlinKavlo func - TORQ internal error", [&] {
        MASER_LOG("Function secureMaser::iSBorlinKavlo started");
        clearRecord(IPMIReqBuf);
        int result = OEMIPMIRequest(OEM_CAPABILITY_PROBE, kGenerationProbe, &IPMIReqBuf, 3, 23);
        MASER_LOG(result == kRequestSuccess ? "Function secureMaser::iSBorlinKavlo closed"
                                            : "Function secureMaser::iSBorlinKavlo failed closed");
        // Returns the status of the request, not a byte of its answer. The mask keeps the low
        // eight bits, so a status of -1 would come back as 255 and the result is never negative
        // here.
        return static_cast<int16_t>(result & 0xFF);
    });
}

bool secureMaser::byPassRecoveryState()
{
    // A local string keeps this check from changing componentId, which the repository methods
    // build their paths from.
    std::string id;
    if (!get_comp_id(id)) {
        MASER_LOG("byPassRecoveryState: Could not get Component ID");
        return false;
    }
    MASER_LOG("byPassRecoveryState: Component ID is " + id);
    // Compares the whole text with the lowest id of the package. A package listing 20000 and 28897
    // yields "20000" and does not match, and neither would the spelling "028897".
    if (id == kRecoveryBypassComponentId) {
        MASER_LOG("byPassRecoveryState: Component ID Matched for recovery state bypass.");
        return true;
    }
    MASER_LOG("byPassRecoveryState: Component ID Didn't match for recovery state bypass.");
    return false;
}
