// The deadline of a client operation: its bookkeeping on a virtual clock,
// and the operations (a GET with its retries, a service query, a CRUD call,
// the calls of the update and inventory interfaces) against a service that
// trickles its answers and against one that answers promptly. The bounds
// are scaled down through the transfer-limit seam and the pauses pass on a
// virtual clock, so the retries and polls that the deadline stops or keeps
// show in the counts without waiting for them.
#include "RedfishLib/KRVImplRedfishServiceInfo.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishCRUDWrapper.h"
#include "RedfishLib/tests/services_fixture.h"

using namespace redfishtest;
using namespace std::chrono_literals;

namespace {

// Time that moves with the pauses the client makes (at once) and, when
// `real` is set, with the real clock as well.
class VirtualTime final : public API_KRV_REDFISH::IClock, public API_KRV_REDFISH::ISleeper {
public:
    explicit VirtualTime(bool real) : mReal(real) {}
    std::chrono::steady_clock::time_point Now() override
    {
        return (mReal ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) + offset;
    }
    void SleepSeconds(unsigned int s) override
    {
        sleeps.push_back(s);
        offset += std::chrono::seconds(s);
    }
    std::chrono::steady_clock::duration offset{};
    std::vector<unsigned> sleeps;

private:
    bool mReal;
};

class ScopedTime {
public:
    template <class Time>
    explicit ScopedTime(Time &t)
    {
        API_KRV_REDFISH::SetClock(&t);
        API_KRV_REDFISH::SetSleeper(&t);
    }
    ~ScopedTime()
    {
        API_KRV_REDFISH::SetClock(nullptr);
        API_KRV_REDFISH::SetSleeper(nullptr);
    }
};

long LeftMs()
{
    return static_cast<long>(KRVOperationDeadline::Left().value_or(-1ms).count());
}

} // namespace

TEST(OperationDeadline, NestingPausesAndAllowances)
{
    VirtualTime t(false);
    ScopedTime scoped(t);
    EXPECT_FALSE(KRVOperationDeadline::Left().has_value());
    EXPECT_FALSE(KRVOperationDeadline::Passed());
    API_KRV_REDFISH::Sleeper().SleepSeconds(5); // no operation open: nothing to move
    {
        KRVOperationDeadline outer(60s);
        EXPECT_EQ(LeftMs(), 60000);
        t.offset += 20s; // work that is no pause counts
        EXPECT_EQ(LeftMs(), 40000);
        {
            KRVOperationDeadline inner(100s); // ends no later than the outer one
            EXPECT_EQ(LeftMs(), 40000);
            // A prompt transfer, and the pause after it, move every open
            // deadline: neither counts.
            t.offset += 9s;
            KRVOperationDeadline::NoteTransfer(9s, 10000ms, false);
            API_KRV_REDFISH::Sleeper().SleepSeconds(30);
            EXPECT_EQ(LeftMs(), 40000);
            // A slow one counts, and so does the pause after it.
            t.offset += 11s;
            KRVOperationDeadline::NoteTransfer(11s, 10000ms, false);
            API_KRV_REDFISH::Sleeper().SleepSeconds(10);
            EXPECT_EQ(LeftMs(), 19000);
            // So does one that ran out of its time limit, however short.
            t.offset += 2s;
            KRVOperationDeadline::NoteTransfer(2s, 10000ms, true);
            API_KRV_REDFISH::Sleeper().SleepSeconds(3);
            EXPECT_EQ(LeftMs(), 14000);
            KRVOperationDeadline::Extend(5s); // an upload's allowance
            EXPECT_EQ(LeftMs(), 19000);
        }
        EXPECT_EQ(LeftMs(), 19000); // the outer one moved alike
        t.offset += 30s;
        EXPECT_EQ(LeftMs(), 0);
        EXPECT_TRUE(KRVOperationDeadline::Passed());
        {
            // A request that goes out all the same has its own bound; what
            // it takes moves neither deadline around it.
            KRVOperationDeadline restoring(10s, KRVOperationDeadline::OwnBound{});
            EXPECT_EQ(LeftMs(), 10000);
            t.offset += 4s;
            KRVOperationDeadline::NoteTransfer(4s, 10000ms, false);
            EXPECT_EQ(LeftMs(), 10000);
        }
        EXPECT_TRUE(KRVOperationDeadline::Passed());
    }
    EXPECT_FALSE(KRVOperationDeadline::Left().has_value());
    {
        // A new operation starts with no slow transfer behind it.
        KRVOperationDeadline next(10s);
        API_KRV_REDFISH::Sleeper().SleepSeconds(30);
        EXPECT_EQ(LeftMs(), 10000);
    }
}

