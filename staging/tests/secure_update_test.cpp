// Operations of the staging object that no staging road calls: the secure
// update with signed unzip, the controller-log query and the dependency
// check, against the simulated controller.
#include <cstdio>
#include <filesystem>

#include "staging/CopyList.h"
#include "staging/tests/simulated_volumes.h"
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;
namespace fs = std::filesystem;

namespace {

// The sizes are 292 * 1048576 and 29 * 1048576 bytes. The second lies below 32 MiB, which the
// signed unzip test relies on to provoke a refusal.
constexpr uint32_t kLargestDropBox = 306184192;
constexpr uint32_t kSmallestDropBox = 30408704;
constexpr int kEsxi = 14;

// One staging object serves a whole test, with the local folder dropbox standing for the SECUPD
// partition. A test that sends requests calls Start first, so that its scenario is in force and a
// session counts as held.
class UnreachedOperationsTest : public StagingTest {
protected:
    // Runs again inside the table-driven tests, so it must tolerate an existing dropbox folder;
    // create_directories does.
    void SetUp() override
    {
        StagingTest::SetUp();
        fs::create_directories("dropbox");
        service->state.volumes.folders = {{"SECUPD", fs::absolute("dropbox").string()}};
        testsupport::writeFile("package.xml", "<SoftwareComponent vendorVersion=\"1\"/>\n");
    }

    // The order matters for Sent(): StartController replaces the controller and sets the counting
    // position to zero, so requests from the object's construction do not show. HoldSession then
    // sets handle 0x1234 on both sides without sending anything, and the handle appears in
    // requests as 34 12.
    void Start(const std::string &scenario = "")
    {
        StartController(scenario);
        HoldSession(maser);
    }

    // Eight characters are three hexadecimal bytes with two blanks: "30 a2 20 34 12 ..." becomes
    // "30 a2 20", that is netfn, command and first data byte.
    std::vector<std::string> SubCommands() const
    {
        std::vector<std::string> out;
        for (const std::string &text : Sent())
            out.push_back(text.substr(0, 8));
        return out;
    }

    // Constructed after the base fixture's constructor has bound the library to the default
    // controller, and before SetUp. It keeps a reference to the service, which the base fixture
    // owns and which therefore outlives it.
    SimulatedVolumesMaser maser{*service};
};

} // namespace

TEST_F(UnreachedOperationsTest, SecureUpdateRequestBytes)
{
    Start();
    // The size is sent in whole units of 32 KiB, low byte first: 33554432 / 32768 = 1024 = 0x0400,
    // seen as 00 04. The extra 32767 bytes are one short of another unit and are dropped.
    EXPECT_TRUE(maser.beginSecureUpdate(maser.session, 33554432 + 32767));
    // The 32 digits become 16 bytes, with two zero bytes before them and six after. The digest
    // itself starts with 00, so three zeros stand in a row after the handle.
    EXPECT_TRUE(maser.processSecureUpdate(maser.session, "00112233445566778899aabbccddeeff"));
    EXPECT_TRUE(maser.endSecureUpdate(maser.session));
    EXPECT_EQ((std::vector<std::string>{
                  "30 a2 20 34 12 b0 04 00 00 04 00 00",
                  "30 a2 22 34 12 00 00 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00 00 00 00 00 00",
                  "30 a2 23 34 12 00 00 00 00",
              }),
              Sent());
}

TEST_F(UnreachedOperationsTest, SecureUpdateRequestWithoutAnswerFails)
{
    // Covers two kinds of failure: the first request cannot be sent at all, while the second is
    // answered with a completion code other than zero.
    Start("on 30 a2 20 -> sendfail\non 30 a2 23 -> cc c1\n");
    EXPECT_FALSE(maser.beginSecureUpdate(maser.session, 1 << 20));
    EXPECT_FALSE(maser.endSecureUpdate(maser.session));
}

