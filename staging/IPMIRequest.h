// The command layer through which every staging request reaches the
// controller: retries and waits by partition-service status, the pending
// poll, plain requests with transport retries, and the request and answer
// dumps of the debug log.
#pragma once

#include <cstdint>
#include <string>

#include "zlq/ipmi/zlq_ipmi.h"

// The OEM command byte of a request of network function 0x30.
enum eOEMIPMIRequestType : uint8_t {
    OEM_PARTITION_SERVICE = 0xA2,
    OEM_PARTITION_SERVICE_TYPE = 0xAD,
    OEM_PARTITION_SERVICE_STATE = 0xAE,
    OEM_CAPABILITY_PROBE = 0xBF,
};

inline constexpr uint8_t kOEMNetFn = 0x30;

// Results of the request functions.
inline constexpr int kRequestSuccess = 0;
inline constexpr int kRequestFailed = 1;
inline constexpr int kRequestUnfinished = 2;

// The shared request record of the staging requests, and the poll's own.
extern _ZLQIPMICommandData IPMIReqBuf;
extern _ZLQIPMICommandData PollReqBuf;

// Clears a record before it is filled.
void clearRecord(_ZLQIPMICommandData &record);
// True when the answer holds at least the given number of bytes (counted
// from the network function byte); shorter answers are failed requests.
bool answerHolds(const _ZLQIPMICommandData &record, unsigned bytes);
// Writes a 16-bit value into two request bytes, low byte first.
void putLowFirst(_ZLQIPMICommandData &record, unsigned index, uint16_t value);

int OEMIPMIRequest(eOEMIPMIRequestType command, uint8_t subCommand, _ZLQIPMICommandData *record, uint16_t requestLength,
                   uint16_t responseLength);
int ProcessMaserIPMICommand(_ZLQIPMICommandData *record);
int GetErrorCode(_ZLQIPMICommandData *record);
std::string getIPMICommandName(uint8_t subCommand);
bool ProcessIPMICommand(_ZLQIPMICommandData *record);
int rstKavlo();
int OEMIPMIRequestKavloReset(eOEMIPMIRequestType type, _ZLQIPMICommandData *record, uint16_t requestLength,
                             uint16_t responseLength);