namespace {

// Time at a controller's pace: it moves with the client's pauses and, for
// every request the controller has received, by the time the controller
// takes to answer. The simulator logs a request before it answers it, so
// each transfer takes the answer time.
class PacedTime final : public API_KRV_REDFISH::IClock, public API_KRV_REDFISH::ISleeper {
public:
    PacedTime(fs::path requestLog, std::chrono::milliseconds answer) : mLog(std::move(requestLog)), mAnswer(answer) {}
    std::chrono::steady_clock::time_point Now() override
    {
        return std::chrono::steady_clock::time_point{} + mPaused + mAnswer * Received();
    }
    void SleepSeconds(unsigned int s) override
    {
        sleeps.push_back(s);
        mPaused += std::chrono::seconds(s);
    }
    std::vector<unsigned> sleeps;

private:
    // The requests in the simulator's log: the lines added since the last look.
    size_t Received()
    {
        std::ifstream in(mLog, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mBytesRead));
        for (char c; in.get(c); ++mBytesRead)
            mLines += c == '\n';
        return mLines;
    }
    fs::path mLog;
    std::chrono::milliseconds mAnswer;
    std::chrono::steady_clock::duration mPaused{};
    size_t mBytesRead = 0;
    size_t mLines = 0;
};

enum class Operation {
    Get,
    ServiceQuery,
    Crud,
    UpdateFactory,
    Install,
    Inventory,
    RemoteInventory,
    RemoteResetWait,
    Rollback
};

struct PaceCase {
    const char *name;
    Operation operation;
    std::string scenario; // added to the controller's scenario
    std::string counted;  // "METHOD path" whose requests are counted
    size_t requests;
    std::vector<unsigned> sleeps; // the pauses, in order (empty: not checked)
    long long result;
    Kind kind = Kind::Tarnex;
    bool readinessCheck = false; // the Kavlo readiness wait, 30 s apart for up to 720 s
    // A prompt service's time for each answer on the virtual clock; 0: the
    // real time of each transfer counts, as the trickle needs.
    long answerMs = 0;
};

// Just under the scaled-down prompt limit: many of these answers together
// take far longer than the operation's deadline.
constexpr long kPromptAnswerMs = 250;

std::vector<unsigned> Times(size_t n, std::vector<unsigned> pauses)
{
    std::vector<unsigned> out;
    for (size_t i = 0; i < n; ++i)
        out.insert(out.end(), pauses.begin(), pauses.end());
    return out;
}

void PrintTo(const PaceCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kVn = "/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneVNService/Actions/"
                        "CorvaneVNService.GetRemoteServicesAPIStatus";
const std::string kAttributes = "/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneAttributes/Kavlo.Embedded.1";
const char *const kTrickle = R"([{"stream": {"bytesPerSecond": 2}}])";
const std::string kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
const std::string kInstalledBios = kInventory + "/Installed-159-2.1.0";
const std::string kKavloTask = "/redfish/v1/TaskService/Tasks/JID_100";
const std::string kGeneration = "/redfish/v1/Systems/System.Embedded.1/Oem/Corvane/CorvaneSystem/System.Embedded.1";
const char *const kUser = "operator";
const char *const kPassword = "fictional-secret";
const std::string kAccounts = R"("accounts": {"operator": "fictional-secret"}, )";
const std::string kOpenBmcMonitor = "/redfish/v1/TaskService/Tasks/1/Monitor";
const std::string kRollbackTask = "/redfish/v1/TaskService/Tasks/RB_1";
const std::string kRunningTask = R"({"Name": "Firmware Update: BIOS", "TaskState": "Running", "TaskStatus": "OK",)"
                                 R"( "Oem": {"Corvane": {"JobState": "Running"}}})";
// The Tarnex rollback's upload, answered with a task monitor.
const std::string kRollbackUpload = R"("POST /update/multipart": [{"status": 202,
    "headers": {"Location": "/redfish/v1/TaskService/TaskMonitors/RB_1"}}])";

