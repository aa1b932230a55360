/*
 * Runs a Redfish request together with everything it needs around it. ExecuteRedfishCall opens an
 * operation deadline, sets up library, NIC and token, waits until the controller is ready, sends
 * through the object registered for the operation number, and then tears down, after a failed
 * set-up too. The status members record how far the set-up came, and FinalizeRedfishInterface
 * reads them to decide what to undo. m_connection holds raw pointers to objects owned by other
 * members, so these have to live until the request is over.
 */
#include "RedfishLib/KRVRedfishCRUDWrapper.h"

#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <exception>

namespace {
const std::string kRule(91, '-');
}

KRVRedfishCRUDOperation::KRVRedfishCRUDOperation()
{
    // The type comes back through the reference. Without an IPMI helper it stays
    // KRV_BMC_UNDETERMINED, and InitializeRedfishInterface then runs neither readiness wait.
    SetBMCType(m_bmcType);
    // Built once and reused by later calls; send hands the chosen object fresh parameters each
    // time.
    m_operations[KRV_REDFISH_GET] = std::make_unique<KRVRedfishGETURI>();
    m_operations[KRV_REDFISH_POST] = std::make_unique<KRVRedfishPOSTURI>();
    m_operations[KRV_REDFISH_FILE_UPLOAD] = std::make_unique<KRVRedfishFileUpload>();
    m_operations[KRV_REDFISH_FILE_UPLOAD_FOR_POST_DATA] = std::make_unique<KRVRedfishFileUploadForPostData>();
}

KRVRedfishCRUDOperation::~KRVRedfishCRUDOperation() = default;

int KRVRedfishCRUDOperation::SetBMCType(KRV_BMC_TYPES &type)
{
    if (!KRVUsbnicIPMIHelper::Create())
        return KRVCode::NoIpmiHelper;
    if (KRVUsbnicIPMIHelper::GetIf()->GetConnectedBMC(type) != 0)
        KRV_LOG("SetBMCType::Failed to Get Connected BMC");
    return KRVCode::Generic;
}

int KRVRedfishCRUDOperation::ExecuteRedfishCall(int operation, std::string uri, std::string &response, std::string body,
                                                std::string filePath)
{
    KRVOperationDeadline deadline; // the whole call, from the library's start to its end
    int r = InitializeRedfishInterface();
    if (r == 0) {
        IKRVRedfishCRUDInterface *op = CreateRedfishCRUDInterfaceObj(operation);
        // An operation number without an entry sends nothing, but the teardown below still runs.
        if (op == nullptr) {
            KRV_LOG("KRVRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Failed");
        } else {
            KRV_LOG("KRVRedfishCRUDOperation::ExecuteRedfishCall() CreateRedfishInterfaceObj Success");
            KRV_LOG("%s", body.c_str());
            send(op, std::move(uri), response, std::move(body), std::move(filePath));
        }
    } else if (r == -2) {
        KRV_LOG("KRVRedfishCRUDOperation::ExecuteRedfishCall() InitializeRedfishInterface failed, device not ready");
        // No HTTP status is negative, so the caller can tell a controller that was not ready from
        // one that answered.
        m_httpStatus = -1;
    }
    // Also needed after a failed set-up, which may have left the library initialised or the NIC
    // enabled.
    FinalizeRedfishInterface();
    KRV_LOG("%s", kRule.c_str());
    return m_httpStatus;
}

void KRVRedfishCRUDOperation::send(IKRVRedfishCRUDInterface *op, std::string uri, std::string &response,
                                   std::string body, std::string filePath)
{
    KRVCurlCommon::HttpResponse record;
    op->SetParams(std::move(uri), std::move(body), std::move(filePath));
    op->Execute(m_connection, &record);
    // Status, body and header are taken from the same record, so the getters describe one and the
    // same answer. The record itself ends with this method.
    m_httpStatus = static_cast<int>(record.httpStatus);
    response = record.BodyText();
    m_responseBody = response;
    m_responseHeader = record.HeaderText();
    KRV_LOG("RESPONSE :%s", m_responseBody.c_str());
    KRV_LOG("RESPONSE HEADER :%s", m_responseHeader.c_str());
}

