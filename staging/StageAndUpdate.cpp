// Single-request staging commands: partition-service subcommand 0x26 with
// an operation byte, and the update-service state.
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr uint8_t kSingleRequest = 0x26;
constexpr uint8_t kProbe = 0x01;
constexpr uint8_t kStageOnly = 0x02;
constexpr uint8_t kStageAndUpdate = 0x04;
constexpr uint8_t kStagingStatus = 0x08;
constexpr uint8_t kSecurityMethod = 0x20;
constexpr uint8_t kStageWithReset = 0x40;
constexpr uint8_t kUpdateServiceCommand = 0xA9;
constexpr uint8_t kUpdateServiceState = 0x1E;
// Answer bytes read: data 2 is byte 5, data 3 byte 6.
constexpr unsigned kStatusByte = 5;
constexpr unsigned kFlagsByte = 6;
// With kWaitSeconds between them, 3000 polls last at least 6000 s, or 100 minutes.
constexpr int kStatusPolls = 3000;
constexpr int kStageRequests = 3000;
constexpr int kWaitSeconds = 2;
constexpr unsigned char kNotSupported = 67;
constexpr unsigned char kControllerUpdateRequired = 68;
constexpr unsigned char kServiceDisabled = 55;
constexpr uint32_t kPollFailed = 0xFFFFFFFF;
// Internal to the polling loop: pollForStatus goes round again on this value and does not return
// it.
constexpr uint32_t kPollAgain = 2;

struct StagingStatus {
    uint8_t value;
    const char *text;
    uint32_t result;
};

// Maps a status byte to its log text and to the result of pollForStatus. Results 0 and 1 both
// count as staged in stagingAccepted, and kPollFailed becomes a staging error there.
const StagingStatus kStagingStatuses[] = {
    {0, " Polling Success", 0},
    {1, " Polling Failed", kPollFailed},
    {2, "Pending Staging/Update in Progress", kPollAgain},
    {3, "Success Update Staged and Reboot Required", 1},
    {4, "Success Update Applied or Update Staged: Reboot not Required", 0},
    {5, "Not Supported: Device or Actaion not supported", kPollFailed}, // spelling as the controller's logs have it
    {6, "Kavlo firmware Update Required", kPollFailed},
    {7, "VN is Disabled", kPollFailed},
    {38, "SHA256 Checksum match Failed", kPollFailed},
};

const char *const kUpdateServiceTexts[] = {
    "VN is  Ready...",   "VN is not Ready...",  "VN is Reloading...",
    "VN is Disabled...", "VN is Recovering...", "VN is In use...",
};

// The result of a polled staging status, logged.
uint32_t statusResult(uint8_t status)
{
    for (const StagingStatus &row : kStagingStatuses) {
        if (row.value == status) {
            MASER_LOG(row.text);
            return row.result;
        }
    }
    // A status without a row counts as still in progress, so only the poll limit, a stop request
    // or a failed request ends the wait on it.
    MASER_LOG("Unknow return code and continue to poll again"); // spelling as in the existing logs
    return kPollAgain;
}

// Fills everything but the leading bytes of the eight-byte request. Byte 6 stays as cleared; the
// last byte is 1 only for a stage request that relies on the package's signature file.
void prepareSingleRequest(uint16_t handle, uint8_t operation, uint8_t lastByte)
{
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, handle);
    IPMIReqBuf.Request[5] = operation;
    IPMIReqBuf.Request[7] = lastByte;
}

// A 0x26 request sent without the pending handling; false when it failed
// or its answer lacks the status byte.
bool sendPlainSingleRequest()
{
    // The length check runs only after a successful request, so callers can read the status byte
    // without checking it again.
    return OEMIPMIRequest(OEM_PARTITION_SERVICE, kSingleRequest, &IPMIReqBuf, 8, 8) == kRequestSuccess &&
           answerHolds(IPMIReqBuf, kStatusByte + 1);
}

} // namespace

// Turns a missing session into a thrown error number, so the operation bodies that call it can go
// straight on to use session.handle.
void secureMaser::requireSession(const char *text)
{
    if (!IsSessionActive()) {
        MASER_LOG(text);
        throw torq::kSessionNotStarted;
    }
}