// The routes object with the one route, after the routes in `more`.
std::string Route(const std::string &key, const std::string &answers, const std::string &more = "")
{
    return R"("routes": {)" + (more.empty() ? "" : more + ", ") + "\"" + key + R"(": )" + answers + "}";
}

class Pace : public ServiceTest, public ::testing::WithParamInterface<PaceCase> {
protected:
    void TearDown() override
    {
        KRVCurlCommon::SetTransferLimits(KRVCurlCommon::DefaultTransferLimits());
        ServiceTest::TearDown();
    }
    // A second a transfer, two and a half for the operation; a transfer
    // that takes more than 0.3 s is slow.
    static void ScaleDownTheBounds()
    {
        auto limits = KRVCurlCommon::DefaultTransferLimits();
        limits.requestDeadlineMs = 1000;
        limits.operationDeadlineMs = 2500;
        limits.promptTransferMs = 300;
        KRVCurlCommon::SetTransferLimits(limits);
    }
    template <class Time>
    void RunAndCheck(const PaceCase &c, Time &t);
    long long Run(Operation op)
    {
        if (op == Operation::Get) {
            KRVCurlCommon::HttpResponse r;
            return KRVCurlCommon::GetURL(connection.socketInfo, "/redfish/v1/Probe", connection.authentication, &r,
                                         true);
        }
        if (op == Operation::ServiceQuery) {
            KRVImplRedfishServiceInfo info(REDFISH_V1_UPDATESERVICE_ROOT_URL, connection);
            return info.GetInventoryURL().empty() ? -1 : 0;
        }
        if (op == Operation::Crud) {
            API_KRV_REDFISH::Finalize(); // the CRUD call brings the library up itself
            KRVRedfishCRUDOperation crud;
            std::string response;
            return crud.ExecuteRedfishCall(KRV_REDFISH_GET, kAttributes, response, "", "");
        }
        if (op == Operation::UpdateFactory) {
            IKRVRedfishSoftwareUpdate *made = nullptr;
            uint32_t r = API_KRV_REDFISH::CreateRedfishUpdateIF(connection, &made);
            delete made;
            return r;
        }
        if (op == Operation::Inventory || op == Operation::RemoteInventory) {
            // Remote: basic credentials, the generation read over Redfish.
            IKRVRedfishBasicAuthMethod *basic = nullptr;
            if (op == Operation::RemoteInventory) {
                EXPECT_EQ(API_KRV_REDFISH::CreateRedfishBasicAuthIF(kUser, kPassword, &basic), 0u);
                connection.authentication.authenticationType = 1;
                connection.authentication.method = basic;
            }
            std::unique_ptr<IKRVRedfishBasicAuthMethod> ownedBasic(basic);
            IKRVRedfishSoftwareInventory *made = nullptr;
            if (uint32_t r = API_KRV_REDFISH::CreateRedfishInventoryIF(connection, &made); r != 0)
                return r;
            std::unique_ptr<IKRVRedfishSoftwareInventory> inventory(made);
            IKRVRedfishInventoryResult *result = nullptr;
            int r = inventory ? inventory->Inventory(&result) : -1;
            delete result;
            return r;
        }
        auto update = Update();
        if (!update)
            return -1;
        if (op == Operation::Install)
            return update->InstallPackage(Image().c_str(), nullptr);
        if (op == Operation::RemoteResetWait)
            return update->WaitForKavloReset(false, 0);
        IKRVRedfishUpdateJobMessage *message = nullptr;
        int r = update->PopulateRollback(Image().c_str(), &message);
        delete message;
        return r;
    }
};

} // namespace

