// The staging object's life cycle and the rollback staging driver on the
// single-request road, against the simulated partition service whose drop
// box is a folder the simulator takes over on detach.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <new>

#include "staging/RewindexWrapper.h"
#include "staging/tests/simulated_volumes.h"
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

using Wrapper = SimulatedVolumes<RewindexWrapper>;

// The handling of SIGTERM in place before a staging object: what a stop
// reaches that the staging did not act on, once the object is gone.
volatile std::sig_atomic_t g_stopsPassedOn = 0;
// Runs as a signal handler, so it does no more than write a volatile sig_atomic_t.
void countStopPassedOn(int)
{
    g_stopsPassedOn = g_stopsPassedOn + 1;
}

// Installs the counting handler for its lifetime and puts the former one back at the end. It has
// to be made before the staging object, so that the counter is what that object finds as the
// earlier handling.
class EarlierStopHandling {
public:
    EarlierStopHandling()
    {
        struct sigaction own {};
        own.sa_handler = countStopPassedOn;
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGTERM, &own, &before_);
    }
    ~EarlierStopHandling() { ::sigaction(SIGTERM, &before_, nullptr); }
    // A copy would restore the saved handling a second time.
    EarlierStopHandling(const EarlierStopHandling &) = delete;
    EarlierStopHandling &operator=(const EarlierStopHandling &) = delete;

private:
    struct sigaction before_ {};
};

// A request as a short label: "a2/07" for a partition-service subcommand,
// "a2/26/10" for a single-request operation, "a9 1e" for the others.
std::string label(const ipmisim::Request &r)
{
    // Requests outside the partition service are named by command and first data byte, or by the
    // command alone if they carry no data.
    if (r.cmd != 0xA2 || r.data.empty())
        return ipmisim::HexBytes({r.cmd}) + (r.data.empty() ? "" : " " + ipmisim::HexBytes({r.data[0]}));
    std::string text = "a2/" + ipmisim::HexBytes({r.data[0]});
    // The operation is the fourth data byte, after the subcommand and two more bytes: data 26 34
    // 12 10 becomes "a2/26/10". The size check keeps a shorter message from being read past its
    // end.
    if (r.data[0] == 0x26 && r.data.size() > 3)
        text += "/" + ipmisim::HexBytes({r.data[3]});
    return text;
}

// Gives each test a host, a simulated partition service with a folder as its drop box, and a small
// package to stage. Tests set the service state first, then start the controller, then build the
// wrapper, because the constructor already talks to the service.
class DriverTest : public StagingTest {
protected:
    void SetUp() override
    {
        StagingTest::SetUp();
        PrepareStagingHost();
        ::mkdir("dropbox", 0755);
        // Ties the drop box name SECUPD to the folder, so that what the staging copies there can
        // be compared afterwards.
        service->state.volumes.folders = {{"SECUPD", folder.path() + "/dropbox"}};
        ::mkdir("pkg", 0755);
        ::mkdir("pkg/payload", 0755);
        testsupport::writeFile("pkg/package.xml", "<SoftwareComponent/>\n");
        // 70003 bytes, with a different ending, so that a copy cut short or missing its tail does
        // not compare equal.
        testsupport::writeFile("pkg/payload/fw.bin", std::string(70000, '\x5a') + "end");
    }

    void TearDown() override
    {
        // A stop request outlives the staging object that saw it, and one left pending would end
        // the staging of the next test.
        hostvolumes::ClearStopRequest();
        StagingTest::TearDown();
    }

    // The paths are absolute, which matters for the placement of payload files: see
    // PayloadFilesArePlacedByTheRoad.
    std::string Pkg(const std::string &name) const { return folder.path() + "/pkg/" + name; }

    // Stages the payload file with package.xml taken from the scratch
    // package folder.
    int Stage(RewindexWrapper &wrapper, std::vector<std::string> files, std::string &error)
    {
        // Marks where the staging starts in the controller's record, which leaves the requests of
        // the wrapper's construction out of the labels and counts.
        first = controller->Received().size();
        return wrapper.doRollbackAndUpdate(files, nullptr, nullptr, true, error, false, true, Pkg("package.xml"));
    }

