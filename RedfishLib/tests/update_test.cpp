// Firmware installation end to end against the three simulated controller
// kinds, the scripted job and task outcomes, the controller-reset roads and
// the rollback.
#include "RedfishLib/tests/services_fixture.h"

using namespace redfishtest;

namespace {

const std::string kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
const std::string kKavloTask = "/redfish/v1/TaskService/Tasks/JID_100";
const std::string kTarnexPush = "/update/multipart"; // outside /redfish/v1, as a service may have it

// A Kavlo task answer.
std::string Task(const std::string &state, const std::string &status, const std::string &jobState,
                 const std::string &messageId = "", const std::string &name = "Firmware Update: BIOS")
{
    return R"({"Name": ")" + name + R"(", "TaskState": ")" + state + R"(", "TaskStatus": ")" + status +
           R"(", "Oem": {"Corvane": {"JobState": ")" + jobState + R"(", "Message": "msg )" + messageId +
           R"(", "MessageId": ")" + messageId + R"("}}})";
}

// What a rollback gave: its code and the job message it handed out.
struct RollbackOutcome {
    int result;
    bool handedOut;
    std::string message, id;
};

RollbackOutcome Rollback(IKRVRedfishSoftwareUpdate &update, const std::string &image)
{
    IKRVRedfishUpdateJobMessage *message = nullptr;
    RollbackOutcome o{update.PopulateRollback(image.c_str(), &message), message != nullptr, "", ""};
    if (message != nullptr) {
        o.message = message->GetJobMessage();
        o.id = message->GetJobMessageID();
    }
    delete message;
    return o;
}

} // namespace

TEST_F(ServiceTest, KavloGenerationFiveInstallsWithETagAndInstallRequest)
{
    Open(Kind::Kavlo5);
    auto update = Update();
    ASSERT_TRUE(update);
    IKRVRedfishUpdateJobMessage *message = nullptr;
    EXPECT_EQ(update->InstallPackage(Image().c_str(), &message), 0);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetJobMessage(), "Job completed.");
    EXPECT_EQ(message->GetJobMessageID(), "RED001");
    delete message;

    auto uploads = Requests("POST", kInventory);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_NE(uploads[0].headers.find(R"("If-Match":"\"inv-7\"")"), std::string::npos) << uploads[0].headers;
    EXPECT_NE(uploads[0].body.find(R"(name="sendfile")"), std::string::npos);
    EXPECT_NE(uploads[0].body.find("FIRMWARE-IMAGE-0123456789"), std::string::npos);
    auto installs = Requests("POST", "/redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].body, "{\n\t\"SoftwareIdentityURIs\":\t[\"" + kInventory +
                                    "/Available-159-2.2.0\"],\n\t\"InstallUpon\":\t\"NextReboot\"\n}");
    EXPECT_EQ(Requests("GET", kKavloTask).size(), 1u);
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>{10}); // one job poll interval
}

TEST_F(ServiceTest, InventoryWithoutETagStillUploads)
{
    Open(Kind::Kavlo5, R"("routes": {"GET /redfish/v1/UpdateService/FirmwareInventory": [{"body": {
        "@odata.id": "/redfish/v1/UpdateService/FirmwareInventory",
        "@odata.type": "#SoftwareInventoryCollection.SoftwareInventoryCollection", "Name": "Firmware Inventory",
        "Members@odata.count": 0, "Members": []}}],
        "POST /redfish/v1/UpdateService/FirmwareInventory": [{"status": 201}]})");
    auto update = Update();
    // No Location: the install body is empty, and still sent.
    EXPECT_EQ(update->InstallPackage(Image().c_str()), 0);
    auto uploads = Requests("POST", kInventory);
    ASSERT_EQ(uploads.size(), 1u);
    // An empty If-Match line is one libcurl leaves out.
    EXPECT_EQ(uploads[0].headers.find("If-Match"), std::string::npos) << uploads[0].headers;
    EXPECT_NE(Log().find("Etag Data Found: False"), std::string::npos);
    auto installs = Requests("POST", "/redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].body, "");
}

struct JobCase {
    const char *name;
    std::vector<std::pair<std::string, int>> answers; // task answer, times
    int result;
    size_t polls;
};

void PrintTo(const JobCase &c, std::ostream *os)
{
    *os << c.name;
}

class KavloJobOutcome : public ServiceTest, public ::testing::WithParamInterface<JobCase> {};

