/*
 * Installs firmware over Redfish in one of two ways, chosen from the controller kind and
 * generation that setBMCType stores in the object. The Kavlo way reads the inventory's ETag,
 * uploads the image under it, posts an install request naming the uploaded item and waits on the
 * job named in the answer's Location header. The HttpPushUri way sends the file in one POST, on
 * OpenBMC after setting the push apply time, and follows the returned task or job. Readiness is
 * checked before each upload attempt, and the loops that pause ask KRVOperationDeadline whether to
 * go on. Other methods wait for a controller reset or query the host over IPMI.
 */
#include "RedfishLib/KRVImplRedfishSoftwareUpdate.h"

#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <memory>
#include <optional>

namespace {
const char *const KRV_OPENBMC_HPUO_APPLY_TIME_ONRESET = "OnReset";

// Transport failures are carried as 0xC000|error, so curl error 7 arrives as 0xC007 and counts
// here. An HTTP failure, 0xE000|error, lies above the range: 404 is 0x194 and gives 0xE194, which
// is not taken for a transport failure. 0xC000 alone, with no error number in it, does not count
// either.
bool curlFailure(int r)
{
    return r >= 0xC001 && r <= 0xDFFF;
}
} // namespace

// Starts as two empty strings, so a copy handed out before a job wait has found a message carries
// empty texts.
KRVRedfishUpdateJobMessage krvredfishupdatejobmessage{"", ""};

// The connection is copied, but its readiness member is a pointer, so the settings it refers to
// must outlive this object.
KRVImplRedfishSoftwareUpdate::KRVImplRedfishSoftwareUpdate(const KRVRedfishConnection &connection,
                                                           std::string inventoryURL, std::string installURL,
                                                           std::string uploadURL, std::string rollbackURL)
    : m_inventoryURL(std::move(inventoryURL)), m_installURL(std::move(installURL)), m_uploadURL(std::move(uploadURL)),
      m_rollbackURL(std::move(rollbackURL)), m_connection(connection)
{
}

void KRVImplRedfishSoftwareUpdate::localsleep(unsigned seconds)
{
    API_KRV_REDFISH::Sleeper().SleepSeconds(seconds);
}

KRVCurlCommon::HeaderMap KRVImplRedfishSoftwareUpdate::jsonHeaders() const
{
    KRVCurlCommon::HeaderMap headers = KRVCurlCommon::CreateHttpHeader(m_connection.authentication);
    headers["Content-Type"] = "application/json";
    return headers;
}

KRVCurlCommon::ConnectionInfo KRVImplRedfishSoftwareUpdate::connectionTo(const std::string &path) const
{
    return KRVCurlCommon::CreateConnectionInfo(m_connection.socketInfo, path, m_connection.authentication);
}

// A copy of the process-wide job message for the caller.
KRVRedfishUpdateJobMessage *
KRVImplRedfishSoftwareUpdate::handOutJobMessage(IKRVRedfishUpdateJobMessage **jobMessage) const
{
    // When the allocation gives null, *jobMessage stays as the caller left it and the result is
    // nullptr.
    auto *made = new (std::nothrow)
        KRVRedfishUpdateJobMessage(krvredfishupdatejobmessage.m_jobMessage, krvredfishupdatejobmessage.m_jobMessageID);
    // On success the new object belongs to whoever holds *jobMessage. Without a place to store it
    // the copy is deleted below; deleting a null pointer does nothing.
    if (made != nullptr && jobMessage != nullptr) {
        *jobMessage = made;
        KRV_LOG("Job Message: %s", made->m_jobMessage.c_str());
        KRV_LOG("Job MessageId: %s", made->m_jobMessageID.c_str());
        return made;
    }
    delete made;
    return nullptr;
}