    std::vector<std::string> LabelsSinceStage() const
    {
        std::vector<std::string> out;
        auto received = controller->Received();
        for (std::size_t i = first; i < received.size(); ++i)
            out.push_back(label(received[i]));
        return out;
    }

    // Counts from the mark set by Stage. In a test that did not call Stage the mark is still 0,
    // and the whole record counts.
    std::size_t Count(const std::string &wanted) const
    {
        std::vector<std::string> labels = LabelsSinceStage();
        return std::size_t(std::count(labels.begin(), labels.end(), wanted));
    }

    // A fresh controller and host for the next case of a table.
    void Restart()
    {
        // The old case is taken down before its service is replaced, and the new service must be
        // there before SetUp, which writes the drop box folder into it. A wrapper refers to the
        // service, so it has to be gone before this is called.
        TearDown();
        service = std::make_shared<ipmisim::PartitionService>();
        initializeResult = 0;
        SetUp();
    }

    // The rule file is there while a staging object lives, so this also tells whether the object
    // cleaned up after itself.
    bool RuleInstalled() { return stagingHost.Exists("/etc/udev/rules.d/98-secupdusb.rules"); }
    std::size_t first = 0;
};

std::vector<std::string> Repeated(const std::string &text, std::size_t times)
{
    return std::vector<std::string>(times, text);
}

} // namespace

// Runs a complete staging and compares the full order of requests, then the drop box as the
// controller took it over, byte for byte.
TEST_F(DriverTest, SingleRequestRoadStagesThePackageByteForByte)
{
    service->state.generation = 0x20;
    service->state.stageAnswer = 0x03;
    MarkDebugLog();
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    ASSERT_EQ(0, Stage(wrapper, {Pkg("payload/fw.bin")}, error));
    EXPECT_EQ("", error);

    // Starts with the poll of the update service. The drop box is made by a2/07 and attached by
    // a2/05. Session requests are missing because the session opens in the constructor, before the
    // mark, and ends with the wrapper, which is still alive here.
    std::vector<std::string> expected = {"a9 1e", "a2/26/01", "a2/26/20", "a2/03", "a2/07", "a2/03",
                                         "a2/04", "a2/05",    "a2/06"};
    // These messages carry the digest of the manifest to the controller.
    for (const std::string &part : Repeated("a2/26/10", 8))
        expected.push_back(part);
    // Status poll, stage request, and last the deletion of the drop box, which must not come
    // before the stage request.
    for (const char *tail : {"a2/26/08", "a2/26/02", "a2/08"})
        expected.push_back(tail);
    EXPECT_EQ(expected, LabelsSinceStage());

    const auto &captured = service->state.capturedDropBox;
    // Package description, payload file and manifest, and nothing else.
    ASSERT_EQ(3u, captured.size());
    EXPECT_EQ(testsupport::readFile(Pkg("package.xml")), captured.at("payload/package.xml"));
    EXPECT_EQ(testsupport::readFile(Pkg("payload/fw.bin")), captured.at("payload/fw.bin"));
    EXPECT_NE(std::string::npos, captured.at("input_secupd.xml").find("<Source>payload/fw.bin</Source>"));
    EXPECT_EQ(64u, service->state.receivedDigest.size());
    // The simulator works out the digest of the manifest it captured, so this checks the
    // transferred digest against the file that really arrived.
    EXPECT_EQ(ipmisim::CapturedManifestDigest(service->state), service->state.receivedDigest);
    EXPECT_EQ("", service->state.dynamicNames[0]); // the drop box is gone again
    EXPECT_TRUE(std::filesystem::exists("rollback_attempt.txt"));
    EXPECT_NE(std::string::npos, DebugLog().find("SecureMaserCopy succeeded and hash check verification passed"));
}

TEST_F(DriverTest, DigestTheControllerRejectsFailsTheStaging)
{
    service->state.generation = 0x20;
    StartController("on 30 a2 26 -> pass ; pass ; pass ; pass ; data 34 12 00 00 00 ; pass\n");
    Wrapper wrapper{*service};
    std::string error;
    // The fourth single-request message is the digest header, the fifth the
    // first part: its answer keeps the part from the controller.
    EXPECT_EQ(66, Stage(wrapper, {Pkg("payload/fw.bin")}, error));
    EXPECT_EQ("TORQ updateFirmwarePartition failed", error);
    // Shows that the staging failed for the intended reason: the manifest did arrive, but the
    // digest put together from the remaining parts is not its own.
    EXPECT_NE(service->state.receivedDigest, ipmisim::CapturedManifestDigest(service->state));
}

