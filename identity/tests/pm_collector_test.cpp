// The personality-module collector: the update-control file reader, the
// controller conversation against the simulated controller, and the copy of
// the PM files through a stand-in for the SECUPD disk.
#include "identity/pmdata/pm_collector.h"
#include "identity/pmdata/pm_data_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/ipmisim/ipmi_test_support.h"
#include "testing/support/private_mounts.h"
#include "testing/support/scratch_folder.h"

using namespace ipmisim;
using testing::HasSubstr;
using testing::Not;
using testsupport::ScratchFolder;
using testsupport::write_file;

namespace fs = std::filesystem;

namespace {

// A folder laid out as the SECUPD partition: "zelp/ZELPCtrl.xml".
void write_control_file(const std::string &partition, const std::string &text)
{
    // Only the folder is created here if it is missing. An existing control file is written again,
    // which lets a test change its text between two collections.
    fs::create_directories(partition + "/zelp");
    write_file(partition + "/zelp/ZELPCtrl.xml", text);
}

// Builds the long token runs of the limit cases: a hundred times "x " is a hundred tokens, so
// whatever follows is token 101. A count of zero or less gives an empty text.
std::string repeat(const std::string &text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// The mask starts at 15, all four updates allowed, and each NO takes its bit away: 1 for
// ALLOW_UPDATES, 2 for ALLOW_BIOS_UPDATE, 4 and 8 for the other two. So one refusal gives 15 - 1 =
// 14, two give 15 - 1 - 2 = 12, and refusing only the last two leaves 3. The reader works on
// blank-separated tokens, which is why a value standing apart from its tags changes nothing.
TEST(pm_update_control_file, TokensSetTheFlagsAsTheFileSays)
{
    const std::string no = "<ALLOW_UPDATES>NO</ALLOW_UPDATES>";
    struct Case {
        const char *what;
        std::string text;
        int mask;
    } cases[] = {
        {"lower case element", "<allow_updates>no</allow_updates>\n", 14},
        {"blanks between tags and value", "<ALLOW_UPDATES> NO </ALLOW_UPDATES>\n", 15},
        {"inside a larger document", "<ZELP>\n  " + no + "\n  <ALLOW_BIOS_UPDATE>No</ALLOW_BIOS_UPDATE>\n</ZELP>\n", 12},
        {"all four in one token: first test only",
         no + "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE><ALLOW_KAVLO_UPDATE>NO</ALLOW_KAVLO_UPDATE>"
              "<ALLOW_VN_UPDATE>NO</ALLOW_VN_UPDATE>",
         14},
        {"controller and VN", "<ALLOW_KAVLO_UPDATE>NO</ALLOW_KAVLO_UPDATE> <ALLOW_VN_UPDATE>NO</ALLOW_VN_UPDATE>", 3},
        {"a later YES wins", no + "\n<ALLOW_UPDATES>YES</ALLOW_UPDATES>\n", 15},
        {"101st token is read", repeat("x ", 100) + no, 14},
        {"102nd token is never read", repeat("x ", 101) + no, 15},
        {"a 5000-character token overflows nothing", std::string(5000, 'A') + " " + no + "\n", 14},
        {"empty file", "", 15},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        write_control_file(folder.str(), c.text);
        // The flags are kept for the whole process, so without this reset a bit cleared by one
        // case would still be missing in the next.
        pmdata::reset_update_control_flags_for_test();
        pmdata::ReadZelpCtrlFlags(folder.str().c_str());
        EXPECT_EQ(pmdata::update_control_mask(), c.mask) << c.what;
    }
}

TEST(pm_update_control_file, MissingFileLeavesTheFlags)
{
    ScratchFolder folder;
    pmdata::reset_update_control_flags_for_test();
    // One bit is cleared by hand first. The 15 - 2 = 13 afterwards shows that a missing file
    // neither clears a flag nor puts the flags back to all allowed.
    pmdata::update_control_flags().ALLOW_BIOS_UPDATE = 0;
    pmdata::ReadZelpCtrlFlags(folder.str().c_str());
    EXPECT_EQ(pmdata::update_control_mask(), 13);
}

// The SECUPD disk as the collector sees it: a folder stands in for the
// mounted partition; every call is recorded.
struct DiskScript {
    bool arbitratorOk = true;
    bool esxi = false;
    bool mounts = true;
    std::string partition;
    std::vector<std::string> calls;
};

// Holds only a reference to the fixture's script, so the answers can be set before the collector
// asks for a disk and the calls can still be read after the disk object is gone. The two
// questions, arbitrator_ok and is_esxi, leave no entry in calls: an empty list means that no
// rules, mount or cleanup step ran, not that nothing was asked.
class ScriptedDisk final : public pmdata::SecupdDisk {
public:
    explicit ScriptedDisk(DiskScript &s) : s_(s) {}
    bool arbitrator_ok() override { return s_.arbitratorOk; }
    bool is_esxi() override { return s_.esxi; }
    // record returns nothing, so the comma operator supplies the result once the call is noted.
    bool install_rules() override { return record("install_rules"), true; }
    void uninstall_rules() override { record("uninstall_rules"); }
    bool mount(std::string &folder) override
    {
        record("mount");
        // The folder is filled in even when mounts is false, so the result of the call, not the
        // folder text, tells whether there is a partition.
        folder = s_.partition;
        return s_.mounts;
    }
    void unmount() override { record("unmount"); }
    void clean_mounted() override { record("clean_mounted"); }

private:
    void record(const char *what) { s_.calls.push_back(what); }
    DiskScript &s_;
};

class pm_collector : public ::testing::Test {
protected:
    // Points the process-wide collector host at this fixture: a disk factory and the base for the
    // private copies. The factory captures this and must not outlive the test, so TearDown assigns
    // a fresh CollectorHost.
    void SetUp() override
    {
        runner.When("lsmod", 0);
        pmdata::reset_update_control_flags_for_test();
        disk.partition = partition.str();
        pmdata::collector_host().make_disk = [this] { return std::make_unique<ScriptedDisk>(disk); };
        pmdata::collector_host().folder_base = privateBase.str();
    }
    void TearDown() override { pmdata::collector_host() = pmdata::CollectorHost{}; }

    void Start(const std::string &scenario)
    {
        Scenario s;
        std::string error;
        ASSERT_TRUE(Scenario::Parse(scenario, s, error)) << error;
        // The old simulator is destroyed before the new one is built. Assignment alone would
        // construct the new one first and run the old one's destructor after it.
        sim.reset();
        sim = std::make_unique<ScopedSimulator>(s);
    }
    // The requests as "nf cmd data..." texts.
    std::vector<std::string> Requests() const
    {
        std::vector<std::string> out;
        for (const Request &r : sim->controller.Received())
            out.push_back(HexBytes({r.netfn, r.cmd}) + " " + HexBytes(r.data));
        return out;
    }
    size_t CountSecureUpdateRequests() const
    {
        size_t n = 0;
        // Each comparison adds 0 or 1. The request for the partition, the polls and the end of the
        // session all use 30 a2, so a count of zero means that no session was even asked for.
        for (const Request &r : sim->controller.Received())
            n += r.netfn == 0x30 && r.cmd == 0xA2;
        return n;
    }
    std::unique_ptr<pmdata::PMData> Collect()
    {
        std::unique_ptr<pmdata::PMData> pm;
        // Only the collection runs under the capture, so stderrText holds its messages and nothing
        // of the test's own. Each call replaces the text of the one before.
        testing::internal::CaptureStderr();
        pmdata::CollectPMData(pmdata::kPMCallerKindUpdatePackage, pm);
        stderrText = testing::internal::GetCapturedStderr();
        return pm;
    }

    // Members are destroyed in reverse order: the simulator goes before the folders, and
    // installRunner goes before the runner it was built on.
    RecordingRunner runner{0};
    ScopedRunner installRunner{runner};
    ScratchFolder partition;
    ScratchFolder privateBase;
    DiskScript disk;
    std::unique_ptr<ScopedSimulator> sim;
    std::string stderrText;
};

TEST_F(pm_collector, BrandedServerReadsTheControlFileFromAPrivateCopy)
{
    Start("use identity-branded\nuse pmdata\n");
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    testing::internal::CaptureStderr();
    const int mask = pmdata::GetPMUpdateControlFlags();
    // Written after the collection but still under the capture, so it can only be seen if
    // descriptor 2 was put back.
    std::fputs("after the collection\n", stderr);
    const std::string seen = testing::internal::GetCapturedStderr();

    EXPECT_EQ(mask, 14);
    // Standard error was quiet during the collection and is back afterwards.
    EXPECT_EQ(seen, "after the collection\n");
    // The whole conversation in order. The 30 a2 21 request asks for the partition, the 23 and 01
    // requests repeat the session handle 34 12, and 01 comes last to end the session. The final 00
    // of the 21 request says that the host is not ESXi.
    EXPECT_EQ(Requests(), (std::vector<std::string>{
                              "30 a9 12 00 00 00", "30 d0 01 29 08 00 00 00", "30 a9 14 00 00 00",
                              "30 a9 13 00 00 00", "30 a2 21 fa 00 07 ff ff 00 00 00 00",
                              "30 a2 23 34 12 00 00 00 00", "30 a2 01 34 12 00 00"}));
    // The rules frame everything else: they are installed before the mount and removed only after
    // the unmount and the cleaning.
    EXPECT_EQ(disk.calls, (std::vector<std::string>{"install_rules", "mount", "unmount", "clean_mounted",
                                                    "uninstall_rules"}));
    // The private copy is gone with the record.
    EXPECT_TRUE(fs::is_empty(privateBase.str()));
}

// Whatever got mounted in the private copy folder stays whole when the
// folder goes; the copy itself goes.
TEST(pm_private_folder, MountsInsideStayWhenItGoes)
{
    // The private namespace keeps the bind mount below out of the rest of the system. Where it
    // cannot be entered, the test is skipped and does not fail.
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    ScratchFolder base;
    ScratchFolder source;
    write_file(source.file("precious"), "bound");
    std::string folder;
    {
        std::unique_ptr<pmdata::PrivateFolder> made = pmdata::PrivateFolder::create(base.str(), "corvane-zelp-");
        ASSERT_TRUE(made);
        folder = made->path();
        fs::create_directories(folder + "/zelp/mnt");
        write_file(folder + "/zelp/ZELPCtrl.xml", "copy");
        testsupport::PrivateMounts mounts;
        ASSERT_TRUE(mounts.bind(source.str(), folder + "/zelp/mnt"));
        // The folder is destroyed while the bind mount is still in place. A removal that walked
        // into mnt would delete the file in the source folder through the mount.
        made.reset();
        EXPECT_EQ(testsupport::read_file(folder + "/zelp/mnt/precious"), "bound");
        EXPECT_FALSE(fs::exists(folder + "/zelp/ZELPCtrl.xml"));
    }
    EXPECT_EQ(testsupport::read_file(source.file("precious")), "bound");
}

TEST_F(pm_collector, RecordOfABrandedServer)
{
    // The added line scripts an answer to 30 d0 that ends in 01, and the record is expected to
    // report locked as 1.
    Start("use identity-branded\nuse pmdata\non 30 d0 -> data 00 00 00 00 00 00 00 01\n");
    write_control_file(partition.str(), "");
    auto pm = Collect();
    EXPECT_EQ(pm->status, 0);
    EXPECT_EQ(pm->brandType, 2);
    EXPECT_EQ(pm->brandName, "Aster R9");
    EXPECT_EQ(pm->defaultBrandName, "Model Q7");
    EXPECT_EQ(pm->locked, 1);
    EXPECT_EQ(pm->manufacturerName, "");
    // Stops the test when there is no folder, because the next lines dereference the optional.
    ASSERT_TRUE(pm->pmFolder);
    EXPECT_TRUE(fs::exists(*pm->pmFolder + "/zelp/ZELPCtrl.xml"));
    // Masked to the nine permission bits, the mode must be exactly 0700: full access for the owner
    // and none for group or others.
    EXPECT_EQ(fs::status(*pm->pmFolder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_THAT(stderrText, HasSubstr("pmStatus = [2]\n"));
}

TEST_F(pm_collector, DefaultBrandAndUnexpectedStatusesFetchNothing)
{
    // The 26 data bytes after the status byte of a full status answer.
    const std::string kStatusTail = repeat(" 00", 26) + "\n";
    // The length of the answer decides first. Completion code cc without data is a short answer
    // and gives status 1 with no error text, while cc followed by the full set of data gives -1
    // and the text. A full answer with status byte 07 or completion code 05 gives -1 too, but
    // without a text.
    struct Case {
        std::string scenario;
        int status;
        const char *error;
    } cases[] = {
        {"use identity\nuse pmdata\n", 1, nullptr},
        {"use pmdata\non 30 a9 12 -> cc c1\n", 1, nullptr},
        {"use pmdata\non 30 a9 12 -> sendfail\n", 1, nullptr},
        // An answer of another length counts as "no personality data".
        {"use pmdata\non 30 a9 12 -> cc cc\n", 1, nullptr},
        {"use pmdata\non 30 a9 12 -> data 00 00 07" + kStatusTail, -1, nullptr},
        {"use pmdata\non 30 a9 12 -> cc 05 data 00 00 00" + kStatusTail, -1, nullptr},
        {"use pmdata\non 30 a9 12 -> cc cc data 00 00 00" + kStatusTail, -1, "IPMI Command failed"},
    };
    for (const Case &c : cases) {
        Start(c.scenario);
        write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
        auto pm = Collect();
        EXPECT_EQ(pm->status, c.status) << c.scenario;
        EXPECT_EQ(pm->brandType, 0) << c.scenario;
        EXPECT_EQ(pm->errorText, c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.scenario;
        EXPECT_EQ(CountSecureUpdateRequests(), 0u) << c.scenario;
        EXPECT_FALSE(pm->pmFolder) << c.scenario;
        // The list is not cleared between cases, so a disk step in one case would fail this check
        // in the later ones as well.
        EXPECT_TRUE(disk.calls.empty()) << c.scenario;
        EXPECT_THAT(stderrText, HasSubstr("unable to retrieve pm data\n")) << c.scenario;
    }
}

TEST_F(pm_collector, NoControllerAllowsEverything)
{
    // The control file refuses updates, yet with no controller the mask stays 15. The record also
    // differs from the other failures: brandType is 1 and not 0, and the error text names the
    // library.
    Start("device none\n");
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    EXPECT_EQ(pmdata::GetPMUpdateControlFlags(), 15);
    auto pm = Collect();
    EXPECT_EQ(pm->status, -1);
    EXPECT_EQ(pm->brandType, 1);
    EXPECT_EQ(pm->errorText, "ZLQ IPMI Library Initialization failed");
    EXPECT_THAT(stderrText, HasSubstr("ZLQ IPMI Intialization Failed\n"));
}

TEST_F(pm_collector, PendingPartitionRequestIsPolledNineTimesAtMost)
{
    // The partition request is answered with 02, still pending, and so is every poll with 30 a2
    // 0a. The collector gives up after nine sleeps of 2000, which makes 1 request + 9 polls = 10.
    // The rules it installed are still removed.
    Start("use identity-branded\nuse pmdata\non 30 a2 21 -> data 00 02 34 12\non 30 a2 0a -> cc 02 data 34 12\n");
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    auto pm = Collect();
    const auto sleeps = sim->clock.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 9);
    // Still pending: the request failed, nothing is mounted or read.
    EXPECT_EQ(CountSecureUpdateRequests(), 10u);
    EXPECT_EQ(pm->errorText, "IPMI Command failed");
    EXPECT_FALSE(pm->pmFolder);
    EXPECT_EQ(disk.calls, (std::vector<std::string>{"install_rules", "uninstall_rules"}));
}

TEST_F(pm_collector, PendingRequestThatCompletesUsesTheNewSessionHandle)
{
    // The semicolon separates two poll answers: the first still pending, the second done and
    // carrying handle 56 12. Both polls name the old handle 34 12 and the request 21 they ask
    // about. After that the new handle is used, in the 23 request as well as in the closing 01.
    Start("use identity-branded\nuse pmdata\non 30 a2 21 -> data 00 02 34 12\n"
          "on 30 a2 0a -> cc 02 data 34 12 ; data 56 12\n");
    write_control_file(partition.str(), "");
    auto pm = Collect();
    EXPECT_TRUE(pm->pmFolder);
    const auto requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "30 a2 0a 34 12 21 00 00"), 2);
    EXPECT_EQ(requests[requests.size() - 2], "30 a2 23 56 12 00 00 00 00");
    EXPECT_EQ(requests.back(), "30 a2 01 56 12 00 00");
}

TEST_F(pm_collector, EsxiHostIsToldInThePartitionRequest)
{
    Start("use identity-branded\nuse pmdata\n");
    disk.esxi = true;
    write_control_file(partition.str(), "");
    Collect();
    // The same request as on other hosts except for its last byte, 01 in place of 00.
    EXPECT_THAT(Requests(), testing::Contains("30 a2 21 fa 00 07 ff ff 00 00 00 01"));
}

TEST_F(pm_collector, CopyFailuresKeepTheFlagsAndDemoteACompleteRebrand)
{
    // The last scenario line sets the status byte to 03, a complete rebrand. Since the mount fails
    // there are no files to go with it, and the record falls back to 2, the string rebrand.
    Start("use pmdata\nuse identity-branded\non 30 a9 12 -> data 00 00 03" + repeat(" 00", 26) + "\n");
    disk.mounts = false;
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    auto pm = Collect();
    EXPECT_EQ(pm->brandType, 2);
    EXPECT_FALSE(pm->pmFolder);
    EXPECT_THAT(stderrText, HasSubstr("Unable to mount SECUPD\n"));
    EXPECT_THAT(stderrText, HasSubstr("Making StringRebrand Eventhough it is completed rebrand"));
    // The session that was opened is still ended.
    EXPECT_EQ(Requests().back(), "30 a2 01 34 12 00 00");
    EXPECT_TRUE(fs::is_empty(privateBase.str()));
}

TEST_F(pm_collector, PartitionWithoutTheFolderIsAFailedCopy)
{
    // No zelp folder is created on the partition. The collector sleeps 2000 sixty times before it
    // reports the copy as failed, and nothing stays behind under the private base.
    Start("use identity-branded\nuse pmdata\n");
    auto pm = Collect();
    EXPECT_FALSE(pm->pmFolder);
    const auto sleeps = sim->clock.Sleeps();
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 60);
    EXPECT_THAT(stderrText, HasSubstr("Error during copy PM files\n"));
    EXPECT_TRUE(fs::is_empty(privateBase.str()));
}

// A link on the partition is read when it leads to a file inside the copied
// folder; one that leads anywhere else is refused and told.
TEST_F(pm_collector, LinksOnThePartitionAreReadOnlyInsideTheFolder)
{
    Start("use identity-branded\nuse pmdata\n");
    ScratchFolder elsewhere;
    write_control_file(elsewhere.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    fs::create_directories(partition.str() + "/zelp/files");
    // The link leads to a real file that refuses updates. Had it been followed, the mask below
    // would be 14; the copy succeeds without it and the mask stays 15.
    fs::create_symlink(elsewhere.str() + "/zelp/ZELPCtrl.xml", partition.str() + "/zelp/ZELPCtrl.xml");
    auto pm = Collect();
    ASSERT_TRUE(pm->pmFolder);
    EXPECT_THAT(stderrText, HasSubstr("/zelp/ZELPCtrl.xml does not lead to a file inside "));
    pmdata::ReadZelpCtrlFlags(pm->pmFolder->c_str());
    EXPECT_EQ(pmdata::update_control_mask(), 15);

    // From here the same name leads to a file inside zelp. The flags are reset so that 15 - 2 = 13
    // can only come from that file.
    pmdata::reset_update_control_flags_for_test();
    std::ofstream(partition.str() + "/zelp/files/control.xml") << "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>\n";
    // This removes the link and not its target. It has to come first, because create_symlink does
    // not replace an existing name.
    fs::remove(partition.str() + "/zelp/ZELPCtrl.xml");
    fs::create_symlink("files/control.xml", partition.str() + "/zelp/ZELPCtrl.xml");
    pm = Collect();
    ASSERT_TRUE(pm->pmFolder) << stderrText;
    pmdata::ReadZelpCtrlFlags(pm->pmFolder->c_str());
    EXPECT_EQ(pmdata::update_control_mask(), 13) << stderrText;
}

// Standard error closed when the controller asks: the file is read all the
// same, and descriptor 2 is /dev/null afterwards.
TEST_F(pm_collector, ClosedStandardErrorStillReadsTheFile)
{
    Start("use identity-branded\nuse pmdata\n");
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    // Keeps the real standard error under another number. The results are held in variables and
    // checked only after it has been put back.
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDERR_FILENO);
    const int mask = pmdata::GetPMUpdateControlFlags();
    // fstat fails on a descriptor that is still closed and S_ISCHR is false for an ordinary file,
    // so nullAfter needs a character device at descriptor 2.
    struct stat st {};
    const bool nullAfter = ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(mask, 14);
    EXPECT_TRUE(nullAfter);
}

TEST_F(pm_collector, ArbitratorStopsTheCollectionBeforeThePartitionRequest)
{
    Start("use identity-branded\nuse pmdata\n");
    // This check comes before any 30 a2 command, so no session has been opened that would have to
    // be ended.
    disk.arbitratorOk = false;
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    auto pm = Collect();
    EXPECT_EQ(CountSecureUpdateRequests(), 0u);
    EXPECT_THAT(stderrText, HasSubstr("USB arbitrator service is running. Please stop it.\n"));
}

TEST_F(pm_collector, SecondCallStartsFromTheFlagsTheFirstLeft)
{
    Start("use identity-branded\nuse pmdata\n");
    write_control_file(partition.str(), "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>\n");
    // The first file leaves 15 - 2 = 13. The second no longer mentions the BIOS entry, but its
    // cleared bit carries over and 13 - 1 = 12; a fresh start would give 14.
    EXPECT_EQ(pmdata::GetPMUpdateControlFlags(), 13);
    write_control_file(partition.str(), "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n");
    EXPECT_EQ(pmdata::GetPMUpdateControlFlags(), 12);
}

} // namespace