// The archive has 1 MiB, yet the begin request carries the same 1024 units as a 32 MiB update. A
// drop box of 29 MiB cannot hold that minimum, so the call fails with error 59 before any request
// goes out.
TEST_F(UnreachedOperationsTest, SignedUnzipOnEsxiAnnouncesAtLeast32MiB)
{
    struct Case {
        const char *name;
        uint32_t largest;
        bool result;
        std::vector<std::string> subCommands;
    } cases[] = {
        {"292 MiB drop box", kLargestDropBox, true, {"30 a2 20", "30 a2 22", "30 a2 23"}},
        {"29 MiB drop box", kSmallestDropBox, false, {}},
    };
    testsupport::writeFile("fw.zip", std::string(1 << 20, 'z'));
    testsupport::writeFile("fw.zip.sig", "signature");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh library binding and fresh globals, so the fixture steps are
        // repeated by hand. The object and the working folder survive this, which is why the two
        // archive files are written once, before the loop.
        TearDown();
        SetUp();
        Start();
        maser.osType = kEsxi;
        maser.maxDropBoxSize = c.largest;
        ASSERT_EQ(1, maser.StartCopyFile());
        // The leading mas001 is not part of the path in the drop box: the file is expected at
        // dropbox/payload/fw.zip.
        ASSERT_EQ(1, maser.AddFile("fw.zip", "mas001/payload/fw.zip", EXML_SIGNEDUNZIP, DIGEST_MD5));
        EXPECT_EQ(c.result, maser.CompleteSignedUnzip());
        EXPECT_EQ(0, maser.l_state);
        EXPECT_EQ(c.subCommands, SubCommands());
        if (!c.result) {
            EXPECT_EQ(59, maser.getTORQError());
            // Nothing was sent in a refused case, so indexing Sent() below would run past its end.
            continue;
        }
        EXPECT_EQ("30 a2 20 34 12 b0 04 00 00 04 00 00", Sent()[0]);
        EXPECT_EQ(std::string(1 << 20, 'z'), testsupport::readFile("dropbox/payload/fw.zip"));
        EXPECT_EQ("signature", testsupport::readFile("dropbox/payload/fw.zip.sig"));
        // package.xml goes next to the partition name: the top of the drop box.
        EXPECT_TRUE(fs::exists("dropbox/package.xml"));
        // The process request carries the MD5 of the generated update.xml, not that of the
        // archive. The loop turns its digits into the form Sent() uses, so "0a1b" becomes " 0a
        // 1b".
        std::string digest = ipmisim::Md5OfFile("dropbox/update.xml");
        std::string bytes;
        for (std::size_t i = 0; i < 32; i += 2)
            bytes += " " + digest.substr(i, 2);
        EXPECT_EQ("30 a2 22 34 12 00 00" + bytes + " 00 00 00 00 00 00", Sent()[1]);
        // The counters belong to the object and are not reset between cases; one mount and one
        // unmount are right because a single case gets this far.
        EXPECT_EQ(1, maser.mounts);
        EXPECT_EQ(1, maser.unmounts);
    }
}

// Once the begin request has been accepted, the end request must follow even if the step between
// them is refused. The caller still sees the failure, as error 61.
TEST_F(UnreachedOperationsTest, RefusedProcessStepStillEndsTheSecureUpdate)
{
    Start("on 30 a2 22 -> cc c1\n");
    maser.maxDropBoxSize = kLargestDropBox;
    testsupport::writeFile("fw.zip", "zip");
    testsupport::writeFile("fw.zip.sig", "sig");
    ASSERT_EQ(1, maser.StartCopyFile());
    ASSERT_EQ(1, maser.AddFile("fw.zip", "mas001/fw.zip", EXML_SIGNEDUNZIP, DIGEST_MD5));
    EXPECT_FALSE(maser.CompleteSignedUnzip());
    EXPECT_EQ(61, maser.getTORQError());
    EXPECT_EQ((std::vector<std::string>{"30 a2 20", "30 a2 22", "30 a2 23"}), SubCommands());
}