// With these security flags the signature file travels in the drop box beside package.xml. The
// manifest and the digest messages, which the other method depends on, must then both be absent.
TEST_F(DriverTest, SignatureMethodCopiesTheSignatureAndSendsNoDigest)
{
    service->state.generation = 0x20;
    service->state.securityFlags = 0x02;
    service->state.stageAnswer = 0x03;
    testsupport::writeFile("pkg/package.xml.sign", "signature");
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    ASSERT_EQ(0, Stage(wrapper, {Pkg("payload/fw.bin")}, error));
    const auto &captured = service->state.capturedDropBox;
    EXPECT_EQ("signature", captured.at("payload/package.xml.sign"));
    EXPECT_EQ(0u, captured.count("input_secupd.xml"));
    EXPECT_EQ(0u, Count("a2/26/10"));
    EXPECT_EQ(0u, Count("a2/26/08"));
    const ipmisim::Request &stage = controller->Received()[controller->Received().size() - 2];
    // The stage request is the last but one, followed by the deletion of the drop box.
    ASSERT_EQ("a2/26/02", label(stage));
    EXPECT_EQ(0x01, stage.data[5]);
}

// The signature is looked for while the payload list is built, so the staging ends with 84 before
// a drop box is created.
TEST_F(DriverTest, MissingSignatureFileIsRefusedBeforeAnythingIsCopied)
{
    service->state.generation = 0x20;
    service->state.securityFlags = 0x02;
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    EXPECT_EQ(84, Stage(wrapper, {Pkg("payload/fw.bin")}, error));
    EXPECT_EQ("TORQ addPayloadFiles failed", error);
    EXPECT_EQ(0u, Count("a2/07"));
}

