// The rollback request: a firmware file posted as a rollback over the
// HttpPushUri mechanism, its task followed to the end.
#include "RedfishLib/KRVImplRedfishSoftwareUpdate.h"

#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"

using API_KRV_REDFISH::extractJSONStrValue;
using API_KRV_REDFISH::LowerCase;

namespace {
const char *const kRollbackMultipartUri = "/redfish/v1/UpdateService/update-multipart";

// Writes to the shared job message that handOutJobMessage later passes to the caller, so it has to
// run before that call. The task's state goes into the message and the verdict into the message
// ID.
void noteRollback(const std::string &state, bool success)
{
    krvredfishupdatejobmessage.m_jobMessage = state;
    krvredfishupdatejobmessage.m_jobMessageID = success ? "Rollback Update successful" : "Rollback Update Failed";
}

// For the log only: a negative status, such as the -1 set before each poll, is shown as the
// Generic code.
int lastStatus(const KRVCurlCommon::HttpResponse &response)
{
    return response.httpStatus >= 0 ? static_cast<int>(response.httpStatus) : static_cast<int>(KRVCode::Generic);
}
} // namespace

// Builds a JSON object that asks for immediate application and, nested two levels down under Oem,
// names the operation as Rollback. An empty string is returned when a step fails.
std::string KRVImplRedfishSoftwareUpdate::createPostFieldsForRollbackUpdate()
{
    std::string text;
    KRVJson doc(cJSON_CreateObject());
    bool made = doc && cJSON_AddStringToObject(doc.get(), "@Redfish.OperationApplyTime", "Immediate") != nullptr;
    // Each step runs only if the one before it worked, so one test at the end covers them all. The
    // nested objects belong to doc and are freed with it.
    cJSON *oem = made ? cJSON_AddObjectToObject(doc.get(), "Oem") : nullptr;
    cJSON *corvane = oem != nullptr ? cJSON_AddObjectToObject(oem, "Corvane") : nullptr;
    if (corvane != nullptr && cJSON_AddStringToObject(corvane, "OperationType", "Rollback") != nullptr)
        text = KRVPrintJson(doc.get());
    else
        KRV_LOG("Failed to create cJSON objects.");
    KRV_LOG("PostData: %s", text.c_str());
    return text;
}

int KRVImplRedfishSoftwareUpdate::uploadRollbackFileToServerWendal(const char *filePath,
                                                                   KRVCurlCommon::HttpResponse *response)
{
    if (filePath == nullptr || response == nullptr)
        return KRVCode::Generic;
    KRVCurlCommon::HeaderMap headers = KRVCurlCommon::CreateHttpHeader(m_connection.authentication);
    logUploadHeaders("uploadFileToServerWendal header : %s = %s", headers);
    std::string target = kRollbackMultipartUri;
    // Both conditions must hold for the address in m_rollbackURL to be used; otherwise the fixed
    // multipart path stays. Only the former can be empty, which the check below catches.
    if (m_eConnectedBMCType == KRV_BMC_KAVLO && GetSystemGeneration(true) == 6)
        target = m_rollbackURL;
    KRV_LOG("Rollback URL : %s ", target.c_str());
    // The service named no rollback address: sending the image anyway would
    // post it to the service's root.
    if (target.empty()) {
        KRV_LOG("The controller's update service gives no rollback address; no rollback image is sent");
        return KRVCode::Generic;
    }
    std::string parameters = createPostFieldsForRollbackUpdate();
    int r = static_cast<int>(
        KRVCurlCommon::FileUploadForRollback(connectionTo(target), headers, response, filePath, parameters));
    KRV_LOG("getRollbackTaskStatusWendal Header Response : %s", response->HeaderText().c_str());
    return r;
}

