// The transport against the HTTPS simulator: the status and retry table,
// the certificate check with and without the trust anchor, and redirects.
#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/tests/redfish_fixture.h"
#include "testing/support/peak_memory.h"

#include <chrono>

using namespace redfishtest;

namespace {

const char *const kPath = "/redfish/v1/Test";

class Transport : public RedfishTest {
protected:
    void Load()
    {
        KRVRedfishLibInitParam p{"debug_status.log"};
        ASSERT_EQ(API_KRV_REDFISH::Initialize(p), 0u);
    }
    void TearDown() override
    {
        API_KRV_REDFISH::Finalize();
        KRVCurlCommon::SetTransferLimits(KRVCurlCommon::DefaultTransferLimits());
        RedfishTest::TearDown();
    }
    uint32_t Get(int port, KRVCurlCommon::HttpResponse &r, bool retry = true)
    {
        KRVRedfishSocketInfo s;
        s.addressFamily = 10;
        s.host = "::1";
        s.port = port;
        return KRVCurlCommon::GetURL(s, kPath, bearer, &r, retry);
    }
    static std::string Route(int status)
    {
        return R"({"routes": {"GET /redfish/v1/Test": [{"status": )" + std::to_string(status) + "}]}}";
    }
};

struct StatusCase {
    int status;
    bool retry;
    uint32_t code;
    size_t transfers;
    size_t sleeps;
};

void PrintTo(const StatusCase &c, std::ostream *os)
{
    *os << c.status << (c.retry ? " retried" : " once");
}

class StatusTable : public Transport, public ::testing::WithParamInterface<StatusCase> {};

} // namespace

TEST_P(StatusTable, RetriesAndCodes)
{
    const auto &c = GetParam();
    RedfishSim sim(dir / "sim", Route(c.status));
    Load();
    KRVCurlCommon::HttpResponse r;
    EXPECT_EQ(Get(sim.port, r, c.retry), c.code);
    EXPECT_EQ(sim.Count(kPath), c.transfers);
    EXPECT_EQ(sleeper.sleeps.size(), c.sleeps);
    EXPECT_EQ(r.httpStatus, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusTable,
                         ::testing::Values(StatusCase{200, true, 0, 1, 0}, StatusCase{404, true, 0xE194, 11, 11},
                                           StatusCase{404, false, 0xE194, 1, 1}, StatusCase{503, true, 0xE1F7, 11, 11},
                                           StatusCase{403, true, 0xE193, 1, 0}));

// The service refuses a request without its token, or with another one,
// with 401: a status the GET retries in every cycle.
TEST_F(Transport, ServiceRefusesMissingOrWrongToken)
{
    RedfishSim sim(dir / "sim", Route(200));
    Load();
    FixedToken wrong(ipmisim::UsbnicToken().substr(1) + "x");
    const KRVRedfishAuthentication cases[] = {{0, nullptr}, {0, &wrong}};
    KRVRedfishSocketInfo s;
    s.addressFamily = 10;
    s.host = "::1";
    s.port = sim.port;
    for (const auto &auth : cases) {
        KRVCurlCommon::HttpResponse r;
        EXPECT_EQ(KRVCurlCommon::GetURL(s, kPath, auth, &r, true), 0xE191u);
        EXPECT_NE(r.BodyText().find("Base.1.15.0.NoValidSession"), std::string::npos) << r.BodyText();
    }
    EXPECT_EQ(sim.Count(kPath), 22u);
    KRVCurlCommon::HttpResponse r;
    EXPECT_EQ(Get(sim.port, r), 0u);
}

TEST_F(Transport, RefusedConnectionIsTriedThreeTimesPerCycle)
{
    Load();
    KRVCurlCommon::HttpResponse r;
    EXPECT_EQ(Get(9, r), 0xC007u);
    EXPECT_EQ(sleeper.sleeps, (std::vector<unsigned>{10, 10, 10}));
    EXPECT_EQ(r.httpStatus, -1);
    EXPECT_EQ(r.body, nullptr);
}

TEST_F(Transport, WithoutTrustAnchorTheCallWorksAndTheLogSaysSo)
{
    RedfishSim sim(dir / "sim", Route(200));
    Load();
    KRVCurlCommon::HttpResponse r;
    EXPECT_EQ(Get(sim.port, r), 0u);
    EXPECT_NE(Log().find("the controller's certificate is not verified"), std::string::npos);
}

TEST_F(Transport, TrustAnchorAcceptsItsOwnAuthorityOnly)
{
    RedfishSim sim(dir / "sim", Route(200));
    RedfishSim foreign(dir / "foreign", Route(200), "other-ca");
    KRVCurlCommon::SetTrustAnchorPath(sim.CaPem().string());
    Load();
    KRVCurlCommon::HttpResponse good, bad;
    EXPECT_EQ(Get(sim.port, good), 0u);
    uint32_t code = Get(foreign.port, bad);
    EXPECT_EQ(code & 0xF000u, 0xC000u);
    EXPECT_EQ(foreign.Count(kPath), 0u);
    EXPECT_EQ(Log().find("not verified"), std::string::npos);
}

TEST_F(Transport, RedirectToPlainHttpIsNotFollowed)
{
    RedfishSim sim(dir / "sim",
                   R"({"routes": {"GET /redfish/v1/Test": [{"status": 302,
                       "headers": {"Location": "http://[::1]:{port}/redfish/v1/Plain"}}]}})");
    Load();
    KRVCurlCommon::HttpResponse r;
    EXPECT_EQ(Get(sim.port, r), 0xC001u); // unsupported protocol
    EXPECT_EQ(sim.Count("Plain"), 0u);
}