TEST_P(KavloJobOutcome, ScriptedJobGivesItsCode)
{
    std::string seq;
    for (auto &[body, times] : GetParam().answers)
        seq += (seq.empty() ? "" : ", ") + std::string("[") + body + ", " + std::to_string(times) + "]";
    Open(Kind::Kavlo5, R"("sequences": {"GET )" + kKavloTask + R"(": [)" + seq + "]}");
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Image().c_str()), GetParam().result);
    EXPECT_EQ(Requests("GET", kKavloTask).size(), GetParam().polls);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, KavloJobOutcome,
    ::testing::Values(JobCase{"Success", {{Task("Completed", "OK", "Completed"), 1}}, 0, 1},
                      JobCase{"RebootPending", {{Task("Completed", "OK", "UserIntervention", "SYS.PR39.1"), 1}}, 2, 1},
                      JobCase{"VirtualAcPending", {{Task("Completed", "ok", "userintervention", "SYS051"), 1}}, 88, 1},
                      JobCase{"Failed",
                              {{Task("Running", "OK", "Running"), 2}, {Task("Completed", "Critical", "Failed"), 1}},
                              0xE009,
                              3},
                      // The first three "scheduled" polls of the process wait; the fourth
                      // with the task not completed is the answer.
                      JobCase{"ScheduledFourthTime", {{Task("New", "OK", "Scheduled"), 5}}, 0xE00D, 4},
                      JobCase{"NeverEnds", {{Task("Running", "OK", "Running"), 1}}, 0xE008, 180},
                      JobCase{"NotJson", {{R"("text")", 1}}, 0xE000, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, ThreeCurlFailuresOfTheUploadEndTheKavloInstall)
{
    Open(Kind::Kavlo5, R"("routes": {"POST /redfish/v1/UpdateService/FirmwareInventory": [{"drop": true}]})");
    auto update = Update();
    sleeper.sleeps.clear();
    int r = update->InstallPackage(Image().c_str());
    EXPECT_GE(r, 0xC001);
    EXPECT_LE(r, 0xDFFF);
    EXPECT_EQ(Requests("POST", kInventory).size(), 3u);
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>(3, 10));
    EXPECT_TRUE(Requests("POST", "/redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install").empty());
}

TEST_F(ServiceTest, TarnexFollowsTheTaskInPlaceOfTheTaskMonitor)
{
    Open(Kind::Tarnex);
    auto update = Update();
    IKRVRedfishUpdateJobMessage *message = nullptr;
    EXPECT_EQ(update->InstallPackage(Image().c_str(), &message), 0);
    EXPECT_EQ(message, nullptr); // only the Kavlo ETag path hands one out
    auto posts = Requests("POST", kTarnexPush);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find(R"(name="UpdateParameters")"), std::string::npos);
    EXPECT_NE(posts[0].body.find(R"(name="UpdateFile")"), std::string::npos);
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/JID_200").size(), 1u);
    EXPECT_TRUE(Requests("GET", "/redfish/v1/TaskService/TaskMonitors/JID_200").empty());
    EXPECT_TRUE(Requests("PATCH", "/redfish/v1/UpdateService").empty());
    std::string log = Log();
    EXPECT_NE(log.find("uploadFileToServerWendal header : Authorization = bearer <redacted>"), std::string::npos);
    EXPECT_EQ(log.find(ipmisim::UsbnicToken().substr(0, 20)), std::string::npos);
}

TEST_F(ServiceTest, OpenBmcSetsTheApplyTimeFirstAndWaitsForTheTaskMonitor)
{
    readiness.bmcReadinessCheck = 1;
    Open(Kind::OpenBmc, R"("sequences": {"GET /redfish/v1/TaskService/Tasks/1/Monitor": [
        [{"TaskState": "Running", "TaskStatus": "OK"}, 2], [{"TaskState": "Completed", "TaskStatus": "OK"}, 1]]})");
    auto update = Update();
    IKRVRedfishUpdateJobMessage *untouched = reinterpret_cast<IKRVRedfishUpdateJobMessage *>(0x1);
    EXPECT_EQ(update->InstallPackage(Image().c_str(), &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<IKRVRedfishUpdateJobMessage *>(0x1));
    std::vector<std::string> order;
    for (auto &r : Requests())
        if (r.method != "GET" || r.path.find("Monitor") != std::string::npos)
            order.push_back(r.method + " " + r.path);
    EXPECT_EQ(order, (std::vector<std::string>{
                         "PATCH /redfish/v1/UpdateService", "POST /redfish/v1/UpdateService/update-multipart",
                         "GET /redfish/v1/TaskService/Tasks/1/Monitor", "GET /redfish/v1/TaskService/Tasks/1/Monitor",
                         "GET /redfish/v1/TaskService/Tasks/1/Monitor"}));
    auto patch = Requests("PATCH", "/redfish/v1/UpdateService");
    EXPECT_EQ(patch[0].body,
              "{\n\t\"HttpPushUriOptions\":\t{\n\t\t\"HttpPushUriApplyTime\":\t{\n\t\t\t\"ApplyTime\":\t\"OnReset\"\n"
              "\t\t}\n\t}\n}");
    EXPECT_NE(Requests("POST", "/redfish/v1/UpdateService/update-multipart")[0].body.find("/redfish/v1/Managers/bmc"),
              std::string::npos);
}