// Sends the image and then follows one of two answers: 200 carries the result in its body, while
// 202 names a task that is polled to its end. The form of polling depends on the controller's
// kind.
int KRVImplRedfishSoftwareUpdate::PopulateRollback(const char *filePath, IKRVRedfishUpdateJobMessage **jobMessage)
{
    // Has to be created before the upload and stay in scope to the end; the polling methods ask
    // for it through the static PassedIn.
    KRVOperationDeadline deadline; // the upload and the task's whole wait
    // A new object (the rollback program's) has not asked the controller
    // yet: the form of its task answers, and so the wait, follow its kind.
    if (!m_kindFound && setBMCType() != 0)
        KRV_LOG("The controller's kind is not known; the rollback goes on with kind %d",
                static_cast<int>(m_eConnectedBMCType));
    KRVCurlCommon::HttpResponse response;
    int r = uploadRollbackFileToServerWendal(filePath, &response);
    if (r == 0 && response.httpStatus == 200) {
        KRVJson doc = KRVParseJson(response.BodyText());
        if (doc) {
            std::string text = extractJSONStrValue(doc.get(), "response");
            krvredfishupdatejobmessage.m_jobMessage = text;
            krvredfishupdatejobmessage.m_jobMessageID.clear();
            handOutJobMessage(jobMessage);
            // Only the exact text "Success" counts; a missing or different text gives Generic.
            r = text == "Success" ? 0 : static_cast<int>(KRVCode::Generic);
        }
    } else if (r == 0 && response.httpStatus == 202) {
        std::string location = getJobIDLocationURI(response);
        if (location.empty())
            return 0;
        if (m_eConnectedBMCType == KRV_BMC_KAVLO) {
            size_t at = location.find("TaskMonitors");
            if (at != std::string::npos) {
                // 12 is the length of "TaskMonitors", so a path ending in "/TaskMonitors/7"
                // becomes "/Tasks/7". The polling that follows reads TaskState and TaskStatus from
                // the body found there.
                location.replace(at, 12, "Tasks");
                KRV_LOG("locationURI == %s", location.c_str());
            }
            r = getRollbackTaskStatusTarnex(location);
        } else {
            r = getRollbackTaskStatusWendal(location);
        }
        // Comes after the polling, which has filled in the shared job message by then.
        handOutJobMessage(jobMessage);
        return r;
    }
    KRV_LOG("Ended PopulateRollback() with error code as %d", r);
    return r;
}

// The OpenBMC form: the task monitor answers 202 while the task runs (the
// task itself 200 with a state under way); it is polled until the task has
// ended, for as long as an update's task wait, and the rollback is what the
// task says at its end. A failed GET is tried again, three times in all.
int KRVImplRedfishSoftwareUpdate::getRollbackTaskStatusWendal(const std::string &uri)
{
    const TaskWait wait = taskWait();
    int r = 0;
    int failedGets = 0;
    KRVCurlCommon::HttpResponse response;
    std::string taskState;
    // The loop has no condition of its own; it ends through the breaks below. Each round sleeps
    // first, so the task gets one interval before it is first asked.
    for (int pollsLeft = wait.polls;;) {
        localsleep(wait.interval);
        // Clears the last round's answer, so a failed GET is not logged with an old status.
        // taskState is kept on purpose of the last readable answer.
        response.Release();
        response.httpStatus = -1;
        r = static_cast<int>(
            KRVCurlCommon::GetURL(m_connection.socketInfo, uri, m_connection.authentication, &response, true));
        // The counter moves only when the GET failed, because the right side is not evaluated
        // otherwise. Failures one and two poll again and the third ends the loop with its error
        // code; a success in between does not reset the count.
        bool pollAgain = r != 0 && ++failedGets < 3;
        if (r == 0) {
            KRVJson doc = KRVParseJson(response.BodyText());
            if (doc)
                taskState = LowerCase(extractJSONStrValue(doc.get(), "TaskState"));
            // A 202 is enough to go on even without a readable body, whereas a 200 needs a body
            // whose state is still under way.
            pollAgain = response.httpStatus == 202 ||
                        (doc && response.httpStatus == 200 && API_KRV_REDFISH::TaskUnderWay(taskState));
            // The task has ended: 200 with "completed" leaves r at 0, while another state or
            // status sets Generic.
            if (!pollAgain && doc) {
                bool success = response.httpStatus == 200 && taskState == "completed";
                noteRollback(taskState, success);
                if (!success)
                    r = KRVCode::Generic;
            }
            KRV_LOG("getRollbackTaskStatusWendal Header Response : %s", response.HeaderText().c_str());
        }
        KRV_LOG("Http Ret == %d", lastStatus(response));
        KRV_LOG("taskState = %s", taskState.c_str());
        if (!pollAgain)
            break;
        // With 3 polls allowed, the third round ends here. A GET that failed in that last round
        // keeps its own error code instead of JobNotComplete.
        if (--pollsLeft <= 0) {
            if (r == 0) { // the task still runs
                KRV_LOG("The rollback task has not ended within the task wait");
                noteRollback(taskState, false);
                r = KRVCode::JobNotComplete;
            }
            break;
        }
        if (KRVOperationDeadline::PassedIn("getRollbackTaskStatusWendal")) {
            r = KRVCode::TimedOut;
            break;
        }
    }
    KRV_LOG("End of getRollbackTaskStatusWendal()");
    return r;
}

