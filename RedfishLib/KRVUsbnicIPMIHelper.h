// The Redfish client's one door to the controller over IPMI: USB NIC state,
// address and port, pass-through mode, the bearer token, the controller type
// and the server generation; and the process-wide answer whether the host
// runs a VMkernel.
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ZLQIPMIInterfaceImpl;

class KRVUsbnicIPMIHelper {
public:
    static bool Create();
    static KRVUsbnicIPMIHelper *GetIf();
    static void Delete();

    int GetNICStatus(bool *enabled);
    int GetNICStatusTarnex(bool *enabled);
    int GetNICPort(int *port);
    int GetNICIpAddrLength(int *length);
    int GetNICIpAddr(std::string *address);
    int GetNICIpAddr_Tarnex(std::string *address);
    int SetIPandPTMode(bool enable);
    int SetIPandPTModeTarnex(bool enable);
    int SetKavloIPAddr(const std::string &text);
    int SetKavloIPAddrTarnex(const std::string &text);
    int SetHostIPAddr(const std::string &text);
    int SetHostIPAddrTarnex(const std::string &text);
    int SetIPSubnetAddr();
    int SetIPSubnetAddrTarnex();
    int SetVLANId();
    int GetOAuthTokenLength(unsigned short *length);
    std::string GetOAuthToken();
    int GetLockDownStatus(bool *locked);
    int GetConnectedBMC(KRV_BMC_TYPES &type);
    int GetSystemGeneration();
    bool KavloAvailable();
    // Whether a token read from the controller may be sent.
    static bool UsableBearerToken(const std::string &token, size_t announcedLength);

    int StoredGeneration() const { return m_generation; }
    KRV_BMC_TYPES StoredBMCType() const { return m_bmcType; }
    // A Kavlo controller of the Tarnex generation or later.
    bool IsTarnex() const { return m_bmcType == KRV_BMC_KAVLO && m_generation > 5; }

    ~KRVUsbnicIPMIHelper();

private:
    explicit KRVUsbnicIPMIHelper(ZLQIPMIInterfaceImpl *ipmi);

    struct Answer {
        bool transported = false;
        int result = 1;            // 1 transport failure, else the completion code
        std::vector<uint8_t> data; // response data after the completion code
        uint8_t byte(size_t k) const { return k < data.size() ? data[k] : 0; }
    };
    Answer send(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t> &data, uint32_t capacity);
    int sendText(uint8_t subfamily, uint8_t selector, const std::string &text, const char *logText);
    int setDataForOAuth();
    std::string getOAuthPart(unsigned offset, unsigned length);
    bool readToken(std::string &token);

    int m_generation = -1;
    uint8_t m_address[16] = {};
    uint8_t m_subnet[4] = {};
    KRV_BMC_TYPES m_bmcType = KRV_BMC_UNDETERMINED;
    std::unique_ptr<ZLQIPMIInterfaceImpl> m_ipmi;
};

inline constexpr unsigned OAUTH_REQUEST_LEN = 64;

class KRVSingletonQueryHostOS {
public:
    static KRVSingletonQueryHostOS *GetInstance();
    bool IsESXiKernel();
    // Test seam: the kernel name read in place of uname's (empty: uname).
    static void SetKernelNameForTest(const std::string &name);

private:
    bool m_isVmkernel = false;
};