TEST_F(Transport, PortOutOfRangeSendsNothing)
{
    Load();
    KRVCurlCommon::HttpResponse r;
    KRVRedfishSocketInfo s;
    s.host = "::1";
    s.addressFamily = 10;
    s.port = 70000;
    auto info = KRVCurlCommon::CreateConnectionInfo(s, kPath, {});
    EXPECT_TRUE(info.url.empty());
    EXPECT_EQ(KRVCurlCommon::PostURL(info, {}, &r, "{}"), 0xE000u);
    EXPECT_EQ(KRVCurlCommon::PostURL(info, {}, nullptr, "{}"), 0xE000u);
}

TEST_F(Transport, UrlBracketsOnlyIPv6Family)
{
    KRVRedfishSocketInfo s;
    s.host = "fd00::1";
    s.port = 443;
    s.addressFamily = 10;
    EXPECT_EQ(KRVCurlCommon::CreateConnectionInfo(s, "/x", {}).url, "https://[fd00::1]:443/x");
    s.addressFamily = 0;
    s.host = "169.254.0.1";
    EXPECT_EQ(KRVCurlCommon::CreateConnectionInfo(s, "/x", {}).url, "https://169.254.0.1:443/x");
}

TEST_F(Transport, AuthorizationIsRedactedForLogs)
{
    EXPECT_EQ(KRVCurlCommon::RedactedHeaderValue("Authorization", "bearer abc"), "bearer <redacted>");
    EXPECT_EQ(KRVCurlCommon::RedactedHeaderValue("Content-Type", "application/json"), "application/json");
}

// A hostile service on loopback: whatever it sends, each request ends within
// its deadline and the client holds no more than its answer bound. The
// deadline is scaled down through the transfer-limit seam: one second where
// it is what ends the request, more where the answer bound should end it
// first even on a busy machine.
TEST_F(Transport, HostileAnswersEndWithinTheDeadlineAndKeepMemoryFlat)
{
    struct Case {
        const char *name;
        const char *stream;
        long deadlineMs;
        uint32_t code;
    };
    const Case cases[] = {
        {"3 GiB body", R"({"size": 3221225472})", 20000, 0xC000 | 63}, // the announced length is refused
        {"3 GiB body without length", R"({"size": 3221225472, "contentLength": null})", 20000, 0xC000 | 23},
        {"100 GB announced, streamed fast", R"({"contentLength": 100000000000})", 20000, 0xC000 | 63},
        {"endless chunks", R"({"chunked": true})", 20000, 0xC000 | 23},
        {"endless header lines", R"({"headerBytes": -1})", 20000, 0xC000 | 23},
        {"2 bytes a second", R"({"contentLength": 1000, "bytesPerSecond": 2})", 1000, 0xC000 | 28}};
    std::string routes;
    for (size_t i = 0; i < std::size(cases); ++i)
        routes += std::string(i ? ", " : "") + "\"GET /hostile/" + std::to_string(i) + R"(": [{"stream": )" +
                  cases[i].stream + "}]";
    RedfishSim sim(dir / "sim", "{\"routes\": {" + routes + "}}");
    ASSERT_GT(sim.port, 0);
    Load();
    KRVRedfishSocketInfo s;
    s.addressFamily = 10;
    s.host = "::1";
    s.port = sim.port;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto limits = KRVCurlCommon::DefaultTransferLimits();
        limits.requestDeadlineMs = cases[i].deadlineMs;
        KRVCurlCommon::SetTransferLimits(limits);
        testsupport::reset_peak_memory();
        const long before = testsupport::status_kib("VmHWM:");
        auto start = std::chrono::steady_clock::now();
        KRVCurlCommon::HttpResponse r;
        // One cycle of three attempts, each ended by a bound.
        EXPECT_EQ(KRVCurlCommon::GetURL(s, "/hostile/" + std::to_string(i), bearer, &r, false), cases[i].code);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 3 * (cases[i].deadlineMs / 1000.0 + 1.5));
        EXPECT_EQ(r.body, nullptr);
        EXPECT_LT(testsupport::status_kib("VmHWM:") - before, 64 * 1024) << "KiB more at the peak";
    }
    EXPECT_EQ(KRVCurlCommon::DefaultTransferLimits().maxAnswerBytes, size_t{4} << 20);
}

