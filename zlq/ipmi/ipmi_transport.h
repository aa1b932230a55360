// Inside of the IPMI library: the command wrapper handed to the transport,
// the transport interface and its OpenIPMI implementation.
#pragma once

#include "zlq/ipmi/zlq_ipmi.h"

#include <cstdint>
#include <string>

// View of one caller record for the transport. Does not own the record.
class CZLQIPMICommandData {
public:
    explicit CZLQIPMICommandData(_ZLQIPMICommandData* command);
    virtual ~CZLQIPMICommandData();

    unsigned int GetRetryCount() const;
    unsigned int GetRetryInterval() const;
    unsigned int GetPollCount() const;
    unsigned int GetPollInterval() const;
    unsigned int GetPollingByte() const;
    unsigned char GetPollingStatus() const;
    void SetRetryCount(unsigned int value);
    void SetRetryInterval(unsigned int value);
    void SetPollCount(unsigned int value);
    void SetPollInterval(unsigned int value);
    void SetPollingByteStatus(unsigned int pollingByte, unsigned char pollingStatus);

    _ZLQIPMIConfiguration* GetConfigurationData() const;
    void SetConfigurationData(_ZLQIPMIConfiguration* configuration);

    unsigned char* GetRequestBufferData() const;
    unsigned int GetRequestBufferLength() const;
    // Null when the offset lies outside the response array.
    unsigned char* GetResponseBufferData(unsigned int offset) const;
    unsigned int GetResponseBufferLength() const;
    void SetResponseBufferLength(unsigned int length);
    void SetRequestBufferData(unsigned char* data, unsigned int length);
    void SetResponseBufferData(unsigned char* data, unsigned int length);
    bool IsPollingRequired() const;

    _ZLQIPMICommandData* Record() const { return mCommand; }

    CZLQIPMICommandData(const CZLQIPMICommandData&) = delete;
    CZLQIPMICommandData& operator=(const CZLQIPMICommandData&) = delete;

private:
    _ZLQIPMICommandData* mCommand;
};

class IIPMICommandProcessor {
public:
    virtual ~IIPMICommandProcessor() = default;
    virtual int ExecuteCommand(CZLQIPMICommandData& command) = 0;
    virtual int Initialize() = 0;
};

// Sends requests through the OpenIPMI character device and waits for the
// matching answers.
class IPMIProcessor : public IIPMICommandProcessor {
public:
    IPMIProcessor();
    ~IPMIProcessor() override;
    int ExecuteCommand(CZLQIPMICommandData& command) override;
    int Initialize() override;

    int Process(CZLQIPMICommandData& command);
    void Release();
    void LogIPMIResponse(CZLQIPMICommandData& command);

    int Descriptor() const { return mFd; }

    IPMIProcessor(const IPMIProcessor&) = delete;
    IPMIProcessor& operator=(const IPMIProcessor&) = delete;

private:
    int mFd = 0;
};

class IPMICommandProcessorCreator {
public:
    // An initialised processor, or null when no IPMI device could be opened.
    static IIPMICommandProcessor* Create();
};

namespace zlqipmi {
// Starts the process-wide message identifiers at 1 again (tests only: the
// program numbers its requests from 1 once per process).
void ResetMessageIdForTests();
// True for completion codes that end the retries of a request.
bool IsFinalCompletionCode(unsigned char cc);
// Text of the request/response dump (the data of bearer-token exchanges is
// left out).
std::string DumpText(const _ZLQIPMICommandData& command);
// Next message identifier (process-wide, starting at 1).
uint32_t NextMessageId();
}  // namespace zlqipmi
