// The staging object's host side against the simulated partition service
// and a fake host (temporary root, scripted commands, SCSI nodes, mounts).
#include <sys/mount.h>
#include <sys/stat.h>

#include <numeric>

#include <filesystem>

#include "cm_CMBaseUtils/platform/LinuxImpl.h"
#include "staging/StagingHost.h"
#include "staging/tests/staging_test_support.h"
#include "testing/hostvolumes/FakeHost.h"

using namespace stagingtest;
using hostvolumes::fakes::FakeHost;

namespace {

// The driver environment of the USB storage check and of every pause.
class UsbEnvironment final : public cmbase::IDriverEnvironment {
public:
    int RunShell(const std::string &command) override
    {
        shells.push_back(command);
        if (command.find("modules.builtin") != std::string::npos)
            return usbUsable ? 0 : 1 << 8;
        return 1 << 8; // not loaded, and cannot be loaded
    }
    void SleepSeconds(unsigned int seconds) override { sleeps.push_back(seconds); }
    bool SystemName(std::string &name) override
    {
        name = "Linux";
        return true;
    }
    bool VmwareReleaseLine(std::string &) override { return false; }
    std::string FolderRoot() override { return ""; }

    bool usbUsable = true;
    std::vector<std::string> shells;
    std::vector<unsigned> sleeps;
};

const char *const kAttachAnswer = "on 30 a2 05 -> data 34 12 00 00\n";
const char *const kDetachAnswer = "on 30 a2 06 -> data 34 12 00 00\n";

class VolumesTest : public StagingTest {
protected:
    void SetUp() override
    {
        StagingTest::SetUp();
        cmbase::SetDriverEnvironment(&driver);
        CLinuxImpl::bUSBBlocklistCheckDone = CLinuxImpl::bUSBDriverNotLoaded = false;
        host.env().sleeper = nullptr; // pauses go through the platform layer
        host.MakeDir("/tmp");
        host.MakeDir("/dev");
        SetStagingHost(&host.env());
    }
    void TearDown() override
    {
        SetStagingHost(nullptr);
        StagingTest::TearDown();
    }
    // A USB disk with a FAT volume labelled so, found without the sg driver;
    // sysfs shows it on a USB storage host with the model the controller
    // gives its partitions (the label), or with a stick's model.
    void PresentDisk(const std::string &node, const std::string &label, const std::string &model = "")
    {
        hostvolumes::HostEnvironment system;
        std::string image = host.root() + node;
        ASSERT_TRUE(system.Runner().Run({"mkfs.fat", "-F", "12", "-n", label, "-C", image, "256"}, false).Succeeded());
        hostvolumes::fakes::FakeProbe::Node disk;
        disk.hasIdLun = true;
        disk.bus = static_cast<int>(host.probe.nodes.size()) + 1;
        host.probe.nodes[node] = disk;
        host.WriteFile("/sys/block/" + node.substr(5) + "/device/model", (model.empty() ? label : model) + "\n");
        host.WriteFile("/sys/class/scsi_host/host" + std::to_string(disk.bus) + "/proc_name", "usb-storage\n");
    }
    std::string Link(const std::string &label) const { return host.root() + "/dev/secmasupd-" + label; }
    // Attaches the drop box with a session held; false with the stored
    // error in error.
    bool AttachDropBox(int &error)
    {
        std::unique_ptr<secureMaser> maser = MakeUnpreparedMaser();
        maser->getLinuxOSVer();
        HoldSession(*maser);
        bool attached = maser->AttachPartition(0, 0x0100, 0);
        error = maser->getTORQError();
        return attached;
    }
    std::size_t CountSent(const std::string &prefix) const
    {
        std::size_t n = 0;
        for (const std::string &request : Sent())
            n += request.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    std::size_t CountSleeps(unsigned seconds) const
    {
        return static_cast<std::size_t>(std::count(driver.sleeps.begin(), driver.sleeps.end(), seconds));
    }

    UsbEnvironment driver;
    FakeHost host;
};

TEST_F(VolumesTest, OperatingSystemIsDetectedOnce)
{
    host.WriteFile("/etc/redhat-release", "CentOS Linux release 7\n");
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    EXPECT_FALSE(maser.isESXiOS());
    EXPECT_EQ(hostvolumes::CENTOS, maser.osType);
    host.identity.kernel = "VMkernel";
    EXPECT_TRUE(maser.getLinuxOSVer());
    EXPECT_EQ(hostvolumes::CENTOS, maser.osType) << "a second call keeps the first answer";

    std::unique_ptr<secureMaser> notRootOwner = MakeUnpreparedMaser();

    secureMaser &notRoot = *notRootOwner;
    host.identity.root = false;
    EXPECT_FALSE(notRoot.getLinuxOSVer());
    EXPECT_EQ(-1, notRoot.osType);
    EXPECT_FALSE(notRoot.unmountDynPartition()) << "unmounts refuse without a detected system";
}

TEST_F(VolumesTest, SgDriverFromTheModuleList)
{
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    EXPECT_FALSE(maser.isSGDriverLoaded());
    host.WriteFile("/proc/modules", "sg 40960 0 - Live 0x0000000000000000\n");
    EXPECT_TRUE(maser.isSGDriverLoaded());
    EXPECT_TRUE(host.runner.calls.empty()) << "no lsmod, no shell";
}

TEST_F(VolumesTest, ControllerKindAndDependencyCheck)
{
    struct Case {
        const char *scenario;
        int monolithic;
        int depCheck;
    } cases[] = {
        {"on 30 bf 01 -> data 02 14\n", 0, 1}, // modular: B >= 20 and A >= 2
        {"on 30 bf 01 -> data 01 14\n", 0, 0},
        {"on 30 bd -> cc c1\non 30 bf 01 -> data 01 1e\n", 1, 1}, // monolithic: B >= 30 and A >= 1
        {"on 30 bd -> cc c1\non 30 bf 01 -> data 01 1d\n", 1, 0},
        {"on 30 bf 01 -> cc c1\n", 0, 0},
        {"on 30 bf 01 -> data 02\n", 0, 0}, // an answer too short for both bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        StartController(c.scenario);
        std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
        secureMaser &maser = *maserOwner;
        EXPECT_EQ(c.monolithic, maser.isMonolithic());
        EXPECT_EQ(c.depCheck, maser.isDepCheckSupported());
        ReleaseZLQIPMILibrary();
    }
    StartController("on 30 bd -> silent\non 30 bf -> silent\n");
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    EXPECT_EQ(-1, maser.isMonolithic());
    EXPECT_EQ(-1, maser.isDepCheckSupported());
}

TEST_F(VolumesTest, DropBoxIsFoundMountedAndReleased)
{
    PresentDisk("/dev/sda", "SECUPD", "Flash Disk"); // a user's stick with the same label
    PresentDisk("/dev/sdb", "OTHER");
    PresentDisk("/dev/sdc", "SECUPD");
    host.mounter.mountAnswers = {ENODEV, 0};
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    ASSERT_TRUE(maser.mountDynPartition());
    EXPECT_EQ("/dev/secmasupd-SECUPD", maser.mountedDevice);
    ASSERT_EQ(2u, host.mounter.mounts.size());
    EXPECT_EQ(host.root() + "/tmp/SECUPD", host.mounter.mounts[1].target);
    EXPECT_EQ(0u, host.mounter.mounts[1].flags & MS_RDONLY);
    EXPECT_EQ(Link("SECUPD"), host.mounter.mounts[1].source);
    EXPECT_EQ("/sbin/blockdev --report /dev/sda /dev/sdb /dev/sdc", host.runner.calls.at(0));
    char folder[1024];
    EXPECT_TRUE(maser.getDynPartDrive("SECUPD", folder));
    EXPECT_EQ(host.root() + "/tmp/SECUPD/", std::string(folder));

    EXPECT_TRUE(maser.unmountDynPartition());
    EXPECT_EQ(1u, host.mounter.unmounts.size());
    EXPECT_EQ("", maser.mountedDevice);
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
}

TEST_F(VolumesTest, AbsentVolumeEndsAfterSixtyPasses)
{
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    std::string label = "MAS022";
    EXPECT_EQ("", maser.getDevicePath(label));
    EXPECT_EQ(60u, CountSleeps(5));
    EXPECT_EQ(300u, std::accumulate(driver.sleeps.begin(), driver.sleeps.end(), 0u));
    EXPECT_FALSE(maser.mountStatPartition("MAS022"));
    EXPECT_TRUE(host.mounter.mounts.empty());
    std::string empty;
    EXPECT_EQ("", maser.getDevicePath(empty));
}

TEST_F(VolumesTest, EsxiWaitsForTheVolumeListing)
{
    host.identity.kernel = "VMkernel";
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    std::string label = "SECUPD";
    EXPECT_EQ("", maser.getDevicePath(label)) << "controller device not on the bus";
    EXPECT_TRUE(driver.sleeps.empty()) << "the passes run without pauses";
    EXPECT_EQ(120u, host.runner.calls.size()) << "a rescan and lsusb in each of 60 passes";

    host.runner.calls.clear();
    host.runner.Script("lsusb", {{0, "Bus 001 Device 004: ID f5a1:0250 Virtual\n"}});
    host.MakeDir("/vmfs/volumes/SECUPD");
    label = "MAS022"; // any listed text finds the drop box's folder
    host.MakeDir("/vmfs/volumes/MAS022-x");
    EXPECT_EQ("/vmfs/volumes/SECUPD/", maser.getDevicePath(label));
    EXPECT_EQ((std::vector<unsigned>{2}), driver.sleeps);
    EXPECT_TRUE(maser.mountDynPartition());
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_TRUE(maser.unmountDynPartition());
    EXPECT_TRUE(host.mounter.unmounts.empty());
}

TEST_F(VolumesTest, DropBoxThatNeverMountsIsDetachedAndRetried)
{
    StartController(std::string(kAttachAnswer) + kDetachAnswer);
    PresentDisk("/dev/sdc", "SECUPD");
    int error = 0;
    EXPECT_FALSE(AttachDropBox(error));
    EXPECT_EQ(27, error);
    EXPECT_EQ(5u, CountSent("30 a2 05"));
    EXPECT_EQ(6u, CountSent("30 a2 06"));
    EXPECT_EQ("30 a2 05 34 12 00 00 00 00 00 01 00 00", Sent()[0]);
    EXPECT_EQ(0u, CountSleeps(10));
    EXPECT_EQ(5u * 60u, host.mounter.mounts.size());
}

TEST_F(VolumesTest, StaticPartitionMountsOnTheThirdAttempt)
{
    StartController(std::string(kAttachAnswer) + kDetachAnswer);
    PresentDisk("/dev/sdd", "MAS022");
    host.mounter.mountAnswers = std::deque<int>(120, ENODEV);
    host.mounter.mountAnswers.push_back(0);
    maserPartInfo[22].present = 1;
    maserPartInfo[22].bmcPartitionId = 0x0400;
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    HoldSession(maser);
    EXPECT_TRUE(maser.AttachMaserPartition(std::string("MAS022")));
    std::vector<std::string> kinds;
    for (const std::string &request : Sent())
        kinds.push_back(request.substr(0, 8));
    EXPECT_EQ((std::vector<std::string>{"30 a2 05", "30 a2 06", "30 a2 05", "30 a2 06", "30 a2 05"}), kinds);
    EXPECT_EQ("30 a2 05 34 12 00 04 00 00 00 00 00 00", Sent()[0]);
    EXPECT_EQ(1u, CountSleeps(10));
    EXPECT_EQ(10u, driver.sleeps.back());
    EXPECT_EQ(host.root() + "/tmp/MAS022/", maserPartInfo[22].mountPoint);
    EXPECT_NE(0u, host.mounter.mounts.back().flags & MS_RDONLY);

    EXPECT_TRUE(maser.DetachMaserPartition(std::string("MAS022")));
    EXPECT_TRUE(host.env().Mounter().MountsAt(host.root() + "/tmp/MAS022").empty());
    EXPECT_FALSE(host.Exists("/dev/secmasupd-MAS022"));
    EXPECT_EQ("30 a2 06 34 12 00 04 00 00 00 00 00 00", Sent().back());
    EXPECT_EQ("", maserPartInfo[22].mountPoint);
}

TEST_F(VolumesTest, AttachRefusals)
{
    StartController(std::string("on 30 a2 05 -> cc 01\n") + kDetachAnswer);
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    EXPECT_FALSE(maser.AttachPartition(0, 0x0100, 0));
    EXPECT_EQ(2, maser.getTORQError()) << "no session";
    HoldSession(maser);
    EXPECT_FALSE(maser.AttachPartition(0x0100, 0, 257));
    EXPECT_EQ(3, maser.getTORQError());
    EXPECT_FALSE(maser.AttachMaserPartition(22));
    EXPECT_EQ(3, maser.getTORQError()) << "row not reported by the controller";
    EXPECT_TRUE(Sent().empty());

    EXPECT_FALSE(maser.AttachPartition(0, 0x0100, 0));
    EXPECT_EQ(37, maser.getTORQError());
    EXPECT_EQ(1u, CountSent("30 a2 05"));
    EXPECT_EQ(0u, CountSent("30 a2 06")) << "nothing to undo";
}

TEST_F(VolumesTest, BlocklistedUsbIsThrownOn)
{
    StartController(kAttachAnswer);
    driver.usbUsable = false;
    maserPartInfo[22].present = 1;
    maserPartInfo[22].bmcPartitionId = 0x0400;
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    HoldSession(maser);
    try {
        maser.AttachPartition(0, 0x0100, 0);
        ADD_FAILURE() << "error 65 was not thrown";
    } catch (unsigned char error) {
        EXPECT_EQ(65, error);
    }
    EXPECT_EQ(65, maser.getTORQError());
    EXPECT_THROW(maser.AttachMaserPartition(22), unsigned char);
    EXPECT_EQ(65, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}

// At the start of a staging: the drop box an earlier run left mounted (it
// ended by SIGKILL) is released with its link; an operator's own mount on
// another partition's folder and links this run did not make stay.
TEST_F(VolumesTest, DetachAllReleasesWhatAnEarlierRunLeft)
{
    StartController(kDetachAnswer);
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", Link("SECUPD"));
    ASSERT_EQ(0, ::symlink("/dev/sdq", Link("SECUPD").c_str()));
    host.MakeDir("/tmp/MAS001");
    host.Mounted("/tmp/MAS001", "tmpfs", "tmpfs");
    ASSERT_EQ(0, ::symlink("/dev/sdx", Link("MAS007").c_str()));
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    HoldSession(maser);
    maser.DetachAll();
    EXPECT_EQ((std::vector<std::string>{"30 a2 06 34 12 00 ff 00 00 00 ff 00 00"}), Sent());
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_TRUE(host.Exists("/tmp/MAS001"));
    EXPECT_EQ(1u, host.env().Mounter().MountsAt(host.root() + "/tmp/MAS001").size());
    EXPECT_TRUE(host.Exists("/dev/secmasupd-MAS007"));
    EXPECT_EQ(1u, host.mounter.unmounts.size());
}

// Only the link this run made goes with its release: the drop box's link
// stays while a static partition is released.
TEST_F(VolumesTest, OnlyTheReleasedVolumesOwnLinkIsRemoved)
{
    PresentDisk("/dev/sdc", "SECUPD");
    PresentDisk("/dev/sdd", "MAS022");
    host.mounter.mountDefault = 0;
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    ASSERT_TRUE(maser.mountDynPartition());
    ASSERT_TRUE(maser.mountStatPartition("MAS022"));
    EXPECT_TRUE(maser.unmountStatPartition("MAS022"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-MAS022"));
    EXPECT_TRUE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_EQ(1u, host.env().Mounter().MountsAt(host.root() + "/tmp/SECUPD").size());
    EXPECT_TRUE(maser.unmountDynPartition());
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
}

// An operator's own mount on the drop box's folder (a tmpfs with a file) is
// neither taken off nor mounted over: every attach fails with the mount
// error 27, and the mount and its file stay as they were.
TEST_F(VolumesTest, OperatorsMountOnTheFolderIsLeftAndTheAttachFails)
{
    StartController(std::string(kAttachAnswer) + kDetachAnswer);
    PresentDisk("/dev/sdc", "SECUPD");
    host.mounter.mountDefault = 0;
    host.WriteFile("/tmp/SECUPD/notes.txt", "operator's");
    ::chmod((host.root() + "/tmp/SECUPD").c_str(), 0700);
    host.Mounted("/tmp/SECUPD", "tmpfs", "tmpfs");
    int error = 0;
    EXPECT_FALSE(AttachDropBox(error));
    EXPECT_EQ(27, error);
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_TRUE(host.mounter.unmounts.empty());
    EXPECT_EQ(1u, host.env().Mounter().MountsAt(host.root() + "/tmp/SECUPD").size());
    EXPECT_EQ("operator's", testsupport::readFile(host.root() + "/tmp/SECUPD/notes.txt"));
    EXPECT_TRUE(host.LoggedPart("holds a mount of tmpfs (tmpfs) that is not the controller's volume"));
}

// A drop box that stays busy is detached lazily once the unmount tries are
// over, so nothing stays mounted, and the detach request still goes out. An
// unmount that fails otherwise leaves the folder and does not stop the
// detach.
TEST_F(VolumesTest, DetachGoesOnWhenTheUnmountFails)
{
    StartController(kDetachAnswer);
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", Link("SECUPD"));
    host.mounter.unmountDefault = EBUSY;
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    HoldSession(maser);
    maser.mountedDevice = "/dev/secmasupd-SECUPD";
    EXPECT_TRUE(maser.DetachPartition(0, 0x0100, 0, false));
    EXPECT_EQ(1u, CountSent("30 a2 06"));
    EXPECT_EQ(61u, host.mounter.unmounts.size());
    EXPECT_EQ(60u, CountSleeps(1));
    EXPECT_EQ(1u, host.mounter.lazyDetaches.size());
    EXPECT_TRUE(host.env().Mounter().MountsAt(host.root() + "/tmp/SECUPD").empty());
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_TRUE(host.LoggedPart("/tmp/SECUPD stayed busy after 61 unmount tries; detached lazily"));

    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", Link("SECUPD"));
    host.mounter.unmountDefault = EPERM;
    EXPECT_TRUE(maser.DetachPartition(0, 0x0100, 0, false));
    EXPECT_EQ(2u, CountSent("30 a2 06"));
    EXPECT_TRUE(host.Exists("/tmp/SECUPD")) << "a folder still mounted is never removed";

    StartController("on 30 a2 06 -> cc 01\n");
    std::unique_ptr<secureMaser> otherOwner = MakeUnpreparedMaser();
    secureMaser &other = *otherOwner;
    other.getLinuxOSVer();
    HoldSession(other);
    EXPECT_FALSE(other.DetachPartition(0, 0x0100, 0, false));
    EXPECT_EQ(23, other.getTORQError());
    maserPartInfo[22].present = 1;
    EXPECT_FALSE(other.DetachMaserPartition(22));
    EXPECT_EQ(23, other.getTORQError());
}

TEST_F(VolumesTest, EsxiCleanUpRescansUntilTheFolderIsGone)
{
    StartController(kDetachAnswer);
    host.identity.kernel = "VMkernel";
    host.MakeDir("/vmfs/volumes/SECUPD");
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    maser.CleanMountedPartition();
    EXPECT_EQ(5u, host.runner.calls.size());
    EXPECT_EQ(5u, CountSleeps(2)) << "also after the fifth pass";

    std::filesystem::remove(host.root() + "/vmfs/volumes/SECUPD");
    host.runner.calls.clear();
    driver.sleeps.clear();
    maser.CleanMountedPartition();
    EXPECT_EQ((std::vector<std::string>{"esxcli storage filesystem rescan"}), host.runner.calls);
    EXPECT_TRUE(driver.sleeps.empty());
}

TEST_F(VolumesTest, EsxRemovesTheStaleScsiEntry)
{
    host.WriteFile("/etc/vmware-release", "VMware ESX Server 3.5\n");
    host.WriteFile("/proc/scsi/scsi", "Attached devices:\nHost: scsi2 Channel: 00 Id: 00 Lun: 00\n"
                                      "  Vendor: Corvane  Model: MAS022  Rev: 1.0\n");
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    ASSERT_EQ(hostvolumes::ESX, maser.osType);
    maser.ESX_RemoveEntries(0x0400, 0, 22);
    EXPECT_NE(std::string::npos,
              testsupport::readFile(host.root() + "/proc/scsi/scsi").find("scsi remove-single-entry 2 0 0 0\n"));
}

class UdevTest : public VolumesTest {
protected:
    void SetUp() override
    {
        VolumesTest::SetUp();
        for (const hostvolumes::RuleFile &file : hostvolumes::EngineRuleFiles())
            testsupport::writeFile(file.name, file.content);
        host.MakeDir("/etc/udev/rules.d");
        host.MakeDir("/lib/udev/rules.d");
        host.MakeDir("/run/udev/rules.d");
        host.WriteFile("/sbin/udevadm", "");
    }
    std::vector<std::string> RuleFilesIn(const std::string &folder) const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(host.root() + folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    const std::vector<std::string> kBoth{"00-secupd-corvane.rules", "98-secupdusb.rules"};
};

TEST_F(UdevTest, RedHatInstallsIntoEtcOnly)
{
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    EXPECT_TRUE(maser.udevhalInstall());
    EXPECT_EQ(kBoth, RuleFilesIn("/etc/udev/rules.d"));
    EXPECT_TRUE(RuleFilesIn("/lib/udev/rules.d").empty());
    struct stat info {};
    ASSERT_EQ(0, ::stat((host.root() + "/etc/udev/rules.d/98-secupdusb.rules").c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 0777);
    EXPECT_EQ(2,
              std::count(host.runner.calls.begin(), host.runner.calls.end(), "/sbin/udevadm control --reload-rules"));
    EXPECT_TRUE(maser.udevhalUninstall());
    EXPECT_TRUE(RuleFilesIn("/etc/udev/rules.d").empty());
}

TEST_F(UdevTest, OtherSystemsUseAllThreeFoldersAndReportFalse)
{
    host.WriteFile("/etc/redhat-release", "CentOS Linux 7\n");
    host.WriteFile("/lib/udev/rules.d/00-secupd-corvane.rules", "the distribution's own\n");
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    EXPECT_FALSE(maser.udevhalInstall());
    EXPECT_EQ(kBoth, RuleFilesIn("/etc/udev/rules.d"));
    EXPECT_EQ(kBoth, RuleFilesIn("/run/udev/rules.d"));
    EXPECT_EQ("the distribution's own\n",
              testsupport::readFile(host.root() + "/lib/udev/rules.d/00-secupd-corvane.rules"));
    EXPECT_TRUE(maser.udevhalUninstall());
    EXPECT_TRUE(RuleFilesIn("/etc/udev/rules.d").empty());
    EXPECT_TRUE(RuleFilesIn("/run/udev/rules.d").empty());
    EXPECT_EQ((std::vector<std::string>{"00-secupd-corvane.rules"}), RuleFilesIn("/lib/udev/rules.d"))
        << "a file that was there before stays";
}

TEST_F(UdevTest, SuseStopsAndRestartsARunningHalDaemon)
{
    host.WriteFile("/etc/SuSE-release", "SLES 11\n");
    host.WriteFile("/etc/init.d/haldaemon", "#!/bin/sh\n");
    ::chmod((host.root() + "/etc/init.d/haldaemon").c_str(), 0755);
    host.runner.Script("/etc/init.d/haldaemon status", {{0, "haldaemon is running\n"}});
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    maser.halWasRunning = maser.IsHalDaemonRunning();
    EXPECT_TRUE(maser.udevhalInstall());
    EXPECT_EQ("/etc/init.d/haldaemon stop", host.runner.calls.back());
    EXPECT_TRUE(RuleFilesIn("/run/udev/rules.d").empty());
    EXPECT_TRUE(maser.udevhalUninstall());
    EXPECT_EQ("/etc/init.d/haldaemon start", host.runner.calls.back());

    std::unique_ptr<secureMaser> quietOwner = MakeUnpreparedMaser();

    secureMaser &quiet = *quietOwner;
    quiet.getLinuxOSVer();
    host.runner.calls.clear();
    EXPECT_FALSE(quiet.udevhalInstall()) << "no daemon to stop";
    EXPECT_TRUE(quiet.udevhalUninstall());
    for (const std::string &call : host.runner.calls)
        EXPECT_EQ(std::string::npos, call.find("haldaemon"));
}

// A rule file holding exactly the payload's text is a leftover of a run
// that was killed: this run takes it over and removes it. A file of the
// same name with other content is the administrator's and stays.
TEST_F(UdevTest, LeftoverRuleFilesAreTakenOverOthersStay)
{
    const std::string own = hostvolumes::EngineRuleFiles()[1].content;
    host.WriteFile("/etc/udev/rules.d/98-secupdusb.rules", own);
    host.WriteFile("/etc/udev/rules.d/00-secupd-corvane.rules", "# the administrator's\n");
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser();
    secureMaser &maser = *maserOwner;
    maser.getLinuxOSVer();
    EXPECT_TRUE(maser.udevhalInstall());
    EXPECT_TRUE(host.LoggedPart("98-secupdusb.rules is a leftover of an earlier run; taken over"));
    EXPECT_TRUE(maser.udevhalUninstall());
    EXPECT_EQ((std::vector<std::string>{"00-secupd-corvane.rules"}), RuleFilesIn("/etc/udev/rules.d"));
    EXPECT_EQ("# the administrator's\n",
              testsupport::readFile(host.root() + "/etc/udev/rules.d/00-secupd-corvane.rules"));
    // Our text plus one byte, or our text behind a link, is not ours.
    host.WriteFile("/etc/udev/rules.d/98-secupdusb.rules", own + "\n");
    host.WriteFile("/own.rules", own);
    ASSERT_EQ(0, ::symlink((host.root() + "/own.rules").c_str(),
                           (host.root() + "/run/udev/rules.d/98-secupdusb.rules").c_str()));
    host.WriteFile("/etc/redhat-release", "CentOS Linux 7\n");
    std::unique_ptr<secureMaser> otherOwner = MakeUnpreparedMaser();
    secureMaser &other = *otherOwner;
    other.getLinuxOSVer();
    other.udevhalInstall();
    other.udevhalUninstall();
    EXPECT_EQ(own + "\n", testsupport::readFile(host.root() + "/etc/udev/rules.d/98-secupdusb.rules"));
    EXPECT_TRUE(host.Exists("/run/udev/rules.d/98-secupdusb.rules"));
    EXPECT_EQ(own, testsupport::readFile(host.root() + "/own.rules"));
}

TEST_F(UdevTest, UninstallWithoutInstallDeletesNothing)
{
    for (const std::string &name : kBoth) {
        host.WriteFile("/etc/udev/rules.d/" + name, "kept\n");
        host.WriteFile("/lib/udev/rules.d/" + name, "kept\n");
    }
    std::unique_ptr<secureMaser> maserOwner = MakeUnpreparedMaser(); // construction failed before the install
    secureMaser &maser = *maserOwner;
    EXPECT_TRUE(maser.udevhalUninstall());
    EXPECT_EQ(kBoth, RuleFilesIn("/etc/udev/rules.d"));
    EXPECT_EQ(kBoth, RuleFilesIn("/lib/udev/rules.d"));
}

} // namespace