// Cases that end before a drop box is needed. The error text stays empty when the generation or
// the update service stops the staging; the result number is then all the caller gets.
TEST_F(DriverTest, EarlyEndsOfTheDriver)
{
    struct Case {
        const char *name;
        uint8_t generation;
        uint8_t updateService;
        bool emptyList;
        int result;
        const char *error;
        // A disabled service is asked 100 times with five seconds between, and then the staging
        // gives up with 69. State 5 is accepted on the first answer, so the empty payload list is
        // reached and reported.
        std::size_t updateServicePolls;
        std::size_t fiveSecondPauses;
    } cases[] = {
        {"Tarnex has no partition service", 0x60, 0, false, 20, "", 0, 0},
        {"update service disabled", 0x20, 3, false, 69, "", 100, 100},
        {"update service in use counts as ready", 0x20, 5, true, -1, "Payload list is empty", 1, 0},
        {"empty payload list", 0x20, 0, true, -1, "Payload list is empty", 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service->state.generation = c.generation;
        service->state.updateServiceState = c.updateService;
        StartController();
        {
            Wrapper wrapper{*service};
            std::string error;
            std::vector<std::string> files;
            if (!c.emptyList)
                files.push_back(Pkg("payload/fw.bin"));
            // Drops the pauses made during construction, so that the count below covers the
            // staging alone.
            environment.sleeps.clear();
            EXPECT_EQ(c.result, Stage(wrapper, files, error));
            EXPECT_EQ(c.error, error);
            EXPECT_EQ(c.updateServicePolls, Count("a9 1e"));
            EXPECT_EQ(c.fiveSecondPauses, std::size_t(std::count(environment.sleeps.begin(), environment.sleeps.end(), 5u)));
            // The attempt file is written even when the staging ends this early.
            EXPECT_TRUE(std::filesystem::exists("rollback_attempt.txt"));
        }
        Restart();
    }
}

// SIGTERM at each phase of a staging: it ends through its own clean-up
// (the drop box detached and deleted, no stage request, the rule files
// removed with the staging object) with error 66. A stop that comes with
// the stage request itself finds the work done and reports it.
TEST_F(DriverTest, StopRequestEndsTheStagingThroughItsCleanUp)
{
    // Each rule raises signal 15 when the controller receives one particular request and lets
    // later ones pass, which places the stop in a known phase. The stage request divides the
    // table: a stop before it gives 66, a stop with it or after it leaves the result at 0.
    struct Case {
        const char *phase;
        const char *rule;
        int result;
        std::size_t stageRequests;
        // The cases that reach the stage request see two polls, where the byte-for-byte test, with
        // its stage answer of 0x03, sees one. A stop during the hand-over still lets one poll
        // through.
        std::size_t statusPolls;
        std::size_t dropBoxes; // created, and deleted again
        // The stop came after the staging's last look: it goes on to the
        // earlier handling once the object is gone.
        bool passedOn;
    } cases[] = {
        {"waiting for the update service", "on 30 a9 1e -> signal 15 cc 00 data 00 03 ; pass\n", 66, 0, 0, 0, false},
        {"attached", "on 30 a2 05 -> signal 15 pass ; pass\n", 66, 0, 0, 1, false},
        {"handing over", "on 30 a2 26 34 12 10 00 -> signal 15 pass ; pass\n", 66, 0, 1, 1, false},
        {"polling the hand-over", "on 30 a2 26 34 12 08 -> signal 15 pass ; pass\n", 66, 0, 1, 1, false},
        {"stage request", "on 30 a2 26 34 12 02 -> signal 15 pass ; pass\n", 0, 1, 2, 1, true},
        {"ending the session", "on 30 a2 01 -> signal 15 pass ; pass\n", 0, 1, 2, 1, true},
    };
    // Declared outside the loop so that it outlives each wrapper and is the handling they return
    // to.
    EarlierStopHandling earlier;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.phase);
        service->state.generation = 0x20;
        MarkDebugLog();
        StartController(c.rule);
        g_stopsPassedOn = 0;
        {
            Wrapper wrapper{*service};
            // Makes the check after the scope meaningful: the rules were there and have been
            // removed.
            ASSERT_TRUE(RuleInstalled());
            std::string error;
            EXPECT_EQ(c.result, Stage(wrapper, {Pkg("payload/fw.bin")}, error));
            EXPECT_EQ(c.stageRequests, Count("a2/26/02"));
            EXPECT_EQ(c.statusPolls, Count("a2/26/08"));
            EXPECT_EQ(c.dropBoxes, Count("a2/07"));
            EXPECT_EQ(c.dropBoxes, Count("a2/08"));
            // A drop box that was made was also attached exactly once; without one there is
            // nothing to attach.
            EXPECT_EQ(c.dropBoxes == 0 ? 0u : 1u, Count("a2/05"));
            EXPECT_EQ(0, service->state.attachedDynamic) << "nothing left attached";
            EXPECT_EQ("", service->state.dynamicNames[0]) << "the drop box is deleted";
        }
        // From here on the object is gone, so these lines look at what its destructor did: rules
        // removed, session ended, and an unused stop handed on.
        EXPECT_FALSE(RuleInstalled());
        EXPECT_FALSE(service->state.sessionHeld);
        EXPECT_NE(std::string::npos, DebugLog().find("Stop requested by signal 15"));
        // A stop must have one effect. If the staging ended because of it, the earlier handler
        // must not see it as well; if it came too late for that, the earlier handler must get it.
        EXPECT_EQ(c.passedOn ? 1 : 0, g_stopsPassedOn);
        if (!c.passedOn) {
            EXPECT_EQ(0, hostvolumes::StopRequested()) << "a stop the staging acted on is spent";
        }
        hostvolumes::ClearStopRequest();
        Restart();
    }
}

// This generation has no partition service, so construction succeeds without a session and the
// drop box size stays 0. Stage then refuses with 20, as EarlyEndsOfTheDriver shows.
TEST_F(DriverTest, TarnexNeedsNoSession)
{
    service->state.generation = 0x60;
    StartController();
    Wrapper wrapper{*service};
    EXPECT_TRUE(wrapper.initialized);
    EXPECT_EQ(0u, wrapper.maxDropBoxSize);
    EXPECT_FALSE(service->state.sessionHeld);
}