// Polls up to 30 times, 10 seconds apart, so the sleeps alone add up to 300 seconds.
// JobNotComplete doubles as the sign to go on; any other value ends the loop, and it is also what
// the caller gets when the passes run out.
int KRVImplRedfishSoftwareUpdate::getRollbackTaskStatusTarnex(const std::string &uri)
{
    int r = KRVCode::JobNotComplete;
    for (int pass = 1; pass <= 30; ++pass) {
        localsleep(10);
        KRVCurlCommon::HttpResponse response;
        r = static_cast<int>(
            KRVCurlCommon::GetURL(m_connection.socketInfo, uri, m_connection.authentication, &response, true));
        // Unlike the other polling method, this one gives up at the first failed GET.
        if (r != 0)
            break;
        std::string state, status;
        KRVJson doc = KRVParseJson(response.BodyText());
        if (!doc) {
            // A body that is not JSON says nothing about the task, so the next pass asks again.
            r = KRVCode::JobNotComplete;
        } else {
            state = LowerCase(extractJSONStrValue(doc.get(), "TaskState"));
            status = LowerCase(extractJSONStrValue(doc.get(), "TaskStatus"));
            // Goes on only for a 200 whose state is neither completed nor ended in another way.
            // Any other status with a JSON body falls to the branch below and ends as a failure.
            if (response.httpStatus == 200 && state != "completed" && !API_KRV_REDFISH::TaskEndedUnfinished(state)) {
                KRV_LOG("task is not completed yet. waiting for completion...");
                r = KRVCode::JobNotComplete;
            } else {
                // The task's health is tested too: "completed" with a status of "warning" is noted
                // as failed and returns Generic.
                bool success = response.httpStatus == 200 && state == "completed" && status == "ok";
                noteRollback(state, success);
                r = success ? 0 : static_cast<int>(KRVCode::Generic);
            }
            KRV_LOG("getRollbackTaskStatusTarnex Header Response : %s", response.HeaderText().c_str());
        }
        KRV_LOG("Http Ret == %d", lastStatus(response));
        KRV_LOG("taskState = [%s]", state.c_str());
        KRV_LOG("taskStatus = [%s]", status.c_str());
        if (r != static_cast<int>(KRVCode::JobNotComplete))
            break;
        // Reached only while the task is still open, so a result that has just come in is not
        // replaced by TimedOut.
        if (KRVOperationDeadline::PassedIn("getRollbackTaskStatusTarnex")) {
            r = KRVCode::TimedOut;
            break;
        }
    }
    KRV_LOG("End of getRollbackTaskStatusTarnex() - ret : [%d]", r);
    return r;
}