// An upload's deadline grows with its file: one second more here for every
// thousand bytes, so a trickled answer to a 100-byte upload ends after two.
TEST_F(Transport, UploadDeadlineGrowsWithTheFile)
{
    RedfishSim sim(dir / "sim", R"({"routes": {"POST /upload": [{"stream": {"contentLength": 100,
        "bytesPerSecond": 2}}]}})");
    ASSERT_GT(sim.port, 0);
    Load();
    auto limits = KRVCurlCommon::DefaultTransferLimits();
    limits.requestDeadlineMs = 1000;
    limits.uploadBytesPerSecond = 1000;
    KRVCurlCommon::SetTransferLimits(limits);
    std::ofstream(dir / "image.bin") << std::string(100, 'x');
    KRVRedfishSocketInfo s;
    s.addressFamily = 10;
    s.host = "::1";
    s.port = sim.port;
    auto info = KRVCurlCommon::CreateConnectionInfo(s, "/upload", {});
    auto start = std::chrono::steady_clock::now();
    KRVCurlCommon::HttpResponse r;
    EXPECT_EQ(KRVCurlCommon::FileUploadForPostData(info, KRVCurlCommon::CreateHttpHeader(bearer), &r,
                                                   (dir / "image.bin").string(), KRV_BMC_KAVLO),
              0xC000u | 28);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 4.0);
}

// How a request ended, as the job and task waits read it: cut at its time
// limit while the controller was still answering (a live, slow controller),
// or ended without any answer (refused, closed unanswered, or held open in
// silence, as a controller that resets). One response record serves all
// the requests in turn, as a wait's retries use one, so the mark is also
// seen to go away again.
TEST_F(Transport, CutWhileAnsweringOnlyWhenTheAnswerHadBegun)
{
    struct Case {
        const char *name;
        std::string path;
        uint32_t code;
        bool cutWhileAnswering;
    };
    auto sim = std::make_unique<RedfishSim>(dir / "sim", R"({"routes": {
        "GET /trickle": [{"stream": {"contentLength": 1000, "bytesPerSecond": 2}}],
        "GET /silent": [{"silent": true}],
        "GET /dropped": [{"drop": true}],
        "GET /answered": [{"status": 200, "body": {"Name": "Answered"}}]}})");
    ASSERT_GT(sim->port, 0);
    Load();
    auto limits = KRVCurlCommon::DefaultTransferLimits();
    limits.requestDeadlineMs = 500;
    KRVCurlCommon::SetTransferLimits(limits);
    const Case cases[] = {
        {"trickled answer", "/trickle", 0xC000 | 28, true},
        {"answered", "/answered", 0, false},
        {"trickled answer again", "/trickle", 0xC000 | 28, true},
        {"held open without an answer", "/silent", 0xC000 | 28, false},
        {"trickled answer once more", "/trickle", 0xC000 | 28, true},
        {"closed unanswered", "/dropped", 0xC000 | 52, false},
    };
    KRVRedfishSocketInfo s;
    s.addressFamily = 10;
    s.host = "::1";
    s.port = sim->port;
    KRVCurlCommon::HttpResponse r;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KRVCurlCommon::GetURL(s, c.path, bearer, &r, false), c.code);
        EXPECT_EQ(r.cutWhileAnswering, c.cutWhileAnswering);
    }
    // A refused connection: nothing listens on the port any more.
    sim.reset();
    r.cutWhileAnswering = true;
    EXPECT_EQ(KRVCurlCommon::GetURL(s, "/trickle", bearer, &r, false), 0xC000u | 7);
    EXPECT_FALSE(r.cutWhileAnswering);
    const std::string log = Log();
    EXPECT_NE(log.find("did not end within its deadline; the controller was still answering"), std::string::npos);
    EXPECT_NE(log.find("did not end within its deadline; the controller sent no answer"), std::string::npos);
}