// CreateVNLConfigFile is a free function that writes to a stream, so this test needs neither Start
// nor a session. Mode 13 selects the history records, and the MD5 digest adds an Algorithm line.
TEST_F(UnreachedOperationsTest, ControllerLogRequestDocument)
{
    cfgEntry entry;
    entry.order = 1;
    entry.mode = 13;
    entry.digest = DIGEST_MD5;
    std::ostringstream out;
    EXPECT_EQ(1, CreateVNLConfigFile(&out, {entry}));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASER_Update>\n\t<File order=\"1\">\n"
              "\t\t\t\t<Mode>vnl_query_history_records</Mode>\n\t\t<Algorithm>MD5</Algorithm>\n\t</File>\n"
              "</MASER_Update>\n\n",
              out.str());

    // An empty entry list still yields a complete document with an empty root element.
    std::ostringstream empty;
    CreateVNLConfigFile(&empty, {});
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASER_Update>\n</MASER_Update>\n\n", empty.str());

    // Dependency entries carry package.xml's digest ("-1" without the file);
    // unknown modes ask for the current records; SHA-256 has no line.
    fs::remove("package.xml");
    entry.mode = 15;
    entry.digest = DIGEST_SHA256;
    std::ostringstream dependency;
    CreateVNLConfigFile(&dependency, {entry});
    EXPECT_NE(std::string::npos, dependency.str().find("\t\t<Source>package.xml</Source>\n\t\t<Hash>-1</Hash>\n"
                                                       "\t\t<Mode>vnl_query_dependency</Mode>\n\t</File>"));
    // The entry keeps SHA-256 from the step before, so the Mode line is followed directly by the
    // end of the File element.
    entry.mode = 42;
    std::ostringstream other;
    CreateVNLConfigFile(&other, {entry});
    EXPECT_NE(std::string::npos, other.str().find("\t\t\t\t<Mode>vnl_query_current_records</Mode>\n\t</File>"));
}

// The answer is appended to what the stream already holds, and its XML declaration is kept, unlike
// in the dependency check. Subcommands 05 and 06 are attach and detach: the drop box is attached
// once before the run of 09 requests and once after it.
TEST_F(UnreachedOperationsTest, ControllerLogQueryReturnsTheAnswer)
{
    Start();
    service->state.volumes.vnlAnswer = "<?xml version=\"1.0\"?><Records>3</Records>";
    std::stringstream answer;
    answer << "before:";
    ASSERT_TRUE(maser.QueryVNL(answer, static_cast<exmlMode>(14))) << int(maser.getTORQError());
    EXPECT_EQ("before:<?xml version=\"1.0\"?><Records>3</Records>", answer.str());
    EXPECT_EQ(
        (std::vector<std::string>{"30 a2 03", "30 a2 07", "30 a2 03", "30 a2 04", "30 a2 05", "30 a2 06", "30 a2 09",
                                  "30 a2 09", "30 a2 09", "30 a2 09", "30 a2 09", "30 a2 05", "30 a2 06", "30 a2 08"}),
        SubCommands());
    EXPECT_NE(std::string::npos,
              testsupport::readFile("dropbox/update.xml").find("<Mode>vnl_query_event_records</Mode>"));
}

// Mode 15, the dependency query, is refused with error 32 although a session is held. The session
// is dropped only afterwards, so that error 2 can come from nothing but the missing session.
TEST_F(UnreachedOperationsTest, ControllerLogQueryRefusals)
{
    Start();
    std::stringstream answer;
    EXPECT_FALSE(maser.QueryVNL(answer, static_cast<exmlMode>(15)));
    EXPECT_EQ(32, maser.getTORQError());
    maser.session.active = false;
    EXPECT_FALSE(maser.QueryVNL(answer, static_cast<exmlMode>(12)));
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_EQ("", answer.str());
}

TEST_F(UnreachedOperationsTest, MissingAnswerDetachesAndDeletesTheDropBox)
{
    Start();
    service->state.volumes.vnlAnswer.clear(); // the controller writes no answer
    std::stringstream answer;
    EXPECT_FALSE(maser.QueryVNL(answer, static_cast<exmlMode>(12)));
    EXPECT_EQ(33, maser.getTORQError());
    std::vector<std::string> sent = SubCommands();
    // The iterator end() - 3 below is valid only if at least three requests were sent.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"30 a2 05", "30 a2 06", "30 a2 08"}),
              std::vector<std::string>(sent.end() - 3, sent.end()));
}

