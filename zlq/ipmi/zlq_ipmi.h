// Public interface of the ZLQ IPMI library: the request record, the settings
// record and the facade through which callers reach the management controller.
#pragma once

#include "zlq/zlq_export.h"

#include <cstdint>

class ZLQString;

// Settings of one session or of one request. Only RetryCount and
// RetryInterval (milliseconds) steer the transport; the polling fields are
// carried and copied.
struct _ZLQIPMIConfiguration {
    uint32_t PollingInterval;
    uint32_t PollingCount;
    uint32_t RetryCount;
    uint32_t RetryInterval;
    uint32_t PollingByte;    // response byte to poll; 0xFFFFFFFF means none
    uint8_t PollingStatus;
};

inline constexpr unsigned int ZLQIPMI_MAX_REQUEST_LENGTH = 255;
inline constexpr unsigned int ZLQIPMI_RESPONSE_BUFFER_SIZE = 257;
inline constexpr unsigned int ZLQIPMI_MAX_RESPONSE_LENGTH = 255;

// One IPMI exchange. Request: [0] network function, [1] command, [2..] data.
// Response: [0] network function, [1] command, [2] completion code, [3..] data.
// The response array holds 257 bytes; the library fills at most 255.
struct _ZLQIPMICommandData {
    _ZLQIPMIConfiguration* Configuration;
    uint32_t RequestLength;
    uint32_t ResponseLength;
    uint8_t Request[ZLQIPMI_MAX_REQUEST_LENGTH];
    uint8_t Response[ZLQIPMI_RESPONSE_BUFFER_SIZE];
};

// Results of the library.
enum : int {
    ZLQIPMI_SUCCESS = 0,
    ZLQIPMI_DRIVER_NOT_LOADABLE = 1,    // from Initialize only
    ZLQIPMI_INVALID_PARAMETER = 257,    // null/invalid record, or session start failure
    ZLQIPMI_NO_RESPONSE = 320,          // send failed, no answer, or answer too long
};

namespace zlqipmi {

// A program that takes stop requests says here how to ask whether one came
// (null, the default: none ever comes). Once one has, the library starts no
// session and loads no kernel module; the only host tool it still runs is
// the unloading of the modules it loaded, which puts back what it changed.
void SetStopQuery(bool (*stopRequested)());
bool StopRequested();

}  // namespace zlqipmi

// The operations a caller uses to reach the controller are virtual, so that a
// caller can be handed another implementation (a simulated controller in
// tests) through the same type.
class ZLQ_API ZLQIPMIInterfaceImpl {
public:
    ZLQIPMIInterfaceImpl();
    virtual ~ZLQIPMIInterfaceImpl();

    virtual int Initialize(const _ZLQIPMIConfiguration* configuration);
    int Initialize(ZLQString configurationFileName);
    virtual int IPMIRequest(_ZLQIPMICommandData* command);
    virtual int Release();
    void InitializeZLQLogger();

    ZLQIPMIInterfaceImpl(const ZLQIPMIInterfaceImpl&) = delete;
    ZLQIPMIInterfaceImpl& operator=(const ZLQIPMIInterfaceImpl&) = delete;
};