// The format must take two strings, the header's name and then its value. Values pass through
// RedactedHeaderValue because the map was built from the authentication data.
void KRVImplRedfishSoftwareUpdate::logUploadHeaders(const char *format, const KRVCurlCommon::HeaderMap &headers) const
{
    for (const auto &[name, value] : headers)
        API_KRV_REDFISH::dbgLog(__FILE__, __LINE__, format, name.c_str(),
                                KRVCurlCommon::RedactedHeaderValue(name, value).c_str());
}

// The controller's kind is found first, since the choice of path and the readiness waits depend on
// it. *jobMessage is written on the Kavlo upload-and-install path alone, so a caller should set it
// to null beforehand and test it afterwards.
int KRVImplRedfishSoftwareUpdate::InstallPackage(const char *filePath, IKRVRedfishUpdateJobMessage **jobMessage)
{
    KRVOperationDeadline deadline; // the whole install, from the controller's kind to the job's end
    if (setBMCType() != 0) {
        KRV_LOG("Failed to retreive BMC type");
        return KRVCode::Generic;
    }
    KRV_LOG("m_eConnectedBMCType = [%d] m_genType = [%d]", static_cast<int>(m_eConnectedBMCType), m_genType);
    // OpenBMC takes the push path whatever its generation, and so does a Kavlo controller above
    // generation 5: Kavlo with m_genType 6 goes in here, Kavlo with 5 goes on to the separate
    // upload and install below.
    if (m_eConnectedBMCType == KRV_BMC_OPENBMC || m_genType > 5)
        return InstallPackageWendal(filePath);
    if (m_eConnectedBMCType != KRV_BMC_KAVLO)
        return KRVCode::Generic;
    IKRVRedfishSoftwareUpdate *self = this;
    int r = self->InstallPackage(filePath);
    // Done whether or not the install succeeded, so that the caller can also read the message that
    // belongs to a failed job.
    handOutJobMessage(jobMessage);
    return r;
}

int KRVImplRedfishSoftwareUpdate::setBMCType()
{
    // With an authenticationType above 1 no query is made. The kind and generation keep their
    // values, which on a new object are KRV_BMC_KAVLO and 0, and m_kindFound is not touched.
    if (m_connection.authentication.authenticationType > 1)
        return 0;
    int r = API_KRV_REDFISH::FindControllerKind(m_connection, m_eConnectedBMCType, m_genType, true);
    // Follows the latest lookup, so a failed one sets it back to false.
    m_kindFound = r == 0;
    return r;
}

// The Kavlo path: upload guarded by the inventory's ETag, a separate install
// request, then the job wait.
int KRVImplRedfishSoftwareUpdate::InstallPackage(const char *filePath)
{
    KRV_LOG("InstallPackage start");
    // This overload is public and can be entered directly, so it opens a deadline of its own. The
    // variable is not read anywhere: PassedIn is static, and what counts is that the object lives
    // until the method returns.
    KRVOperationDeadline deadline;
    KRVCurlCommon::HttpResponse response;
    int r = 0;
    // Readiness is asked again before each attempt. A transport failure comes round again, for
    // three attempts at most; success and other codes leave by the break and are told apart after
    // the loop.
    for (int attempt = 1;; ++attempt) {
        if (waitTillKavloReady() == static_cast<int>(KRVCode::Generic)) {
            KRV_LOG("Kavlo not Ready Status: %d", static_cast<int>(KRVCode::Generic));
            return KRVCode::Generic;
        }
        // Drops what the previous attempt left, so that neither its headers nor its status can be
        // taken for this attempt's. -1 is no HTTP status.
        response.Release();
        response.httpStatus = -1;
        r = uploadFileToServer(filePath, &response);
        if (r == 0 || !curlFailure(r))
            break;
        KRV_LOG("Curl Error: (0xC000|error) : %d", r);
        // Asked before the pause, so that an operation already out of time does not sleep ten
        // seconds more.
        if (KRVOperationDeadline::PassedIn("InstallPackage"))
            return KRVCode::TimedOut;
        KRV_LOG("Sleep for 10 seconds and retry upload");
        localsleep(10);
        if (attempt == 3) {
            KRV_LOG("InstallPackage RetCode: %d", r);
            return r;
        }
    }
    if (r != 0) {
        KRV_LOG("KRVImplRedfishSoftwareUpdate::InstallPackageWendal failed with HTTP error code (0xE000|error) : %d",
                r);
        KRV_LOG("InstallPackage RetCode: %d", r);
        return r;
    }
    // The upload's Location names the uploaded item, while the Location of the install answer
    // names the job. The two responses are kept in separate objects so that they cannot be mixed
    // up.
    std::string body = createPostFieldsForUpdate(response.HeaderText());
    KRVCurlCommon::HttpResponse install;
    r = installFirmware(body, &install);
    if (r == 0) {
        // Without a job address there is nothing to wait on.
        std::string job = getJobIDLocationURI(install);
        r = job.empty() ? static_cast<int>(KRVCode::Generic) : getJobStatus(job);
    }
    KRV_LOG("HTTP Status: %d", static_cast<int>(install.httpStatus));
    KRV_LOG("InstallPackage RetCode: %d", r);
    return r;
}

