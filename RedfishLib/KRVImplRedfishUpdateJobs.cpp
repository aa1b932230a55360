// The waits that follow an update job or task on the controller until it
// ends, and the readers of the job and task answers.
#include "RedfishLib/KRVImplRedfishSoftwareUpdate.h"

#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

using API_KRV_REDFISH::extractJSONStrValue;
using API_KRV_REDFISH::LowerCase;

namespace {
// Polls of the whole process that found the job "scheduled" and were still
// counted as not complete.
int32_t schedule_wait_count = 0;

// Stores text and id only as a pair. If either is empty the earlier pair stays, so the shared
// record never mixes the text of one answer with the id of another.
void noteJobMessage(const std::string &message, const std::string &id)
{
    if (!message.empty() && !id.empty()) {
        krvredfishupdatejobmessage.m_jobMessage = message;
        krvredfishupdatejobmessage.m_jobMessageID = id;
    }
}
} // namespace

// The counter belongs to the process and no wait sets it back, so a test that depends on the first
// "scheduled" polls has to start from zero here.
void KRVImplRedfishSoftwareUpdate::ResetScheduleWaitCountForTests()
{
    schedule_wait_count = 0;
}

// The readiness settings of a wait: the connection's, or a default record
// that lives as long as the wait.
class KRVImplRedfishSoftwareUpdate::DefaultReadiness {
public:
    // Lends the connection a pointer to this object's own m_default when it has no settings. An
    // instance created while another is active finds the pointer set, installs nothing and leaves
    // the clean-up to the outer one.
    explicit DefaultReadiness(KRVRedfishConnection &connection) : m_connection(connection)
    {
        if (connection.readiness == nullptr) {
            // The values are positional, so they must follow the member order of
            // KRVRedfishReadinessSettings; reordering that struct would silently change the
            // defaults.
            m_default = KRVRedfishReadinessSettings{0, 300, 30, 1800, 10, 1, 1};
            connection.readiness = &m_default;
            m_installed = true;
        }
    }
    ~DefaultReadiness()
    {
        // Without this the connection would keep pointing at a destroyed m_default. A record that
        // the connection brought along is left in place.
        if (m_installed)
            m_connection.readiness = nullptr;
    }
    // A copy would share the installed flag, and its destructor would clear the pointer while the
    // original still relies on it.
    DefaultReadiness(const DefaultReadiness &) = delete;
    DefaultReadiness &operator=(const DefaultReadiness &) = delete;

    const KRVRedfishReadinessSettings &settings() const { return *m_connection.readiness; }
    // Whole-number division: a maxJobWait of 100 with an interval of 30 gives 3 polls. An interval
    // of zero or less gives 0 instead of dividing by it, and the wait loops still poll once with
    // that budget.
    int polls() const
    {
        const auto &s = settings();
        return s.jobPollInterval > 0 ? s.maxJobWait / s.jobPollInterval : 0;
    }

private:
    KRVRedfishConnection &m_connection;
    KRVRedfishReadinessSettings m_default{};
    bool m_installed = false;
};

// The task wait of the connection's readiness settings (or the defaults).
KRVImplRedfishSoftwareUpdate::TaskWait KRVImplRedfishSoftwareUpdate::taskWait()
{
    // The values are copied into the result before this object goes, so the caller keeps them
    // although the connection may have no settings again afterwards.
    DefaultReadiness readiness(m_connection);
    return {static_cast<unsigned>(readiness.settings().jobPollInterval), readiness.polls()};
}

