// Helpers, host addresses, netlink messages, the ESXi daemon exchange and
// the IPMI helper's token and generation answers.
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "RedfishLib/tests/redfish_fixture.h"
#include "testing/support/scratch_folder.h"

#include <arpa/inet.h>

using namespace redfishtest;
using namespace API_KRV_REDFISH;

// Feeds fixed inputs to the parsing and address helpers and compares results with literal tables,
// so a changed rounding, case or wrap rule shows up as one named row. The netlink cases compare
// whole messages byte by byte, and the ESXi case plays the daemon's side through the sleeper hook.
// The last two cases need the fixture, because they send real requests to a simulated controller.
// There, StartIpmi must come before Create, and the helper is deleted at the end of each case.
TEST(Helpers, JsonTexts)
{
    KRVJson doc = KRVParseJson(R"({"Nil": null, "Word": "null", "Num": 12, "Flag": true, "Text": "a b"})");
    struct {
        const char *name;
        const char *want;
    } cases[] = {{"Nil", ""}, {"Word", "null"}, {"Num", "12"}, {"Flag", "true"}, {"text", "a b"}, {"Missing", ""}};
    for (auto &c : cases)
        EXPECT_EQ(extractJSONStrValue(doc.get(), c.name), c.want) << c.name;
    EXPECT_EQ(stripJSONStringEndQuotes("\"\""), "");
    EXPECT_EQ(stripJSONStringEndQuotes("\""), "\"");
    EXPECT_EQ(stripWhitespace(" a\tb\r\n c "), "a\tbc");
}

// Results are padded to at least four digits but grow when needed: 70000 gives 11170, five digits,
// with nothing cut off. Text that is not a number counts as zero and gives 0000, not an error.
TEST(Helpers, DecimalToHexadecimal)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"10", "000a"},     {"1234", "04d2"},           {"65535", "ffff"},
                 {"70000", "11170"}, {"4294967295", "ffffffff"}, {"abc", "0000"}};
    for (auto &c : cases)
        EXPECT_EQ(convertDecToHexa(c.in), c.out) << c.in;
}

TEST(Helpers, HeaderBlock)
{
    // The map starts with an entry to show that parsing empties it first, even for an empty block.
    // Of two ETag lines the first one wins, the status line makes no entry, and the colons inside
    // the Location value stay in the value.
    std::map<std::string, std::string> m{{"old", "x"}};
    parseHttpHeader("HTTP/1.1 200 OK\r\nLocation: https://a:1/b\r\nETag: \"1\"\r\nETag: \"2\"\r\n\r\n", &m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"ETag", "\"1\""}, {"Location", "https://a:1/b"}}));
    parseHttpHeader("", &m);
    EXPECT_TRUE(m.empty());
}

TEST(HostAddress, LinkLocalNeighbours)
{
    // The host address is not simply the next one up: .1 gives .2, but .2 gives .5, and near the
    // top of the range .254 and .255 step down to .253 and .254.
    struct {
        const char *controller;
        const char *host;
    } v4[] = {{"169.254.0.1", "169.254.0.2"},
              {"169.254.0.254", "169.254.0.253"},
              {"169.254.0.2", "169.254.0.5"},
              {"169.254.0.255", "169.254.0.254"}};
    for (auto &c : v4) {
        std::string host;
        ASSERT_EQ(buildLinkLocal(c.controller, &host), 0);
        EXPECT_EQ(host, c.host) << c.controller;
    }
    std::string host;
    // Only the last byte moves, without a carry: ff plus one becomes 00, so the result is fd00::
    // and not fd00::100. Both the written-out and the short form are accepted, and the result
    // comes back in the short form.
    ASSERT_EQ(buildLinkLocalTarnex("fd00:0000:0000:0000:0000:0000:0000:00ff", &host), 0);
    EXPECT_EQ(host, "fd00::");
    ASSERT_EQ(buildLinkLocalTarnex("fd00::1", &host), 0);
    EXPECT_EQ(host, "fd00::2");
    EXPECT_NE(buildLinkLocal("not an address", &host), 0);
}

// The address the controller announces for its USB NIC is used only inside
// the link's ranges, with room for the host's address after it.
TEST(HostAddress, AnnouncedAddressMustLieInTheLinkRanges)
{
    const std::pair<const char *, bool> cases[] = {
        {"169.254.0.1", true},
        {"169.254.255.255", true},
        {"fe80::1", true},
        {"febf:ffff::fe", true},
        {"fd00:0000:0000:0000:0000:0000:0000:0001", true},
        {"fc00::5", true},
        {"fd00::ff", false}, // the host's address would wrap to fd00::
        {"fe80::12ff", false},
        {"2001:db8::1", false}, // global
        {"::1", false},         // loopback
        {"127.0.0.1", false},
        {"::ffff:10.0.0.1", false}, // v4-mapped
        {"::ffff:169.254.0.1", false},
        {"10.0.0.1", false},
        {"169.253.0.1", false},
        {"fec0::1", false},
        {"a9fe:0101:0000:0000:0000:0000:0000:0000", false}, // an IPv4 default in IPv6 bytes
        {"", false},
        {"fd00::1%kavlo", false},
        {"not an address", false}};
    for (auto &[text, usable] : cases)
        EXPECT_EQ(KRVLinkAddressUsable(text), usable) << text;
}