// Against a trickling service each operation ends at its deadline with the
// time-out code, its retries cut short; against a prompt one (each answer
// just under the prompt limit) the same deadline keeps every retry and wait,
// whose answers and pauses here take far longer than it in virtual time.
TEST_P(Pace, DeadlineStopsTheRetriesOfASlowServiceOnly)
{
    const PaceCase &c = GetParam();
    Open(c.kind, c.scenario);
    if (c.readinessCheck) {
        readiness.vnReadinessCheck = 1;
        readiness.maxReadinessWait = 720;
    }
    if (c.answerMs > 0) {
        PacedTime t(dir / "sim" / "requests.jsonl", std::chrono::milliseconds(c.answerMs));
        RunAndCheck(c, t);
    } else {
        VirtualTime t(true);
        RunAndCheck(c, t);
    }
}

template <class Time>
void Pace::RunAndCheck(const PaceCase &c, Time &t)
{
    ScopedTime scoped(t);
    ScaleDownTheBounds();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(c.operation), c.result);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto space = c.counted.find(' ');
    EXPECT_EQ(Requests(c.counted.substr(0, space), c.counted.substr(space + 1)).size(), c.requests);
    if (!c.sleeps.empty()) {
        EXPECT_EQ(t.sleeps, c.sleeps);
    }
    EXPECT_LT(seconds, 60.0); // not the many minutes the production bounds would take
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Pace,
    ::testing::Values(
        // One slow attempt, its pause, and nothing more: the deadline has passed.
        PaceCase{"GetTrickled",
                 Operation::Get,
                 Route("GET /redfish/v1/Probe", kTrickle),
                 "GET /redfish/v1/Probe",
                 1,
                 {10},
                 0xC01C},
        PaceCase{"GetPrompt404", Operation::Get, Route("GET /redfish/v1/Probe", R"([{"status": 404}])"),
                 "GET /redfish/v1/Probe", 11, std::vector<unsigned>(11, 10), 0xE194, Kind::Tarnex, false,
                 kPromptAnswerMs},
        // No USB NIC renewal and no second query once the deadline has passed.
        PaceCase{"ServiceQueryTrickled",
                 Operation::ServiceQuery,
                 Route("GET /redfish/v1/UpdateService", kTrickle),
                 "GET /redfish/v1/UpdateService",
                 1,
                 {10},
                 -1},
        PaceCase{"ServiceQueryPrompt503", Operation::ServiceQuery,
                 Route("GET /redfish/v1/UpdateService", R"([{"status": 503}])"), "GET /redfish/v1/UpdateService", 11,
                 std::vector<unsigned>(22, 10), -1, Kind::Tarnex, false, kPromptAnswerMs},
        // The readiness query trickles: no second query, and the GET is not sent.
        PaceCase{"CrudTrickled", Operation::Crud, Route("POST " + kVn, kTrickle), "POST " + kVn, 1, {30}, -1},
        PaceCase{"CrudPromptNeverReady", Operation::Crud, R"("vn": ["NotReady"])", "POST " + kVn, 25,
                 std::vector<unsigned>(25, 30), -1, Kind::Tarnex, false, kPromptAnswerMs},
        // The update factory's four service queries are one operation: one
        // slow GET, its pause, and no further query; against 503 answers
        // every GET and pause of the four queries.
        PaceCase{"UpdateFactoryTrickled",
                 Operation::UpdateFactory,
                 Route("GET /redfish/v1/UpdateService", kTrickle),
                 "GET /redfish/v1/UpdateService",
                 1,
                 {10},
                 0xE005},
        PaceCase{"UpdateFactoryPrompt503", Operation::UpdateFactory,
                 Route("GET /redfish/v1/UpdateService", R"([{"status": 503}])"), "GET /redfish/v1/UpdateService", 44,
                 std::vector<unsigned>(88, 10), 0xE005, Kind::Tarnex, false, kPromptAnswerMs},
        // The readiness wait before an upload: one slow query, its pause,
        // and neither a second query nor the upload.
        PaceCase{"InstallReadinessTrickled",
                 Operation::Install,
                 Route("POST " + kVn, kTrickle),
                 "POST " + kVn,
                 1,
                 {30},
                 0xC01C,
                 Kind::Kavlo5,
                 true},
        PaceCase{"InstallReadinessPromptNeverReady", Operation::Install, R"("vn": ["NotReady"])", "POST " + kVn, 25,
                 std::vector<unsigned>(25, 30), 0xE000, Kind::Kavlo5, true, kPromptAnswerMs},
        // The job wait: the poll interval, one slow poll and the GET's pause.
        PaceCase{"JobWaitTrickled",
                 Operation::Install,
                 Route("GET " + kKavloTask, kTrickle),
                 "GET " + kKavloTask,
                 1,
                 {10, 10},
                 0xC01C,
                 Kind::Kavlo5},
        // A task that runs on: every poll of the 1800 s wait.
        PaceCase{"JobWaitPromptRunning", Operation::Install,
                 R"("sequences": {"GET )" + kKavloTask + R"(": [[)" + kRunningTask + R"(, 1]]})", "GET " + kKavloTask,
                 180, std::vector<unsigned>(180, 10), 0xE008, Kind::Kavlo5, false, kPromptAnswerMs},
        // The OpenBMC task monitor: one slow poll ends the wait, with no
        // reset wait after it and no success taken from a readiness wait
        // that is not configured.
        PaceCase{"TaskMonitorTrickled",
                 Operation::Install,
                 Route("GET " + kOpenBmcMonitor, kTrickle),
                 "GET " + kOpenBmcMonitor,
                 1,
                 {10, 10},
                 0xC01C,
                 Kind::OpenBmc},
        // A monitor that answers 202 while its task runs: every poll.
        PaceCase{"TaskMonitorPrompt202", Operation::Install,
                 R"("sequences": {"GET )" + kOpenBmcMonitor + R"(": [[)" + kRunningTask + R"(, 1]]})",
                 "GET " + kOpenBmcMonitor, 180, std::vector<unsigned>(180, 10), 0xE008, Kind::OpenBmc, false,
                 kPromptAnswerMs},
        // The walk over the installed members: the first one trickles, its
        // pause, and no success with an incomplete list.
        PaceCase{"InventoryTrickled",
                 Operation::Inventory,
                 Route("GET " + kInstalledBios, kTrickle),
                 "GET " + kInstalledBios,
                 1,
                 {10},
                 0xC01C,
                 Kind::Kavlo5},
        // The generation read of a remote inventory (the factory's service
        // query reads it first, in the factory's operation): one slow GET
        // with its pause, and neither the service query nor the inventory
        // call after it; 503 answers keep every pause of the four GETs,
        // in the factory and in the inventory call.
        PaceCase{"GenerationTrickled",
                 Operation::RemoteInventory,
                 kAccounts + Route("GET " + kGeneration, kTrickle),
                 "GET " + kGeneration,
                 1,
                 {10},
                 0xE005,
                 Kind::Kavlo5},
        PaceCase{"GenerationPrompt503", Operation::RemoteInventory,
                 kAccounts + Route("GET " + kGeneration, R"([{"status": 503}])"), "GET " + kGeneration, 88,
                 std::vector<unsigned>(96, 10), 0, Kind::Kavlo5, false, kPromptAnswerMs},
        PaceCase{"InventoryPrompt503", Operation::Inventory, Route("GET " + kInventory, R"([{"status": 503}])"),
                 "GET " + kInventory, 11, std::vector<unsigned>(22, 10), 0xE1F7, Kind::Kavlo5, false, kPromptAnswerMs},
        // The wait for a controller reset without IPMI: its pause, one slow
        // inventory read with the GET's pause, and no second pass.
        PaceCase{"RemoteResetWaitTrickled",
                 Operation::RemoteResetWait,
                 Route("GET " + kInventory, kTrickle),
                 "GET " + kInventory,
                 1,
                 {20, 10},
                 0xC01C,
                 Kind::Kavlo5},
        // A controller that drops every connection while it resets: every
        // pass and every attempt of the GETs in it.
        PaceCase{"RemoteResetWaitPromptDropped", Operation::RemoteResetWait,
                 Route("GET " + kInventory, R"([{"drop": true}])"), "GET " + kInventory, 54,
                 Times(18, {20, 10, 10, 10}), 0xE00E, Kind::Kavlo5, false, kPromptAnswerMs},
        PaceCase{"RollbackTrickled",
                 Operation::Rollback,
                 Route("GET " + kRollbackTask, kTrickle, kRollbackUpload),
                 "GET " + kRollbackTask,
                 1,
                 {10, 10},
                 0xC01C},
        // A rollback task that runs on: all thirty passes.
        PaceCase{"RollbackPromptRunning", Operation::Rollback,
                 Route("GET " + kRollbackTask, R"([{"status": 200, "body": )" + kRunningTask + "}]", kRollbackUpload),
                 "GET " + kRollbackTask, 30, std::vector<unsigned>(30, 10), 0xE008, Kind::Tarnex, false,
                 kPromptAnswerMs}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pace, CrudTrickledSendsNoRequest)
{
    Open(Kind::Tarnex, Route("POST " + kVn, kTrickle));
    VirtualTime t(true);
    ScopedTime scoped(t);
    ScaleDownTheBounds();
    EXPECT_EQ(Run(Operation::Crud), -1);
    EXPECT_TRUE(Requests("GET", kAttributes).empty());
    std::string log = Log();
    EXPECT_NE(log.find("waitTillKavloReady: the operation's deadline has passed; it stops here"), std::string::npos);
    EXPECT_NE(log.find("The operation's deadline has passed; nothing is sent"), std::string::npos);
    EXPECT_NE(log.find("curl error code for conversion = 28"), std::string::npos);
}