// Reads a task answer. It succeeds only with both a TaskState and the JobState found under
// Oem/Corvane; an empty taskStatus is let through, and validatejobstatus then treats a completed
// task without "ok" as failed.
int KRVImplRedfishSoftwareUpdate::parseJobStatus(const std::string &body, std::string &taskState, std::string &jobState,
                                                 std::string &taskStatus, std::string &name, std::string &messageId)
{
    // Cleared first because getJobStatus looks at jobState even when parsing failed; it must be
    // empty if the body is not JSON or has no Corvane part.
    jobState.clear();
    KRVJson doc = KRVParseJson(body);
    if (!doc)
        return KRVCode::BadJson;
    KRV_LOG("KRVImplRedfishSoftwareUpdate::parseJobStatus - Response: %s", KRVPrintJson(doc.get()).c_str());
    taskState = extractJSONStrValue(doc.get(), "TaskState");
    taskStatus = extractJSONStrValue(doc.get(), "TaskStatus");
    name = extractJSONStrValue(doc.get(), "Name");
    // Both pointers are borrowed from doc, so they are not freed here and are valid only while doc
    // lives.
    cJSON *oem = cJSON_GetObjectItem(doc.get(), "Oem");
    cJSON *corvane = oem != nullptr ? cJSON_GetObjectItem(oem, "Corvane") : nullptr;
    if (corvane != nullptr) {
        jobState = extractJSONStrValue(corvane, "JobState");
        messageId = extractJSONStrValue(corvane, "MessageId");
        // Recorded before the completeness check at the end, so the message is kept even when this
        // answer is then rejected as BadJson.
        noteJobMessage(extractJSONStrValue(corvane, "Message"), messageId);
    }
    // validatejobstatus compares with lower-case words. The name and messageId keep their case,
    // since the searches for "Kavlo" and "PR39" are case-sensitive.
    taskState = LowerCase(taskState);
    taskStatus = LowerCase(taskStatus);
    jobState = LowerCase(jobState);
    return !taskState.empty() && !jobState.empty() ? 0 : KRVCode::BadJson;
}

// Reads an answer of the job service, where JobState and JobStatus stand at the top level and not
// under Oem. Both must be present; on unreadable JSON the outputs keep their old values.
int KRVImplRedfishSoftwareUpdate::ParseJobURI(const std::string &body, std::string &jobState, std::string &jobStatus)
{
    KRVJson doc = KRVParseJson(body);
    if (!doc)
        return KRVCode::BadJson;
    KRV_LOG("KRVImplRedfishSoftwareUpdate::ParseJobURI - Response: %s", KRVPrintJson(doc.get()).c_str());
    jobState = LowerCase(extractJSONStrValue(doc.get(), "JobState"));
    jobStatus = LowerCase(extractJSONStrValue(doc.get(), "JobStatus"));
    // cJSON passes null through both calls, so a missing or empty Messages list ends as null here.
    // Only the first message is looked at.
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "Messages"), 0);
    if (first != nullptr)
        noteJobMessage(extractJSONStrValue(first, "Message"), extractJSONStrValue(first, "MessageId"));
    return !jobState.empty() && !jobStatus.empty() ? 0 : KRVCode::BadJson;
}

// Works from the standard TaskState and TaskStatus alone, with no Oem part. A missing field gives
// Generic and bad JSON gives BadJson; the callers only distinguish zero from non-zero.
int KRVImplRedfishSoftwareUpdate::parseJobStatusWendal(const std::string &body, std::string &taskState,
                                                       std::string &taskStatus)
{
    KRVJson doc = KRVParseJson(body);
    if (!doc) {
        taskState.clear();
        taskStatus.clear();
        KRV_LOG("Json response not received");
        return KRVCode::BadJson;
    }
    KRV_LOG("KRVImplRedfishSoftwareUpdate::parseJobStatusWendal - Response: %s", KRVPrintJson(doc.get()).c_str());
    taskState = extractJSONStrValue(doc.get(), "TaskState");
    taskStatus = extractJSONStrValue(doc.get(), "TaskStatus");
    KRV_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
    taskState = LowerCase(taskState);
    taskStatus = LowerCase(taskStatus);
    if (taskState.empty() || taskStatus.empty())
        return KRVCode::Generic;
    KRV_LOG("Got the job status and state");
    return 0;
}

// Turns the lower-cased words of parseJobStatus into one code; the first matching test wins. For
// example "completed", "ok" and "userintervention" with an id containing "PR39" gives
// RebootPending, and with another id VirtualAcPending.
int KRVImplRedfishSoftwareUpdate::validatejobstatus(const std::string &taskState, const std::string &jobState,
                                                    const std::string &taskStatus, const std::string &messageId)
{
    struct Outcome {
        int code;
        const char *text;
    };
    Outcome o;
    // Stands before the "scheduled" test so that a task that has ended counts as failed even if
    // its job state still reads "scheduled".
    if (API_KRV_REDFISH::TaskEndedUnfinished(taskState))
        o = {KRVCode::JobFailed, "job failed(57353) - jobstatus == %d"};
    else if (taskState != "completed" && jobState == "scheduled")
        o = {KRVCode::JobScheduled, "job scheduled(57357) - jobstatus == %d "};
    else if (taskState != "completed")
        o = {KRVCode::JobNotComplete, "job not complete(57352) - jobstatus == %d"};
    else if (taskStatus != "ok")
        o = {KRVCode::JobFailed, "job failed(57353) - jobstatus == %d"};
    else if (LowerCase(jobState) != "userintervention")
        o = {0, "job success(0) - jobstatus == %d"};
    else if (messageId.find("PR39") != std::string::npos)
        o = {KRVCode::RebootPending, "job completed. server reboot pending - jobstatus == %d "};
    else
        o = {KRVCode::VirtualAcPending, "job completed. virtual AC pending - jobstatus == %d "};
    // The chosen text becomes part of a format string that receives exactly one int, so each text
    // in the chain above must keep a single %d.
    std::string format = std::string("KRVImplRedfishSoftwareUpdate::validatejobstatus - ") + o.text;
    API_KRV_REDFISH::dbgLog(__FILE__, __LINE__, format.c_str(), o.code);
    return o.code;
}

