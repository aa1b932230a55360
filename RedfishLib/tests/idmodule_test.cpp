// The identity-module permission read end to end inside the process: IPMI
// simulator (controller type, token pieces) and the HTTPS simulator on ::1.
#include "RedfishLib/KRVRedfishCRUDWrapper.h"
#include "RedfishLib/redfish_client.h"
#include "RedfishLib/tests/redfish_fixture.h"

using namespace redfishtest;

namespace {

// Runs the permission read against two simulators and checks the resulting bit mask, the requests
// that went out and the log. A case starts the HTTPS simulator first, because its port goes into
// the IPMI simulator's answers and the fake NIC, and then makes the call. Each outcome has its own
// mask: 63 for everything allowed, 31 for a service that never gets ready, 15 for an OpenBMC
// controller. The brand value is inserted without quotes so that a case can pass a number or a
// quoted text.
std::string Attributes(const std::string &brand, const std::string &update, const std::string &bios,
                       const std::string &kavlo)
{
    return R"({"attributes": {"IDModule.1.BrandStatus": )" + brand + R"(, "IDModule.1.AllowUpdate": ")" + update +
           R"(", "IDModule.1.AllowBIOSUpdate": ")" + bios + R"(", "IDModule.1.AllowKAVLOUpdate": ")" + kavlo + R"("}})";
}

struct MaskCase {
    const char *name;
    std::string scenario;
    int mask;
};

// GoogleTest finds this function by name and prints the case's name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const MaskCase &c, std::ostream *os)
{
    *os << c.name;
}

class IDModuleMask : public RedfishTest, public ::testing::WithParamInterface<MaskCase> {};

} // namespace

TEST_P(IDModuleMask, MaskFollowsTheAttributes)
{
    RedfishSim sim(dir / "sim", GetParam().scenario);
    ASSERT_GT(sim.port, 0);
    StartIpmi(sim.port);
    UseFakeNic(sim.port);
    EXPECT_EQ(KRVIDModule::GetIDModuleUpdateFlags(), GetParam().mask);
    // The attributes are read once, and the NIC is taken down once after it.
    EXPECT_EQ(sim.Count("CorvaneAttributes"), 1u);
    EXPECT_EQ(disables, 1);
}

// Each setting clears its own bits of 63: update bit 0 (62), BIOS bit 1 (61), KAVLO bits 2 and 3
// (63 - 12 = 51). The value must match "Enabled" exactly, so "enabled" clears its bit. The
// settings count only when the brand is a non-zero number: 0 and the text "1" both leave 63. In
// the last case the two absent attributes count as not enabled, so all four low bits go and 48
// remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, IDModuleMask,
    ::testing::Values(MaskCase{"AllEnabled", Attributes("1", "Enabled", "Enabled", "Enabled"), 63},
                      MaskCase{"UpdateDisabled", Attributes("1", "Disabled", "Enabled", "Enabled"), 62},
                      MaskCase{"BiosLowerCase", Attributes("1", "Enabled", "enabled", "Enabled"), 61},
                      MaskCase{"KavloDisabled", Attributes("2", "Enabled", "Enabled", "No"), 51},
                      MaskCase{"BrandZero", Attributes("0", "Disabled", "Disabled", "Disabled"), 63},
                      MaskCase{"BrandText", Attributes("\"1\"", "Disabled", "Disabled", "Disabled"), 63},
                      MaskCase{"NameCase",
                               R"({"routes": {"GET )" + std::string(KRVIDModule::kIDModuleAttributesUri) +
                                   R"(": [{"body": {"attributes": {"IDModule.1.BrandStatus": 1,
                                   "IDModule.1.AllowUpdate": "Disabled"}}}]}})",
                               0b110000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RedfishTest, BearerTokenFromIpmiPiecesReachesTheServiceButNoLog)
{
    RedfishSim sim(dir / "sim", Attributes("1", "Enabled", "Enabled", "Enabled"));
    StartIpmi(sim.port);
    UseFakeNic(sim.port);
    ASSERT_EQ(KRVIDModule::GetIDModuleUpdateFlags(), 63);
    const std::string token = ipmisim::UsbnicToken();
    ASSERT_EQ(token.size(), 130u);
    // Every request (the readiness POST and the GET) carries a fresh token.
    EXPECT_EQ(sim.Count("\"Authorization\": \"bearer " + token + "\""), sim.Requests().size());
    std::vector<std::pair<int, int>> pieces;
    // Keeps the piece requests and drops the length query, whose offset is zero. Bytes 2 and 3
    // hold the count and bytes 4 and 5 the offset, low byte first.
    for (auto &r : ipmi->controller.Received())
        if (r.cmd == 0xD6 && r.data.size() == 6 && r.data[0] == 0x01 && r.data[1] == 0x06 &&
            (r.data[4] | r.data[5]) != 0)
            pieces.emplace_back(r.data[4] | (r.data[5] << 8), r.data[2] | (r.data[3] << 8));
    ASSERT_GE(pieces.size(), 3u);
    // Offsets start at 2 because the two length bytes come first. The 130 characters then arrive
    // as 64 + 64 + 2. Only the first three pieces are compared, since a fresh token is read for
    // later requests.
    const std::vector<std::pair<int, int>> want = {{2, 64}, {66, 64}, {130, 2}};
    const std::vector<std::pair<int, int>> first(pieces.begin(), pieces.begin() + 3);
    EXPECT_EQ(first, want);
    std::string log = Log();
    EXPECT_NE(log.find("Using OAuth Authentication"), std::string::npos);
    // Searching for the first 20 characters also catches a log line that holds only a shortened
    // token.
    EXPECT_EQ(log.find(token.substr(0, 20)), std::string::npos);
}