// The install's trickled upload fails after its deadline has passed: the
// push apply time it set is put back all the same, in the one request that
// has its own short bound; the apply time it would set for a second upload
// is not sent.
TEST_F(Pace, PushApplyTimeIsPutBackAfterACutUpload)
{
    Open(Kind::OpenBmc, Route("POST /redfish/v1/UpdateService/update-multipart", kTrickle));
    VirtualTime t(true);
    ScopedTime scoped(t);
    ScaleDownTheBounds();
    EXPECT_EQ(Run(Operation::Install), 0xC01C);
    EXPECT_EQ(Requests("POST", "/redfish/v1/UpdateService/update-multipart").size(), 1u);
    // The apply time this install set, then the one the service had before.
    std::vector<std::string> applyTimes;
    for (const Request &p : Requests("PATCH", "/redfish/v1/UpdateService"))
        for (const char *value : {"OnReset", "Immediate"})
            if (p.body.find(std::string("\"") + value + "\"") != std::string::npos)
                applyTimes.push_back(value);
    EXPECT_EQ(applyTimes, (std::vector<std::string>{"OnReset", "Immediate"}));
    auto [code, service] = GetOnce("/redfish/v1/UpdateService");
    EXPECT_EQ(code, 0u);
    EXPECT_NE(service.find(R"("ApplyTime": "Immediate")"), std::string::npos) << service;
}

