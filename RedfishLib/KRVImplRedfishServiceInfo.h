// Where the controller's update service keeps its firmware inventory, takes
// uploads, starts installations and, on Tarnex controllers, rollbacks.
#pragma once

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishServices.h"

class KRVImplRedfishServiceInfo final : public IKRVRedfishServiceInfo {
public:
    KRVImplRedfishServiceInfo(const std::string &baseUri, const KRVRedfishConnection &connection);

    bool IsServiceEnabled() override;
    std::string GetInventoryURL() override;
    std::string GetUploadURL() override;
    std::string GetInstallURL() override;
    std::string GetRollbackKavloTarnexURL() override;

    static const std::string EMPTY_URL;

private:
    std::string queriedUrl(const std::string &member);
    void sendQuerytoRedfishService();
    // Calls refreshUSBNIConnection, so m_socket can differ after it returns. The response holds
    // the last answer, and the caller releases it.
    int retryQuerytoRedfishService(int retryCount, int unused, KRVCurlCommon::HttpResponse &response);
    void parseServiceQueryResponse(const std::string &body);
    void parseServiceQueryResponseWendal(const std::string &body);
    int refreshUSBNIConnection(std::string &host, int64_t &port);

    std::string m_baseUri;
    bool m_serviceEnabled = false;
    KRVRedfishSocketInfo m_socket;
    KRVRedfishAuthentication m_auth;
    // In these four paths, empty means not known yet and makes the matching getter query again, so
    // a path the controller does not offer costs a query on each call.
    std::string m_inventoryURL;
    std::string m_uploadURL;
    std::string m_installURL;
    std::string m_rollbackURL;
    KRV_BMC_TYPES m_eConnectedBMCType = KRV_BMC_KAVLO;
    // Generation 0 together with the Kavlo default selects parseServiceQueryResponse, as it is not
    // above 5.
    int32_t m_genType = 0;
};