// A task that has started ends the wait as a success when the settings
// accept that; otherwise it is waited on until it completes.
TEST_F(ServiceTest, OpenBmcStartingTaskCountsByTheTaskStartAcceptance)
{
    readiness.taskStartAcceptance = 0;
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [
        {"status": 202, "headers": {"Location": "/redfish/v1/TaskService/Tasks/1/Monitor"}},
        {"status": 202, "headers": {"Location": "/redfish/v1/TaskService/Tasks/2/Monitor"}}]},
        "sequences": {"GET /redfish/v1/TaskService/Tasks/1/Monitor": [[{"TaskState": "Starting", "TaskStatus": "OK"}, 2],
        [{"TaskState": "Completed", "TaskStatus": "OK"}, 1]], "GET /redfish/v1/TaskService/Tasks/2/Monitor":
        [[{"TaskState": "Starting", "TaskStatus": "OK"}, 1]]})");
    EXPECT_EQ(Update()->InstallPackage(Image().c_str(), nullptr), 0);
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/1/Monitor").size(), 3u);
    readiness.taskStartAcceptance = 1;
    EXPECT_EQ(Update()->InstallPackage(Image().c_str(), nullptr), 0);
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/2/Monitor").size(), 1u);
}

// The controller resets during its update: the poll in flight and the next
// requests get no answer, and the task monitor is gone when the service is
// back (a task does not outlive the reset). The wait rides the reset out
// and ends with the controller's readiness.
TEST_F(ServiceTest, OpenBmcResettingDuringTheUpdateEndsWithItsReadiness)
{
    readiness.bmcReadinessCheck = 1;
    Open(Kind::OpenBmc, R"("sequences": {"GET /redfish/v1/TaskService/Tasks/1/Monitor": [
        [{"TaskState": "Running", "TaskStatus": "OK"}, 1], [{"reset": true, "drop": 1}, 1]]})");
    EXPECT_EQ(Update()->InstallPackage(Image().c_str(), nullptr), 0);
    std::string log = Log();
    EXPECT_NE(log.find("/redfish/v1/TaskService/Tasks/1/Monitor, HttpStatus : 404"), std::string::npos);
    EXPECT_NE(log.find("Wating for OpenBmc complete reset process."), std::string::npos);
    EXPECT_NE(log.find("EnableUsbNic after Reboot Ret == 0"), std::string::npos);
    EXPECT_NE(log.find("BMCReady is Ready"), std::string::npos);
    // The task itself is gone too, and no longer in the task collection.
    EXPECT_EQ(GetOnce("/redfish/v1/TaskService/Tasks/1").first, 0xE194u);
    auto [code, tasks] = GetOnce("/redfish/v1/TaskService/Tasks");
    EXPECT_EQ(code, 0u);
    EXPECT_NE(tasks.find(R"("Members@odata.count": 0)"), std::string::npos) << tasks;
}

TEST_F(ServiceTest, KavloFirmwareResetIsRiddenOutThroughTheJobService)
{
    // The controller's own firmware: after one "running" poll the controller
    // restarts, the task goes away with it, and the job service tells the end.
    Open(Kind::Kavlo5, R"("sequences": {"GET /redfish/v1/TaskService/Tasks/JID_100": [[{"Name": "Kavlo Update",
        "TaskState": "Running", "TaskStatus": "OK", "Oem": {"Corvane": {"JobState": "Running"}}}, 1],
        [{"reset": true, "drop": 1}, 1]]},
        "routes": {"GET /redfish/v1/JobService/Jobs/JID_100": [{"body": {
        "@odata.id": "/redfish/v1/JobService/Jobs/JID_100", "@odata.type": "#Job.v1_2_0.Job", "Id": "JID_100",
        "Name": "Kavlo Update", "JobState": "Completed", "JobStatus": "OK",
        "Messages": [{"Message": "The update completed.", "MessageId": "SUP018"}]}}]})");
    // The renewed USB NIC comes back under another text of the same address.
    API_KRV_REDFISH::SetUsbnicFactory(
        [this](KRVUsbnicIPMIHelper *) { return new FakeNic("0:0:0:0:0:0:0:1", sim->port, &disables); });
    auto update = Update();
    IKRVRedfishUpdateJobMessage *message = nullptr;
    EXPECT_EQ(update->InstallPackage(Image().c_str(), &message), 0);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetJobMessageID(), "SUP018");
    delete message;
    auto job = Requests("GET", "/redfish/v1/JobService/Jobs/JID_100");
    ASSERT_EQ(job.size(), 1u);
    EXPECT_NE(Log().find("GET: https://[0:0:0:0:0:0:0:1]:" + std::to_string(sim->port) +
                         "/redfish/v1/JobService/Jobs/JID_100"),
              std::string::npos);
    EXPECT_NE(Log().find("/redfish/v1/TaskService/Tasks/JID_100, HttpStatus : 404"), std::string::npos);
    EXPECT_GE(Sleeps(40), 1u);
    EXPECT_GE(Sleeps(5), 1u); // half the poll interval once the task is the controller's firmware
}