TEST_F(DriverTest, PayloadBeyondOneDropBoxIsRefusedBeforeTheDropBoxIsMade)
{
    service->state.generation = 0x05; // 29 MiB drop boxes
    StartController();
    {
        // Seeking before the single write gives a file of 30 MiB and one byte without writing the
        // data. The scope closes the file, so its full size is on disk before the staging looks at
        // it.
        std::ofstream big("pkg/payload/big.bin", std::ios::binary);
        big.seekp(30 * 1024 * 1024);
        big.put('x');
    }
    Wrapper wrapper{*service};
    std::string error;
    EXPECT_EQ(59, Stage(wrapper, {Pkg("payload/big.bin")}, error));
    EXPECT_EQ("TORQ updateFirmwarePartition failed", error);
    // The size is checked against the limit first, so nothing has to be cleaned up after the
    // refusal.
    EXPECT_EQ(0u, Count("a2/07"));
}

// What happens to the drop box depends on the error number: after 27 it is deleted, after 23 and
// 65 it is left in place. None of the three may go on to the stage request.
TEST_F(DriverTest, CopyFailuresCleanUpByTheirNumber)
{
    struct Case {
        const char *name;
        bool failMount;
        bool failDetach;
        bool usbBlocked;
        int result;
        bool dropBoxLeft;
    } cases[] = {
        {"attach finds no volume", true, false, false, 27, false},
        {"final detach fails", false, true, false, 23, true},
        {"USB storage unusable", false, false, true, 65, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service->state.generation = 0x20;
        StartController();
        {
            Wrapper wrapper{*service};
            // The failures are switched on after construction, so they strike the staging and not
            // the constructor.
            wrapper.failMount = c.failMount;
            wrapper.failDetach = c.failDetach;
            wrapper.blockUsb = c.usbBlocked;
            std::string error;
            EXPECT_EQ(c.result, Stage(wrapper, {Pkg("payload/fw.bin")}, error));
            EXPECT_EQ("TORQ updateFirmwarePartition failed", error);
            EXPECT_EQ(0u, Count("a2/26/02"));
            // Looked at while the wrapper still exists, so this is the work of the staging's own
            // clean-up and not of the destructor.
            EXPECT_EQ(c.dropBoxLeft, service->state.dynamicNames[0] == "SECUPD");
        }
        Restart();
    }
}

// The constructor reports failure by throwing the error number as an unsigned char, and callers
// must catch that exact type. Whatever it had set up by then must be undone, because no destructor
// runs for an object that was not completed.
TEST_F(DriverTest, ConstructionFailuresAreThrownAsTheirNumber)
{
    struct Case {
        const char *name;
        int libraryResult;
        bool root; // false: the operating system cannot be detected
        const char *scenario;
        int thrown;
    } cases[] = {
        {"IPMI driver not installed", 274, true, "", 15},
        {"IPMI driver unusable", 273, true, "", 16},
        {"library fails otherwise", 1, true, "", 46},
        {"unsupported operating system", 0, false, "", 0},
        {"partition service disabled", 0, true, "on 30 ae -> data 01 00 00\n", 55},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        initializeResult = c.libraryResult;
        stagingHost.identity.root = c.root;
        StartController(c.scenario);
        // An unsupported operating system throws 0, so "nothing was thrown" needs a value outside
        // the range of the thrown type.
        int thrown = -1;
        try {
            Wrapper wrapper{*service};
        } catch (unsigned char error) {
            thrown = error;
        }
        EXPECT_EQ(c.thrown, thrown);
        EXPECT_EQ(0u, Count("a2/01")); // no session was held, so none is ended
        EXPECT_FALSE(RuleInstalled()); // removed again, or never written
        Restart();
    }
}

// Two failed attempts and a third that succeeds give two pauses of two seconds.
TEST_F(DriverTest, SessionIsRetriedTwoSecondsApart)
{
    // Both a2/12 and a2/00 are made to fail twice.
    StartController("on 30 a2 12 -> cc 01 ; cc 01 ; pass\non 30 a2 00 -> cc 01 ; cc 01 ; pass\n");
    Wrapper wrapper{*service};
    EXPECT_TRUE(wrapper.initialized);
    EXPECT_EQ(2, std::count(environment.sleeps.begin(), environment.sleeps.end(), 2u));
    // 292 MiB, the limit read once the session is open.
    EXPECT_EQ(0x12400000u, wrapper.maxDropBoxSize);
}

TEST_F(DriverTest, StaleDropBoxIsRemovedAndTheSessionEndedOnDelete)
{
    // The leftover sits in slot 3, while the other tests see the new drop box in slot 0, so it has
    // to be found by its name and not by a fixed position.
    service->state.dynamicNames[3] = "SECUPD";
    StartController();
    // Made with new so that the test decides when it ends and can look at the controller and the
    // rule file after that.
    auto *wrapper = new Wrapper(*service);
    EXPECT_EQ("", service->state.dynamicNames[3]);
    EXPECT_TRUE(RuleInstalled());
    delete wrapper;
    // Ending the session is the last thing the controller hears from the object.
    EXPECT_EQ("a2/01", label(controller->Received().back()));
    EXPECT_FALSE(service->state.sessionHeld);
    EXPECT_FALSE(RuleInstalled());
}

namespace {

// File-list entries as "source|destination|mode".
std::vector<std::string> Entries(const StagingFileList &list)
{
    std::vector<std::string> out;
    // The list holds pointers, and the tests give the entries back with freeUpList. An entry with
    // mode 8 has no source and stands for a folder to make; mode 1 is a file to copy.
    for (const fDetails *entry : list)
        out.push_back(entry->source + "|" + entry->destination + "|" + std::to_string(entry->mode));
    return out;
}

} // namespace

// The base folder ends at the first separator and the directory at the last, and a backslash
// separates like a slash. Without a separator the whole text is the file name, so "payload" has no
// base folder.
TEST_F(DriverTest, FileListPathHelpers)
{
    StartController();
    Wrapper w{*service};
    struct Case {
        const char *text;
        const char *base, *stripped, *directory, *file;
    } cases[] = {
        {"payload/sub/fw.bin", "payload", "sub/fw.bin", "payload/sub", "fw.bin"},
        {"a/b/", "a", "b/", "a/b", ""},
        {"payload", "", "payload", "", "payload"},
        {"fw.bin", "", "fw.bin", "", "fw.bin"},
        {"dir\\fw.bin", "dir", "fw.bin", "dir", "fw.bin"},
        {"", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.base, w.getBaseFolder(c.text));
        EXPECT_EQ(c.stripped, w.stripBaseFolder(c.text));
        EXPECT_EQ(c.directory, w.getDirectoryFromPath(c.text));
        EXPECT_EQ(c.file, w.getFileNameFromPath(c.text));
    }
    EXPECT_EQ("a/b", w.replaceWith("./a/./b", "./", ""));
    // Taking "./" out of "..//" leaves "./", which is found and removed in its turn.
    EXPECT_EQ("", w.replaceWith("..//", "./", "")) << "searched again from the start";
    EXPECT_EQ("keep", w.replaceWith("keep", "", "x")) << "an empty search text never loops";
    EXPECT_EQ("aab", w.replaceWith("aab", "a", "aa")) << "a replacement that brings the text back never loops";
    EXPECT_TRUE(w.isAbsolutePath("/x"));
    EXPECT_FALSE(w.isAbsolutePath("x"));
}

// The destination depends on updateMethod and on whether the path is absolute. Methods 1 and 2
// drop the first folder of a relative path and keep the rest, with an entry for the remaining
// folder ahead of the file.
TEST_F(DriverTest, PayloadFilesArePlacedByTheRoad)
{
    StartController();
    Wrapper w{*service};
    ::mkdir("payload", 0755);
    ::mkdir("payload/sub", 0755);
    ::mkdir("sub", 0755);
    ::mkdir("sub/x", 0755);
    for (const char *name : {"payload/fw.bin", "payload/sub/fw.bin", "fw.bin", "sub/x/fw.bin"})
        testsupport::writeFile(name, "x");
    // Kept in a variable because the table holds c_str() pointers into it.
    const std::string absolute = folder.path() + "/payload/fw.bin";
    struct Case {
        int method;
        const char *path;
        // With method 2, "payload/sub/fw.bin" loses "payload" and gives the folder D/sub and the
        // file D/sub/fw.bin. Absolute paths keep just the file name. Method 0 adds nothing for a
        // relative path and still returns 0, so the result alone does not prove that a file was
        // listed.
        std::vector<std::string> entries;
    } cases[] = {
        {2, "payload/sub/fw.bin", {"|D/sub|8", "payload/sub/fw.bin|D/sub/fw.bin|1"}},
        {2, "payload/fw.bin", {"payload/fw.bin|D/fw.bin|1"}},
        {2, "./fw.bin", {"|D/.|8", "fw.bin|D/fw.bin|1"}},
        {1, "payload/fw.bin", {"payload/fw.bin|D/fw.bin|1"}},
        {1, "sub/x/fw.bin", {"|D/x|8", "sub/x/fw.bin|D/x/fw.bin|1"}},
        {0, "payload/fw.bin", {}},
        {0, absolute.c_str(), {absolute + "|D/fw.bin|1"}},
        {2, absolute.c_str(), {absolute + "|D/fw.bin|1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " " + c.path);
        w.updateMethod = c.method;
        StagingFileList list;
        EXPECT_EQ(0, w.addPayloadToFileList(c.path, "D", list, true));
        EXPECT_EQ(c.entries, Entries(list));
        w.freeUpList(list);
    }
    StagingFileList list;
    // A file that does not exist gives 86 and leaves no half-made entry behind.
    EXPECT_EQ(86, w.addPayloadToFileList("missing.bin", "D", list, true));
    EXPECT_TRUE(list.empty());
}

// With the flag set, the given package.xml path is used and the folder argument is ignored.
// Without it, package.xml is looked for in that folder, and 85 is returned if it is not there.
TEST_F(DriverTest, PackageXmlAndItsSignature)
{
    StartController();
    Wrapper w{*service};
    StagingFileList list;
    // The signature digest adds a second entry, named by appending ".sign" to the same path.
    EXPECT_EQ(0, w.addPackageXMLToList("unused", "/payload", list, true, "/x/package.xml", DIGEST_GPG_SIGNATURE));
    EXPECT_EQ((std::vector<std::string>{"/x/package.xml|/payload/package.xml|1",
                                        "/x/package.xml.sign|/payload/package.xml.sign|1"}),
              Entries(list));
    w.freeUpList(list);
    EXPECT_EQ(85, w.addPackageXMLToList(folder.path() + "/nowhere", "/payload", list, false, "", DIGEST_SHA256));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(0, w.addPackageXMLToList(folder.path() + "/pkg", "/payload", list, false, "", DIGEST_SHA256));
    EXPECT_EQ((std::vector<std::string>{folder.path() + "/pkg/package.xml|/payload/package.xml|1"}), Entries(list));
    w.freeUpList(list);
}

// Files below the folder keep their relative path, but the name of the folder itself does not
// appear: tree/a/one.bin goes to /payload/a/one.bin.
TEST_F(DriverTest, PayloadFolderWalk)
{
    StartController();
    Wrapper w{*service};
    ::mkdir("tree", 0755);
    ::mkdir("tree/a", 0755);
    testsupport::writeFile("tree/a/one.bin", "1");
    testsupport::writeFile("tree/two.bin", "2");
    StagingFileList list;
    EXPECT_EQ(0, w.addPayloadToFileList("tree", "/payload", list, false));
    std::vector<std::string> entries = Entries(list);
    // The order in which a folder lists its contents is not fixed, so both sides are compared
    // sorted.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ((std::vector<std::string>{"tree/a/one.bin|/payload/a/one.bin|1", "tree/two.bin|/payload/two.bin|1",
                                        "|/payload/a|8"}),
              entries);
    w.freeUpList(list);

    ::mkdir("tree/empty", 0755);
    EXPECT_EQ(87, w.addPayloadToFileList("tree", "/payload", list, false)) << "an empty folder anywhere fails the walk";
    EXPECT_NE(Entries(list).end(), std::find(Entries(list).begin(), Entries(list).end(), "|/payload/empty|8"));
    // The failed walk keeps what it had already added, so the caller must free the list after an
    // error too.
    w.freeUpList(list);
}

// The second file exists, but the staging does not go on with part of a package: one entry that
// cannot be added ends it with 86 before a drop box is made.
TEST_F(DriverTest, FirstPayloadEntryThatCannotBeAddedFailsTheList)
{
    service->state.generation = 0x20;
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    EXPECT_EQ(86, Stage(wrapper, {Pkg("payload/missing.bin"), Pkg("payload/fw.bin")}, error));
    EXPECT_EQ("TORQ addPayloadFiles failed", error);
    EXPECT_EQ(0u, Count("a2/07"));
}
