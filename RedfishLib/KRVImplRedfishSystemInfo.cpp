/*
 * Reads system, controller and readiness data from the Redfish service and waits until the
 * controller reports that it is ready. The GET queries share getAndParse, which turns the
 * transfer, the HTTP status and the JSON parse into one code and runs a callback on the document.
 * The VN service is asked by POST, and that answer feeds both the Kavlo and the VN wait, while the
 * OpenBMC wait reads the manager resource. The waits take their switches, poll interval and limit
 * from the readiness settings and also stop at the operation deadline.
 */
#include "RedfishLib/KRVImplRedfishSystemInfo.h"

#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishHelpers.h"

namespace {
const char *const kSystemUri = "/redfish/v1/Systems/System.Embedded.1";
const char *const kVNServiceUri = "/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneVNService/Actions/"
                                  "CorvaneVNService.GetRemoteServicesAPIStatus";
const char *const kKavloUri = "/redfish/v1/Managers/Kavlo.Embedded.1";
const char *const kOpenBmcUri = "/redfish/v1/Managers/bmc";
const char *const kGenerationUri = "/redfish/v1/Systems/System.Embedded.1/Oem/Corvane/CorvaneSystem/System.Embedded.1";

// Gives the node behind the last name, or null as soon as one is missing: path(doc, {"Oem",
// "Corvane"}) on {"Oem": {}} is null. The node belongs to the document and goes with it.
cJSON *path(cJSON *root, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        root = root != nullptr ? cJSON_GetObjectItem(root, n) : nullptr;
    return root;
}
} // namespace

// The readiness settings may be null; the waits then return 0 without a query.
KRVImplRedfishSystemInfo::KRVImplRedfishSystemInfo(const KRVRedfishConnection &connection)
    : m_socket(connection.socketInfo), m_auth(connection.authentication), m_readiness(connection.readiness)
{
}

// GET of one resource with the transport's retries; the JSON answer of a
// 2xx status is handed to parse. Gives the code of the query.
int KRVImplRedfishSystemInfo::getAndParse(const char *uri, const Parse &parse, const char *documentLog)
{
    if (m_socket.host.empty())
        return KRVCode::Generic;
    KRVCurlCommon::HttpResponse response;
    uint32_t r = KRVCurlCommon::GetURL(m_socket, uri, m_auth, &response, true);
    // A transfer that succeeded can still carry an error status, so the status is turned into a
    // code before the body is parsed.
    if (r == 0)
        r = KRVCurlCommon::ConvertHTTPStatus(response.httpStatus);
    if (r == 0) {
        KRVJson doc = KRVParseJson(response.BodyText());
        if (!doc) {
            r = KRVCode::BadJson;
        } else {
            // documentLog is a format that takes one string. parse runs while doc is alive and
            // must copy whatever it wants to keep.
            KRV_LOG(documentLog, KRVPrintJson(doc.get()).c_str());
            parse(doc.get());
        }
    }
    if (response.body) // a transfer that completed, whatever its status
        KRV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
    KRV_LOG("Ret code = %d", static_cast<int>(r));
    return static_cast<int>(r);
}

int KRVImplRedfishSystemInfo::GetVNAttributeInfo(IKRVRedfishVNAttributeInfo **out)
{
    return getAndParse(
        kSystemUri,
        [&](cJSON *doc) {
            // A document without this node still gives the caller an object, with an empty id.
            // After a failed query the callback does not run and *out is left as it was, so it
            // should start as null. The caller owns the object.
            cJSON *system = path(doc, {"Oem", "Corvane", "CorvaneSystem"});
            std::string id;
            if (system != nullptr)
                id = API_KRV_REDFISH::convertDecToHexa(API_KRV_REDFISH::extractJSONStrValue(system, "SystemID"));
            if (out != nullptr)
                *out = new KRVImplRedfishVNAttribute(id, "", "");
        },
        "Redfish Vn Attr Resp = %s");
}

