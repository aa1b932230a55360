/*
 * Sends a forced restart to the server and clears firmware update jobs from the controller's
 * queue. Clearing takes two stages: ClearKavloJobQueue fetches the list of jobs and hands its text
 * to DeleteKavloJobQueueURLs, which fetches each listed job to learn its type before deleting it.
 * Both actions work from the object's own copy of the connection and give 0 for success.
 */
#include "RedfishLib/KRVImplRedfishSystemAction.h"

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"

namespace {
const char *const kFirmwareUpdateJobType = "FirmwareUpdate";
}

KRVImplRedfishSystemAction::KRVImplRedfishSystemAction(const KRVRedfishConnection &connection)
    : m_connection(connection)
{
    m_connection.readiness = nullptr; // the actions do not wait for readiness
}

std::string KRVImplRedfishSystemAction::createPostFieldsForReboot()
{
    KRVJson doc(cJSON_CreateObject());
    if (!doc || cJSON_AddStringToObject(doc.get(), "ResetType", "ForceRestart") == nullptr)
        return {};
    return KRVPrintJson(doc.get());
}

// The code covers the request alone; the method does not wait for the server to come back.
int KRVImplRedfishSystemAction::Reboot()
{
    KRVCurlCommon::HeaderMap headers = KRVCurlCommon::CreateHttpHeader(m_connection.authentication);
    headers["Content-Type"] = "application/json";
    auto info = KRVCurlCommon::CreateConnectionInfo(m_connection.socketInfo, REDFISH_V1_SYSTEM_RESET_URL,
                                                    m_connection.authentication);
    KRVCurlCommon::HttpResponse response;
    return static_cast<int>(KRVCurlCommon::PostURL(info, headers, &response, createPostFieldsForReboot()));
}

int KRVImplRedfishSystemAction::ClearKavloJobQueue()
{
    if (m_connection.socketInfo.host.empty())
        return KRVCode::Generic;
    KRVCurlCommon::HttpResponse response;
    int r = static_cast<int>(KRVCurlCommon::GetURL(m_connection.socketInfo, REDFISH_V1_Kavlo_JOBS_URL,
                                                   m_connection.authentication, &response, true));
    if (r == 0) {
        KRV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
        r = DeleteKavloJobQueueURLs(response.BodyText());
    }
    KRV_LOG("Ret code = %d", r);
    return r;
}

// Deletes every job of the queue whose type is the firmware update type; a
// job that cannot be read is left alone, one that cannot be deleted is
// reported after all were tried.
int KRVImplRedfishSystemAction::DeleteKavloJobQueueURLs(const std::string &body)
{
    int result = 0;
    KRVJson doc = KRVParseJson(body);
    cJSON *members = doc ? cJSON_GetObjectItem(doc.get(), "Members") : nullptr;
    // An answer that is not JSON or has no Members array counts as an empty queue.
    if (!cJSON_IsArray(members))
        return 0;
    cJSON *member = nullptr;
    cJSON_ArrayForEach(member, members)
    {
        // Only the link is taken from a list entry, so the job's type costs one more GET.
        std::string uri = API_KRV_REDFISH::UsablePath(API_KRV_REDFISH::extractJSONStrValue(member, "@odata.id"));
        if (uri.empty())
            continue;
        KRVCurlCommon::HttpResponse job;
        if (KRVCurlCommon::GetURL(m_connection.socketInfo, uri, m_connection.authentication, &job, true) != 0)
            continue;
        KRVJson jobDoc = KRVParseJson(job.BodyText());
        if (!jobDoc || API_KRV_REDFISH::extractJSONStrValue(jobDoc.get(), "JobType") != kFirmwareUpdateJobType)
            continue;
        KRVCurlCommon::HttpResponse deleted;
        auto info = KRVCurlCommon::CreateConnectionInfo(m_connection.socketInfo, uri, m_connection.authentication);
        if (KRVCurlCommon::DeleteURL(info, KRVCurlCommon::CreateHttpHeader(m_connection.authentication), &deleted) !=
            0) {
            KRV_LOG("Could not delete Job URL: %s", uri.c_str());
            // The loop goes on after a failure, and a later success does not clear the code: with
            // two update jobs, the first refused and the second deleted, the result is
            // JobDeleteFailed.
            result = KRVCode::JobDeleteFailed;
        }
    }
    return result;
}