// With If-Match an HTTP server refuses the upload when the inventory's ETag is no longer the one
// that was read, so the inventory is fetched anew on each call. An error from that fetch is
// returned unchanged, which means that a transport failure there also leads to InstallPackage's
// next attempt.
int KRVImplRedfishSoftwareUpdate::uploadFileToServer(const char *filePath, KRVCurlCommon::HttpResponse *response)
{
    KRV_LOG("uploadFileToServer start");
    if (filePath == nullptr || response == nullptr)
        return KRVCode::Generic;
    KRVCurlCommon::HeaderMap inventoryHeaders;
    int r = getInventoryHeader(inventoryHeaders);
    if (r != 0)
        return r;
    KRVCurlCommon::HeaderMap headers = KRVCurlCommon::CreateHttpHeader(m_connection.authentication);
    headers["If-Match"] = getEtagFromInvHeader(inventoryHeaders);
    r = static_cast<int>(KRVCurlCommon::FileUpload(connectionTo(m_uploadURL), headers, response, filePath));
    KRV_LOG("uploadFileToServer retCode = %d, HttpStatus : %d", r, static_cast<int>(response->httpStatus));
    return r;
}

int KRVImplRedfishSoftwareUpdate::getInventoryHeader(KRVCurlCommon::HeaderMap &map)
{
    KRV_LOG("getInventoryHeader start");
    KRVCurlCommon::HttpResponse response;
    int r = getInventory(&response);
    // The map is filled after a successful query only; otherwise it stays as the caller passed it.
    if (r == 0)
        API_KRV_REDFISH::parseHttpHeader(response.HeaderText(), &map);
    KRV_LOG("getInventoryHeader retCode = %d, HttpStatus : %d , response=%s", r, static_cast<int>(response.httpStatus),
            response.BodyText().c_str());
    return r;
}

int KRVImplRedfishSoftwareUpdate::getInventory(KRVCurlCommon::HttpResponse *response)
{
    uint32_t r = 0;
    // Counting from 10 down to 0 allows 11 GETs. A pause of ten seconds follows each 401, 500 or
    // 503, so the pauses add up to 110 seconds at most before the last code is returned. Any other
    // status ends the loop, also one still at the -1 set here.
    for (int left = 10; left >= 0; --left) {
        response->Release();
        response->httpStatus = -1;
        r = KRVCurlCommon::GetURL(m_connection.socketInfo, m_inventoryURL, m_connection.authentication, response, true);
        int status = static_cast<int>(response->httpStatus);
        if (status != 401 && status != 500 && status != 503) {
            KRV_LOG(" getInventory HTTP Status: %d", status);
            break;
        }
        if (KRVOperationDeadline::PassedIn("getInventory"))
            return KRVCode::TimedOut;
        KRV_LOG(" getInventory HTTP Status: %d, sleepSec = %d, retCount = %d", status, 10, left);
        localsleep(10);
    }
    return static_cast<int>(r);
}

