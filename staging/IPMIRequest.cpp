#include "staging/IPMIRequest.h"

#include <algorithm>
#include <cstring>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

_ZLQIPMICommandData IPMIReqBuf{};
_ZLQIPMICommandData PollReqBuf{};

namespace {

constexpr int kRounds = 10;
constexpr int kResendWaitSeconds = 2;
constexpr int kPlainTries = 10;
constexpr int kPendingPolls = 3000;
constexpr uint8_t kProcessing = 0xFF;
// Every partition-service answer carries the session handle in its first
// two data bytes.
constexpr unsigned kHandleAnswerBytes = 5;

// What the command layer does with a partition-service status.
enum class StatusAction { Result, Wait, Overrun, ErrorCode };

struct StatusRow {
    const char *text;
    StatusAction action;
    int result;
};

// Statuses 0 to 22; 0, 20 and everything above 22 are read by GetErrorCode.
const StatusRow kStatusTable[] = {
    {nullptr, StatusAction::ErrorCode, 0},
    {"ESM_STATUS_CMD_NOT_IMPLEMENTED", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_PENDING", StatusAction::Result, kRequestUnfinished},
    {"ESM_STATUS_CMD_TIMEOUT", StatusAction::Wait, 0},
    {"ESM_STATUS_CMD_CANCELLED", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_ABORT", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_PENDING", StatusAction::Wait, 0},
    {"ESM_STATUS_CMD_NO_SUCH_DEVICE", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_DEVICE_BUSY", StatusAction::Wait, 0},
    {"ESM_STATUS_CMD_DEVICE_BAD", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_DEVICE_SPURIOUS_INTR", StatusAction::Wait, 0},
    {"ESM_STATUS_CMD_RESOURCE_LOCKED", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_INVALID_INDEX", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_ERROR", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_DATA_NOT_READY", StatusAction::Wait, 0},
    {"ESM_STATUS_CMD_DATA_UNDERRUN", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_CMD_DATA_OVERRUN", StatusAction::Overrun, 0},
    {"ESM_STATUS_DEVICE_NOT_READY", StatusAction::Wait, 0},
    {"ESM_STATUS_DEVICE_EMPTY", StatusAction::Result, kRequestFailed},
    {"ESM_STATUS_DEVICE_FULL", StatusAction::Result, kRequestFailed},
    {nullptr, StatusAction::ErrorCode, 0},
    {"ESM_STATUS_PENDING_DOIO_QUEUE", StatusAction::Wait, 0},
    {"ESM_STATUS_PENDING_BUSY_QUEUE", StatusAction::Wait, 0},
};
constexpr unsigned kStatusRows = sizeof kStatusTable / sizeof kStatusTable[0];

// Texts of GetErrorCode for the codes 0 to 8.
const char *const kKavloTexts[] = {
    "KAVLO returned SUCCESS\n",
    "KAVLO returned FAILURE\n",
    "KAVLO returned PENDING\n",
    "KAVLO returned INVALID\n",
    "KAVLO returned OVERFLOW\n",
    "KAVLO returned MASER_DISABLED\n",
    "KAVLO returned MASER_BMAP_IMAGE_INVALID\n",
    "KAVLO returned MASER_SESSION_IN_PROGRESS\n",
    "KAVLO returned MASER_PARTITIONS_ATTACHED\n",
};

struct CommandName {
    uint8_t number;
    const char *name;
};

const CommandName kCommandNames[] = {
    {0, "BeginMASERSession"},          {1, "EndMASERSession"},        {2, "ResetMASERSessionWD"},
    {3, "Getpartitionindexinfo"},      {4, "GetPartitionInfo"},       {5, "AttachPartitions"},
    {6, "DetachPartitions"},           {7, "CreateDynamicPartition"}, {8, "DeleteDynamicPartition"},
    {9, "SecureMASERUpdate"},          {10, "GetMASERStatus"},        {11, "ChangePartitionAccessType"},
    {12, "RegisterSSIBTask"},          {16, "getStateFlagCmd"},       {17, "setStateFlagCmd"},
    {18, "BeginMASERSessionExtended"}, {32, "BeginSecureUpdate"},     {34, "ProcessSecureUpdate"},
    {35, "EndSecureUpdate"},           {48, "GetCorvaneSystemInfo"},
};

// " 0x.." for each byte, never beyond the record's arrays.
std::string hexList(const uint8_t *bytes, uint32_t length, uint32_t capacity)
{
    std::string text;
    for (uint32_t i = 0; i < std::min(length, capacity); ++i)
        text += " 0x" + hexByte(bytes[i]);
    return text;
}

std::string requestDump(const _ZLQIPMICommandData &record)
{
    return " IPMIRequest[" + hexList(record.Request, record.RequestLength, ZLQIPMI_MAX_REQUEST_LENGTH) + "]\n";
}

std::string responseDump(const char *label, const _ZLQIPMICommandData &record)
{
    return label + hexList(record.Response, record.ResponseLength, ZLQIPMI_RESPONSE_BUFFER_SIZE) + "]\n";
}

void logRequest(const _ZLQIPMICommandData &record)
{
    if (!bMaserDebugLog)
        return;
    std::string name = record.Request[1] == OEM_PARTITION_SERVICE ? getIPMICommandName(record.Request[2]) : " ";
    MASER_LOG(name + requestDump(record));
}

void logResponse(const _ZLQIPMICommandData &record)
{
    if (bMaserDebugLog)
        MASER_LOG(responseDump(" IPMIResponse[", record));
}

// One send through the library object; false when no answer came or the
// answer does not even hold a completion code.
bool sendOnce(_ZLQIPMICommandData &record)
{
    return ProcessIPMIReuestResponseUsingZLQIPMI(&record) && answerHolds(record, 3);
}

// The statuses that wait and resend; the result of the round otherwise.
int actOnStatus(_ZLQIPMICommandData &record, int round, int &lastWait, bool &again)
{
    again = false;
    uint8_t status = record.Response[2];
    if (status >= kStatusRows || kStatusTable[status].action == StatusAction::ErrorCode)
        return GetErrorCode(&record);
    const StatusRow &row = kStatusTable[status];
    MASER_LOG(row.text);
    if (row.action == StatusAction::Result)
        return row.result;
    // A controller that keeps reporting a waiting status or an overrun
    // leaves the command unfinished after the last round.
    if (round == kRounds)
        return kRequestUnfinished;
    if (row.action == StatusAction::Wait || lastWait == kResendWaitSeconds) {
        CPlatformLayer::Sleep(kResendWaitSeconds);
        if (row.action == StatusAction::Wait)
            lastWait = kResendWaitSeconds;
    }
    again = true;
    return kRequestUnfinished;
}

} // namespace

void clearRecord(_ZLQIPMICommandData &record)
{
    std::memset(&record, 0, sizeof record);
}

bool answerHolds(const _ZLQIPMICommandData &record, unsigned bytes)
{
    return record.ResponseLength >= bytes;
}

void putLowFirst(_ZLQIPMICommandData &record, unsigned index, uint16_t value)
{
    record.Request[index] = static_cast<uint8_t>(value & 0xFF);
    record.Request[index + 1] = static_cast<uint8_t>(value >> 8);
}

std::string getIPMICommandName(uint8_t subCommand)
{
    for (const CommandName &entry : kCommandNames)
        if (entry.number == subCommand)
            return entry.name;
    return std::string();
}

int GetErrorCode(_ZLQIPMICommandData *record)
{
    uint8_t code = record->Response[2];
    if (code < sizeof kKavloTexts / sizeof kKavloTexts[0]) {
        MASER_LOG(kKavloTexts[code]);
        return code;
    }
    if (code == kProcessing) {
        MASER_LOG("KAVLO is processing\n");
        record->Response[2] = kRequestUnfinished;
        CPlatformLayer::Sleep(kResendWaitSeconds);
        return kRequestUnfinished;
    }
    if (bMaserDebugLog)
        MASER_LOG("Unrecognized KAVLO return code [0x" + hexByte(code) + "]");
    return kRequestFailed;
}

int ProcessMaserIPMICommand(_ZLQIPMICommandData *record)
{
    logRequest(*record);
    const _ZLQIPMICommandData prepared = *record;
    int lastWait = 0;
    for (int round = 1; round <= kRounds; ++round) {
        *record = prepared;
        if (!sendOnce(*record)) {
            MASER_LOG("ProcessMaserIPMICommand: ZOLTMCommand ERROR \n");
            return kRequestFailed;
        }
        logResponse(*record);
        bool again = false;
        int result = actOnStatus(*record, round, lastWait, again);
        if (!again)
            return result;
    }
    return kRequestUnfinished;
}

int OEMIPMIRequest(eOEMIPMIRequestType command, uint8_t subCommand, _ZLQIPMICommandData *record, uint16_t requestLength,
                   uint16_t responseLength)
{
    record->Request[0] = kOEMNetFn;
    record->Request[1] = command;
    record->Request[2] = subCommand;
    record->RequestLength = requestLength;
    record->ResponseLength = responseLength;
    return ProcessMaserIPMICommand(record);
}

int secureMaser::IPMIRequest(unsigned char subCommand, void *recordPointer, uint16_t requestLength,
                             uint16_t responseLength)
{
    auto *record = static_cast<_ZLQIPMICommandData *>(recordPointer);
    int result = OEMIPMIRequest(OEM_PARTITION_SERVICE, subCommand, record, requestLength, responseLength);
    if (result == kRequestSuccess) {
        if (!answerHolds(*record, kHandleAnswerBytes)) {
            MASER_LOG(" IPMIRequest answer too short: " + std::to_string(record->ResponseLength) + " bytes");
            return kRequestFailed;
        }
        uint16_t handle = static_cast<uint16_t>(record->Response[3] | (record->Response[4] << 8));
        if (handle != 0) {
            session.handle = handle;
            if (bMaserDebugLog)
                MASER_LOG("New Maser Handle = " + std::to_string(handle));
        }
        return kRequestSuccess;
    }
    if (bMaserDebugLog)
        MASER_LOG(" IPMIRequest completion code =" + hexByte(record->Response[2]));
    if (record->Response[2] == kRequestUnfinished && PollMaserCmdComplete(kPendingPolls, subCommand))
        return kRequestSuccess; // the poll ended with the final status 0
    return result;
}

bool ProcessIPMICommand(_ZLQIPMICommandData *record)
{
    MASER_LOG("ProcessIPMICommand Start\n");
    if (bMaserDebugLog)
        MASER_LOG(requestDump(*record));
    bool passed = false;
    for (int attempt = 1; attempt <= kPlainTries && !passed; ++attempt) {
        passed = ProcessIPMIReuestResponseUsingZLQIPMI(record);
        logResponse(*record);
        if (passed)
            MASER_LOG("ProcessIPMICommand Passed\n");
        else
            CPlatformLayer::Sleep(kResendWaitSeconds);
    }
    MASER_LOG("ProcessIPMICommand END\n");
    return passed;
}

int rstKavlo()
{
    _ZLQIPMICommandData record{};
    record.RequestLength = 2;
    record.ResponseLength = 0;
    record.Request[0] = 0x06; // application network function
    record.Request[1] = 0x02; // cold reset
    if (ProcessIPMICommand(&record))
        return 0;
    MASER_LOG("ZOLTMCommand ERROR from Kavlo reset\n");
    return 1;
}

int OEMIPMIRequestKavloReset(eOEMIPMIRequestType type, _ZLQIPMICommandData *record, uint16_t requestLength,
                             uint16_t responseLength)
{
    record->Request[0] = 0x0B;
    record->Request[1] = type;
    record->RequestLength = requestLength;
    record->ResponseLength = responseLength;
    if (ProcessIPMICommand(record))
        return GetErrorCode(record);
    MASER_LOG("ZOLTMCommand ERROR from Kavlo reset\n");
    return 1;
}