// One POST serves both waits, as the VNStatus and Status of the answer go into the same object.
// *out is written only when the answer was JSON, and the caller then owns the object. The code is
// the one PostURL gives, with no conversion of the status as in getAndParse.
int KRVImplRedfishSystemInfo::sendQuerytoRedfishVNService(IKRVRedfishVNAttributeInfo **out)
{
    KRV_LOG("sendQuerytoRedfishVNService start");
    if (m_socket.host.empty())
        return KRVCode::Generic;
    auto info = KRVCurlCommon::CreateConnectionInfo(m_socket, kVNServiceUri, m_auth);
    auto headers = KRVCurlCommon::CreateHttpHeader(m_auth);
    headers["Content-Type"] = "application/json";
    // No parameters are sent, but the body is still a JSON object, {}.
    KRVJson empty(cJSON_CreateObject());
    if (!empty)
        return KRVCode::Generic;
    std::string body = KRVPrintJson(empty.get());
    KRVCurlCommon::HttpResponse response;
    uint32_t r = KRVCurlCommon::PostURL(info, headers, &response, body);
    if (r == 0) {
        KRV_LOG("PostData: %s", body.c_str());
        KRVJson doc = KRVParseJson(response.BodyText());
        if (!doc) {
            r = KRVCode::BadJson;
        } else {
            std::string vn = API_KRV_REDFISH::extractJSONStrValue(doc.get(), "VNStatus");
            std::string status = API_KRV_REDFISH::extractJSONStrValue(doc.get(), "Status");
            KRV_LOG(" Status = %s, Vn Status JSON = %s", status.c_str(), KRVPrintJson(doc.get()).c_str());
            if (out != nullptr)
                *out = new KRVImplRedfishVNAttribute("", vn, status);
        }
    }
    KRV_LOG("sendQuerytoRedfishVNService HTTP_Status = %d , Ret code = %d", static_cast<int>(response.httpStatus),
            static_cast<int>(r));
    return static_cast<int>(r);
}

int KRVImplRedfishSystemInfo::GetVNServiceInfo(IKRVRedfishVNAttributeInfo **out)
{
    return sendQuerytoRedfishVNService(out);
}

// The same query as GetVNServiceInfo; the caller picks the status it needs from the object.
int KRVImplRedfishSystemInfo::GetKavloServiceInfo(IKRVRedfishVNAttributeInfo **out)
{
    return sendQuerytoRedfishVNService(out);
}

int KRVImplRedfishSystemInfo::GetKavloInfo(IKRVRedfishKavloInfo **out)
{
    return getAndParse(
        kKavloUri,
        [&](cJSON *doc) {
            if (out != nullptr)
                *out = new KRVImplRedfishKavloInfo(API_KRV_REDFISH::extractJSONStrValue(doc, "FirmwareVersion"));
        },
        " KavloServiceQueryResponse = %s");
}

int KRVImplRedfishSystemInfo::getRedfishWendalServiceStatus()
{
    // Starts as not ready, so a missing Oem node or any value other than the two accepted below
    // gives Generic.
    int ready = KRVCode::Generic;
    int r = getAndParse(
        kOpenBmcUri,
        [&](cJSON *doc) {
            cJSON *corvane = path(doc, {"Oem", "Corvane"});
            std::string value = corvane != nullptr ? API_KRV_REDFISH::extractJSONStrValue(corvane, "BMCReady") : "";
            if (value == "Ready" || value == "true") {
                KRV_LOG("BMCReady is %s", value.c_str());
                ready = 0;
            }
            KRV_LOG("BMC Oem Attr Resp = %s", KRVPrintJson(corvane).c_str());
        },
        "%s");
    // The query's own code goes first, which lets the wait recognise a 404. Generic from ready is
    // left for a controller that answered without being ready.
    return r != 0 ? r : ready;
}

int KRVImplRedfishSystemInfo::GetRemoteSystemGeneration()
{
    if (m_socket.host.empty()) {
        KRV_LOG("IP Address Invalid");
        return KRVCode::Generic;
    }
    KRVCurlCommon::HttpResponse response;
    // Counting from 3 down to 0 allows four GETs. Ten seconds follow each 401, 500 or 503, so the
    // pauses add up to 40 seconds at most.
    for (int retry = 3; retry >= 0; --retry) {
        response.Release();
        response.httpStatus = -1;
        uint32_t r = KRVCurlCommon::GetURL(m_socket, kGenerationUri, m_auth, &response, true);
        int status = static_cast<int>(response.httpStatus);
        if (status != 500 && status != 503 && status != 401) {
            KRV_LOG(" QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount=%d, retcode=%d", status, retry,
                    static_cast<int>(r));
            break;
        }
        // Ends the retries but not the method: the body of the last answer, if there is one, is
        // still read below.
        if (KRVOperationDeadline::PassedIn("QuerytoRedfishServiceSystemGeneration"))
            break;
        KRV_LOG(" QuerytoRedfishServiceSystemGeneration HTTP Status: %d, RetryCount = %d, sleepSec = %d, retCode=%d",
                status, retry, 10, static_cast<int>(r));
        API_KRV_REDFISH::Sleeper().SleepSeconds(10);
    }
    if (!response.body)
        return 0;
    KRVJson doc = KRVParseJson(response.BodyText());
    std::string text = doc ? API_KRV_REDFISH::extractJSONStrValue(doc.get(), "SystemGeneration") : "";
    // An answer without the field leaves m_generation at its earlier value, while a text with none
    // of the names sets it to 0.
    if (!text.empty()) {
        const std::pair<const char *, int> names[] = {
            {"Borlin", 2}, {"Cashet", 3}, {"Dimrow", 4}, {"Fernoth", 5}, {"Tarnex", 6}};
        m_generation = 0;
        // The name may stand anywhere in the text and the first match in table order decides, so
        // "Dimrow Server" gives 4.
        for (const auto &[name, code] : names)
            if (text.find(name) != std::string::npos) {
                m_generation = code;
                break;
            }
    }
    KRV_LOG("parseServiceQueryResponseForRemoteSystemGeneration response = %s", KRVPrintJson(doc.get()).c_str());
    return m_generation;
}

