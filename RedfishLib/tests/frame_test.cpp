// The library frame (initialisation, factories, connection validation),
// the system-information queries and readiness waits, and the USB NIC
// interface's IPMI side on a controller older than Tarnex.
#include "RedfishLib/KRVAuthMethods.h"
#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "RedfishLib/tests/redfish_fixture.h"

using namespace redfishtest;
using namespace API_KRV_REDFISH;

namespace {

// Shared setup for these tests. A test scripts a simulated service or controller, calls Init when
// it needs the library, and then checks return codes, recorded requests and recorded pauses.
// Finalize runs after each test because the library holds process-wide state that would make the
// next Initialize fail.
class Frame : public RedfishTest {
protected:
    void TearDown() override
    {
        // The result is ignored because some tests finish without having initialised the library.
        Finalize();
        RedfishTest::TearDown();
    }
    // ASSERT_EQ needs a function returning void, and its failure leaves only Init, so the calling
    // test still runs on.
    static void Init() { ASSERT_EQ(Initialize(KRVRedfishLibInitParam{"debug_status.log"}), 0u); }
    // The connection points at the fixture's settings rather than holding a copy, so a test
    // adjusts the member to change the waits. The address family must fit the host: 10 is AF_INET6
    // on Linux, matching "::1".
    KRVRedfishConnection Connection(int port)
    {
        KRVRedfishConnection c;
        c.socketInfo.host = "::1";
        c.socketInfo.addressFamily = 10;
        c.socketInfo.port = port;
        c.authentication = bearer;
        c.readiness = &settings;
        return c;
    }
    // Counts recorded requests by network function and command alone; the request data is not
    // compared.
    size_t Sent(uint8_t netfn, uint8_t cmd) const
    {
        size_t n = 0;
        for (auto &r : ipmi->controller.Received())
            n += r.netfn == netfn && r.cmd == cmd;
        return n;
    }
    // The values are given by position, so reordering the struct's fields would change what they
    // mean here.
    KRVRedfishReadinessSettings settings{1, 720, 30, 1800, 10, 1, 1};
};

} // namespace

TEST_F(Frame, InitialiseOnceAtATime)
{
    Init();
    EXPECT_EQ(Initialize(KRVRedfishLibInitParam{"other.log"}), 0xE000u);
    EXPECT_EQ(Finalize(), 0u);
    Init();
    // The refused second Initialize must not have created its log file either.
    EXPECT_FALSE(fs::exists(dir / "other.log"));
}

TEST_F(Frame, FactoriesNeedTheLibraryAndAnOutput)
{
    // A controller is available from the start, so the 0xE00A results below come from the
    // uninitialised library and not from missing hardware.
    StartIpmi(443);
    IKRVUsbnicInterface *nic = nullptr;
    IKRVRedfishOAuthMethod *oauth = nullptr;
    IKRVRedfishBasicAuthMethod *basic = nullptr;
    EXPECT_EQ(CreateUsbnicInterface(&nic), 0xE00Au);
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0xE00Au);
    EXPECT_EQ(CreateRedfishBasicAuthIF("u", "p", &basic), 0xE00Au);
    EXPECT_EQ(KRVUsbnicIPMIHelper::GetIf(), nullptr);
    EXPECT_TRUE(ipmi->controller.Received().empty());
    Init();
    // Once the library is up, a null output pointer gets its own code, 0xE00B instead of 0xE00A.
    EXPECT_EQ(CreateUsbnicInterface(nullptr), 0xE00Bu);
    ASSERT_EQ(CreateRedfishBasicAuthIF("user", "secret", &basic), 0u);
    // The factory hands over a raw pointer that the caller must delete, here through the interface
    // type.
    std::unique_ptr<IKRVRedfishBasicAuthMethod> owned(basic);
    EXPECT_EQ(owned->GetUsername(), "user");
    EXPECT_EQ(owned->GetPassword(), "secret");
}

TEST_F(Frame, ControllerWithoutBearerTokensGetsNoMethod)
{
    // The script reads as network function 30, command d6, leading data bytes, then the answer.
    // Completion code c1 is IPMI's "invalid command".
    StartIpmi(443, "on 30 d6 01 06 02 -> cc c1\n");
    Init();
    IKRVRedfishOAuthMethod *oauth = nullptr;
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0xE010u);
    EXPECT_EQ(oauth, nullptr);
}

