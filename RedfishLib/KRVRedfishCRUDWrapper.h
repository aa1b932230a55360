// One Redfish request against the controller from start to end: controller
// type, library, USB NIC, bearer token, readiness wait, the request, and all
// of it taken down again.
#pragma once

#include "RedfishLib/KRVImplRedfishCRUDInterface.h"
#include "RedfishLib/KRVRedfishTypes.h"

#include <map>
#include <memory>
#include <string>

// These values are the keys under which the constructor registers its operation objects.
// ExecuteRedfishCall takes a plain int, so a number outside 1 to 4 compiles but finds no object,
// and no request is sent.
enum KRV_REDFISH_URL_CALL_TYPE : int {
    KRV_REDFISH_GET = 1,
    KRV_REDFISH_POST = 2,
    KRV_REDFISH_FILE_UPLOAD = 3,
    KRV_REDFISH_FILE_UPLOAD_FOR_POST_DATA = 4,
};

// One object can serve several calls in turn, but they must not overlap: host, token, status and
// answer of the current call all sit in members. The controller type is determined once, in the
// constructor.
class KRVRedfishCRUDOperation {
public:
    KRVRedfishCRUDOperation();
    ~KRVRedfishCRUDOperation();
    KRVRedfishCRUDOperation(const KRVRedfishCRUDOperation &) = delete;
    KRVRedfishCRUDOperation &operator=(const KRVRedfishCRUDOperation &) = delete;

    // Returns the HTTP status, or -1 when the controller did not become ready.
    int ExecuteRedfishCall(int operation, std::string uri, std::string &response, std::string body,
                           std::string filePath);
    KRV_BMC_TYPES GetConnectedBMCType() const { return m_bmcType; }
    int getHttpStatus() const { return m_httpStatus; }
    std::string getResponseBody() const { return m_responseBody; }
    std::string getResponseHeader() const { return m_responseHeader; }

private:
    // 0 means the request can go out, -1 that a set-up step failed, -2 that the readiness wait
    // failed.
    int InitializeRedfishInterface();
    int setUpLibraryAndNic(std::string &host, int &port);
    int USBNicInterfaceEnable(IKRVUsbnicInterface *nic, std::string &host, int &port);
    void AddSocketInfo(KRVRedfishConnection &connection, const std::string &host, int port);
    void AddAuthInfo(IKRVRedfishOAuthMethod *method, KRVRedfishConnection &connection);
    IKRVRedfishCRUDInterface *CreateRedfishCRUDInterfaceObj(int operation);
    void send(IKRVRedfishCRUDInterface *op, std::string uri, std::string &response, std::string body,
              std::string filePath);
    void FinalizeRedfishInterface();
    int USBNicInterfaceDisable(IKRVUsbnicInterface *nic);
    int SetBMCType(KRV_BMC_TYPES &type);

    std::map<int, std::unique_ptr<IKRVRedfishCRUDInterface>> m_operations;
    // -4 stands for a step that has not run yet; the teardown tests these values against 0.
    int m_usbnicStatus = -4;
    int m_initStatus = -4;
    int m_oauthStatus = -4;
    KRVRedfishLibInitParam m_param;
    // Owner of the object that m_connection.authentication.method points to during a call.
    std::unique_ptr<IKRVRedfishOAuthMethod> m_oauth;
    std::unique_ptr<IKRVUsbnicInterface> m_UsbnicIF;
    KRVRedfishConnection m_connection;
    // The readiness settings of the current call; freed with the call.
    std::unique_ptr<KRVRedfishReadinessSettings> m_readiness;
    KRV_BMC_TYPES m_bmcType = KRV_BMC_UNDETERMINED;
    std::string m_responseBody;
    std::string m_responseHeader;
    int m_httpStatus = 0;
};
