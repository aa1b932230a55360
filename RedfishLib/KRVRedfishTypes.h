// The plain records and numbers that every class of the Redfish client
// shares: controller type, result codes, the connection record, the
// readiness settings and the interfaces of the authentication methods and of
// the USB NIC link.
#pragma once

#include <cstdint>
#include <string>

enum KRV_BMC_TYPES : int {
    KRV_BMC_UNDETERMINED = 0,
    KRV_BMC_KAVLO = 1,
    KRV_BMC_OPENBMC = 2,
};

// Result codes of the library (0 is success).
namespace KRVCode {
inline constexpr uint32_t Success = 0;
inline constexpr uint32_t Generic = 0xE000;  // also combined with an HTTP status
inline constexpr uint32_t CurlBase = 0xC000; // combined with a libcurl result
inline constexpr uint32_t LibraryMissing = 0xE001;
inline constexpr uint32_t UsbnicState = 0xE002;
inline constexpr uint32_t UsbnicSocket = 0xE003;
inline constexpr uint32_t NoMemory = 0xE004;
inline constexpr uint32_t MissingUrl = 0xE005;
inline constexpr uint32_t BadJson = 0xE006;
inline constexpr uint32_t NotInitialized = 0xE00A;
inline constexpr uint32_t BadArgument = 0xE00B;
inline constexpr uint32_t NoIpmiHelper = 0xE00F;
inline constexpr uint32_t NoBearerToken = 0xE010;
inline constexpr uint32_t TimedOut = CurlBase | 28; // a transfer ran out of time
} // namespace KRVCode

struct KRVRedfishLibInitParam {
    std::string logFileName;
};

struct KRVRedfishSocketInfo {
    int32_t addressFamily = 0; // 2 IPv4, 10 IPv6, 0 not determined
    int64_t port = 0;
    std::string host;
    std::string reserved;
};

class IKRVRedfishOAuthMethod {
public:
    virtual ~IKRVRedfishOAuthMethod() = default;
    virtual std::string GetOAuthToken() = 0;
};

class IKRVRedfishBasicAuthMethod {
public:
    virtual ~IKRVRedfishBasicAuthMethod() = default;
    virtual std::string GetUsername() = 0;
    virtual std::string GetPassword() = 0;
};

struct KRVRedfishAuthentication {
    uint32_t authenticationType = 0; // 0 bearer token, 1 basic
    void *method = nullptr;          // not owned

    IKRVRedfishOAuthMethod *oauth() const
    {
        return authenticationType == 0 ? static_cast<IKRVRedfishOAuthMethod *>(method) : nullptr;
    }
    IKRVRedfishBasicAuthMethod *basic() const
    {
        return authenticationType == 1 ? static_cast<IKRVRedfishBasicAuthMethod *>(method) : nullptr;
    }
};

struct KRVRedfishReadinessSettings {
    uint8_t vnReadinessCheck = 0;
    uint32_t maxReadinessWait = 0;
    int32_t readinessPollInterval = 0;
    int32_t maxJobWait = 0;
    int32_t jobPollInterval = 0;
    uint32_t taskStartAcceptance = 0;
    uint8_t bmcReadinessCheck = 0;
};

struct KRVRedfishConnection {
    KRVRedfishSocketInfo socketInfo;
    KRVRedfishAuthentication authentication;
    KRVRedfishReadinessSettings *readiness = nullptr; // not owned
};

// The controller's USB NIC as seen from the host.
class IKRVUsbnicInterface {
public:
    virtual ~IKRVUsbnicInterface() = default;
    virtual int Enable(std::string *address, int *port) = 0;
    virtual int Disable() = 0;
    virtual int IsEnabled(bool *enabled) = 0;
    virtual int ForceEnable(std::string *address, int *port) = 0;
    virtual int ForceDisable() = 0;
};