TEST_F(Frame, VmkernelHostSendsNoTokenLengthQuery)
{
    KRVSingletonQueryHostOS::SetKernelNameForTest("vmKernel");
    KRVCurlCommon::SetLibraryCandidates({"libcurl.so.4"}); // the VMkernel path is not on this host
    // This is the same refusal that yields 0xE010 in the test above, so success here is only
    // possible if the query is skipped.
    StartIpmi(443, "on 30 d6 01 06 02 -> cc c1\n");
    Init();
    IKRVRedfishOAuthMethod *oauth = nullptr;
    EXPECT_EQ(CreateRedfishOAuthAuthIF(&oauth), 0u);
    delete oauth;
    EXPECT_EQ(Sent(0x30, 0xD6), 0u);
    // Both overrides are static and outlive the test. The checks above are EXPECTs, which do not
    // return early, so a failed one still reaches this reset.
    KRVSingletonQueryHostOS::SetKernelNameForTest("");
    KRVCurlCommon::SetLibraryCandidates({});
}

TEST_F(Frame, NoIpmiDeviceMeansNoHelper)
{
    StartIpmi(443, "device none\n");
    // This call works without Init and returns the error code in the same int that otherwise
    // carries the generation, so callers must tell the two apart.
    EXPECT_EQ(GetSystemGeneration(), 0xE00F);
    Init();
    IKRVUsbnicInterface *nic = nullptr;
    EXPECT_EQ(CreateUsbnicInterface(&nic), 0xE00Fu);
    EXPECT_EQ(nic, nullptr);
}

// Validation also writes the address family into the connection it is given: 10 for IPv6 and 2 for
// IPv4. A bracketed or empty host ends at 0. The last row shows the family is filled in even when
// the missing method makes the connection invalid.
TEST_F(Frame, ConnectionValidation)
{
    KRVImplRedfishBasicAuthMethod method("u", "p");
    struct {
        const char *host;
        bool method;
        bool valid;
        int family;
    } cases[] = {{"::1", true, true, 10},
                 {"127.0.0.1", true, true, 2},
                 {"[::1]", true, false, 0},
                 {"", true, false, 0},
                 {"::1", false, false, 10}};
    for (auto &c : cases) {
        KRVRedfishConnection k;
        k.socketInfo.host = c.host;
        k.authentication.method = c.method ? static_cast<IKRVRedfishBasicAuthMethod *>(&method) : nullptr;
        k.authentication.authenticationType = 1;
        EXPECT_EQ(validateKRVRedfishConnection(k), c.valid) << c.host;
        EXPECT_EQ(k.socketInfo.addressFamily, c.family) << c.host;
    }
}

TEST_F(Frame, SystemIdFirmwareAndOpenBmcReadiness)
{
    RedfishSim sim(dir / "sim", R"({"routes": {
        "GET /redfish/v1/Systems/System.Embedded.1": [{"body": {"Oem": {"Corvane": {"CorvaneSystem": {"SystemID": 1234}}}}}],
        "GET /redfish/v1/Managers/Kavlo.Embedded.1": [{"body": {"FirmwareVersion": "7.10.30"}}],
        "GET /redfish/v1/Managers/bmc": [{"body": {"Oem": {"Corvane": {"BMCReady": "Ready "}}}},
                                         {"body": {"Oem": {"Corvane": {"BMCReady": "TRUE"}}}},
                                         {"body": {"Oem": {"Corvane": {"BMCReady": "true"}}}}]}})");
    Init();
    KRVImplRedfishSystemInfo info(Connection(sim.port));
    IKRVRedfishVNAttributeInfo *attr = nullptr;
    ASSERT_EQ(info.GetVNAttributeInfo(&attr), 0);
    std::unique_ptr<IKRVRedfishVNAttributeInfo> a(attr);
    // The number becomes four lowercase hex digits padded with zeros: 1234 = 4*256 + 13*16 + 2,
    // hence "04d2".
    EXPECT_EQ(a->GetSystemID(), "04d2");
    IKRVRedfishKavloInfo *kavlo = nullptr;
    ASSERT_EQ(info.GetKavloInfo(&kavlo), 0);
    std::unique_ptr<IKRVRedfishKavloInfo> k(kavlo);
    EXPECT_EQ(k->GetFirmwareVersion(), "7.10.30");
    // "Ready " and "TRUE" are not ready; "true" is, after two pauses.
    EXPECT_EQ(info.waitTillWendalReadyToPerformJob(), 0);
    // Three polls give two pauses: none comes before the first poll or after the one that
    // succeeds.
    EXPECT_EQ(sleeper.sleeps, (std::vector<unsigned>{30, 30}));
}