// Probes whether the controller takes the single-request commands. The answer is yes only when
// both the completion code and the status byte are 0; a failed request or an answer too short to
// hold the status byte means no.
bool secureMaser::checkIfBorlinPlusIPMISupported()
{
    MASER_LOG("Entering checkIfBorlinPlusIPMISupported");
    clearRecord(IPMIReqBuf);
    return runLoggedOperation(*this, false, "checkIfBorlinPlusIPMISupported Command is failed", [&] {
        requireSession("No Active Session to check GUID Compatibility");
        prepareSingleRequest(session.handle, kProbe, 0);
        if (IPMIRequest(kSingleRequest, &IPMIReqBuf, 8, 8) != kRequestSuccess ||
            !answerHolds(IPMIReqBuf, kStatusByte + 1)) {
            MASER_LOG("checkIfBorlinPlusIPMISupported Command is failed");
            return false;
        }
        MASER_LOG("checkIfBorlinPlusIPMISupported Command is successful");
        if (IPMIReqBuf.Response[2] == 0 && IPMIReqBuf.Response[kStatusByte] == 0) {
            MASER_LOG("checkIfBorlinPlusIPMISupported IPMI is success and also GUID check is enabled");
            return true;
        }
        MASER_LOG("checkIfBorlinPlusIPMISupported IPMI Command is false and also GUID check is false");
        return false;
    });
}

// Picks the strongest digest the controller reports and falls back to MD5 when the request fails,
// is refused or is answered without the flags byte.
int secureMaser::QuerySupportedSecurtyMethod()
{
    MASER_LOG("Entering QuerySupportedSecurtyMethod");
    clearRecord(IPMIReqBuf);
    return runLoggedOperation(*this, int(DIGEST_MD5), "QuerySupportedSecurtyMethod Command is failed", [&] {
        requireSession("No Active Session to check GUID Compatibility");
        prepareSingleRequest(session.handle, kSecurityMethod, 0);
        if (IPMIRequest(kSingleRequest, &IPMIReqBuf, 8, 8) != kRequestSuccess)
            return int(DIGEST_MD5);
        MASER_LOG("QuerySupportedSecurtyMethod Command is successful");
        if (IPMIReqBuf.Response[2] != 0 || !answerHolds(IPMIReqBuf, kFlagsByte + 1))
            return int(DIGEST_MD5);
        uint8_t flags = IPMIReqBuf.Response[kFlagsByte];
        // Bit 0x02 is tested first and wins over bit 0x01, so flags 0x03 choose the signature.
        // Flags 0x01 and 0x00 both give SHA-256 and differ only in the log line.
        if (flags & 0x02) {
            MASER_LOG("QuerySupportedSecurtyMethod IPMI is success and also GPG is Supported");
            return int(DIGEST_GPG_SIGNATURE);
        }
        MASER_LOG(flags & 0x01 ? "QuerySupportedSecurtyMethod IPMI is success and also SHA256 is Supported"
                               : "QuerySupportedSecurtyMethod IPMI is success and setting default as SHA256");
        return int(DIGEST_SHA256);
    });
}

// Asks for the update service's state; it needs no session and uses a record of its own, so the
// shared IPMIReqBuf stays untouched. Returns -1 when no usable answer came.
int secureMaser::pollForVNStatus()
{
    _ZLQIPMICommandData record{};
    record.RequestLength = 3;
    record.ResponseLength = 30;
    record.Request[0] = kOEMNetFn;
    record.Request[1] = kUpdateServiceCommand;
    record.Request[2] = kUpdateServiceState;
    // An answer without the state byte is no answer.
    if (!ProcessIPMICommand(&record) || !answerHolds(record, 5)) {
        MASER_LOG("IPMI Command ERROR");
        return -1;
    }
    uint8_t state = record.Response[4];
    // A state beyond the table is returned as 0 without a log line, so the caller sees the same
    // value as for the ready state: 6 becomes 0, while 3 is logged and returned as 3.
    if (state >= sizeof kUpdateServiceTexts / sizeof kUpdateServiceTexts[0])
        return 0;
    MASER_LOG(kUpdateServiceTexts[state]);
    return state;
}

// Polls until the status is final and returns 0 or 1 for success, kPollFailed otherwise. The
// session is checked in every round, because it may no longer be active after a wait.
uint32_t secureMaser::pollForStatus()
{
    MASER_LOG("Entering pollForStatus() Function");
    return runLoggedOperation(*this, kPollFailed, "Polling Command is failed", [&] {
        for (int round = 0;;) {
            clearRecord(IPMIReqBuf);
            requireSession("No Active Session to perform Stage/Update");
            prepareSingleRequest(session.handle, kStagingStatus, 0);
            if (!sendPlainSingleRequest())
                return kPollFailed;
            MASER_LOG("Stage or Update MASER command Is successful ");
            uint32_t result = statusResult(IPMIReqBuf.Response[kStatusByte]);
            if (result != kPollAgain)
                return result;
            CPlatformLayer::Sleep(kWaitSeconds);
            // Checked right after the wait, so a stop request costs at most one more interval. It
            // ends the polling as a failure, which stagingAccepted turns into a staging error.
            if (stopRequested())
                return kPollFailed;
            if (++round == kStatusPolls) {
                MASER_LOG("Leaving pollForStatus() Function");
                return kPollFailed;
            }
        }
    });
}

