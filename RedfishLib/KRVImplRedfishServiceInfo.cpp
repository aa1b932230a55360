/*
 * Reads the controller's update service resource and keeps the paths it reports. The constructor
 * settles controller type and generation, which later pick the parser. A URL getter whose path is
 * still empty starts a query: a GET of the base URI with retries, whose answer the chosen parser
 * stores in the members. A path once found is therefore returned without another request, while
 * the enabled flag is queried anew on each call. During the retries the stored host and port may
 * be replaced by those of a renewed USB NIC, and later requests then use the new address.
 */
#include "RedfishLib/KRVImplRedfishServiceInfo.h"

#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <memory>

using API_KRV_REDFISH::extractJSONStrValue;
using API_KRV_REDFISH::UsablePath;

const std::string KRVImplRedfishServiceInfo::EMPTY_URL;

KRVImplRedfishServiceInfo::KRVImplRedfishServiceInfo(const std::string &baseUri, const KRVRedfishConnection &connection)
    : m_baseUri(baseUri), m_socket(connection.socketInfo), m_auth(connection.authentication)
{
    // The answer's form depends on type and generation: a failed type query
    // leaves the Kavlo type and the generation is still asked.
    API_KRV_REDFISH::FindControllerKind(connection, m_eConnectedBMCType, m_genType, false);
}

bool KRVImplRedfishServiceInfo::IsServiceEnabled()
{
    // A query that fails leaves the flag at its last value, which is false at first.
    sendQuerytoRedfishService();
    return m_serviceEnabled;
}

std::string KRVImplRedfishServiceInfo::queriedUrl(const std::string &member)
{
    // The parameter refers to one of this object's own fields, so the query fills it in place and
    // the second test sees the new value. With a copy, the first call would give an empty path
    // even after a good answer.
    if (member.empty())
        sendQuerytoRedfishService();
    return member.empty() ? EMPTY_URL : member;
}

std::string KRVImplRedfishServiceInfo::GetInventoryURL()
{
    return queriedUrl(m_inventoryURL);
}

std::string KRVImplRedfishServiceInfo::GetUploadURL()
{
    return queriedUrl(m_uploadURL);
}

std::string KRVImplRedfishServiceInfo::GetInstallURL()
{
    return queriedUrl(m_installURL);
}

std::string KRVImplRedfishServiceInfo::GetRollbackKavloTarnexURL()
{
    return queriedUrl(m_rollbackURL);
}

// Up to retryCount + 1 GETs: 500, 503 and 401 pause 10 seconds and try
// again, no answer at all renews the USB NIC (three times at most), any
// other status ends the loop. Gives the code of the last GET.
int KRVImplRedfishServiceInfo::retryQuerytoRedfishService(int retryCount, int, KRVCurlCommon::HttpResponse &response)
{
    int refreshes = 3;
    uint32_t code = 0;
    for (;;) {
        // Status -1 is set before each GET, so a status left from the previous try cannot be taken
        // for this one's; -1 afterwards stands for no answer.
        response.Release();
        response.httpStatus = -1;
        code = KRVCurlCommon::GetURL(m_socket, m_baseUri, m_auth, &response, false);
        int status = static_cast<int>(response.httpStatus);
        const bool again = status == 500 || status == 503 || status == 401 || status == -1;
        // Tested before the pause and the NIC renewal, so a query past its deadline starts
        // neither. A final status such as 200 does not come through here.
        if (again && KRVOperationDeadline::Passed()) {
            KRV_LOG(" retryQuerytoRedfishService HTTP Status: %d, retcode=%d, the query's deadline has passed", status,
                    static_cast<int>(code));
            break;
        }
        if (status == 500 || status == 503 || status == 401) {
            KRV_LOG(" retryQuerytoRedfishService HTTP Status: %d, RetryCount = %d, sleepSec = %d, retCode=%d", status,
                    retryCount, 10, static_cast<int>(code));
            API_KRV_REDFISH::Sleeper().SleepSeconds(10);
        } else if (status == -1) {
            // If nothing ever answers and retryCount is 10, the first three of the eleven GETs are
            // each followed by a renewal; the later ones follow each other without a pause.
            if (refreshes > 0) {
                refreshUSBNIConnection(m_socket.host, m_socket.port);
                --refreshes;
            }
        } else {
            KRV_LOG(" retryQuerytoRedfishService HTTP Status: %d, RetryCount=%d, retcode=%d", status, retryCount,
                    static_cast<int>(code));
            break;
        }
        if (retryCount == 0)
            break;
        --retryCount;
    }
    return static_cast<int>(code);
}