// Judges a job service answer. Apart from the end states tested here, every state, an unknown or
// empty one included, gives JobNotComplete, which controllerResetPath turns into further polling.
int KRVImplRedfishSoftwareUpdate::validateJobUri(std::string jobState, std::string jobStatus)
{
    jobState = LowerCase(jobState);
    jobStatus = LowerCase(jobStatus);
    if (jobState == "completed")
        return jobStatus == "ok" ? 0 : KRVCode::JobFailed;
    if (jobState == "exception" || jobState == "cancelled")
        return KRVCode::JobFailed;
    return KRVCode::JobNotComplete;
}

// Expects lower-case words. The null test matters because getJobStatusWendal calls this without
// installing default settings, while getTaskMonitorStatusWendal does install them. A task under
// way must also report "ok": "running" with "warning" is JobFailed, not a reason to wait.
int KRVImplRedfishSoftwareUpdate::validatejobstatusWendal(const std::string &taskState,
                                                          const std::string &taskStatus) const
{
    // A task that has started counts as success when the settings accept
    // that; otherwise it is waited on like any task under way.
    if (taskState == "starting" && m_connection.readiness != nullptr &&
        m_connection.readiness->taskStartAcceptance == 1)
        return 0;
    if (taskState == "completed")
        return taskStatus == "ok" ? 0 : KRVCode::JobFailed;
    // Every state of a task still under way is waited on as "running" is.
    if (API_KRV_REDFISH::TaskUnderWay(taskState))
        return taskStatus == "ok" ? KRVCode::JobNotComplete : KRVCode::JobFailed;
    return KRVCode::JobFailed;
}

// Where a job wait stands between its polls.
struct KRVImplRedfishSoftwareUpdate::JobPoll {
    // Starts Undecided and is settled once, by the first task name that is not "update:new".
    // ControllerFirmware halves the sleep, switches retry off and opens the way to
    // controllerResetPath.
    enum Kind { Undecided, ControllerFirmware, OtherFirmware };
    // The address polled next: the task address at first, then jobServiceUri once
    // controllerResetPath has switched over.
    std::string current;
    std::string jobServiceUri;
    bool retry = true;
    Kind kind = Undecided;
    // Describes the latest GET only, including the one inside controllerResetPath, because noteGet
    // overwrites both flags each time.
    bool lastGetFailed = false;
    bool lastGetCut = false; // cut at its time limit while the answer was arriving

    void noteGet(uint32_t r, const KRVCurlCommon::HttpResponse &response)
    {
        lastGetFailed = r != 0;
        lastGetCut = lastGetFailed && response.cutWhileAnswering;
    }
    // What a failed GET ends the wait with: the time-out for a controller
    // that was still answering or once the deadline has passed, else the
    // failed GET.
    int failedGetCode() const
    {
        return lastGetCut || KRVOperationDeadline::Passed() ? static_cast<int>(KRVCode::TimedOut)
                                                            : static_cast<int>(KRVCode::JobGetFailed);
    }
};

namespace {
// An answer cut at its time limit while it was still arriving comes from a
// live controller that is slow, not from one that resets: the wait ends with
// the time-out instead of riding out a reset.
void noteSlowController(const char *wait)
{
    KRV_LOG("%s: the controller was still answering when the poll was cut; it is not resetting, the wait ends", wait);
}

// Marks a controller-reset path that lets the wait go on polling.
constexpr int kContinue = -1;
} // namespace