TEST_F(ServiceTest, LockdownAndGenerationAreInBandOnly)
{
    Open(Kind::Tarnex, "");
    auto update = Update();
    bool locked = true;
    EXPECT_EQ(update->GetLockDownStatus(false, &locked), 0xE000);
    EXPECT_TRUE(locked);
    EXPECT_EQ(update->GetSystemGeneration(false), 0xE000);
    EXPECT_EQ(update->GetSystemGeneration(true), 6);
}

// ---- rollback

TEST_F(ServiceTest, SynchronousRollbackAnswer)
{
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [
        {"body": {"response": "Success"}}, {"body": {"response": "success"}}]})");
    auto update = Update();
    IKRVRedfishUpdateJobMessage *message = nullptr;
    EXPECT_EQ(update->PopulateRollback(Image().c_str(), &message), 0);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetJobMessage(), "Success");
    EXPECT_EQ(message->GetJobMessageID(), "");
    delete message;
    message = nullptr;
    EXPECT_EQ(update->PopulateRollback(Image().c_str(), &message), 0xE000);
    ASSERT_NE(message, nullptr);
    delete message;
    auto posts = Requests("POST", "/redfish/v1/UpdateService/update-multipart");
    ASSERT_EQ(posts.size(), 2u);
    size_t parameters = posts[0].body.find(R"(name="UpdateParameters")");
    ASSERT_NE(parameters, std::string::npos);
    EXPECT_LT(posts[0].body.find(R"(name="UpdateFile")"), parameters);
    EXPECT_NE(posts[0].body.find("\"OperationType\":\t\"Rollback\""), std::string::npos);
}

TEST_F(ServiceTest, TarnexRollbackTaskIsFollowedUntilItCompletes)
{
    Open(Kind::Tarnex, R"("routes": {"POST /update/multipart": [{"status": 202,
        "headers": {"Location": "/redfish/v1/TaskService/TaskMonitors/RB_1"}}]},
        "sequences": {"GET /redfish/v1/TaskService/Tasks/RB_1": [[{"TaskState": "Running", "TaskStatus": "OK"}, 29],
        [{"TaskState": "Completed", "TaskStatus": "OK"}, 1]]})");
    auto update = Update();
    RollbackOutcome o = Rollback(*update, Image());
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(o.handedOut);
    EXPECT_EQ(o.message, "completed");
    EXPECT_EQ(o.id, "Rollback Update successful");
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/RB_1").size(), 30u);
    EXPECT_EQ(Sleeps(10), 30u);
    EXPECT_TRUE(Requests("POST", "/redfish/v1/UpdateService/update-multipart").empty());
}

// A Tarnex service that offers no multipart push URI names no rollback
// address: nothing is posted (least of all to the service's root, which
// answers any POST with a page) and the rollback fails.
TEST_F(ServiceTest, TarnexWithoutRollbackAddressSendsNothing)
{
    Open(Kind::Tarnex, R"("routes": {"GET /redfish/v1/UpdateService": [{"body": {
        "@odata.id": "/redfish/v1/UpdateService", "@odata.type": "#UpdateService.v1_11_0.UpdateService",
        "Id": "UpdateService", "Name": "Update Service", "ServiceEnabled": true,
        "FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"},
        "HttpPushUri": "/redfish/v1/UpdateService/update"}}],
        "POST /": [{"raw": "<html><body>Welcome</body></html>", "headers": {"Content-Type": "text/html"}}]})");
    auto update = Update();
    ASSERT_TRUE(update);
    RollbackOutcome o = Rollback(*update, Image());
    EXPECT_EQ(o.result, 0xE000);
    EXPECT_FALSE(o.handedOut);
    for (const Request &r : Requests())
        EXPECT_NE(r.method, "POST") << r.path;
    EXPECT_NE(Log().find("gives no rollback address; no rollback image is sent"), std::string::npos);
}

