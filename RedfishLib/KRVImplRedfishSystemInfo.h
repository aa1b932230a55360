// What the controller's Redfish service says about the server and itself,
// and the waits that hold a caller back until the service can take jobs.
#pragma once

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishTypes.h"

#include <cjson/cJSON.h>

class IKRVRedfishVNAttributeInfo {
public:
    // Virtual because the getters of IKRVRedfishSystemInfo hand results out as interface pointers,
    // and deleting one through that pointer must also run the destructor of the final class.
    virtual ~IKRVRedfishVNAttributeInfo() = default;
    virtual std::string GetSystemID() = 0;
    virtual std::string GetVNServiceStatus() = 0;
    virtual std::string GetKavloServiceStatus() = 0;
};

class KRVImplRedfishVNAttribute final : public IKRVRedfishVNAttributeInfo {
public:
    // The strings are taken by value and moved into the members. The object is a snapshot: the
    // getters return copies of it and send no request.
    KRVImplRedfishVNAttribute(std::string systemId, std::string vnStatus, std::string kavloStatus)
        : m_systemId(std::move(systemId)), m_vnStatus(std::move(vnStatus)), m_kavloStatus(std::move(kavloStatus))
    {
    }
    std::string GetSystemID() override { return m_systemId; }
    std::string GetVNServiceStatus() override { return m_vnStatus; }
    std::string GetKavloServiceStatus() override { return m_kavloStatus; }

private:
    std::string m_systemId;
    std::string m_vnStatus;
    std::string m_kavloStatus;
};

class IKRVRedfishKavloInfo {
public:
    virtual ~IKRVRedfishKavloInfo() = default;
    virtual std::string GetFirmwareVersion() = 0;
};

class KRVImplRedfishKavloInfo final : public IKRVRedfishKavloInfo {
public:
    explicit KRVImplRedfishKavloInfo(std::string version) : m_version(std::move(version)) {}
    std::string GetFirmwareVersion() override { return m_version; }

private:
    std::string m_version;
};

class IKRVRedfishSystemInfo {
public:
    virtual ~IKRVRedfishSystemInfo() = default;
    // The int carries the result code and the object travels through out. The three getters that
    // fill an IKRVRedfishVNAttributeInfo share that one result type, whichever service they ask
    // about.
    virtual int GetVNAttributeInfo(IKRVRedfishVNAttributeInfo **out) = 0;
    virtual int GetVNServiceInfo(IKRVRedfishVNAttributeInfo **out) = 0;
    virtual int GetKavloServiceInfo(IKRVRedfishVNAttributeInfo **out) = 0;
    virtual int GetKavloInfo(IKRVRedfishKavloInfo **out) = 0;
};

class KRVImplRedfishSystemInfo final : public IKRVRedfishSystemInfo {
public:
    explicit KRVImplRedfishSystemInfo(const KRVRedfishConnection &connection);

    int GetVNAttributeInfo(IKRVRedfishVNAttributeInfo **out) override;
    int GetVNServiceInfo(IKRVRedfishVNAttributeInfo **out) override;
    int GetKavloServiceInfo(IKRVRedfishVNAttributeInfo **out) override;
    int GetKavloInfo(IKRVRedfishKavloInfo **out) override;
    int getRedfishWendalServiceStatus();
    int GetRemoteSystemGeneration();
    int waitTillKavloReadyToPerformJob();
    int waitTillVNReadyToPerformJob();
    int waitTillWendalReadyToPerformJob();

private:
    using Parse = std::function<void(cJSON *)>;
    int getAndParse(const char *uri, const Parse &parse, const char *documentLog);
    int sendQuerytoRedfishVNService(IKRVRedfishVNAttributeInfo **out);
    int waitForStatus(bool vn);
    // Static, so the answer rests on the code passed in and not on the state of a connection.
    static bool readinessActionMissing(int code);

    KRVRedfishSocketInfo m_socket;
    KRVRedfishAuthentication m_auth;
    int32_t m_generation = 0;
    // A raw pointer, and the class declares no destructor, so destroying this object does not free
    // the record. Whoever supplies it must keep it alive for as long as it is used here.
    KRVRedfishReadinessSettings *m_readiness = nullptr;
};