TEST_F(Frame, OpenBmcWaitThatRunsOutGivesItsLastCode)
{
    // A route's last answer keeps being served, so this single 503 meets every poll.
    RedfishSim sim(dir / "sim", R"({"routes": {"GET /redfish/v1/Managers/bmc": [{"status": 503}]}})");
    Init();
    settings.maxReadinessWait = 60;
    KRVImplRedfishSystemInfo info(Connection(sim.port));
    // The HTTP status is added to 0xE000: 503 is 0x1F7, giving 0xE1F7.
    EXPECT_EQ(info.waitTillWendalReadyToPerformJob(), 0xE1F7);
}

TEST_F(Frame, WaitsWithoutSettingsOrCheckAskNothing)
{
    // The service would answer "Busy", so a wait that did ask would leave a request behind for the
    // final check.
    RedfishSim sim(dir / "sim", R"({"vn": ["Busy"]})");
    Init();
    KRVRedfishConnection c = Connection(sim.port);
    c.readiness = nullptr;
    EXPECT_EQ(KRVImplRedfishSystemInfo(c).waitTillKavloReadyToPerformJob(), 0);
    // This one switch turns off both the Kavlo and the VN wait.
    settings.vnReadinessCheck = 0;
    KRVImplRedfishSystemInfo info(Connection(sim.port));
    EXPECT_EQ(info.waitTillKavloReadyToPerformJob(), 0);
    EXPECT_EQ(info.waitTillVNReadyToPerformJob(), 0);
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(Frame, GenerationAfterThreeServerErrors)
{
    std::string answers;
    // Each entry ends in a comma so that the successful body can follow it in the JSON list. The
    // 33 errors use up three attempts of eleven requests each, and request 34 gets the body.
    for (int i = 0; i < 33; ++i)
        answers += R"({"status": 500},)";
    RedfishSim sim(
        dir / "sim",
        R"({"routes": {"GET /redfish/v1/Systems/System.Embedded.1/Oem/Corvane/CorvaneSystem/System.Embedded.1": [)" +
            answers + R"({"body": {"SystemGeneration": "Tarnex or Borlin"}}]}})");
    Init();
    KRVImplRedfishSystemInfo info(Connection(sim.port));
    EXPECT_EQ(info.GetRemoteSystemGeneration(), 2);
    EXPECT_EQ(sim.Count("CorvaneSystem"), 34u);
}

TEST_F(Frame, OlderControllerUsbnicStateCommands)
{
    StartIpmi(443, "on 30 bd -> data 00 00 00 00 00 50\non 30 cf 01 00 -> data 00 00 00 00 00 00 00 40\n"
                   "on 30 cf 00 00 -> cc 00\n");
    // The helper is a shared instance created directly here, without Init, and it needs the
    // matching Delete at the end.
    ASSERT_TRUE(KRVUsbnicIPMIHelper::Create());
    KRVImplUsbnicInterface nic(KRVUsbnicIPMIHelper::GetIf());
    EXPECT_EQ(nic.Disable(), 0); // never enabled here: nothing is sent
    size_t before = ipmi->controller.Received().size();
    EXPECT_EQ(nic.Disable(), 0);
    EXPECT_EQ(ipmi->controller.Received().size(), before);
    EXPECT_EQ(nic.IsEnabled(nullptr), 0xE00B);
    bool enabled = true;
    EXPECT_EQ(nic.IsEnabled(&enabled), 0);
    EXPECT_FALSE(enabled); // status byte 0x40
    // Unlike Disable, this sends its commands even though the interface was never enabled through
    // this object.
    EXPECT_EQ(nic.ForceDisable(), 0);
    std::vector<std::vector<uint8_t>> sent;
    // Keeps only 0xCF requests whose first data byte is 0, which leaves out the status read sent
    // by IsEnabled, whose first byte is 1.
    for (size_t i = before; i < ipmi->controller.Received().size(); ++i)
        if (ipmi->controller.Received()[i].cmd == 0xCF && ipmi->controller.Received()[i].data[0] == 0x00)
            sent.push_back(ipmi->controller.Received()[i].data);
    // An ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0, 0, 4, 0, 0, 0, 0x2A, 0, 0, 0}));
    // Six leading bytes plus a text field of 16 make 22, so the field keeps its full width even
    // when the address is empty.
    EXPECT_EQ(sent[1].size(), 22u);
    EXPECT_EQ(sent[1][4], 0x10); // empty controller address text
    EXPECT_EQ(sent[4], (std::vector<uint8_t>{0, 0, 2, 0, 0x28, 0, 0, 0}));
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>{10});
    KRVUsbnicIPMIHelper::GetIf()->SetHostIPAddr("169.254.100.200.300");
    auto &last = ipmi->controller.Received().back().data;
    // The 19-character address is cut to the 16 that fit, "169.254.100.200.", leaving no room for
    // a terminator.
    EXPECT_EQ(std::string(last.begin() + 6, last.end()), std::string("169.254.100.200.300").substr(0, 16));
    KRVUsbnicIPMIHelper::Delete();
}