namespace {

struct SlowAnswerCase {
    std::string name;
    Kind kind;
    std::string scenario;
    std::vector<std::pair<std::string, size_t>> requests; // "METHOD path" and how many
    std::vector<unsigned> sleeps;
    bool readinessCheck = false;
    long answerMs = 0;
};

void PrintTo(const SlowAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowAnswers : public ServiceTest, public ::testing::WithParamInterface<SlowAnswerCase> {};

// A task that runs for 110 polls and completes at the 111th.
std::string LongTask(const std::string &running, const std::string &completed)
{
    return "[[" + running + ", 110], [" + completed + ", 1]]";
}

const std::string kCompletedTask = R"({"Name": "Firmware Update: BIOS", "TaskState": "Completed", "TaskStatus": "OK",)"
                                   R"( "Oem": {"Corvane": {"JobState": "Completed"}}})";

// Each wait at answers of 5 s and of just under the prompt limit (10 s).
std::vector<SlowAnswerCase> AtBothPaces(std::vector<SlowAnswerCase> cases)
{
    std::vector<SlowAnswerCase> out;
    for (SlowAnswerCase c : cases)
        for (long ms : {5000L, 9900L}) {
            c.answerMs = ms;
            out.push_back(c);
            out.back().name += "At" + std::to_string(ms) + "ms";
        }
    return out;
}

std::vector<unsigned> Then(std::vector<unsigned> a, const std::vector<unsigned> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// With the production bounds, a controller that answers every request
// within the prompt limit, as one busy flashing its firmware may, gets the
// whole job or task wait and the whole readiness wait, with every pause,
// and the task's own result: each answer's time moves the deadline as a
// pause does.
TEST_P(SlowAnswers, EveryPollAndPauseIsKept)
{
    const SlowAnswerCase &c = GetParam();
    Open(c.kind, c.scenario);
    if (c.readinessCheck) {
        readiness.vnReadinessCheck = 1;
        readiness.maxReadinessWait = 720;
    }
    PacedTime t(dir / "sim" / "requests.jsonl", std::chrono::milliseconds(c.answerMs));
    ScopedTime scoped(t);
    auto update = Update();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), 0);
    for (const auto &[counted, n] : c.requests) {
        const auto space = counted.find(' ');
        EXPECT_EQ(Requests(counted.substr(0, space), counted.substr(space + 1)).size(), n) << counted;
    }
    EXPECT_EQ(t.sleeps, c.sleeps);
    EXPECT_EQ(Log().find("deadline has passed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SlowAnswers,
    ::testing::ValuesIn(AtBothPaces({
        // The job wait of a Tarnex install, its task followed at its own address.
        {"TarnexJobWait",
         Kind::Tarnex,
         R"("tasks": {"JID_200": {"states": )" + LongTask(kRunningTask, kCompletedTask) + "}}",
         {{"GET /redfish/v1/TaskService/Tasks/JID_200", 111}},
         std::vector<unsigned>(111, 10)},
        // The OpenBMC task monitor, 202 while the task runs.
        {"OpenBmcTaskMonitor",
         Kind::OpenBmc,
         R"("sequences": {"GET )" + kOpenBmcMonitor + R"(": )" +
             LongTask(R"({"TaskState": "Running", "TaskStatus": "OK"})",
                      R"({"TaskState": "Completed", "TaskStatus": "OK"})") +
             "}",
         {{"GET " + kOpenBmcMonitor, 111}},
         std::vector<unsigned>(111, 10)},
        // A Kavlo install: the whole readiness wait (ready at the 25th
        // query), then the job wait.
        {"KavloReadinessAndJobWait",
         Kind::Kavlo5,
         R"("vn": ["NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady",)"
         R"( "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady",)"
         R"( "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady",)"
         R"( "Ready"], "sequences": {"GET )" +
             kKavloTask + R"(": )" + LongTask(kRunningTask, kCompletedTask) + "}",
         {{"POST " + kVn, 25}, {"GET " + kKavloTask, 111}},
         Then(std::vector<unsigned>(24, 30), std::vector<unsigned>(111, 10)),
         true},
    })),
    [](const auto &info) { return info.param.name; });