// The rollback answered with a task monitor: 202 while the task runs, the
// task once it has ended, then gone.
TEST_F(ServiceTest, OpenBmcRollbackFollowsTheTaskMonitorToItsEnd)
{
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [
        {"status": 202, "task": "1"}, {"status": 202, "task": "5"}]},
        "tasks": {"5": {"states": [[{"TaskState": "Running", "TaskStatus": "OK"}, 1],
        [{"TaskState": "Completed", "TaskStatus": "OK"}, 1]]}})");
    auto update = Update();
    ASSERT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0); // the rollback then knows the controller
    RollbackOutcome o = Rollback(*update, Image());
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.message, "completed");
    EXPECT_EQ(o.id, "Rollback Update successful");
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/5/Monitor").size(), 2u);
    // The monitor is gone once it has told the end; the task stays at its address.
    EXPECT_EQ(GetOnce("/redfish/v1/TaskService/Tasks/5/Monitor").first, 0xE194u);
    EXPECT_EQ(GetOnce("/redfish/v1/TaskService/Tasks/5").first, 0u);
}

// The OpenBMC rollback program's object is new: the rollback finds the
// controller's kind itself. On a new object and after an install on the same
// object alike, the task monitor (202 while the task runs) is followed until
// the task ends, for as long as an update's task wait, and the rollback
// reports what the task says.
TEST_F(ServiceTest, OpenBmcRollbackTaskIsFollowedUntilItEnds)
{
    struct Case {
        const char *name;
        bool afterInstall;
        int running; // polls that find the task running
        std::string end;
        int result;
        std::string message, id;
    };
    const std::string completed = R"({"TaskState": "Completed", "TaskStatus": "OK"})";
    const std::string exception = R"({"TaskState": "Exception", "TaskStatus": "Critical"})";
    const std::vector<Case> cases = {
        {"short", false, 1, completed, 0, "completed", "Rollback Update successful"},
        {"long", false, 40, completed, 0, "completed", "Rollback Update successful"},
        {"exception", false, 3, exception, 0xE000, "exception", "Rollback Update Failed"},
        {"short after an install", true, 1, completed, 0, "completed", "Rollback Update successful"},
        {"long after an install", true, 40, completed, 0, "completed", "Rollback Update successful"},
        {"exception after an install", true, 3, exception, 0xE000, "exception", "Rollback Update Failed"}};
    const std::string monitor = "/redfish/v1/TaskService/Tasks/5/Monitor";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "sim" / "requests.jsonl");
        sleeper.sleeps.clear();
        Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [)" +
                                std::string(c.afterInstall ? R"({"status": 202, "task": "1"}, )" : "") +
                                R"({"status": 202, "task": "5"}]}, "tasks": {"5": {"states": [[{"TaskState": )"
                                R"("Running", "TaskStatus": "OK"}, )" +
                                std::to_string(c.running) + "], [" + c.end + ", 1]]}}");
        auto update = Update();
        if (c.afterInstall) {
            ASSERT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0);
        }
        const size_t before = sleeper.sleeps.size();
        RollbackOutcome o = Rollback(*update, Image());
        EXPECT_EQ(o.result, c.result);
        EXPECT_TRUE(o.handedOut);
        EXPECT_EQ(o.message, c.message);
        EXPECT_EQ(o.id, c.id);
        EXPECT_EQ(Requests("GET", monitor).size(), static_cast<size_t>(c.running + 1));
        EXPECT_EQ(std::vector<unsigned>(sleeper.sleeps.begin() + before, sleeper.sleeps.end()),
                  std::vector<unsigned>(c.running + 1, 10));
        update.reset();
        sim.reset();
        delete oauth;
        oauth = nullptr;
        API_KRV_REDFISH::Finalize();
    }
}

// A task that runs on ends the wait after the update's task wait (180 polls
// 10 s apart) with the time-out form of the other controllers.
TEST_F(ServiceTest, OpenBmcRollbackTaskThatRunsOnEndsAfterTheTaskWait)
{
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [{"status": 202,
        "task": "5"}]}, "tasks": {"5": {"states": [[{"TaskState": "Running", "TaskStatus": "OK"}, 1]]}})");
    auto update = Update();
    RollbackOutcome o = Rollback(*update, Image());
    EXPECT_EQ(o.result, 0xE008);
    EXPECT_EQ(o.message, "running");
    EXPECT_EQ(o.id, "Rollback Update Failed");
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/5/Monitor").size(), 180u);
    EXPECT_EQ(Sleeps(10), 180u);
}