// A readiness query the service answers 404 asks for something the service
// does not have: asking again cannot make it ready.
bool KRVImplRedfishSystemInfo::readinessActionMissing(int code)
{
    if (code != static_cast<int>(KRVCode::Generic | 404))
        return false;
    KRV_LOG("The service has no such readiness resource (404); the readiness wait ends");
    return true;
}

// The Kavlo (vn false) and VN (vn true) waits: query the VN service every
// poll interval until the status asked for is "Ready" or the limit passes.
int KRVImplRedfishSystemInfo::waitForStatus(bool vn)
{
    const char *name = vn ? "waitTillVNReady" : "waitTillKavloReady";
    KRV_LOG("%s start", name);
    if (m_readiness == nullptr) {
        KRV_LOG("VN Ready object is NULL");
        return 0;
    }
    if (m_readiness->vnReadinessCheck == 0) {
        KRV_LOG("VN Ready check is false.");
        return 0;
    }
    long slept = 0;
    for (;;) {
        // Null at the start of each round, because a failed query does not write it. owned frees
        // the object at the end of the round, and without one status is "", which is not ready.
        IKRVRedfishVNAttributeInfo *answer = nullptr;
        int r = sendQuerytoRedfishVNService(&answer);
        std::unique_ptr<IKRVRedfishVNAttributeInfo> owned(answer);
        std::string status = owned ? (vn ? owned->GetVNServiceStatus() : owned->GetKavloServiceStatus()) : "";
        if ((vn || r == 0) && status == "Ready") {
            if (vn)
                KRV_LOG("waitTillVNReady VN is ready to : %s", status.c_str());
            else
                KRV_LOG("waitTillKavlo is : %s", status.c_str());
            return 0;
        }
        // This test and the deadline come before the pause, so neither case sleeps for another
        // interval.
        if (readinessActionMissing(r))
            return KRVCode::Generic; // what the wait gives once it has run out
        if (KRVOperationDeadline::PassedIn(name))
            return KRVCode::TimedOut;
        API_KRV_REDFISH::Sleeper().SleepSeconds(static_cast<unsigned>(m_readiness->readinessPollInterval));
        slept += m_readiness->readinessPollInterval;
        KRV_LOG(vn ? "waitTillVNReady VN is not ready. Waiting for %ld havingwith max wait time %u"
                   : "waitTillKavlo is not ready. Waiting for %ld havingwith max wait time %u",
                slept, m_readiness->maxReadinessWait);
        // The limit itself is still allowed. With an interval of 10 and a limit of 30, queries go
        // out after 0, 10, 20 and 30 seconds of pauses; the fourth pause makes 40, which is over
        // the limit, and the wait ends without another query.
        if (slept > static_cast<long>(m_readiness->maxReadinessWait))
            return KRVCode::Generic;
    }
}

int KRVImplRedfishSystemInfo::waitTillKavloReadyToPerformJob()
{
    return waitForStatus(false);
}

int KRVImplRedfishSystemInfo::waitTillVNReadyToPerformJob()
{
    return waitForStatus(true);
}

int KRVImplRedfishSystemInfo::waitTillWendalReadyToPerformJob()
{
    KRV_LOG("waitTillWendalReady start");
    if (m_readiness == nullptr) {
        KRV_LOG("BMC Ready object is NULL");
        return 0;
    }
    // This switch belongs to the OpenBMC wait alone; the interval and the limit are shared with
    // waitForStatus.
    if (m_readiness->bmcReadinessCheck == 0) {
        KRV_LOG("BMC Ready check is false.");
        return 0;
    }
    long slept = 0;
    for (;;) {
        int r = getRedfishWendalServiceStatus();
        if (r == 0)
            return 0;
        if (readinessActionMissing(r))
            return r; // what the wait gives once it has run out
        if (KRVOperationDeadline::PassedIn("waitTillWendalReady"))
            return KRVCode::TimedOut;
        API_KRV_REDFISH::Sleeper().SleepSeconds(static_cast<unsigned>(m_readiness->readinessPollInterval));
        slept += m_readiness->readinessPollInterval;
        KRV_LOG("waitTillBMC is not ready. Waiting for %ld havingwith max wait time %u", slept,
                m_readiness->maxReadinessWait);
        // Counts like waitForStatus but returns the code of the last query, so the caller can tell
        // a failed query from a controller that answered and was not ready.
        if (slept > static_cast<long>(m_readiness->maxReadinessWait))
            return r;
    }
}