std::string KRVImplRedfishSoftwareUpdate::getEtagFromInvHeader(const KRVCurlCommon::HeaderMap &map)
{
    auto found = map.find("ETag");
    KRV_LOG("Etag Data Found: %s", found != map.end() ? "True" : "False");
    return found != map.end() ? found->second : std::string();
}

std::string KRVImplRedfishSoftwareUpdate::getJobIDLocationURI(const KRVCurlCommon::HttpResponse &response) const
{
    KRVCurlCommon::HeaderMap map;
    API_KRV_REDFISH::parseHttpHeader(response.HeaderText(), &map);
    auto found = map.find("Location");
    // HTTP header names carry no case, so the lower-case spelling is tried as well.
    if (found == map.end())
        found = map.find("location");
    // An empty result covers both a missing header and a Location that LocationPath does not
    // accept as a path on this controller. Both install paths turn it into Generic, because they
    // have no job to follow.
    std::string location =
        found != map.end() ? API_KRV_REDFISH::LocationPath(found->second, m_connection.socketInfo) : std::string();
    if (found != map.end() && location.empty())
        KRV_LOG("The Location [%s] is no path on this controller; it is not followed", found->second.c_str());
    KRV_LOG("Job ID Location Data Found: %s, LocationURI = [%s]", location.empty() ? "False" : "True",
            location.c_str());
    return location;
}

// Gives {"SoftwareIdentityURIs": ["<Location>"], "InstallUpon": "NextReboot"}. The Location of the
// upload's answer goes in unchanged, while getJobIDLocationURI reduces its one to a path. Without
// the header, or when the JSON objects cannot be made, the body is "".
std::string KRVImplRedfishSoftwareUpdate::createPostFieldsForUpdate(const std::string &headerBlock)
{
    KRVCurlCommon::HeaderMap map;
    API_KRV_REDFISH::parseHttpHeader(headerBlock, &map);
    std::string body;
    auto found = map.find("Location");
    if (found != map.end()) {
        KRVJson doc(cJSON_CreateObject());
        cJSON *uris = doc ? cJSON_AddArrayToObject(doc.get(), "SoftwareIdentityURIs") : nullptr;
        if (uris != nullptr) {
            // The array takes over the new string and doc owns the array, so the whole tree goes
            // with doc.
            cJSON_AddItemToArray(uris, cJSON_CreateString(found->second.c_str()));
            cJSON_AddStringToObject(doc.get(), "InstallUpon", "NextReboot");
            body = KRVPrintJson(doc.get());
        }
    }
    KRV_LOG("PostData: %s", body.c_str());
    return body;
}

int KRVImplRedfishSoftwareUpdate::installFirmware(const std::string &body, KRVCurlCommon::HttpResponse *response)
{
    KRV_LOG("installFirmware start");
    if (response == nullptr)
        return KRVCode::Generic;
    int r = static_cast<int>(KRVCurlCommon::PostURL(connectionTo(m_installURL), jsonHeaders(), response, body));
    KRV_LOG("PostData : %s", body.c_str());
    KRV_LOG("installFirmware retCode = %d, HttpStatus : %d, response = %s", r, static_cast<int>(response->httpStatus),
            response->BodyText().c_str());
    return r;
}

