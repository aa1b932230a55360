// The deadline of a client operation: its bookkeeping on a virtual clock,
// and the operations (a GET with its retries, a service query, a CRUD call,
// the calls of the update and inventory interfaces) against a service that
// trickles its answers, one that holds requests open without answering,
// and ones that answer every request within the prompt limit or a little
// slower. The trickles run at production's ratios: every bound and every
// pause of the client scaled down by the same factor, so a trickled
// operation ends after as many cuts, retries and polls as in production. The
// prompt and slow services run on a virtual clock at the pace of their
// answers with the production bounds.
#include "RedfishLib/KRVImplRedfishServiceInfo.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishCRUDWrapper.h"
#include "RedfishLib/tests/services_fixture.h"

using namespace redfishtest;
using namespace std::chrono_literals;

namespace {

// Time that moves with the pauses the client makes (at once, each by
// `pauseScale` of its length) and, when `real` is set, with the real clock
// as well.
class VirtualTime final : public API_KRV_REDFISH::IClock, public API_KRV_REDFISH::ISleeper {
public:
    explicit VirtualTime(bool real, double pauseScale = 1.0) : mReal(real), mPauseScale(pauseScale) {}
    std::chrono::steady_clock::time_point Now() override
    {
        return (mReal ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) + offset;
    }
    void SleepSeconds(unsigned int s) override
    {
        sleeps.push_back(s);
        offset += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(s * mPauseScale));
    }
    std::chrono::steady_clock::duration offset{};
    std::vector<unsigned> sleeps;

private:
    bool mReal;
    double mPauseScale;
};

// Production's bounds and pauses, all shortened by this factor: a request's
// 120 s become 6 s, the operation's 480 s 24 s, the prompt limit's 10 s
// 0.5 s and a pause of 10 s 0.5 s. The real time the client and the
// simulator spend between transfers counts in full: at a hundredth, a
// loaded machine's second of it was 100 s of production time and moved the
// cuts; at a twentieth it is 20 s, well inside each case's margins.
constexpr double kRatioScale = 0.05;

// The production transfer limits scaled by kRatioScale, but for the connect
// time-out and the low-speed window, which the request's own limit caps in
// any case.
void UseProductionRatios()
{
    auto limits = KRVCurlCommon::DefaultTransferLimits();
    auto scaled = [](long ms) { return static_cast<long>(static_cast<double>(ms) * kRatioScale); };
    limits.requestDeadlineMs = scaled(limits.requestDeadlineMs);
    limits.operationDeadlineMs = scaled(limits.operationDeadlineMs);
    limits.promptTransferMs = scaled(limits.promptTransferMs);
    KRVCurlCommon::SetTransferLimits(limits);
}