void KRVImplRedfishServiceInfo::sendQuerytoRedfishService()
{
    if (m_socket.host.empty()) {
        KRV_LOG("IP Address Invalid");
        return;
    }
    // Stays in scope for the whole query, because the retry loop checks the deadline through the
    // static Passed().
    KRVOperationDeadline deadline;
    KRVCurlCommon::HttpResponse response;
    int code = retryQuerytoRedfishService(10, 0, response);
    if (code == 0) {
        // OpenBMC takes the Wendal form at any generation, other types only above generation 5.
        // Kavlo with generation 6 goes there, with 5 to parseServiceQueryResponse.
        bool wendal = m_eConnectedBMCType == KRV_BMC_OPENBMC || m_genType > 5;
        if (wendal)
            parseServiceQueryResponseWendal(response.BodyText());
        else if (m_eConnectedBMCType == KRV_BMC_KAVLO)
            parseServiceQueryResponse(response.BodyText());
    }
    KRV_LOG("sendQuerytoRedfishService Ret code = %d", code);
    response.Release();
}

void KRVImplRedfishServiceInfo::parseServiceQueryResponse(const std::string &body)
{
    KRVJson doc = KRVParseJson(body);
    if (doc) {
        m_serviceEnabled = extractJSONStrValue(doc.get(), "ServiceEnabled") == "true";
        cJSON *inventory = cJSON_GetObjectItem(doc.get(), "FirmwareInventory");
        if (cJSON_IsObject(inventory)) {
            m_inventoryURL = UsablePath(extractJSONStrValue(inventory, "@odata.id"));
            // This form has no separate upload path: uploads go to the inventory path.
            m_uploadURL = m_inventoryURL;
        }
        cJSON *actions = cJSON_GetObjectItem(doc.get(), "Actions");
        cJSON *oem = actions != nullptr ? cJSON_GetObjectItem(actions, "Oem") : nullptr;
        // The key below Oem is not checked: its first child is taken as the install action,
        // whatever its name.
        if (cJSON_IsObject(oem) && oem->child != nullptr)
            m_installURL = UsablePath(extractJSONStrValue(oem->child, "target"));
    }
    KRV_LOG("sendQueryredfish response = %s", KRVPrintJson(doc.get()).c_str());
}

void KRVImplRedfishServiceInfo::parseServiceQueryResponseWendal(const std::string &body)
{
    KRVJson doc = KRVParseJson(body);
    if (!doc) {
        KRV_LOG("sendQueryredfish response Wendal = %s", "");
        return;
    }
    cJSON *inventory = cJSON_GetObjectItem(doc.get(), "FirmwareInventory");
    if (cJSON_IsObject(inventory))
        m_inventoryURL = UsablePath(extractJSONStrValue(inventory, "@odata.id"));
    m_installURL = UsablePath(extractJSONStrValue(doc.get(), "HttpPushUri"));
    m_uploadURL = UsablePath(extractJSONStrValue(doc.get(), "MultipartHttpPushUri"));
    // A multipart path wins over HttpPushUri for both uploads and installs. With "/push" and
    // "/multi" both become "/multi"; without the multipart path both are "/push". The flag set
    // along with it belongs to no instance and must match the path chosen here.
    if (!m_uploadURL.empty()) {
        m_installURL = m_uploadURL;
        KRVCurlCommon::isMultipartHttpPushUri = true;
        if (m_eConnectedBMCType == KRV_BMC_KAVLO)
            m_rollbackURL = m_uploadURL;
    } else {
        m_uploadURL = m_installURL;
        KRVCurlCommon::isMultipartHttpPushUri = false;
    }
    KRV_LOG("sendQueryredfish response Wendal = %s", KRVPrintJson(doc.get()).c_str());
}

// The controller stopped answering: bring its USB NIC down and up again and
// take the address it then gives. The interface is made without the
// library lock: the factories query the service while they hold it.
int KRVImplRedfishServiceInfo::refreshUSBNIConnection(std::string &host, int64_t &port)
{
    KRV_LOG("Refreshing the usbnic channel connection.");
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::Create() ? KRVUsbnicIPMIHelper::GetIf() : nullptr;
    // Every path returns 0. The caller sees the outcome only in host and port, which refer to the
    // fields of m_socket.
    if (helper == nullptr)
        return 0;
    std::unique_ptr<IKRVUsbnicInterface> nic(API_KRV_REDFISH::NewUsbnicInterface(helper));
    if (!nic)
        return 0;
    nic->ForceDisable();
    API_KRV_REDFISH::Sleeper().SleepSeconds(10);
    KRV_LOG("USBNIC Connection disabled");
    std::string address;
    int newPort = 0;
    // Both values change together, and only when enabling succeeded and gave an address; otherwise
    // the next GET goes to the old one.
    if (nic->ForceEnable(&address, &newPort) == 0 && !address.empty()) {
        KRV_LOG("USBNIC Connection enabled");
        host = address;
        port = newPort;
    }
    return 0;
}