// Each pass sleeps, reads the task, turns the answer into a status and decides whether to go on.
// For controller firmware a failure may just be the restart, so it goes through
// controllerResetPath first; for other firmware it ends the wait at once.
int KRVImplRedfishSoftwareUpdate::getJobStatus(const std::string &jobURI)
{
    if (jobURI.empty()) {
        KRV_LOG("getJobStatus: no job address, nothing is polled");
        return KRVCode::Generic;
    }
    DefaultReadiness readiness(m_connection);
    const int interval = readiness.settings().jobPollInterval;
    int pollsLeft = readiness.polls();
    JobPoll poll;
    poll.current = jobURI;
    // Keeps what follows the last slash: "/x/Tasks/J7" becomes "/redfish/v1/JobService/Jobs/J7".
    // With no slash, npos + 1 wraps to 0 and the whole string is used.
    poll.jobServiceUri = "/redfish/v1/JobService/Jobs/" + jobURI.substr(jobURI.rfind('/') + 1);
    int status = KRVCode::JobNotComplete;
    for (;;) {
        // Sleeping comes before the first poll too. For controller firmware an interval of 30
        // becomes 15, while the number of polls stays as computed from the full interval.
        localsleep(static_cast<unsigned>(poll.kind == JobPoll::ControllerFirmware ? interval / 2 : interval));
        KRVCurlCommon::HttpResponse response;
        int r = static_cast<int>(KRVCurlCommon::GetURL(m_connection.socketInfo, poll.current,
                                                       m_connection.authentication, &response, poll.retry));
        poll.noteGet(static_cast<uint32_t>(r), response);
        std::string taskState, jobState, taskStatus, name, messageId;
        if (r != 0) {
            // Provisional: with controller firmware this leads into the reset path, and after the
            // loop failedGetCode picks between the time-out and the failed GET.
            status = KRVCode::JobGetFailed;
        } else if (!response.body ||
                   parseJobStatus(response.BodyText(), taskState, jobState, taskStatus, name, messageId) != 0) {
            status = KRVCode::Generic;
        } else {
            KRV_LOG(" taskName = [%s]", name.c_str());
            // "update:new" does not yet tell which firmware is handled, so the question stays open
            // for the next poll. Any other name, even an empty one, fixes the kind for the rest of
            // the wait.
            if (poll.kind == JobPoll::Undecided && name != "update:new") {
                bool controller = name.find("Kavlo") != std::string::npos;
                poll.kind = controller ? JobPoll::ControllerFirmware : JobPoll::OtherFirmware;
                poll.retry = !controller;
                KRV_LOG(" isKavloFirmware %d", controller ? 1 : 2);
            }
            status = validatejobstatus(taskState, jobState, taskStatus, messageId);
            KRV_LOG("KRVImplRedfishSoftwareUpdate::getJobStatus - jobstatus == %d, taskState == %s, jobState == %s, "
                    "taskStatus == %s",
                    status, taskState.c_str(), jobState.c_str(), taskStatus.c_str());
        }
        // The first three such polls in the process override whatever status was found and let the
        // wait go on. From the fourth on the status stands, so JobScheduled ends the wait for
        // other firmware. Earlier jobs use up the same allowance.
        if (r == 0 && schedule_wait_count < 3 && jobState == "scheduled") {
            KRV_LOG("wait for job to start - running");
            ++schedule_wait_count;
            status = KRVCode::JobNotComplete;
        }
        KRV_LOG("getJobStatus Ret == %d, Job Status == %d, sleepSec =%d, retCount = %d", r, status, interval,
                pollsLeft);
        if (status == 0)
            break;
        bool goOn = false;
        // Tested before the firmware kind, so that a slow but live controller is not sent through
        // the long reset path. goOn stays false and failedGetCode supplies TimedOut.
        if (poll.lastGetCut) {
            noteSlowController("getJobStatus");
        } else if (poll.kind == JobPoll::ControllerFirmware) {
            goOn = status == static_cast<int>(KRVCode::JobNotComplete);
            if (!goOn) {
                // On kContinue the old status is left standing, which does no harm: the next poll
                // or one of the two exits below overwrites it.
                int path = controllerResetPath(poll, status);
                goOn = path == kContinue;
                if (!goOn)
                    status = path;
            }
        } else {
            goOn = r == 0 && status == static_cast<int>(KRVCode::JobNotComplete);
        }
        if (!goOn)
            break;
        // Counted after the poll, so a budget of 3 gives three polls and a budget of 0 or 1 gives
        // one. It is checked before the deadline, so a used-up budget reports JobNotComplete even
        // if the deadline has passed as well.
        if (--pollsLeft <= 0) {
            status = KRVCode::JobNotComplete;
            break;
        }
        if (KRVOperationDeadline::PassedIn("getJobStatus")) {
            status = KRVCode::TimedOut;
            break;
        }
    }
    // A GET that failed once the deadline had passed was cut short or not sent.
    if (poll.lastGetFailed)
        status = poll.failedGetCode();
    // The replacement above also covers a reset path that stopped before its own GET: if the
    // poll's GET had failed and the controller then never became ready, the caller gets
    // JobGetFailed or TimedOut, not Generic.
    return status;
}