TEST(Netlink, LinkUpMessageBytes)
{
    auto m = KRVLinkUpMessage(7, 0x01020304);
    // Bytes are in little-endian order: length 32 (16 of header, 16 of ifinfomsg), type 16
    // (RTM_NEWLINK), flags 5 (request and ack), sequence 0, then the second argument as port id.
    // Index 7 follows, and the closing pair of ones sets IFF_UP and limits the change mask to that
    // flag.
    std::vector<uint8_t> want = {32, 0, 0, 0, 16, 0, 5, 0, 0, 0, 0, 0, 4, 3, 2, 1,
                                 0,  0, 0, 0, 7,  0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(m, want);
}

TEST(Netlink, NewAddressMessageBytes)
{
    in6_addr a{};
    inet_pton(AF_INET6, "fd00::2", &a);
    auto m = KRVNewAddressMessage(9, a);
    // Length 44 is 16 of header, 8 of ifaddrmsg and 20 of one attribute. Flags 0x0501 mean
    // request, create and replace, so adding an address that is already there is not an error. The
    // body holds family 10 (AF_INET6), prefix 64, the permanent flag 0x80 and index 9; the
    // attribute is IFA_LOCAL.
    std::vector<uint8_t> want = {44, 0, 0,  0, 20, 0, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 10, 64, 0x80, 0, 9, 0,
                                 0,  0, 20, 0, 2,  0, 0xfd, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,    0, 0, 2};
    EXPECT_EQ(m, want);
}

TEST(Esxi, DaemonExchange)
{
    const testsupport::ScratchFolder folder("redfish-esxi-");
    const fs::path d = folder.str();
    CountingSleeper sleeper;
    SetSleeper(&sleeper);
    struct {
        const char *status;
        // An empty answer file counts as success; the "1" row is the one that reports failure.
        bool want;
    } cases[] = {{"0", true}, {"1", false}, {"", true}};
    const fs::path completed = d / ".USBNIC_EnableConfigFileCompleted.txt";
    for (auto &c : cases) {
        // The daemon answers during the first pause; a stale answer from an
        // earlier run is removed before the exchange starts.
        std::ofstream(completed) << "stale 1";
        class Daemon final : public ISleeper {
        public:
            Daemon(fs::path f, std::string s) : file(std::move(f)), status(std::move(s)) {}
            // The pause is the hook: the code under test sleeps while waiting, and that very call
            // writes the answer, so no thread or real delay is needed.
            void SleepSeconds(unsigned) override { std::ofstream(file) << status; }
            fs::path file;
            std::string status;
        } daemon(completed, c.status);
        // The daemon object lives for one pass only, so another sleeper has to be installed before
        // anything waits after the loop.
        SetSleeper(&daemon);
        KRVESXiVirtualSwitchManager m("169.254.0.1", d.string() + "/");
        EXPECT_EQ(m.WaitForvSwitchConfigureByDaemon(), c.want) << c.status;
        EXPECT_FALSE(fs::exists(completed));
    }
    std::ifstream in(d / ".USBNIC_EnableConfigFile.txt");
    std::stringstream s;
    s << in.rdbuf();
    // The request file stays after the exchange and names both ends of the link, the second being
    // the neighbour derived from the first (.1 gives .2).
    EXPECT_EQ(s.str(), "Kavlo_OS_PASSTHROUGH_IP=169.254.0.1\nOS_MAPPED_STATIC_IP=169.254.0.2\n");
    // No daemon: the wait ends after its bound.
    SetSleeper(&sleeper);
    EXPECT_FALSE(KRVESXiVirtualSwitchManager("169.254.0.1", d.string() + "/").WaitForvSwitchConfigureByDaemon());
    // The count starts from zero here, since the passes above paused on the daemon object and not
    // on this sleeper.
    EXPECT_EQ(sleeper.sleeps.size(), 120u);
    SetSleeper(nullptr);
}

TEST_F(RedfishTest, IpmiHelperAnswers)
{
    StartIpmi(0, "on 30 bd -> data 00 00 00 00 00 16 ; cc c9\n");
    ASSERT_TRUE(KRVUsbnicIPMIHelper::Create());
    auto *h = KRVUsbnicIPMIHelper::GetIf();
    EXPECT_EQ(h->GetSystemGeneration(), 2);
    // The second query meets the C9 step and gives 0, which shows that the earlier 2 was not kept.
    EXPECT_EQ(h->GetSystemGeneration(), 0);
    int port = -1;
    EXPECT_EQ(h->GetNICPort(&port), 0);
    EXPECT_EQ(port, 0); // the interface then uses 443
    std::string address;
    // The address reads as zeros until the status query below has run; the same call then gives
    // the announced address, so the order of these calls matters.
    h->GetNICIpAddr_Tarnex(&address);
    EXPECT_EQ(address, "0000:0000:0000:0000:0000:0000:0000:0000");
    bool enabled = false;
    EXPECT_EQ(h->GetNICStatusTarnex(&enabled), 0);
    EXPECT_TRUE(enabled);
    h->GetNICIpAddr_Tarnex(&address);
    EXPECT_EQ(address, "fd00:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(h->GetOAuthToken(), ipmisim::UsbnicToken());
    KRVUsbnicIPMIHelper::Delete();
}

TEST_F(RedfishTest, TokenServiceRefusingEveryPieceGivesAnEmptyTokenAfterFiveAttempts)
{
    // The rule catches just the requests for 64-byte pieces (0x40); the length query asks for 2
    // bytes and still gets its normal answer, so each attempt fails at its first piece.
    StartIpmi(0, "on 30 d6 01 06 40 -> cc c9\n");
    ASSERT_TRUE(KRVUsbnicIPMIHelper::Create());
    EXPECT_EQ(KRVUsbnicIPMIHelper::GetIf()->GetOAuthToken(), "");
    size_t identifications = 0;
    for (auto &r : ipmi->controller.Received())
        if (r.cmd == 0xD6 && !r.data.empty() && r.data[0] == 0x00)
            ++identifications;
    EXPECT_EQ(identifications, 5u);
    KRVUsbnicIPMIHelper::Delete();
}