// The HttpPushUri path (OpenBMC controllers and Tarnex-generation Kavlo
// controllers): one POST uploads the file and starts the update. A push
// apply time changed for an upload that then failed is set back.
int KRVImplRedfishSoftwareUpdate::InstallPackageWendal(const char *filePath)
{
    std::optional<std::string> applyTimeBefore; // known once this install changed it
    bool uploaded = false;
    // Each return of this method has to pass through here, or the controller would keep "OnReset"
    // after a failed upload. Once uploaded is true the new setting stays, even when the job itself
    // fails later.
    auto finish = [&](int code) {
        if (applyTimeBefore && !uploaded)
            restoreHttpPushApplyTime(*applyTimeBefore);
        return code;
    };
    int r = 0;
    for (int attempt = 1;; ++attempt) {
        if (m_eConnectedBMCType != KRV_BMC_OPENBMC && m_eConnectedBMCType != KRV_BMC_KAVLO) {
            KRV_LOG("BMC is not ready");
            return finish(KRVCode::Generic);
        }
        // Either wait gives 0 at once when its check is switched off or there are no settings, and
        // the upload then starts without asking the controller.
        r = m_eConnectedBMCType == KRV_BMC_OPENBMC ? waitTillWendalReady() : waitTillKavloReady();
        if (r != 0) {
            KRV_LOG("BMC is not ready");
            return finish(r);
        }
        if (m_eConnectedBMCType == KRV_BMC_OPENBMC) {
            // The old value is read once, before the first change. Suppose it was "Immediate" and
            // the first upload broke off: a second reading would find the "OnReset" set by this
            // install, and the restore would then leave that in place.
            std::string before = applyTimeBefore ? *applyTimeBefore : readHttpPushApplyTime();
            if ((r = SetHttpPushApplyTime(true)) != 0)
                return finish(r);
            // Stored after the change succeeded, so a first change that failed leaves nothing to
            // set back. When the change fails on a later attempt, the value from the first one is
            // already here and finish restores it.
            applyTimeBefore = before;
        }
        KRVCurlCommon::HttpResponse response;
        r = uploadFileToServerWendal(filePath, &response);
        // A transport failure starts again with the readiness wait, up to the third attempt. Any
        // other failure ends the loop, and r keeps the code of the last upload for the caller.
        if (r >= 0xC000 && r <= 0xDFFF) {
            KRV_LOG(
                "KRVImplRedfishSoftwareUpdate::InstallPackageWendal failed with CURL error code (0xC000|error) : %d",
                r);
            if (KRVOperationDeadline::PassedIn("InstallPackageWendal")) {
                r = KRVCode::TimedOut;
                break;
            }
            KRV_LOG("sleep for 5 seconds and retry upload");
            localsleep(5);
            if (attempt == 3)
                break;
            continue;
        }
        if (r != 0) {
            KRV_LOG(
                "KRVImplRedfishSoftwareUpdate::InstallPackageWendal failed with HTTP error code (0xE000|error) : %d",
                r);
            break;
        }
        // Set before the job is followed, so that a missing Location or a failed task does not put
        // the apply time back for an image the controller has already accepted.
        uploaded = true;
        std::string location = getJobIDLocationURI(response);
        if (location.empty()) {
            r = KRVCode::Generic;
        } else if (m_eConnectedBMCType == KRV_BMC_OPENBMC) {
            r = getTaskMonitorStatusWendal(location);
        } else {
            // The answer names a task monitor, but getJobStatus is given the task itself:
            // "/redfish/v1/TaskService/TaskMonitors/7" becomes "/redfish/v1/TaskService/Tasks/7".
            // 12 is the length of "TaskMonitors". A path without that word is used as it is.
            size_t at = location.find("TaskMonitors");
            if (at != std::string::npos)
                location.replace(at, 12, "Tasks");
            KRV_LOG("locationURI == %s", location.c_str());
            r = getJobStatus(location);
        }
        break;
    }
    KRV_LOG("Ended InstallPackageWendal() with error code as %d", r);
    return finish(r);
}

namespace {
// {"HttpPushUriOptions": {"HttpPushUriApplyTime": {"ApplyTime": value}}}
std::string applyTimeBody(const std::string &value)
{
    // Each object is added only if the one around it was made, and a failure at any level gives
    // "". The nested objects belong to doc.
    KRVJson doc(cJSON_CreateObject());
    cJSON *options = doc ? cJSON_AddObjectToObject(doc.get(), "HttpPushUriOptions") : nullptr;
    cJSON *applyTime = options != nullptr ? cJSON_AddObjectToObject(options, "HttpPushUriApplyTime") : nullptr;
    if (applyTime == nullptr || cJSON_AddStringToObject(applyTime, "ApplyTime", value.c_str()) == nullptr)
        return {};
    return KRVPrintJson(doc.get());
}
} // namespace