// A readiness resource the service answers 404 for does not exist there:
// each wait ends at once with what it gives once it has run out, the
// OpenBMC wait after the transport's own rounds for 404.
TEST_F(Frame, ReadinessResourceAnsweredNotFoundEndsTheWaitAtOnce)
{
    RedfishSim sim(dir / "sim", R"({"routes": {"GET /redfish/v1/Managers/bmc": [{"status": 404}],
        "POST /redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneVNService/Actions/CorvaneVNService.GetRemoteServicesAPIStatus":
        [{"status": 404}]}})");
    Init();
    KRVImplRedfishSystemInfo info(Connection(sim.port));
    EXPECT_EQ(info.waitTillKavloReadyToPerformJob(), 0xE000);
    EXPECT_EQ(info.waitTillVNReadyToPerformJob(), 0xE000);
    // Both waits ask the same resource, one request each.
    EXPECT_EQ(sim.Count("CorvaneVNService"), 2u);
    EXPECT_TRUE(sleeper.sleeps.empty());
    EXPECT_EQ(info.waitTillWendalReadyToPerformJob(), 0xE194);
    EXPECT_EQ(sim.Count("/redfish/v1/Managers/bmc"), 11u);
    // Parentheses matter: this is eleven elements of 10, whereas braces would make the two
    // elements 11 and 10. Eleven pauses for eleven requests means one also follows the last
    // request.
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>(11, 10)); // the transport's pauses, none of the wait's own
    EXPECT_NE(Log().find("no such readiness resource (404)"), std::string::npos);
}

// "HTTP Status" follows every transfer that got an answer, also one that is
// not a success; a transfer without an answer logs none.
TEST_F(Frame, HttpStatusIsLoggedAfterEveryAnsweredTransfer)
{
    RedfishSim sim(dir / "sim", R"({"routes": {"GET /redfish/v1/Managers/Kavlo.Embedded.1": [{"status": 403}],
        "GET /redfish/v1/Systems/System.Embedded.1": [{"drop": true}]}})");
    Init();
    KRVImplRedfishSystemInfo info(Connection(sim.port));
    IKRVRedfishKavloInfo *kavlo = nullptr;
    EXPECT_EQ(info.GetKavloInfo(&kavlo), 0xE193);
    EXPECT_EQ(kavlo, nullptr);
    EXPECT_NE(Log().find("HTTP Status: 403"), std::string::npos);
    IKRVRedfishVNAttributeInfo *attr = nullptr;
    // Only the top hex digit is compared. A transfer without an answer gives a 0xC code, while an
    // answered failure gives 0xE plus its status, as with 0xE193 for 403 above.
    EXPECT_EQ(info.GetVNAttributeInfo(&attr) & 0xF000, 0xC000);
    std::string log = Log();
    // The search starts one character past the first match, so it would find a second status line
    // from the dropped transfer.
    EXPECT_EQ(log.find("HTTP Status:", log.find("HTTP Status: 403") + 1), std::string::npos);
}