// Time at production's ratios: the real time of the transfers, the client's
// pauses scaled down as the bounds are.
class RatioTime {
public:
    RatioTime() : mTime(true, kRatioScale) { UseProductionRatios(); }
    ~RatioTime() { KRVCurlCommon::SetTransferLimits(KRVCurlCommon::DefaultTransferLimits()); }
    RatioTime(const RatioTime &) = delete;
    RatioTime &operator=(const RatioTime &) = delete;
    VirtualTime &time() { return mTime; }
    // Time since `start` as production would take it.
    double ProductionSeconds(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(mTime.Now() - start).count() / kRatioScale;
    }

private:
    VirtualTime mTime;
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

TEST(OperationDeadline, NestingTransfersAndPauses)
{
    using End = KRVOperationDeadline::TransferEnd;
    VirtualTime t(false);
    ScopedTime scoped(t);
    EXPECT_FALSE(KRVOperationDeadline::Left().has_value());
    EXPECT_FALSE(KRVOperationDeadline::Passed());
    EXPECT_FALSE(KRVOperationDeadline::TransferRoom(10s).has_value());
    API_KRV_REDFISH::Sleeper().SleepSeconds(5); // no operation open: nothing to move
    {
        KRVOperationDeadline outer(600s);
        EXPECT_EQ(LeftMs(), 600000);
        t.offset += 20s; // work that is no pause counts
        EXPECT_EQ(LeftMs(), 580000);
        {
            KRVOperationDeadline inner(1000s); // ends no later than the outer one
            EXPECT_EQ(LeftMs(), 580000);
            // An answer within the prompt limit, and the pause after it:
            // neither counts.
            t.offset += 9s;
            KRVOperationDeadline::NoteTransfer(9s, 10000ms, End::Answered);
            API_KRV_REDFISH::Sleeper().SleepSeconds(30);
            EXPECT_EQ(LeftMs(), 580000);
            // A slower answer counts what it took beyond the prompt limit;
            // the pause after it does not count.
            t.offset += 11s;
            KRVOperationDeadline::NoteTransfer(11s, 10000ms, End::Answered);
            API_KRV_REDFISH::Sleeper().SleepSeconds(10);
            EXPECT_EQ(LeftMs(), 579000);
            // A transfer cut at its 120 s limit counts all but the prompt
            // limit, and the pause after it counts.
            t.offset += 120s;
            KRVOperationDeadline::NoteTransfer(120s, 10000ms, End::Cut);
            API_KRV_REDFISH::Sleeper().SleepSeconds(10);
            EXPECT_EQ(LeftMs(), 459000);
            // A cut within the prompt limit counts only the pause after it.
            t.offset += 2s;
            KRVOperationDeadline::NoteTransfer(2s, 10000ms, End::Cut);
            API_KRV_REDFISH::Sleeper().SleepSeconds(3);
            EXPECT_EQ(LeftMs(), 456000);
            // A request refused at once: neither it nor the pause after it
            // counts (a controller that resets is waited on by counts).
            t.offset += 1s;
            KRVOperationDeadline::NoteTransfer(1s, 10000ms, End::Failed);
            API_KRV_REDFISH::Sleeper().SleepSeconds(10);
            EXPECT_EQ(LeftMs(), 456000);
            // One that failed after more than the prompt limit counts the
            // rest, and its pause.
            t.offset += 15s;
            KRVOperationDeadline::NoteTransfer(15s, 10000ms, End::Failed);
            EXPECT_EQ(LeftMs(), 451000);
            API_KRV_REDFISH::Sleeper().SleepSeconds(10);
            EXPECT_EQ(LeftMs(), 441000);
            // A transfer may take what is left and its prompt limit, which
            // does not count; an upload's prompt limit holds its allowance.
            EXPECT_EQ(KRVOperationDeadline::TransferRoom(10000ms), 451000ms);
            EXPECT_EQ(KRVOperationDeadline::TransferRoom(15000ms), 456000ms);
        }
        EXPECT_EQ(LeftMs(), 441000); // the outer one moved alike
        t.offset += 441s;
        EXPECT_EQ(LeftMs(), 0);
        EXPECT_TRUE(KRVOperationDeadline::Passed());
        {
            // A request that goes out all the same has its own bound, which
            // caps its transfer as it stands; what it takes moves neither
            // deadline around it.
            KRVOperationDeadline restoring(10s, KRVOperationDeadline::OwnBound{});
            EXPECT_EQ(LeftMs(), 10000);
            EXPECT_EQ(KRVOperationDeadline::TransferRoom(10000ms), 10000ms);
            t.offset += 4s;
            KRVOperationDeadline::NoteTransfer(4s, 10000ms, End::Cut);
            EXPECT_EQ(LeftMs(), 10000);
        }
        EXPECT_TRUE(KRVOperationDeadline::Passed());
    }
    EXPECT_FALSE(KRVOperationDeadline::Left().has_value());
    {
        // A new operation starts with no cut transfer behind it.
        KRVOperationDeadline next(10s);
        API_KRV_REDFISH::Sleeper().SleepSeconds(30);
        EXPECT_EQ(LeftMs(), 10000);
    }
}

namespace {

// Time at a controller's pace: it moves with the client's pauses and, for
// every request the controller has received, by the time the controller
// takes to answer it: the answer times in turn, the first again after the
// last. The simulator logs a request before it answers it, so each transfer
// takes its answer time.
class PacedTime final : public API_KRV_REDFISH::IClock, public API_KRV_REDFISH::ISleeper {
public:
    PacedTime(fs::path requestLog, std::vector<std::chrono::milliseconds> answers)
        : mLog(std::move(requestLog)), mAnswers(std::move(answers))
    {
    }
    std::chrono::steady_clock::time_point Now() override
    {
        Receive();
        return std::chrono::steady_clock::time_point{} + mPaused + mAnswering;
    }
    void SleepSeconds(unsigned int s) override
    {
        sleeps.push_back(s);
        mPaused += std::chrono::seconds(s);
    }
    std::vector<unsigned> sleeps;

private:
    // The requests in the simulator's log: the lines added since the last
    // look, each with its answer time.
    void Receive()
    {
        std::ifstream in(mLog, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(mBytesRead));
        for (char c; in.get(c); ++mBytesRead)
            if (c == '\n')
                mAnswering += mAnswers[mLines++ % mAnswers.size()];
    }
    fs::path mLog;
    std::vector<std::chrono::milliseconds> mAnswers;
    std::chrono::steady_clock::duration mPaused{};
    std::chrono::steady_clock::duration mAnswering{};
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
    std::string name;
    Operation operation;
    std::string scenario; // added to the controller's scenario
    std::string counted;  // "METHOD path" whose requests are counted
    size_t requests;
    std::vector<unsigned> sleeps; // the pauses, in order (empty: not checked)
    long long result;
    Kind kind = Kind::Tarnex;
    bool readinessCheck = false; // the Kavlo readiness wait, 30 s apart for up to 720 s
    // A service that answers every request: its time for each answer on
    // the virtual clock, with the production bounds; 0: a trickle at
    // production's ratios, where the real time of each transfer counts.
    long answerMs = 0;
};

// Marks a case of a service that answers every request: it runs at each of
// kPaces.
constexpr long kPaced = -1;
// Just under the prompt limit, and a little over it: many of these answers
// together take far longer than the operation's deadline.
constexpr long kPaces[] = {9900, 12000};

std::vector<PaceCase> AtEachPace(const std::vector<PaceCase> &cases)
{
    std::vector<PaceCase> out;
    for (const PaceCase &c : cases) {
        if (c.answerMs != kPaced) {
            out.push_back(c);
            continue;
        }
        for (long ms : kPaces) {
            out.push_back(c);
            out.back().answerMs = ms;
            out.back().name += "At" + std::to_string(ms) + "ms";
        }
    }
    return out;
}

std::vector<unsigned> Times(size_t n, std::vector<unsigned> pauses)
{
    std::vector<unsigned> out;
    for (size_t i = 0; i < n; ++i)
        out.insert(out.end(), pauses.begin(), pauses.end());
    return out;
}

// The client operations a run of `op` makes: a factory call and an
// interface call, or one of them alone; each has its own deadline.
int OperationsOf(Operation op)
{
    return op == Operation::Get || op == Operation::ServiceQuery || op == Operation::Crud ||
                   op == Operation::UpdateFactory
               ? 1
               : 2;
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
const std::string kInstalledNic = kInventory + "/Installed-25227-7.0.1";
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

// The OpenBMC manager's answer with its readiness value.
std::string BmcReadyAnswer(const char *value)
{
    return std::string(R"({"@odata.id": "/redfish/v1/Managers/bmc", "Id": "bmc", "Name": "OpenBmc Manager",)") +
           R"( "Oem": {"Corvane": {"BMCReady": ")" + value + R"("}}})";
}

// The routes object with the one route, after the routes in `more`.
std::string Route(const std::string &key, const std::string &answers, const std::string &more = "")
{
    return R"("routes": {)" + (more.empty() ? "" : more + ", ") + "\"" + key + R"(": )" + answers + "}";
}

class Pace : public ServiceTest, public ::testing::WithParamInterface<PaceCase> {
protected:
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

// Against a trickling service each operation ends at its deadline, within
// ten minutes, with the time-out code, its retries cut short; against one
// that answers every request (just under the prompt limit, or a little
// over it) the same deadline keeps every retry and wait, whose answers and
// pauses here take far longer than it in virtual time.
TEST_P(Pace, DeadlineStopsTheRetriesOfASlowServiceOnly)
{
    const PaceCase &c = GetParam();
    Open(c.kind, c.scenario);
    if (c.readinessCheck) {
        readiness.vnReadinessCheck = 1;
        readiness.maxReadinessWait = 720;
    }
    if (c.answerMs > 0) {
        PacedTime t(dir / "sim" / "requests.jsonl", {std::chrono::milliseconds(c.answerMs)});
        const auto start = std::chrono::steady_clock::now();
        RunAndCheck(c, t);
        // Not the many minutes production would take.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 60.0);
    } else {
        RatioTime ratio;
        const auto start = ratio.time().Now();
        RunAndCheck(c, ratio.time());
        EXPECT_LT(ratio.ProductionSeconds(start), 600.0 * OperationsOf(c.operation)) << "seconds in production";
    }
}

template <class Time>
void Pace::RunAndCheck(const PaceCase &c, Time &t)
{
    ScopedTime scoped(t);
    EXPECT_EQ(Run(c.operation), c.result);
    const auto space = c.counted.find(' ');
    EXPECT_EQ(Requests(c.counted.substr(0, space), c.counted.substr(space + 1)).size(), c.requests);
    if (!c.sleeps.empty()) {
        EXPECT_EQ(t.sleeps, c.sleeps);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, Pace,
    ::testing::ValuesIn(AtEachPace(
        {// Three attempts cut at their limit, each with its pause (110 s and
         // 10 s of the deadline's 480 s each), and the time-out code.
         PaceCase{"GetTrickled",
                  Operation::Get,
                  Route("GET /redfish/v1/Probe", kTrickle),
                  "GET /redfish/v1/Probe",
                  3,
                  {10, 10, 10},
                  0xC01C},
         PaceCase{"GetPrompt404", Operation::Get, Route("GET /redfish/v1/Probe", R"([{"status": 404}])"),
                  "GET /redfish/v1/Probe", 11, std::vector<unsigned>(11, 10), 0xE194, Kind::Tarnex, false, kPaced},
         // The first query's three attempts, the USB NIC renewed, and one
         // attempt of the second query meets the deadline: no third query.
         PaceCase{"ServiceQueryTrickled",
                  Operation::ServiceQuery,
                  Route("GET /redfish/v1/UpdateService", kTrickle),
                  "GET /redfish/v1/UpdateService",
                  4,
                  {10, 10, 10, 10},
                  -1},
         PaceCase{"ServiceQueryPrompt503", Operation::ServiceQuery,
                  Route("GET /redfish/v1/UpdateService", R"([{"status": 503}])"), "GET /redfish/v1/UpdateService", 11,
                  std::vector<unsigned>(22, 10), -1, Kind::Tarnex, false, kPaced},
         // The readiness query trickles: three queries with their pauses
         // (110 s and 30 s each), the fourth cut where the deadline passes,
         // and the GET is not sent.
         PaceCase{"CrudTrickled", Operation::Crud, Route("POST " + kVn, kTrickle), "POST " + kVn, 4, {30, 30, 30}, -1},
         PaceCase{"CrudPromptNeverReady", Operation::Crud, R"("vn": ["NotReady"])", "POST " + kVn, 25,
                  std::vector<unsigned>(25, 30), -1, Kind::Tarnex, false, kPaced},
         // The update factory's four service queries are one operation: the
         // first query's three attempts, one of the second, and no further
         // query; against 503 answers every GET and pause of the four
         // queries.
         PaceCase{"UpdateFactoryTrickled",
                  Operation::UpdateFactory,
                  Route("GET /redfish/v1/UpdateService", kTrickle),
                  "GET /redfish/v1/UpdateService",
                  4,
                  {10, 10, 10, 10},
                  0xE005},
         PaceCase{"UpdateFactoryPrompt503", Operation::UpdateFactory,
                  Route("GET /redfish/v1/UpdateService", R"([{"status": 503}])"), "GET /redfish/v1/UpdateService", 44,
                  std::vector<unsigned>(88, 10), 0xE005, Kind::Tarnex, false, kPaced},
         // The readiness wait before an upload: three slow queries with their
         // pauses, the fourth cut where the deadline passes, and no upload.
         PaceCase{"InstallReadinessTrickled",
                  Operation::Install,
                  Route("POST " + kVn, kTrickle),
                  "POST " + kVn,
                  4,
                  {30, 30, 30},
                  0xC01C,
                  Kind::Kavlo5,
                  true},
         PaceCase{"InstallReadinessPromptNeverReady", Operation::Install, R"("vn": ["NotReady"])", "POST " + kVn, 25,
                  std::vector<unsigned>(25, 30), 0xE000, Kind::Kavlo5, true, kPaced},
         // The job wait: the poll interval and one poll, whose three attempts
         // are cut while the controller answers: a slow controller, no reset,
         // and the time-out code.
         PaceCase{"JobWaitTrickled",
                  Operation::Install,
                  Route("GET " + kKavloTask, kTrickle),
                  "GET " + kKavloTask,
                  3,
                  {10, 10, 10, 10},
                  0xC01C,
                  Kind::Kavlo5},
         // A task that runs on: every poll of the 1800 s wait.
         PaceCase{"JobWaitPromptRunning", Operation::Install,
                  R"("sequences": {"GET )" + kKavloTask + R"(": [[)" + kRunningTask + R"(, 1]]})", "GET " + kKavloTask,
                  180, std::vector<unsigned>(180, 10), 0xE008, Kind::Kavlo5, false, kPaced},
         // The OpenBMC task monitor: one poll whose three attempts are cut
         // while the controller answers ends the wait with the time-out,
         // with no reset wait after it and no success taken from a readiness
         // wait.
         PaceCase{"TaskMonitorTrickled",
                  Operation::Install,
                  Route("GET " + kOpenBmcMonitor, kTrickle),
                  "GET " + kOpenBmcMonitor,
                  3,
                  {10, 10, 10, 10},
                  0xC01C,
                  Kind::OpenBmc},
         // A monitor that answers 202 while its task runs: every poll.
         PaceCase{"TaskMonitorPrompt202", Operation::Install,
                  R"("sequences": {"GET )" + kOpenBmcMonitor + R"(": [[)" + kRunningTask + R"(, 1]]})",
                  "GET " + kOpenBmcMonitor, 180, std::vector<unsigned>(180, 10), 0xE008, Kind::OpenBmc, false, kPaced},
         // The walk over the installed members, which all trickle: the first
         // is left out after its three attempts, the second's first attempt
         // meets the deadline, and there is no success with an incomplete
         // list.
         PaceCase{"InventoryTrickled",
                  Operation::Inventory,
                  Route("GET " + kInstalledBios, kTrickle, "\"GET " + kInstalledNic + "\": " + kTrickle),
                  "GET " + kInstalledNic,
                  1,
                  {10, 10, 10, 10},
                  0xC01C,
                  Kind::Kavlo5},
         // The generation read of a remote inventory trickles, in the
         // factory's operation (its service query reads it first) and again
         // in the inventory call's: each read gives up after its three
         // attempts, within its own operation's deadline, and takes the
         // generation for unknown; 503 answers keep every pause of the four
         // GETs, in the factory and in the inventory call.
         PaceCase{"GenerationTrickled", Operation::RemoteInventory, kAccounts + Route("GET " + kGeneration, kTrickle),
                  "GET " + kGeneration, 6, std::vector<unsigned>(6, 10), 0, Kind::Kavlo5},
         PaceCase{"GenerationPrompt503", Operation::RemoteInventory,
                  kAccounts + Route("GET " + kGeneration, R"([{"status": 503}])"), "GET " + kGeneration, 88,
                  std::vector<unsigned>(96, 10), 0, Kind::Kavlo5, false, kPaced},
         PaceCase{"InventoryPrompt503", Operation::Inventory, Route("GET " + kInventory, R"([{"status": 503}])"),
                  "GET " + kInventory, 11, std::vector<unsigned>(22, 10), 0xE1F7, Kind::Kavlo5, false, kPaced},
         // The wait for a controller reset without IPMI: its pause, one
         // inventory read of three slow attempts with their pauses, the
         // second pass's pause and one attempt that meets the deadline.
         PaceCase{"RemoteResetWaitTrickled",
                  Operation::RemoteResetWait,
                  Route("GET " + kInventory, kTrickle),
                  "GET " + kInventory,
                  4,
                  {20, 10, 10, 10, 20},
                  0xC01C,
                  Kind::Kavlo5},
         // A controller that drops every connection at once while it resets:
         // every pass and every attempt of the GETs in it.
         PaceCase{"RemoteResetWaitPromptDropped", Operation::RemoteResetWait,
                  Route("GET " + kInventory, R"([{"drop": true}])"), "GET " + kInventory, 54,
                  Times(18, {20, 10, 10, 10}), 0xE00E, Kind::Kavlo5, false, kPaces[0]},
         PaceCase{"RollbackTrickled",
                  Operation::Rollback,
                  Route("GET " + kRollbackTask, kTrickle, kRollbackUpload),
                  "GET " + kRollbackTask,
                  3,
                  {10, 10, 10, 10},
                  0xC01C},
         // A rollback task that runs on: all thirty passes.
         PaceCase{"RollbackPromptRunning", Operation::Rollback,
                  Route("GET " + kRollbackTask, R"([{"status": 200, "body": )" + kRunningTask + "}]", kRollbackUpload),
                  "GET " + kRollbackTask, 30, std::vector<unsigned>(30, 10), 0xE008, Kind::Tarnex, false, kPaced}})),
    [](const auto &info) { return info.param.name; });

TEST_F(Pace, CrudTrickledSendsNoRequest)
{
    Open(Kind::Tarnex, Route("POST " + kVn, kTrickle));
    RatioTime ratio;
    ScopedTime scoped(ratio.time());
    EXPECT_EQ(Run(Operation::Crud), -1);
    EXPECT_TRUE(Requests("GET", kAttributes).empty());
    std::string log = Log();
    EXPECT_NE(log.find("waitTillKavloReady: the operation's deadline has passed; it stops here"), std::string::npos);
    EXPECT_NE(log.find("The operation's deadline has passed; nothing is sent"), std::string::npos);
    EXPECT_NE(log.find("curl error code for conversion = 28"), std::string::npos);
}

// The install's trickled upload is cut where its deadline passes (the
// controller's readiness answer trickled through all three attempts of its
// first query, and came at the second): the push apply time it set is put
// back all the same, in the one request that has its own short bound; the
// apply time it would set for a second upload is not sent.
TEST_F(Pace, PushApplyTimeIsPutBackAfterACutUpload)
{
    const std::string trickledThenReady = R"([{"stream": {"bytesPerSecond": 2}}, {"stream": {"bytesPerSecond": 2}},)"
                                          R"( {"stream": {"bytesPerSecond": 2}}, {"body": )" +
                                          BmcReadyAnswer("Ready") + "}]";
    Open(Kind::OpenBmc, Route("POST /redfish/v1/UpdateService/update-multipart", kTrickle,
                              "\"GET /redfish/v1/Managers/bmc\": " + trickledThenReady));
    readiness.bmcReadinessCheck = 1;
    readiness.maxReadinessWait = 720;
    RatioTime ratio;
    ScopedTime scoped(ratio.time());
    EXPECT_EQ(Run(Operation::Install), 0xC01C);
    EXPECT_EQ(Requests("GET", "/redfish/v1/Managers/bmc").size(), 4u);
    EXPECT_NE(Log().find("InstallPackageWendal: the operation's deadline has passed"), std::string::npos);
    EXPECT_EQ(Requests("POST", "/redfish/v1/UpdateService/update-multipart").size(), 1u);
    // The apply time this install set, then the one the service had before.
    std::vector<std::string> applyTimes;
    for (const Request &p : Requests("PATCH", "/redfish/v1/UpdateService"))
        for (const char *value : {"OnReset", "Immediate"})
            if (p.body.find(std::string("\"") + value + "\"") != std::string::npos)
                applyTimes.emplace_back(value);
    EXPECT_EQ(applyTimes, (std::vector<std::string>{"OnReset", "Immediate"}));
    auto [code, service] = GetOnce("/redfish/v1/UpdateService");
    EXPECT_EQ(code, 0u);
    EXPECT_NE(service.find(R"("ApplyTime": "Immediate")"), std::string::npos) << service;
}

namespace {

// A service whose answers all take their time: each answer time in turn.
struct SlowAnswerCase {
    std::string name;
    Kind kind;
    std::string scenario;
    std::vector<std::pair<std::string, size_t>> requests; // "METHOD path" and how many
    std::vector<unsigned> sleeps;
    bool kavloReadiness = false; // the Kavlo readiness wait, 30 s apart for up to 720 s
    bool bmcReadiness = false;   // the OpenBMC readiness wait, alike
    std::vector<long> answerMs{};
};

void PrintTo(const SlowAnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowAnswers : public ServiceTest, public ::testing::WithParamInterface<SlowAnswerCase> {};

// A task that runs for 179 polls and completes at the 180th, the last poll
// of the 1800 s wait.
std::string LongTask(const std::string &running, const std::string &completed)
{
    return "[[" + running + ", 179], [" + completed + ", 1]]";
}

// A readiness answer that says "not ready" 24 times and "ready" at the 25th
// query, the last of the 720 s wait.
std::string ReadyAtLast(const std::string &notReady, const std::string &ready)
{
    return "[[" + notReady + ", 24], [" + ready + ", 1]]";
}

const std::string kCompletedTask = R"({"Name": "Firmware Update: BIOS", "TaskState": "Completed", "TaskStatus": "OK",)"
                                   R"( "Oem": {"Corvane": {"JobState": "Completed"}}})";
const std::string kBmcManager = "/redfish/v1/Managers/bmc";

// Each wait at answers of 5 s, just under the prompt limit (9.9 s), a
// little over it (11 s, 12 s), and alternately just under and just over it
// (9.9 s, 10.5 s).
std::vector<SlowAnswerCase> AtEveryPace(const std::vector<SlowAnswerCase> &cases)
{
    const std::vector<std::pair<std::string, std::vector<long>>> paces = {
        {"At5000ms", {5000}},
        {"At9900ms", {9900}},
        {"At11000ms", {11000}},
        {"At12000ms", {12000}},
        {"At9900msAnd10500ms", {9900, 10500}},
    };
    std::vector<SlowAnswerCase> out;
    for (const SlowAnswerCase &c : cases)
        for (const auto &[suffix, answers] : paces) {
            out.push_back(c);
            out.back().answerMs = answers;
            out.back().name += suffix;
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
// within the prompt limit, or a little slower, as one busy flashing its
// firmware may, gets the whole job or task wait and the whole readiness
// wait, with every pause, and the task's own result: each answer's time up
// to the prompt limit moves the deadline as a pause does, and only the rest
// counts.
TEST_P(SlowAnswers, EveryPollAndPauseIsKept)
{
    const SlowAnswerCase &c = GetParam();
    Open(c.kind, c.scenario);
    if (c.kavloReadiness || c.bmcReadiness) {
        readiness.vnReadinessCheck = c.kavloReadiness ? 1 : 0;
        readiness.bmcReadinessCheck = c.bmcReadiness ? 1 : 0;
        readiness.maxReadinessWait = 720;
    }
    std::vector<std::chrono::milliseconds> answers;
    for (long ms : c.answerMs)
        answers.emplace_back(ms);
    PacedTime t(dir / "sim" / "requests.jsonl", answers);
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
    ::testing::ValuesIn(AtEveryPace({
        // The job wait of a Tarnex install, its task followed at its own address.
        {"TarnexJobWait",
         Kind::Tarnex,
         R"("tasks": {"JID_200": {"states": )" + LongTask(kRunningTask, kCompletedTask) + "}}",
         {{"GET /redfish/v1/TaskService/Tasks/JID_200", 180}},
         std::vector<unsigned>(180, 10)},
        // The OpenBMC task monitor, 202 while the task runs.
        {"OpenBmcTaskMonitor",
         Kind::OpenBmc,
         R"("sequences": {"GET )" + kOpenBmcMonitor + R"(": )" +
             LongTask(R"({"TaskState": "Running", "TaskStatus": "OK"})",
                      R"({"TaskState": "Completed", "TaskStatus": "OK"})") +
             "}",
         {{"GET " + kOpenBmcMonitor, 180}},
         std::vector<unsigned>(180, 10)},
        // A Kavlo install: the whole readiness wait (ready at the 25th
        // query), then the job wait.
        {"KavloReadinessAndJobWait",
         Kind::Kavlo5,
         R"("vn": ["NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady",)"
         R"( "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady",)"
         R"( "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady", "NotReady",)"
         R"( "Ready"], "sequences": {"GET )" +
             kKavloTask + R"(": )" + LongTask(kRunningTask, kCompletedTask) + "}",
         {{"POST " + kVn, 25}, {"GET " + kKavloTask, 180}},
         Then(std::vector<unsigned>(24, 30), std::vector<unsigned>(180, 10)),
         true},
        // An OpenBMC install: the whole readiness wait of the controller
        // (ready at the 25th query), then the task monitor.
        {"OpenBmcReadinessAndTaskMonitor",
         Kind::OpenBmc,
         R"("sequences": {"GET )" + kBmcManager + R"(": )" +
             ReadyAtLast(BmcReadyAnswer("NotReady"), BmcReadyAnswer("Ready")) + R"(, "GET )" + kOpenBmcMonitor +
             R"(": )" +
             LongTask(R"({"TaskState": "Running", "TaskStatus": "OK"})",
                      R"({"TaskState": "Completed", "TaskStatus": "OK"})") +
             "}",
         {{"GET " + kBmcManager, 25}, {"GET " + kOpenBmcMonitor, 180}},
         Then(std::vector<unsigned>(24, 30), std::vector<unsigned>(180, 10)),
         false,
         true},
    })),
    [](const auto &info) { return info.param.name; });

namespace {

// A job or task wait whose controller, after one answer, either trickles
// its answers to the poll or holds the poll open without a byte.
struct PeerCase {
    std::string name;
    Kind kind;
    std::string scenario;
    std::string polled; // "METHOD path" of the poll
    size_t polls;
    int result;
    bool resetRidden; // the wait reads a controller reset and rides it out
};

void PrintTo(const PeerCase &c, std::ostream *os)
{
    *os << c.name;
}

class SlowOrSilentPeer : public ServiceTest, public ::testing::WithParamInterface<PeerCase> {};

const std::string kTarnexTask = "/redfish/v1/TaskService/Tasks/JID_200";
const char *const kSilent = R"({"silent": true})";
const char *const kTrickled = R"({"stream": {"bytesPerSecond": 2}})";

// One answer of the task under way, then `then` for every later poll.
std::string RunningThen(const std::string &running, const char *then, int status = 200)
{
    return "[{\"status\": " + std::to_string(status) + ", \"body\": " + running + "}, " + then + "]";
}

std::string TarnexTask(const char *name)
{
    return std::string(R"({"Name": ")") + name +
           R"(", "TaskState": "Running", "TaskStatus": "OK", "Oem": {"Corvane": {"JobState": "Running"}}})";
}

const std::string kJobServiceCompleted =
    R"("GET /redfish/v1/JobService/Jobs/JID_200": [{"body": {"@odata.id": "/redfish/v1/JobService/Jobs/JID_200",)"
    R"( "Id": "JID_200", "Name": "Firmware Update: Kavlo", "JobState": "Completed", "JobStatus": "OK"}}])";

} // namespace