std::string KRVImplRedfishSoftwareUpdate::createHttpPushApplyTime()
{
    std::string body = applyTimeBody(KRV_OPENBMC_HPUO_APPLY_TIME_ONRESET);
    if (!body.empty())
        KRV_LOG("User input option for HTTPS URI: %s", KRV_OPENBMC_HPUO_APPLY_TIME_ONRESET);
    return body;
}

// The push apply time the update service reports now; "" when it does not
// say.
std::string KRVImplRedfishSoftwareUpdate::readHttpPushApplyTime()
{
    KRVCurlCommon::HttpResponse response;
    std::string value;
    if (KRVCurlCommon::GetURL(m_connection.socketInfo, REDFISH_V1_UPDATESERVICE_ROOT_URL, m_connection.authentication,
                              &response, true) == 0) {
        KRVJson doc = KRVParseJson(response.BodyText());
        cJSON *node = doc.get();
        // Goes down one level for each name. cJSON_IsObject is false for a null pointer, so after
        // a missing level node stays null and the value stays "".
        for (const char *name : {"HttpPushUriOptions", "HttpPushUriApplyTime"})
            node = cJSON_IsObject(node) ? cJSON_GetObjectItem(node, name) : nullptr;
        cJSON *applyTime = cJSON_IsObject(node) ? cJSON_GetObjectItem(node, "ApplyTime") : nullptr;
        if (cJSON_IsString(applyTime))
            value = applyTime->valuestring;
    }
    KRV_LOG("Push apply time before the update: [%s]", value.c_str());
    return value;
}

void KRVImplRedfishSoftwareUpdate::restoreHttpPushApplyTime(const std::string &value)
{
    // "" means that the old value is not known, and "OnReset" is what the install set itself, so
    // in both cases there is nothing to send.
    if (value.empty() || value == KRV_OPENBMC_HPUO_APPLY_TIME_ONRESET) {
        KRV_LOG("Push apply time left as it is: it was [%s] before the update", value.c_str());
        return;
    }
    // The one request goes out also once the install's deadline has passed,
    // with the prompt limit as its own bound.
    KRVOperationDeadline restoring(std::chrono::milliseconds(KRVCurlCommon::CurrentTransferLimits().promptTransferMs),
                                   KRVOperationDeadline::OwnBound{});
    KRVCurlCommon::HttpResponse response;
    int r = static_cast<int>(KRVCurlCommon::PatchURL(connectionTo(REDFISH_V1_UPDATESERVICE_ROOT_URL), jsonHeaders(),
                                                     &response, applyTimeBody(value)));
    KRV_LOG("Push apply time set back to [%s] after the failed upload: %d", value.c_str(), r);
}

int KRVImplRedfishSoftwareUpdate::SetHttpPushApplyTime(bool apply)
{
    // With false the body is an empty object, which names no property to change.
    std::string body = apply ? createHttpPushApplyTime() : std::string("{}");
    KRVCurlCommon::HttpResponse response;
    int r = static_cast<int>(
        KRVCurlCommon::PatchURL(connectionTo(REDFISH_V1_UPDATESERVICE_ROOT_URL), jsonHeaders(), &response, body));
    KRV_LOG("HTTP Status of URI option: %d", static_cast<int>(response.httpStatus));
    KRV_LOG("patchField: %s", body.c_str());
    return r;
}