// The controller restarts to activate its own new firmware: wait until it
// answers again, renew the USB NIC link and read the job from the job
// service. Gives the wait's result, or kContinue to poll on.
int KRVImplRedfishSoftwareUpdate::controllerResetPath(JobPoll &poll, int startStatus)
{
    // Authentication type 0 marks the in-band connection; only that one uses the IPMI questions
    // and the USB NIC renewal below.
    const bool inBand = m_connection.authentication.authenticationType == 0;
    IKRVRedfishSoftwareUpdate *self = this;
    // The result is not used; the deadline, the readiness wait and the final GET decide how this
    // path ends.
    self->WaitForKavloReset(inBand, -1);
    if (KRVOperationDeadline::PassedIn("controllerResetPath"))
        return KRVCode::TimedOut;
    localsleep(40);
    // The IPMI questions need the in-band IPMI object; a remote connection
    // has none and skips them.
    KRVUsbnicIPMIHelper *helper = inBand && KRVUsbnicIPMIHelper::Create() ? KRVUsbnicIPMIHelper::GetIf() : nullptr;
    // At most 18 questions with a sleep of 20 before each, 360 in all, and it stops early once the
    // controller reports itself available. The last answer changes nothing: the path goes on to
    // the readiness wait either way.
    for (int question = 1; helper != nullptr && question <= 18; ++question) {
        if (KRVOperationDeadline::PassedIn("controllerResetPath"))
            return KRVCode::TimedOut;
        localsleep(20);
        bool available = helper->KavloAvailable();
        if (question < 18 && available) {
            KRV_LOG("kavlo IPMI status %d", 0);
            break;
        }
    }
    // Renewed before the readiness wait and the GET, which come after it on the same connection.
    if (inBand)
        EnableUsbNicReboot(m_connection.socketInfo.host);
    // Only Generic stops here. Any other code goes on to the GET, whose outcome then speaks for
    // the controller.
    if (waitTillKavloReady() == static_cast<int>(KRVCode::Generic)) {
        KRV_LOG("Kavlo not Ready Status: %d", static_cast<int>(KRVCode::Generic));
        return KRVCode::Generic;
    }
    // The switch lasts: if the wait goes on, getJobStatus polls this address as well.
    poll.current = poll.jobServiceUri;
    KRV_LOG("Retriving the job status after Kavlo reset %s", poll.current.c_str());
    KRVCurlCommon::HttpResponse response;
    uint32_t r =
        KRVCurlCommon::GetURL(m_connection.socketInfo, poll.current, m_connection.authentication, &response, true);
    // A successful GET here clears the failure that led into this path; otherwise getJobStatus
    // would replace the result with a failed-GET code.
    poll.noteGet(r, response);
    if (r != 0)
        return poll.failedGetCode();
    std::string jobState, jobStatus;
    // The controller answered but the job could not be read, so the status that led here stands.
    if (!response.body || ParseJobURI(response.BodyText(), jobState, jobStatus) != 0)
        return startStatus;
    int v = validateJobUri(jobState, jobStatus);
    KRV_LOG("getJobStatus [%d] - JobUrlState == %s, JobUrlStatus == %s", v, jobState.c_str(), jobStatus.c_str());
    return v == static_cast<int>(KRVCode::JobNotComplete) ? kContinue : v;
}

// The OpenBMC controller reset itself during the update: wait until it is
// back and renew the USB NIC link. Gives the polls that are left.
int KRVImplRedfishSoftwareUpdate::waitForWendalReset(int &pollsLeft)
{
    const bool inBand = m_connection.authentication.authenticationType == 0;
    int w = 0;
    do {
        KRV_LOG("Wating for OpenBmc complete reset process."); // the controller's own spelling of the log text
        w = WaitForWendalReset(inBand, -1);
        KRV_LOG("WaitForWendalReset Ret == %d", w);
        // The link is renewed only after a successful wait. That success also ends the loop
        // without spending a poll or asking for the deadline.
        if (inBand && w == 0)
            KRV_LOG("EnableUsbNic after Reboot Ret == %d", EnableUsbNicReboot(m_connection.socketInfo.host));
    } while (w != 0 && !KRVOperationDeadline::PassedIn("waitForWendalReset") && --pollsLeft > 0);
    return pollsLeft;
}

