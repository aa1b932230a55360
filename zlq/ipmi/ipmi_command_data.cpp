/*
 * Gives plain accessors and length-checked copying over a command record that belongs to the
 * caller. The constructor clears the response bytes and the polling result; after that the methods
 * read and write the record directly, so changes show to whoever else holds it. The retry and
 * polling accessors go through the record's Configuration pointer and need it to be set, while the
 * request and response methods need only the record.
 */
#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_transport.h"

#include <cstring>

CZLQIPMICommandData::CZLQIPMICommandData(_ZLQIPMICommandData* command) : mCommand(command) {
    ZLQIPMI_INFO("CZLQIPMICommandData::CZLQIPMICommandData() Entering");
    // A null record passes here, but the accessors dereference mCommand without a test.
    if (mCommand) {
        std::memset(mCommand->Response, 0, sizeof mCommand->Response);
        if (mCommand->Configuration) {
            // Zero is an ordinary value to IsPollingRequired, which therefore answers true until
            // the byte is set to 0xFFFFFFFF.
            mCommand->Configuration->PollingByte = 0;
            mCommand->Configuration->PollingStatus = 0;
        }
    }
    ZLQIPMI_INFO("CZLQIPMICommandData::CZLQIPMICommandData() Leaving");
}

CZLQIPMICommandData::~CZLQIPMICommandData() {
    ZLQIPMI_INFO("CZLQIPMICommandData::~CZLQIPMICommandData() Entering");
    ZLQIPMI_INFO("CZLQIPMICommandData::~CZLQIPMICommandData() Leaving");
}

unsigned int CZLQIPMICommandData::GetRetryCount() const { return mCommand->Configuration->RetryCount; }
unsigned int CZLQIPMICommandData::GetRetryInterval() const { return mCommand->Configuration->RetryInterval; }
unsigned int CZLQIPMICommandData::GetPollCount() const { return mCommand->Configuration->PollingCount; }
unsigned int CZLQIPMICommandData::GetPollInterval() const { return mCommand->Configuration->PollingInterval; }
unsigned int CZLQIPMICommandData::GetPollingByte() const { return mCommand->Configuration->PollingByte; }
unsigned char CZLQIPMICommandData::GetPollingStatus() const { return mCommand->Configuration->PollingStatus; }
void CZLQIPMICommandData::SetRetryCount(unsigned int value) { mCommand->Configuration->RetryCount = value; }
void CZLQIPMICommandData::SetRetryInterval(unsigned int value) { mCommand->Configuration->RetryInterval = value; }
void CZLQIPMICommandData::SetPollCount(unsigned int value) { mCommand->Configuration->PollingCount = value; }
void CZLQIPMICommandData::SetPollInterval(unsigned int value) { mCommand->Configuration->PollingInterval = value; }
void CZLQIPMICommandData::SetPollingByteStatus(unsigned int pollingByte, unsigned char pollingStatus) {
    mCommand->Configuration->PollingByte = pollingByte;
    mCommand->Configuration->PollingStatus = pollingStatus;
}

_ZLQIPMIConfiguration* CZLQIPMICommandData::GetConfigurationData() const { return mCommand->Configuration; }
// Swaps the pointer only: the former configuration is not freed, and the polling fields of the new
// one are not cleared as the constructor does.
void CZLQIPMICommandData::SetConfigurationData(_ZLQIPMIConfiguration* configuration) {
    mCommand->Configuration = configuration;
}

unsigned char* CZLQIPMICommandData::GetRequestBufferData() const { return mCommand->Request; }
unsigned int CZLQIPMICommandData::GetRequestBufferLength() const { return mCommand->RequestLength; }

unsigned char* CZLQIPMICommandData::GetResponseBufferData(unsigned int offset) const {
    // A valid offset gives a pointer into the record's own buffer, with
    // ZLQIPMI_RESPONSE_BUFFER_SIZE minus offset bytes available from there.
    if (offset >= ZLQIPMI_RESPONSE_BUFFER_SIZE) return nullptr;
    return mCommand->Response + offset;
}
unsigned int CZLQIPMICommandData::GetResponseBufferLength() const { return mCommand->ResponseLength; }
void CZLQIPMICommandData::SetResponseBufferLength(unsigned int length) { mCommand->ResponseLength = length; }

void CZLQIPMICommandData::SetRequestBufferData(unsigned char* data, unsigned int length) {
    // A request that is too long changes nothing: the former bytes and length stay, and the caller
    // learns of it only through the log.
    if (length > ZLQIPMI_MAX_REQUEST_LENGTH) {  // 256 and more
        ZLQIPMI_INFO("CZLQIPMICommandData::SetRequestBufferData(), Requested Buffer length is greater than Maximum Request length");
        return;
    }
    mCommand->RequestLength = length;
    if (data) std::memcpy(mCommand->Request, data, length);
}

void CZLQIPMICommandData::SetResponseBufferData(unsigned char* data, unsigned int length) {
    if (length >= 256) {
        ZLQIPMI_INFO("CZLQIPMICommandData::SetResponseBufferData(), Response length is greater than Maximum Buffer length");
        return;
    }
    mCommand->ResponseLength = length;
    // With null data the length changes but the bytes stay. A shorter response leaves old bytes
    // behind it: 10 bytes stored after 20 overwrite offsets 0 to 9, while 10 to 19 keep their
    // values.
    if (data) std::memcpy(mCommand->Response, data, length);
}

bool CZLQIPMICommandData::IsPollingRequired() const {
    if (mCommand->Configuration->PollingByte != 0xFFFFFFFFu) {
        ZLQIPMI_INFO(" CZLQIPMICommandData::IsPollingRequired(), Polling is required ");
        return true;
    }
    ZLQIPMI_INFO(" CZLQIPMICommandData::IsPollingRequired(), Polling is not required ");
    return false;
}