// On this path the file goes to m_installURL, and m_uploadURL is not used. The request carries no
// If-Match, so the inventory is not read beforehand.
int KRVImplRedfishSoftwareUpdate::uploadFileToServerWendal(const char *filePath, KRVCurlCommon::HttpResponse *response)
{
    if (filePath == nullptr || response == nullptr)
        return KRVCode::Generic;
    KRVCurlCommon::HeaderMap headers = KRVCurlCommon::CreateHttpHeader(m_connection.authentication);
    logUploadHeaders("uploadFileToServerWendal header : %s = %s", headers);
    int r = static_cast<int>(KRVCurlCommon::FileUploadForPostData(connectionTo(m_installURL), headers, response,
                                                                  filePath, m_eConnectedBMCType));
    if (r != 0) {
        KRV_LOG("uploadFileToServerWendal Failed : %d", r);
    } else {
        KRV_LOG("uploadFileToServerWendal Response : %s", response->BodyText().c_str());
        KRV_LOG("uploadFileToServerWendal Header Response : %s", response->HeaderText().c_str());
    }
    return r;
}

// 0 means go ahead, also where the check does not apply: another kind of controller, no settings,
// or the check switched off. The wait itself runs in a temporary KRVImplRedfishSystemInfo built
// from this connection and ends by maxReadinessWait or by the deadline.
int KRVImplRedfishSoftwareUpdate::waitTillKavloReady()
{
    const KRVRedfishReadinessSettings *s = m_connection.readiness;
    if (m_eConnectedBMCType != KRV_BMC_KAVLO || s == nullptr || s->vnReadinessCheck == 0)
        return 0;
    KRV_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(s->maxReadinessWait));
    return KRVImplRedfishSystemInfo(m_connection).waitTillKavloReadyToPerformJob();
}

// Depends on the same switch as waitTillKavloReady, vnReadinessCheck, but waits for the VN status
// of the answer.
int KRVImplRedfishSoftwareUpdate::waitTillVNReady()
{
    const KRVRedfishReadinessSettings *s = m_connection.readiness;
    if (m_eConnectedBMCType != KRV_BMC_KAVLO || s == nullptr || s->vnReadinessCheck == 0)
        return 0;
    KRV_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(s->maxReadinessWait));
    return KRVImplRedfishSystemInfo(m_connection).waitTillVNReadyToPerformJob();
}

// The OpenBMC counterpart with a switch of its own, bmcReadinessCheck. For a Kavlo controller it
// gives 0 without asking.
int KRVImplRedfishSoftwareUpdate::waitTillWendalReady()
{
    const KRVRedfishReadinessSettings *s = m_connection.readiness;
    if (m_eConnectedBMCType != KRV_BMC_OPENBMC || s == nullptr || s->bmcReadinessCheck == 0)
        return 0;
    KRV_LOG("Setting the Wendal job waitstatus info to = %d", static_cast<int>(s->maxReadinessWait));
    return KRVImplRedfishSystemInfo(m_connection).waitTillWendalReadyToPerformJob();
}

int KRVImplRedfishSoftwareUpdate::WaitForKavloReset(bool host, int unused)
{
    KRVOperationDeadline deadline;
    if (!host)
        return monitorRemoteKavlo(unused);
    // The helper has to be created before monitorHostKavlo uses GetIf. The remote wait above goes
    // over the network and needs no helper.
    if (!KRVUsbnicIPMIHelper::Create())
        return KRVCode::NoIpmiHelper;
    return monitorHostKavlo(unused);
}

// Eighteen questions 20 seconds apart; the last one's answer is not looked at.
int KRVImplRedfishSoftwareUpdate::monitorHostKavlo(int)
{
    // Passes 1 to 17 can report success, so the last answer that counts comes after 17 x 20 = 340
    // seconds of pauses, and giving up takes 18 x 20 = 360 unless the deadline ends the wait
    // earlier. The pause goes first, so nothing is asked during the first 20 seconds.
    for (int pass = 1; pass <= 18; ++pass) {
        if (KRVOperationDeadline::PassedIn("monitorHostKavlo"))
            return KRVCode::TimedOut;
        localsleep(20);
        bool available = KRVUsbnicIPMIHelper::GetIf()->KavloAvailable();
        if (pass == 18)
            break;
        if (available)
            return 0;
    }
    return KRVCode::ResetWaitOut;
}