// The controller resets while it rolls back: its task is gone when the
// service is back, and the rollback fails with the code of the failed poll.
TEST_F(ServiceTest, TarnexRollbackTaskGoneAfterAResetFailsTheRollback)
{
    Open(Kind::Tarnex, R"("routes": {"POST /update/multipart": [{"status": 202, "task": "RB_2"}]},
        "tasks": {"RB_2": {"states": [[{"TaskState": "Running", "TaskStatus": "OK"}, 2],
        [{"reset": true, "drop": 1}, 1]]}})");
    auto update = Update();
    RollbackOutcome o = Rollback(*update, Image());
    EXPECT_EQ(o.result, 0xE194);
    EXPECT_NE(o.id, "Rollback Update successful");
    auto polls = Requests("GET", "/redfish/v1/TaskService/Tasks/RB_2");
    // Running twice; then one cycle of the reset poll, one more dropped and a
    // 404; then ten more cycles that find the task gone.
    EXPECT_EQ(polls.size(), 2u + 3u + 10u);
    EXPECT_TRUE(Requests("GET", "/redfish/v1/TaskService/TaskMonitors/RB_2").empty());
}

TEST_F(ServiceTest, OpenBmcRollbackTaskThatIsNotJsonEndsAtOnce)
{
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [{"status": 202,
        "headers": {"Location": "/redfish/v1/TaskService/Tasks/1/Monitor"}}, {"status": 202,
        "headers": {"Location": "/redfish/v1/TaskService/Tasks/9"}}],
        "GET /redfish/v1/TaskService/Tasks/9": [{"raw": "plain words"}]})");
    auto update = Update();
    // The rollback keeps the controller type of the object's last install.
    ASSERT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0);
    krvredfishupdatejobmessage = KRVRedfishUpdateJobMessage("earlier", "EARLIER1");
    IKRVRedfishUpdateJobMessage *message = nullptr;
    EXPECT_EQ(update->PopulateRollback(Image().c_str(), &message), 0);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->GetJobMessageID(), "EARLIER1");
    delete message;
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/9").size(), 1u);
}

TEST_F(ServiceTest, RollbackAnswersWithoutTaskGiveNoJobMessage)
{
    // A service that answers 202 without a task or a Location.
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [{"status": 202,
        "bare": true}, {"status": 204}, {"status": 500}]})");
    auto update = Update();
    IKRVRedfishUpdateJobMessage *message = nullptr;
    EXPECT_EQ(update->PopulateRollback(Image().c_str(), &message), 0);
    EXPECT_EQ(update->PopulateRollback(Image().c_str(), &message), 0);
    EXPECT_EQ(update->PopulateRollback(Image().c_str(), &message), 0xE1F4);
    EXPECT_EQ(message, nullptr);
}

TEST(JobStates, TablesOfTheWaits)
{
    using U = KRVImplRedfishSoftwareUpdate;
    EXPECT_EQ(U::validateJobUri("Completed", "OK"), 0);
    EXPECT_EQ(U::validateJobUri("completed", "Warning"), 0xE009);
    EXPECT_EQ(U::validateJobUri("Exception", "ok"), 0xE009);
    EXPECT_EQ(U::validateJobUri("Running", "ok"), 0xE008);
    EXPECT_EQ(U::validatejobstatus("completed", "userintervention", "ok", "PR39"), 2);
    EXPECT_EQ(U::validatejobstatus("completed", "userintervention", "ok", "pr39"), 88);
    std::string a, b;
    EXPECT_EQ(U::parseJobStatusWendal("{\"TaskState\": \"Running\"}", a, b), 0xE000);
    EXPECT_EQ(U::parseJobStatusWendal("no", a, b), 0xE006);
    krvredfishupdatejobmessage = KRVRedfishUpdateJobMessage("kept", "KEPT");
    std::string s1, s2, s3, n, id;
    U::parseJobStatus(R"({"TaskState": "x", "Oem": {"Corvane": {"JobState": "y", "MessageId": "ONLY"}}})", s1, s2, s3,
                      n, id);
    EXPECT_EQ(krvredfishupdatejobmessage.GetJobMessageID(), "KEPT");
}