TEST_F(RedfishTest, OpenBmcControllerIsNeverAskedOverRedfish)
{
    RedfishSim sim(dir / "sim", Attributes("1", "Disabled", "Disabled", "Disabled"));
    StartIpmi(sim.port, "on 30 a2 10 -> cc c1\n");
    UseFakeNic(sim.port);
    // 15 keeps the four update bits and leaves bits 4 and 5 clear, although the service would have
    // answered "Disabled" to everything.
    EXPECT_EQ(KRVIDModule::GetIDModuleUpdateFlags(), 15);
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(RedfishTest, ServiceNeverReadyGivesNotReadyAfterTwentyFiveQueries)
{
    RedfishSim sim(dir / "sim", R"({"vn": ["Starting"]})");
    StartIpmi(sim.port);
    UseFakeNic(sim.port);
    EXPECT_EQ(KRVIDModule::GetIDModuleUpdateFlags(), 31);
    EXPECT_EQ(sim.Count("CorvaneVNService"), 25u);
    EXPECT_EQ(sim.Count("CorvaneAttributes"), 0u);
    // This is 25 pauses of 30 seconds each, so a pause follows the last query too. The counting
    // sleeper keeps the test from really waiting.
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>(25, 30));
    EXPECT_EQ(disables, 1);
    EXPECT_NE(Log().find("device not ready"), std::string::npos);
}

TEST_F(RedfishTest, UnloadableLibcurlLeavesTheCallUndoneAndTheNextOneTriesAgain)
{
    StartIpmi(443);
    UseFakeNic(443);
    KRVCurlCommon::SetLibraryCandidates({"libcurl-not-here.so.4"});
    KRVRedfishCRUDOperation op;
    std::string response = "untouched";
    // The call returns 0 even though nothing was done; the untouched response and the log line are
    // what tell this apart from a success.
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, KRVIDModule::kIDModuleAttributesUri, response, "", ""), 0);
    EXPECT_EQ(response, "untouched");
    // No disable is counted, because the failure comes before the NIC is brought into use.
    EXPECT_EQ(disables, 0);
    EXPECT_NE(Log().find("RedfishLib Initiaze  error code 57345"), std::string::npos);
    // The library was left uninitialised: the next call initialises again.
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, KRVIDModule::kIDModuleAttributesUri, response, "", ""), 0);
    std::string log = Log();
    size_t first = log.find("error code 57345");
    // Searching from just after the first hit proves a second, separate failure, so the first one
    // was not remembered as a finished initialisation.
    EXPECT_NE(log.find("error code 57345", first + 1), std::string::npos);
    // The fixture's SetUp does not set the candidate list, so it is emptied here to keep the
    // unusable name away from later cases in the same process.
    KRVCurlCommon::SetLibraryCandidates({});
}

TEST_F(RedfishTest, UnknownOperationSendsNothingButTakesTheNicDown)
{
    RedfishSim sim(dir / "sim", "{}");
    StartIpmi(sim.port);
    UseFakeNic(sim.port);
    KRVRedfishCRUDOperation op;
    std::string response;
    EXPECT_EQ(op.ExecuteRedfishCall(5, "/redfish/v1", response, "", ""), 0);
    // Only GET requests are counted, so a readiness POST sent before the operation is looked at
    // would not fail this line.
    EXPECT_EQ(sim.Count("\"GET\""), 0u);
    EXPECT_EQ(disables, 1);
    EXPECT_NE(Log().find("CreateRedfishInterfaceObj Failed"), std::string::npos);
}