// A passed check leaves the stream empty, while a failed one returns false and hands over the
// controller's answer without its XML declaration. A controller that cannot check counts as
// passed, and query type 12 is refused with error 54.
TEST_F(UnreachedOperationsTest, DependencyCheck)
{
    struct Case {
        const char *name;
        std::string scenario;
        std::string controllerAnswer;
        int queryType;
        bool result;
        std::string appended;
        int error;
    } cases[] = {
        {"controller cannot check", "", "", 15, true, "", 0},
        {"passed", "on 30 bf 01 -> data 02 14\n", "<?xml version=\"1.0\"?><r><status>0</status></r>", 15, true, "", 0},
        {"failed", "on 30 bf 01 -> data 02 14\n", "<?xml version=\"1.0\"?><r><status>3</status></r>", 15, false,
         "<r><status>3</status></r>", 0},
        {"failed without declaration", "on 30 bf 01 -> data 02 14\n", "<r>no</r>", 15, false, "<r>no</r>", 0},
        {"wrong query type", "on 30 bf 01 -> data 02 14\n", "", 12, false, "", 54},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Start(c.scenario);
        // SetUp does not reset the simulated answer, so it is assigned for each case, including
        // the empty one.
        service->state.volumes.vnlAnswer = c.controllerAnswer;
        std::stringstream answer;
        EXPECT_EQ(c.result, maser.doDepCheck(answer, static_cast<exmlMode>(c.queryType)));
        EXPECT_EQ(c.appended, answer.str());
        EXPECT_EQ(c.error, maser.getTORQError());
        if (c.scenario.empty()) {
            // The second request is the generation query. It appears because SetUp has set the
            // cached generation back to -1.
            EXPECT_EQ((std::vector<std::string>{"30 bf 01", "30 bd"}), Sent());
        } else if (c.error == 0) {
            EXPECT_TRUE(fs::exists("dropbox/package.xml"));
        }
    }
}

// The sequence stops after the detach, 06: no 09 and no 08 follow, so the partition still exists
// when the call returns. The leading slash of the destination is missing in both the captured path
// and the Source element.
TEST_F(UnreachedOperationsTest, WholePayloadCopyLeavesTheDropBoxForTheController)
{
    Start();
    maser.maxDropBoxSize = kLargestDropBox;
    testsupport::writeFile("fw.bin", "firmware");
    ASSERT_EQ(1, maser.StartCopyFile());
    ASSERT_EQ(1, maser.AddFile("", "/payload", EXML_DIRMAKE, DIGEST_SHA256));
    ASSERT_EQ(1, maser.AddFile("fw.bin", "/payload/fw.bin", EXML_FILECOPY, DIGEST_SHA256));
    EXPECT_TRUE(maser.copyPayloadtoDynamicPartition());
    EXPECT_EQ(0, maser.l_state);
    EXPECT_EQ("SECUPD", service->state.dynamicNames[0]) << "the drop box stays";
    EXPECT_EQ((std::vector<std::string>{"30 a2 03", "30 a2 07", "30 a2 03", "30 a2 04", "30 a2 05", "30 a2 06"}),
              SubCommands())
        << "nothing is handed over";
    const auto &captured = service->state.capturedDropBox;
    EXPECT_EQ("firmware", captured.at("payload/fw.bin"));
    EXPECT_NE(std::string::npos, captured.at("input_secupd.xml").find("<Source>payload/fw.bin</Source>"));
}

// A file exactly as large as the drop box does not fit in one filling. The refusal comes before
// the first request, so no partition is touched.
TEST_F(UnreachedOperationsTest, WholePayloadCopyRefusesWhatNeedsSeveralFillings)
{
    Start();
    maser.maxDropBoxSize = kSmallestDropBox;
    testsupport::writeFile("big.bin", std::string(kSmallestDropBox, 'b'));
    ASSERT_EQ(1, maser.StartCopyFile());
    ASSERT_EQ(1, maser.AddFile("big.bin", "/payload/big.bin", EXML_FILECOPY, DIGEST_SHA256));
    EXPECT_FALSE(maser.copyPayloadtoDynamicPartition());
    EXPECT_EQ(59, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}