// The task and job waits at production's ratios with the readiness settings
// the controller's own callers use: an answer cut at its 120 s while it was
// still arriving comes from a live, slow controller, and the wait ends with
// the time-out code; a poll that gets no answer at all is read as the
// controller resetting, and the wait rides the reset out as before. Either
// way the install ends within ten minutes.
TEST_P(SlowOrSilentPeer, OnlyAnUnansweredPollIsReadAsAReset)
{
    const PeerCase &c = GetParam();
    Open(c.kind, c.scenario);
    readiness = KRVRedfishReadinessSettings{1, 720, 30, 1800, 10, 1, 1};
    RatioTime ratio;
    ScopedTime scoped(ratio.time());
    auto update = Update();
    const auto start = ratio.time().Now();
    EXPECT_EQ(update->InstallPackage(Image().c_str(), nullptr), c.result);
    EXPECT_LT(ratio.ProductionSeconds(start), 600.0) << "seconds in production";
    const auto space = c.polled.find(' ');
    EXPECT_EQ(Requests(c.polled.substr(0, space), c.polled.substr(space + 1)).size(), c.polls);
    const std::string log = Log();
    const bool slowNoted = log.find("the controller was still answering when the poll was cut") != std::string::npos;
    EXPECT_EQ(slowNoted, !c.resetRidden && c.result == 0xC01C);
    const bool resetRidden = log.find("Wating for OpenBmc complete reset process.") != std::string::npos ||
                             log.find("Retriving the job status after Kavlo reset") != std::string::npos;
    EXPECT_EQ(resetRidden, c.resetRidden);
    if (c.kind == Kind::OpenBmc) {
        // The controller's readiness is asked before the upload, and again
        // only after a reset.
        size_t readyAnswers = 0;
        for (size_t at = log.find("BMCReady is Ready"); at != std::string::npos;
             at = log.find("BMCReady is Ready", at + 1))
            ++readyAnswers;
        EXPECT_EQ(readyAnswers, c.resetRidden ? 2u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, SlowOrSilentPeer,
    ::testing::Values(
        // The OpenBMC task monitor: a trickle is the time-out, not a reset
        // followed by the controller's readiness taken for success.
        PeerCase{"OpenBmcMonitorTrickled", Kind::OpenBmc,
                 Route("GET " + kOpenBmcMonitor,
                       RunningThen(R"({"TaskState": "Running", "TaskStatus": "OK"})", kTrickled, 202)),
                 "GET " + kOpenBmcMonitor, 4, 0xC01C, false},
        PeerCase{"OpenBmcMonitorSilent", Kind::OpenBmc,
                 Route("GET " + kOpenBmcMonitor,
                       RunningThen(R"({"TaskState": "Running", "TaskStatus": "OK"})", kSilent, 202)),
                 "GET " + kOpenBmcMonitor, 4, 0, true},
        // The Tarnex task of the controller's own firmware: a trickle is the
        // time-out; silence takes the controller-reset path to the job
        // service.
        PeerCase{"TarnexControllerTaskTrickled", Kind::Tarnex,
                 Route("GET " + kTarnexTask, RunningThen(TarnexTask("Firmware Update: Kavlo"), kTrickled),
                       kJobServiceCompleted),
                 "GET " + kTarnexTask, 4, 0xC01C, false},
        PeerCase{"TarnexControllerTaskSilent", Kind::Tarnex,
                 Route("GET " + kTarnexTask, RunningThen(TarnexTask("Firmware Update: Kavlo"), kSilent),
                       kJobServiceCompleted),
                 "GET " + kTarnexTask, 4, 0, true},
        // The Tarnex task of other firmware: a trickle is the time-out; a
        // poll without an answer is the failed GET.
        PeerCase{"TarnexOtherTaskTrickled", Kind::Tarnex,
                 Route("GET " + kTarnexTask, RunningThen(TarnexTask("Firmware Update: BIOS"), kTrickled)),
                 "GET " + kTarnexTask, 4, 0xC01C, false},
        PeerCase{"TarnexOtherTaskSilent", Kind::Tarnex,
                 Route("GET " + kTarnexTask, RunningThen(TarnexTask("Firmware Update: BIOS"), kSilent)),
                 "GET " + kTarnexTask, 4, 0xE007, false}),
    [](const auto &info) { return info.param.name; });