TEST_F(ServiceTest, ControllerThatNeverComesBackEndsTheResetWait)
{
    // Every USB NIC status question fails as during a controller reset.
    Open(Kind::Tarnex);
    auto update = Update();
    StartIpmi(sim->port, "on 30 cf 01 -> cc d5\n");
    sleeper.sleeps.clear();
    EXPECT_EQ(update->WaitForKavloReset(true, 0), 0xE00E);
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>(18, 20));
}

TEST_F(ServiceTest, LockdownFailureReadsAsNotLocked)
{
    Open(Kind::Tarnex);
    auto update = Update();
    StartIpmi(sim->port, "on 30 d0 -> cc c1\n");
    bool locked = true;
    EXPECT_EQ(update->GetLockDownStatus(true, &locked), 0xE002);
    EXPECT_FALSE(locked);
}

TEST_F(ServiceTest, KavloNeverReadyUploadsNothing)
{
    readiness.vnReadinessCheck = 1;
    readiness.maxReadinessWait = 60;
    Open(Kind::Kavlo5, R"("vn": ["Starting"])");
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0xE000);
    EXPECT_TRUE(Requests("POST", kInventory).empty());
    EXPECT_NE(Log().find("Kavlo not Ready Status: 57344"), std::string::npos);
}

// ---- task states, task addresses and the push apply time

namespace {

const char *const kUnderWay[] = {"New",     "Starting", "Running", "Suspended", "Interrupted",
                                 "Pending", "Stopping", "Service", "Cancelling"};
const char *const kEndedUnfinished[] = {"Killed", "Exception", "Cancelled"};

// One task per state, each at its own address: "GET <task>" answers come
// from the sequences, the install request hands out the addresses in turn.
struct ScriptedTasks {
    std::string locations; // install answers
    std::string sequences;
    void Add(const std::string &path, const std::string &answers)
    {
        locations += std::string(locations.empty() ? "" : ", ") + R"({"status": 202, "headers": {"Location": ")" +
                     path + R"("}})";
        sequences += std::string(sequences.empty() ? "" : ", ") + "\"GET " + path + "\": [" + answers + "]";
    }
};

} // namespace

// Every task state of the standard that means "under way" keeps the wait
// going until the task completes; the other ends fail it at once.
TEST_F(ServiceTest, StandardTaskStatesOfAnOpenBmcTaskMonitor)
{
    ScriptedTasks t;
    auto monitor = [](const std::string &state) { return "/redfish/v1/TaskService/Tasks/" + state + "/Monitor"; };
    for (const char *state : kUnderWay)
        t.Add(monitor(state), std::string(R"([{"TaskState": ")") + state + R"(", "TaskStatus": "OK"}, 2],
              [{"TaskState": "Completed", "TaskStatus": "OK"}, 1])");
    for (const char *state : kEndedUnfinished)
        t.Add(monitor(state), std::string(R"([{"TaskState": ")") + state + R"(", "TaskStatus": "OK"}, 1])");
    readiness.taskStartAcceptance = 0; // "Starting" is then one more state under way
    Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [)" + t.locations +
                            R"(]}, "sequences": {)" + t.sequences + "}");
    auto update = Update();
    for (const char *state : kUnderWay) {
        EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0) << state;
        EXPECT_EQ(Requests("GET", monitor(state)).size(), 3u) << state;
    }
    for (const char *state : kEndedUnfinished) {
        EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0xE009) << state;
        EXPECT_EQ(Requests("GET", monitor(state)).size(), 1u) << state;
    }
}

TEST_F(ServiceTest, StandardTaskStatesOfAKavloJob)
{
    ScriptedTasks t;
    auto path = [](const std::string &state) { return "/redfish/v1/TaskService/Tasks/JID_" + state; };
    for (const char *state : kUnderWay)
        t.Add(path(state),
              "[" + Task(state, "OK", "Running") + ", 2], [" + Task("Completed", "OK", "Completed") + ", 1]");
    for (const char *state : kEndedUnfinished)
        t.Add(path(state), "[" + Task(state, "OK", "Running") + ", 1]");
    Open(Kind::Kavlo5, R"("routes": {"POST /redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install": [)" +
                           t.locations + R"(]}, "sequences": {)" + t.sequences + "}");
    auto update = Update();
    for (const char *state : kUnderWay) {
        EXPECT_EQ(update->InstallPackage(Image().c_str()), 0) << state;
        EXPECT_EQ(Requests("GET", path(state)).size(), 3u) << state;
    }
    for (const char *state : kEndedUnfinished) {
        EXPECT_EQ(update->InstallPackage(Image().c_str()), 0xE009) << state;
        EXPECT_EQ(Requests("GET", path(state)).size(), 1u) << state;
    }
}