IKRVRedfishCRUDInterface *KRVRedfishCRUDOperation::CreateRedfishCRUDInterfaceObj(int operation)
{
    // operator[] would insert an empty entry for an unknown number; find leaves the map as it is.
    auto it = m_operations.find(operation);
    return it != m_operations.end() ? it->second.get() : nullptr;
}

// Library, USB NIC and bearer token; 0 when the call can go on.
int KRVRedfishCRUDOperation::setUpLibraryAndNic(std::string &host, int &port)
{
    try {
        m_param.logFileName = "debug_status.log";
        m_initStatus = static_cast<int>(API_KRV_REDFISH::Initialize(m_param));
        KRV_LOG("%s", kRule.c_str());
        KRV_LOG("RedfishLib Initiaze  error code %d\n", m_initStatus); // sic: the library's own text
    } catch (const std::exception &) {
        KRV_LOG("KRVRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught while calling "
                "API_KRV_REDFISH::Initialize");
    }
    if (m_initStatus != 0)
        return -1;
    KRV_LOG("RedfishLib Intialize successful"); // sic
    // Stays null when the creation throws, and the check after the reset then ends the set-up.
    IKRVUsbnicInterface *nic = nullptr;
    try {
        API_KRV_REDFISH::CreateUsbnicInterface(&nic);
    } catch (const std::exception &) {
        KRV_LOG("KRVRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught while calling "
                "API_KRV_REDFISH::CreateUsbnicInterface");
    }
    // The member takes ownership before the NIC is enabled, so the teardown releases it even when
    // a later step fails.
    m_UsbnicIF.reset(nic);
    if (!m_UsbnicIF)
        return -1;
    // Kept in a member because the teardown switches the NIC off only when this is 0.
    m_usbnicStatus = USBNicInterfaceEnable(m_UsbnicIF.get(), host, port);
    KRV_LOG("Nic Address: %s", host.c_str());
    if (m_usbnicStatus != 0)
        return -1;
    IKRVRedfishOAuthMethod *method = nullptr;
    try {
        m_oauthStatus = static_cast<int>(API_KRV_REDFISH::CreateRedfishOAuthAuthIF(&method));
    } catch (const std::exception &) {
        KRV_LOG("KRVRedfishCRUDOperation::InitializeRedfishInterface() Unexpected Exception caught while calling "
                "API_KRV_REDFISH::CreateRedfishOAuthAuthIF");
    }
    // m_oauth owns the method from here on; AddAuthInfo later puts only the raw pointer into the
    // connection.
    m_oauth.reset(method);
    if (m_oauthStatus == static_cast<int>(KRVCode::NoMemory))
        return -1;
    KRV_LOG("CreateRedfishOAuth succeeded");
    return 0;
}

int KRVRedfishCRUDOperation::InitializeRedfishInterface()
{
    std::string host;
    int port = 0;
    if (setUpLibraryAndNic(host, port) != 0)
        return -1;
    // With std::nothrow a lack of memory leaves m_readiness null instead of throwing, and the
    // connection's pointer is then null as well.
    m_readiness.reset(new (std::nothrow) KRVRedfishReadinessSettings{1, 720, 30, 1800, 10, 1, 1});
    m_connection.readiness = m_readiness.get();
    AddSocketInfo(m_connection, host, port);
    AddAuthInfo(m_oauth.get(), m_connection);
    // Built after socket and token data are filled in, because it is given the connection at
    // construction.
    KRVImplRedfishSystemInfo systemInfo(m_connection);
    // A controller type that matches neither branch keeps this 0, so the call goes on without
    // waiting.
    int wait = 0;
    if (m_bmcType == KRV_BMC_KAVLO) {
        KRV_LOG("waitTillKavloReadyToPerformJob");
        wait = systemInfo.waitTillKavloReadyToPerformJob();
    } else if (m_bmcType == KRV_BMC_OPENBMC) {
        KRV_LOG("waitTillWendalReadyToPerformJob");
        wait = systemInfo.waitTillWendalReadyToPerformJob();
    }
    // Generic is the one wait result that stops the call. -2 keeps this case apart from the -1 of
    // a failed set-up, and ExecuteRedfishCall reports the two differently.
    return wait == static_cast<int>(KRVCode::Generic) ? -2 : 0;
}

