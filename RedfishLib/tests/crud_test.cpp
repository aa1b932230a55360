// The CRUD operation's answers and its four operations against the HTTPS
// simulator, with the bearer token kept out of the log.
#include "RedfishLib/KRVRedfishCRUDWrapper.h"
#include "RedfishLib/tests/redfish_fixture.h"

using namespace redfishtest;

namespace {

const char *const kUri = "/redfish/v1/Op";

// With method GET and the answer {"status": 404} this gives {"routes": {"GET /redfish/v1/Op":
// [{"status": 404}]}}. The answers go in unparsed, so several must come already separated by
// commas.
std::string Route(const std::string &method, const std::string &answers)
{
    return R"({"routes": {")" + method + " " + kUri + R"(": [)" + answers + "]}}";
}

class Crud : public RedfishTest {
protected:
    // The simulator has to be up first, because its port is what both the IPMI side and the fake
    // NIC are given. Tests call this before they touch sim, which is null until then.
    void Start(const std::string &scenario)
    {
        sim = std::make_unique<RedfishSim>(dir / "sim", scenario);
        ASSERT_GT(sim->port, 0);
        StartIpmi(sim->port);
        UseFakeNic(sim->port);
    }
    std::unique_ptr<RedfishSim> sim;
};

} // namespace

TEST_F(Crud, NotFoundAfterTheRetriesKeepsTheAnswer)
{
    Start(Route("GET", R"({"status": 404})"));
    KRVRedfishCRUDOperation op;
    std::string response;
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, kUri, response, "", ""), 404);
    // The service's Redfish error object.
    EXPECT_NE(response.find(R"("code": "Base.1.15.0.ResourceNotFound")"), std::string::npos) << response;
    EXPECT_NE(response.find("@Message.ExtendedInfo"), std::string::npos);
    EXPECT_EQ(op.getResponseBody(), response);
    EXPECT_NE(op.getResponseHeader().find("HTTP/1.1 404"), std::string::npos);
    // The status alone would be 404 after a single try too; the count shows that the one scripted
    // answer was served for all eleven attempts.
    EXPECT_EQ(sim->Count(kUri), 11u);
    EXPECT_NE(Log().find(" GET URI Failed Status: 404"), std::string::npos);
}

TEST_F(Crud, NoHttpAnswerGivesMinusOneAndEmptyTexts)
{
    Start(Route("GET", R"({"drop": true})"));
    KRVRedfishCRUDOperation op;
    // The text set beforehand shows that a failed call empties the caller's string and does not
    // merely leave it alone.
    std::string response = "old";
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, kUri, response, "", ""), -1);
    EXPECT_EQ(response, "");
    EXPECT_EQ(op.getResponseHeader(), "");
    EXPECT_EQ(sim->Count(kUri), 3u); // three attempts in one cycle
}

TEST_F(Crud, SecondCallThatCannotSetUpKeepsTheFirstStatus)
{
    Start(Route("GET", R"({"status": 200, "body": {"ok": 1}})"));
    KRVRedfishCRUDOperation op;
    std::string response;
    ASSERT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, kUri, response, "", ""), 200);
    EXPECT_EQ(disables, 1);
    // With no library of this name to load, the next call fails in its set-up. Its 200 is left
    // over from the first call on the same object, and only the counter, still at 1, tells the two
    // apart.
    KRVCurlCommon::SetLibraryCandidates({"libcurl-not-here.so.4"});
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, kUri, response, "", ""), 200);
    EXPECT_EQ(disables, 1);
    // The empty list lets the library load again, so the third call runs in full and the counter
    // goes from 1 to 2.
    KRVCurlCommon::SetLibraryCandidates({});
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_GET, kUri, response, "", ""), 200);
    EXPECT_EQ(disables, 2);
}

TEST_F(Crud, PostSendsTheBodyAsJson)
{
    Start(Route("POST", R"({"status": 201, "headers": {"Location": "/redfish/v1/Op/1"}})"));
    KRVRedfishCRUDOperation op;
    std::string response;
    EXPECT_EQ(op.ExecuteRedfishCall(KRV_REDFISH_POST, kUri, response, R"({"a": 1})", ""), 201);
    auto requests = sim->Requests();
    // This must be an ASSERT, since back() on an empty vector is undefined.
    ASSERT_FALSE(requests.empty());
    const std::string &last = requests.back();
    EXPECT_NE(last.find(R"("Content-Type": "application/json")"), std::string::npos);
    // The simulator records each request as JSON, so the quotes inside the body appear escaped.
    EXPECT_NE(last.find(R"("body": "{\"a\": 1}")"), std::string::npos);
}

TEST_F(Crud, UploadsCarryTheFileAndLogNoToken)
{
    Start(Route("POST", R"({"status": 202})"));
    // The temporary stream closes at the end of this statement, so the bytes are on disk before an
    // upload reads them.
    std::ofstream(dir / "image.bin") << "IMAGE-BYTES";
    const std::string file = (dir / "image.bin").string();
    KRVRedfishCRUDOperation op;
    std::string response;
    // The same file goes out as a form field, then with no parameters, then beside a parameters
    // part; the needle is what sets each form apart.
    struct {
        int operation;
        std::string body;
        const char *needle;
    } cases[] = {{KRV_REDFISH_FILE_UPLOAD, "", "name=\\\"sendfile\\\""},
                 {KRV_REDFISH_FILE_UPLOAD_FOR_POST_DATA, "", "IMAGE-BYTES"},
                 {KRV_REDFISH_FILE_UPLOAD_FOR_POST_DATA, R"({"p": 1})", "name=\\\"UpdateParameters\\\""}};
    for (auto &c : cases) {
        EXPECT_EQ(op.ExecuteRedfishCall(c.operation, kUri, response, c.body, file), 202) << c.operation;
        ASSERT_FALSE(sim->Requests().empty());
        const std::string last = sim->Requests().back();
        EXPECT_NE(last.find(c.needle), std::string::npos) << last;
        EXPECT_NE(last.find("IMAGE-BYTES"), std::string::npos) << last;
    }
    std::string log = Log();
    // Finding the redacted header proves that the header was logged at all; without it, the
    // token's absence below would prove nothing.
    EXPECT_NE(log.find("KRVRedfishFileUploadForPost header : Authorization = bearer <redacted>"), std::string::npos);
    // Searching for the first 20 characters also catches a token that was logged cut short.
    EXPECT_EQ(log.find(ipmisim::UsbnicToken().substr(0, 20)), std::string::npos);
}