// A task address sent as an absolute URL is followed only when it names
// this controller (address and port); without a usable address nothing is
// polled, least of all "/".
TEST_F(ServiceTest, TaskAddressesOfTheInstallAnswer)
{
    struct Case {
        std::string location; // "" : the answer has none
        bool followed;
    };
    const std::string task = "/redfish/v1/TaskService/Tasks/JID_100";
    const std::vector<Case> cases = {{task, true},
                                     {"https://[::1]:{port}" + task, true},
                                     {"HTTPS://[0:0:0:0:0:0:0:1]:{port}" + task, true},
                                     {"https://[::1]" + task, false},              // port 443: another service
                                     {"https://[::1]:1" + task, false},            // another port
                                     {"https://[fd00::9]:{port}" + task, false},   // another host
                                     {"http://[::1]:{port}" + task, false},        // not https
                                     {"https://admin@[::1]:{port}" + task, false}, // credentials in the address
                                     {"https://[::1]:{port}", false},              // no path
                                     {"TaskService/Tasks/JID_100", false},         // relative
                                     {"", false}};
    std::string answers;
    for (const Case &c : cases)
        answers += std::string(answers.empty() ? "" : ", ") +
                   (c.location.empty() ? R"({"status": 202, "bare": true})"
                                       : R"({"status": 202, "headers": {"Location": ")" + c.location + R"("}})");
    Open(Kind::Kavlo5,
         R"("routes": {"POST /redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install": [)" + answers + "]}");
    auto update = Update();
    size_t polls = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(update->InstallPackage(Image().c_str()), c.followed ? 0 : 0xE000) << c.location;
        polls += c.followed;
        EXPECT_EQ(Requests("GET", task).size(), polls) << c.location;
    }
    for (const Request &r : Requests())
        EXPECT_TRUE(r.path.rfind("/redfish/v1/", 0) == 0) << r.method << " " << r.path;
}

TEST_F(ServiceTest, TarnexTaskMonitorGivenAsAbsoluteUrlIsFollowedAsItsTask)
{
    Open(Kind::Tarnex, R"("routes": {"POST /update/multipart": [{"status": 202, "headers":
        {"Location": "https://[::1]:{port}/redfish/v1/TaskService/TaskMonitors/JID_200"}},
        {"status": 202, "headers": {"Location": "https://[::2]:{port}/redfish/v1/TaskService/TaskMonitors/JID_200"}}]})");
    auto update = Update();
    EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0);
    EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0xE000);
    EXPECT_EQ(Requests("GET", "/redfish/v1/TaskService/Tasks/JID_200").size(), 1u);
    EXPECT_TRUE(Requests("GET", "/").empty());
}

// The apply time set for an upload that then fails goes back to what the
// service had before; a successful upload leaves it set.
TEST_F(ServiceTest, PushApplyTimeIsSetBackAfterAFailedUpload)
{
    struct Case {
        const char *name;
        std::string upload; // answers of the push POST
        int result;
        std::vector<std::string> applyTimes; // the PATCHes, in order
    };
    const std::vector<Case> cases = {
        {"refused", R"({"status": 500})", 0xE1F4, {"OnReset", "Immediate"}},
        {"no answer", R"({"drop": true})", -1, {"OnReset", "OnReset", "OnReset", "Immediate"}},
        {"accepted",
         R"({"status": 202, "headers": {"Location": "/redfish/v1/TaskService/Tasks/1/Monitor"}})",
         0,
         {"OnReset"}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "sim" / "requests.jsonl");
        Open(Kind::OpenBmc, R"("routes": {"POST /redfish/v1/UpdateService/update-multipart": [)" + c.upload + "]}");
        int r = Update()->InstallPackage(Image().c_str(), nullptr);
        if (c.result == -1)
            EXPECT_EQ(r & 0xF000, 0xC000);
        else
            EXPECT_EQ(r, c.result);
        std::vector<std::string> patched;
        for (const Request &p : Requests("PATCH", "/redfish/v1/UpdateService")) {
            cJSON *doc = cJSON_Parse(p.body.c_str());
            cJSON *value = cJSON_GetObjectItem(
                cJSON_GetObjectItem(cJSON_GetObjectItem(doc, "HttpPushUriOptions"), "HttpPushUriApplyTime"),
                "ApplyTime");
            patched.push_back(cJSON_IsString(value) ? value->valuestring : "?");
            cJSON_Delete(doc);
        }
        EXPECT_EQ(patched, c.applyTimes);
        sim.reset();
        delete oauth;
        oauth = nullptr;
        API_KRV_REDFISH::Finalize();
    }
}