// Acts on the answer to a stage request: true when staged, false to send
// it again; a TORQ error is thrown.
bool secureMaser::stagingAccepted(uint8_t status)
{
    switch (status) {
    case 1:
        MASER_LOG("sendIPMICommandToStageAndUpdate request Not Accepted and Stage Only Failed");
        throw torq::kStagingFailed;
    case 2: {
        uint32_t polled = pollForStatus();
        // 0 means applied or staged without a reboot, 1 means staged with a reboot still due; both
        // are a success here.
        if (polled == 0 || polled == 1)
            return true;
        throw torq::kStagingFailed;
    }
    // Both statuses end the request loop with the same result, so the caller does not learn which
    // of them came.
    case 3:
    case 4:
        MASER_LOG("sendIPMICommandToStageAndUpdate: Stage or StageUpdate Successful & reboot not required");
        return true;
    case 5:
        MASER_LOG("sendIPMICommandToStageAndUpdate: Stage or StageUpdate not supported for this device");
        throw kNotSupported;
    case 6:
        MASER_LOG("sendIPMICommandToStageAndUpdate: Kavlo update required");
        throw kControllerUpdateRequired;
    case 7:
        MASER_LOG("sendIPMICommandToStageAndUpdate: VN is disabled ");
        throw kServiceDisabled;
    // Covers status 0 as well as unknown values: here 0 leads to another request, although it ends
    // the polling in pollForStatus.
    default:
        return false;
    }
}

// Sends the stage request until stagingAccepted settles it. The update flag chooses operation 0x04
// over 0x02. Of the digest, only whether it is the signature method reaches the controller, as 1
// or 0 in the last byte.
bool secureMaser::sendIPMICommandToStageAndUpdate(bool update, digestType digest)
{
    MASER_LOG("Entering sendIPMICommandToStageAndUpdate() Function");
    clearRecord(IPMIReqBuf);
    return runLoggedOperation(*this, false, "Stage or Update Command is failed", [&] {
        requireSession("No Active Session to perform Stage/Update");
        // A controller that keeps answering with an unknown status is asked
        // again a bounded number of times, 2 s apart.
        for (int request = 1; request <= kStageRequests; ++request) {
            // The first request goes out at once, so 3000 requests contain 2999 waits, about 5998
            // s in all. Waiting before the stop check means a stop that arrives meanwhile prevents
            // the next request.
            if (request > 1)
                CPlatformLayer::Sleep(kWaitSeconds);
            throwIfStopRequested();
            // Built anew in each round, since the previous exchange, or a poll in between, has
            // used the same buffer.
            prepareSingleRequest(session.handle, update ? kStageAndUpdate : kStageOnly,
                                 digest == DIGEST_GPG_SIGNATURE ? 1 : 0);
            if (!sendPlainSingleRequest()) {
                MASER_LOG("Stage and Update Command is failed");
                throw torq::kStagingFailed;
            }
            MASER_LOG("Stage or Update MASER command Is successful ");
            if (stagingAccepted(IPMIReqBuf.Response[kStatusByte]))
                return true;
        }
        MASER_LOG("Stage and Update Command is failed");
        throw torq::kStagingFailed;
    });
}

// Sends the stage request with operation 0x40 in a local record. It goes directly to
// ProcessIPMICommand, so the first three bytes are filled in here. The session is not checked:
// session.handle is sent as it stands.
bool secureMaser::StagevACResetRequestSIPMI()
{
    MASER_LOG("Entering StagevACResetRequestSIPMI() Function");
    _ZLQIPMICommandData record{};
    record.RequestLength = 8;
    record.ResponseLength = 8;
    record.Request[0] = kOEMNetFn;
    record.Request[1] = OEM_PARTITION_SERVICE;
    record.Request[2] = kSingleRequest;
    // Low byte first: handle 0x1234 goes out as 34 12.
    record.Request[3] = static_cast<uint8_t>(session.handle & 0xFF);
    record.Request[4] = static_cast<uint8_t>(session.handle >> 8);
    record.Request[5] = kStageWithReset;
    bool result = false;
    if (ProcessIPMICommand(&record)) {
        MASER_LOG("Stage or Update MASER command Is successful ");
        if (record.Response[2] == 0) {
            // Success needs completion code 0 and status 9, a value that the polling table does
            // not contain.
            result = answerHolds(record, kStatusByte + 1) && record.Response[kStatusByte] == 9;
        } else if (record.Response[2] == 1) {
            // Only completion code 1 stores an error number here; a failed command or another code
            // just returns false.
            MASER_LOG("sendIPMICommandToStageAndUpdate request Not Accepted and Stage Only Failed");
            storeErrorInfo(torq::kStagingFailed);
            MASER_LOG("Stage or Update Command is failed");
            return false;
        }
    }
    MASER_LOG("Entering StagevACResetRequestSIPMI() Function - End");
    return result;
}