// Only an IPv6 literal is put in square brackets; an IPv4 address in
// brackets is not a valid URL host.
int KRVRedfishCRUDOperation::USBNicInterfaceEnable(IKRVUsbnicInterface *nic, std::string &host, int &port)
{
    KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceEnable start");
    // Returned for a null nic and after an exception; being non-zero, it ends the set-up and keeps
    // the teardown from disabling the NIC.
    int result = -4;
    if (nic != nullptr) {
        try {
            result = nic->Enable(&host, &port);
            if (host.find(':') != std::string::npos)
                host = "[" + host + "]";
            KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceEnable :: %s", host.c_str());
        } catch (const std::exception &) {
            KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceEnable Unexpected Exception caught");
            result = -4;
        }
        KRV_LOG("USB NIC enable:return:%d", result);
    }
    KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceEnable  End");
    return result;
}

void KRVRedfishCRUDOperation::AddSocketInfo(KRVRedfishConnection &connection, const std::string &host, int port)
{
    KRV_LOG("KRVRedfishCRUDOperation::AddSocketInfo start");
    connection.socketInfo.host = host;
    connection.socketInfo.reserved.clear();
    connection.socketInfo.port = port;
    KRV_LOG("KRVRedfishCRUDOperation::AddSocketInfo end");
}

void KRVRedfishCRUDOperation::AddAuthInfo(IKRVRedfishOAuthMethod *method, KRVRedfishConnection &connection)
{
    KRV_LOG("KRVRedfishCRUDOperation::AddAuthInfo start");
    // FindControllerKind treats type 0 as in-band access, asked over IPMI, and type 1 as remote
    // access.
    connection.authentication.authenticationType = 0;
    connection.authentication.method = method;
    KRV_LOG("KRVRedfishCRUDOperation::AddAuthInfo End");
}

int KRVRedfishCRUDOperation::USBNicInterfaceDisable(IKRVUsbnicInterface *nic)
{
    KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceDisable start");
    int result = -4;
    if (nic != nullptr) {
        try {
            // FinalizeRedfishInterface does not read this result, so a failed disable does not
            // hold up the rest of the teardown.
            result = nic->Disable();
        } catch (const std::exception &) {
            KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceDisable Unexpected Exception caught");
            result = -4;
        }
        KRV_LOG("USB NIC disable:return:%d", result);
    }
    KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceDisable End");
    return result;
}

void KRVRedfishCRUDOperation::FinalizeRedfishInterface()
{
    KRV_LOG("KRVRedfishCRUDOperation::FinalizeRedfishInterface()");
    // The set-up stops right after a failed Initialize, before it creates a NIC or token object,
    // so there is nothing to undo.
    if (m_initStatus != 0)
        return;
    KRV_LOG("KRVRedfishCRUDOperation::m_initStatus");
    if (m_UsbnicIF) {
        KRV_LOG("KRVRedfishCRUDOperation::m_UsbnicIF");
        if (m_usbnicStatus == 0) {
            // The token method is destroyed while the link still stands, in case its destructor
            // needs the controller; swapping this with the disable would take the link away first.
            m_oauth.reset();
            KRV_LOG("KRVRedfishCRUDOperation::USBNicInterfaceDisable");
            USBNicInterfaceDisable(m_UsbnicIF.get());
        }
        m_UsbnicIF.reset();
    }
    // Covers the paths where the NIC was missing or not enabled; on an already empty pointer it
    // does nothing.
    m_oauth.reset();
    // m_connection lives as long as this object, so both raw pointers are cleared; otherwise they
    // would point at freed memory between calls.
    m_connection.authentication.method = nullptr;
    m_connection.readiness = nullptr;
    m_readiness.reset();
    try {
        // Comes last, once the objects obtained from the library have been destroyed.
        API_KRV_REDFISH::Finalize();
    } catch (const std::exception &) {
        KRV_LOG("KRVRedfishCRUDOperation::FinalizeRedfishInterface() Unexpected Exception caught during "
                "API_KRV_REDFISH::Finalize");
    }
}