TEST_F(RedfishTest, AnIPv4AddressIsNotBracketed)
{
    StartIpmi(9);
    UseFakeNic(9, "127.0.0.1");
    KRVRedfishCRUDOperation op;
    std::string response;
    // Nothing listens on port 9: the call gets no HTTP answer.
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, "/redfish/v1", response, "", ""), -1);
    std::string log = Log();
    EXPECT_NE(log.find("Nic Address: 127.0.0.1"), std::string::npos);
    EXPECT_EQ(log.find("[127.0.0.1]"), std::string::npos);
}

// The bearer token goes into a header line as the controller hands it out:
// a token with anything but visible ASCII, or shorter than announced, is a
// failed token read. No request carries it and the log does not show it.
TEST_F(RedfishTest, BearerTokenWithBytesBeyondVisibleAsciiIsRefused)
{
    struct Case {
        const char *name;
        std::string token;
        bool sent;
    };
    // Two literals are split before "AB" because a hex escape would otherwise swallow those
    // letters as further digits. The last row passes its length of 6, since a plain C string would
    // end at the zero byte.
    const std::vector<Case> cases = {{"visible ASCII", "Zq7-1.A_b~Z!", true},
                                     {"CR LF", "Zq7\r\nX-Injected: 1", false},
                                     {"tab", "Zq7\tAB", false},
                                     {"DEL", std::string("Zq7\x7f") + "AB", false},
                                     {"UTF-8",
                                      "Zq7\xc3\xa9"
                                      "AB",
                                      false},
                                     {"blank", "Zq7 AB", false},
                                     {"zero byte", std::string("Zq7\0AB", 6), false}};
    // The service knows the usable token; a call that sends none is refused
    // (401) and finds the service never ready.
    RedfishSim sim(dir / "sim", R"({"attributes": {"IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled",
        "IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowKAVLOUpdate": "Enabled"}})",
                   "ca", "::1", cases[0].token);
    ASSERT_GT(sim.port, 0);
    UseFakeNic(sim.port);
    // The simulator serves all passes and its record keeps growing, so this marks where the
    // current pass's requests begin.
    size_t seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The announced length includes its own two bytes: the 12 characters of the first token
        // are announced as 14 (0e 00) and then fetched as 12 bytes from offset 2.
        const unsigned announced = unsigned(c.token.size()) + 2;
        // Five lead bytes stand before the payload, as in the length answer. Every token here is
        // shorter than 64 bytes, so one piece rule is enough.
        std::string piece = std::string(5, '\0') + c.token;
        char rules[128];
        std::snprintf(rules, sizeof rules,
                      "on 30 d6 01 06 02 00 00 00 -> data 00 00 00 00 00 %02x %02x\n"
                      "on 30 d6 01 06 %02x 00 02 00 -> data ",
                      announced & 0xFF, announced >> 8, unsigned(c.token.size()));
        StartIpmi(sim.port, rules + ipmisim::HexBytes({piece.begin(), piece.end()}) + "\n");
        // The flags are kept for the process; without this reset a later pass would get the first
        // pass's mask and send nothing.
        KRVIDModule::ResetFlagsForTests();
        EXPECT_EQ(KRVIDModule::GetIDModuleUpdateFlags(), c.sent ? 63 : 31);
        auto requests = sim.Requests();
        // Even a refused token leads to requests, only without the header. Stopping here keeps the
        // loop below from passing with nothing to check.
        ASSERT_GT(requests.size(), seen);
        for (size_t i = seen; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].find("Authorization") != std::string::npos, c.sent) << requests[i];
        seen = requests.size();
        std::string log = Log();
        EXPECT_EQ(log.find("X-Injected"), std::string::npos);
        EXPECT_EQ(log.find("Zq7"), std::string::npos);
        EXPECT_EQ(log.find("token the controller handed out is not usable") != std::string::npos, !c.sent);
        // The logger holds on to its opened file, so it is reset before the file is removed.
        // Otherwise an earlier pass's refusal message could satisfy a later pass.
        CLogger::GetInstance()->ResetForTests();
        std::filesystem::remove(dir / "debug_status.log");
    }
}