// Takes a successful inventory query as the sign that the controller is back, with the same count
// of passes as monitorHostKavlo. getInventory pauses by itself on 401, 500 and 503, so one pass
// can last much longer than 20 seconds; if the deadline passes in there, the next pass returns
// TimedOut.
int KRVImplRedfishSoftwareUpdate::monitorRemoteKavlo(int)
{
    for (int pass = 1; pass <= 18; ++pass) {
        if (KRVOperationDeadline::PassedIn("monitorRemoteKavlo"))
            return KRVCode::TimedOut;
        localsleep(20);
        KRVCurlCommon::HttpResponse response;
        int r = getInventory(&response);
        if (pass == 18)
            break;
        if (r == 0)
            return 0;
    }
    return KRVCode::ResetWaitOut;
}

// OpenBMC shares the reset wait of Kavlo. The call is virtual, so an override in a derived class
// is used here too.
int KRVImplRedfishSoftwareUpdate::WaitForWendalReset(bool host, int unused)
{
    IKRVRedfishSoftwareUpdate *self = this;
    return self->WaitForKavloReset(host, unused);
}

// Renews the USB NIC link after the controller reset it; the address it
// comes back with is used when the enable succeeded.
int KRVImplRedfishSoftwareUpdate::EnableUsbNicReboot(std::string &host)
{
    KRV_LOG("Refreshing the usbnic channel connection.");
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::Create() ? KRVUsbnicIPMIHelper::GetIf() : nullptr;
    // The unique_ptr frees the interface object on return. Without a helper or an interface there
    // is no link to renew, and that counts as success.
    std::unique_ptr<IKRVUsbnicInterface> nic(helper != nullptr ? API_KRV_REDFISH::NewUsbnicInterface(helper) : nullptr);
    if (!nic)
        return 0;
    nic->Disable();
    localsleep(5);
    KRV_LOG("EnableUsbNicReboot usbnic disabled");
    std::string address;
    int port = 0;
    // host is replaced only by a non-empty address from a successful Enable; otherwise the caller
    // goes on with the old one. The result is 0 either way, so it does not tell whether the link
    // came back.
    if (nic->Enable(&address, &port) == 0 && !address.empty()) {
        KRV_LOG("EnableUsbNicReboot usbnic enabled");
        host = address;
    }
    return 0;
}

// The output may be null. It is written once the helper has been asked: false together with
// UsbnicState when the query failed, the real state otherwise. The two earlier returns leave it
// untouched.
int KRVImplRedfishSoftwareUpdate::GetLockDownStatus(bool host, bool *lockedDown)
{
    if (!host)
        return KRVCode::Generic;
    if (!KRVUsbnicIPMIHelper::Create())
        return KRVCode::NoIpmiHelper;
    bool locked = false;
    if (KRVUsbnicIPMIHelper::GetIf()->GetLockDownStatus(&locked) != 0) {
        if (lockedDown != nullptr)
            *lockedDown = false;
        return KRVCode::UsbnicState;
    }
    if (lockedDown != nullptr)
        *lockedDown = locked;
    return 0;
}

// Works for the host alone, as the answer comes from the IPMI helper. The generation and the error
// codes share the return value, so a caller must rule out the KRVCode values before using the
// number.
int KRVImplRedfishSoftwareUpdate::GetSystemGeneration(bool host)
{
    if (!host)
        return KRVCode::Generic;
    if (!KRVUsbnicIPMIHelper::Create())
        return KRVCode::NoIpmiHelper;
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::GetIf();
    if (helper == nullptr)
        return KRVCode::Generic;
    int g = helper->GetSystemGeneration();
    KRV_LOG("System Generation: 0x%x", g);
    return g;
}

void KRVImplRedfishSoftwareUpdate::PrintMemberVariable()
{
    KRV_LOG("Rollback member URL : %s, \n m_eConnectedBMCType: %d \n m_genType: %d", m_rollbackURL.c_str(),
            static_cast<int>(m_eConnectedBMCType), m_genType);
}