// Polls a task until it ends, the budget is used up or the deadline passes. After a failed read
// the task is not asked again: the wait for the reset and the readiness check then supply the
// result.
int KRVImplRedfishSoftwareUpdate::getTaskMonitorStatusWendal(const std::string &uri)
{
    if (uri.empty()) {
        KRV_LOG("getTaskMonitorStatusWendal: no task address, nothing is polled");
        return KRVCode::Generic;
    }
    DefaultReadiness readiness(m_connection);
    const int interval = readiness.settings().jobPollInterval;
    int pollsLeft = readiness.polls();
    int status = KRVCode::JobNotComplete;
    for (;;) {
        localsleep(static_cast<unsigned>(interval));
        KRVCurlCommon::HttpResponse response;
        // Set anew in each pass, so a successful GET without a body counts as a task still under
        // way.
        status = KRVCode::JobNotComplete;
        int r = static_cast<int>(
            KRVCurlCommon::GetURL(m_connection.socketInfo, uri, m_connection.authentication, &response, true));
        std::string taskState, taskStatus;
        if (r == 0 && response.body) {
            // r is reused on purpose for the flow below: an answer that cannot be parsed takes the
            // same reset path as a failed GET.
            r = parseJobStatusWendal(response.BodyText(), taskState, taskStatus);
            if (r == 0)
                status = validatejobstatusWendal(taskState, taskStatus);
        }
        KRV_LOG("Ret == %d, Job Status == %d", r, status);
        KRV_LOG("taskState = %s, taskStatus = %s", taskState.c_str(), taskStatus.c_str());
        // Must come before the general failure test, or a controller that is merely slow would be
        // waited on as if it were resetting.
        if (r != 0 && response.cutWhileAnswering) {
            noteSlowController("getTaskMonitorStatusWendal");
            status = KRVCode::TimedOut;
            break;
        }
        if (r != 0) {
            waitForWendalReset(pollsLeft);
            // Past the deadline the controller's return is unknown, also
            // where no readiness check would ask for it.
            status = KRVOperationDeadline::Passed() ? static_cast<int>(KRVCode::TimedOut) : waitTillWendalReady();
            break;
        }
        if (status != static_cast<int>(KRVCode::JobNotComplete))
            break;
        // The status is already JobNotComplete at this point, so leaving the loop is enough to
        // report an unfinished task.
        if (--pollsLeft <= 0)
            break;
        if (KRVOperationDeadline::PassedIn("getTaskMonitorStatusWendal")) {
            status = KRVCode::TimedOut;
            break;
        }
    }
    KRV_LOG("End of getTaskMonitorStatusWendal() Job Status == %x", status);
    return status;
}

// A short look at a task: five polls with a sleep of 3 before each, 15 in all, whatever the
// readiness settings say. It neither waits out a reset nor asks for the deadline.
int KRVImplRedfishSoftwareUpdate::getJobStatusWendal(const std::string &uri)
{
    for (int poll = 1; poll <= 5; ++poll) {
        localsleep(3);
        KRVCurlCommon::HttpResponse response;
        int status = KRVCode::JobNotComplete;
        int r = static_cast<int>(
            KRVCurlCommon::GetURL(m_connection.socketInfo, uri, m_connection.authentication, &response, true));
        if (r == 0 && response.body) {
            std::string taskState, taskStatus;
            r = parseJobStatusWendal(response.BodyText(), taskState, taskStatus);
            if (r == 0)
                status = validatejobstatusWendal(taskState, taskStatus);
        }
        KRV_LOG("Ret == %d, Job Status == %d", r, status);
        // Covers an unreadable answer as well as a failed GET, since r also holds the parser's
        // result; the first such poll ends the look.
        if (r != 0)
            return KRVCode::JobGetFailed;
        if (status != static_cast<int>(KRVCode::JobNotComplete))
            return status;
    }
    // Five polls passed without an end state; the task may still be running, so this is reported
    // as not complete and not as a failure.
    return KRVCode::JobNotComplete;
}
