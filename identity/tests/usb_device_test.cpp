// The controller's virtual USB disk on a stand-in host: rule files,
// operating-system table, the disk found by its FAT label and mounted
// read-only on a private folder, ESXi, and the collector reading the
// update-control file through it.
#include "identity/usbdisk/usb_device.h"

#include "identity/pmdata/pm_collector.h"
#include "identity/pmdata/pm_data_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/hostvolumes/FakeHost.h"
#include "testing/ipmisim/ipmi_test_support.h"
#include "testing/support/scratch_folder.h"

using hostvolumes::fakes::FakeHost;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testsupport::read_file;
using usbdisk::USBDevice;
namespace fs = std::filesystem;

namespace {

constexpr const char *kRules00 = "KERNEL==\"sd*\", ATTRS{model}==\"SECUPD\", OPTIONS+=\"last_rule\"\n"
                                 "KERNEL==\"sd*\", ATTRS{model}==\"MAS001\", OPTIONS+=\"last_rule\"\n"
                                 "KERNEL==\"sd*\", ATTRS{model}==\"MAS002\", OPTIONS+=\"last_rule\"\n"
                                 "KERNEL==\"sd*\", ATTRS{model}==\"MAS021\", OPTIONS+=\"last_rule\"\n"
                                 "KERNEL==\"sd*\", ATTRS{model}==\"MAS022\", OPTIONS+=\"last_rule\"\n"
                                 "KERNEL==\"sd*\", ATTRS{model}==\"MAS101\", OPTIONS+=\"last_rule\"\n"
                                 "KERNEL==\"sd*\", ATTRS{model}==\"MAS102\", OPTIONS+=\"last_rule\"\n";
constexpr const char *kRules98 = "KERNEL==\"sd*\", ENV{UDISKS_PRESENTATION_NOPOLICY}=\"1\"\n"
                                 "SUBSYSTEMS==\"usb\", ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\"\n"
                                 "KERNEL==\"sd*\", ENV{UDISKS_IGNORE}=\"1\"\n"
                                 "\n";
constexpr const char *kRuleFolders[] = {"/etc/udev/rules.d/", "/lib/udev/rules.d/", "/run/udev/rules.d/"};

// A FAT image made with mkfs.fat, with a label and optionally a file.
void make_fat_image(const std::string &path, const std::string &label, const char *fatSize = "12")
{
    fs::create_directories(fs::path(path).parent_path());
    const std::string command = std::string("mkfs.fat -C -F ") + fatSize + " -n " + label + " " + path +
                                (std::string(fatSize) == "32" ? " 40000" : " 2048") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Mounts by copying a folder that stands for the partition's files into the
// mount folder, for one device only; unmounting empties the folder again.
class PartitionMounter final : public hostvolumes::IMounter {
public:
    PartitionMounter(std::string device, std::string files) : device_(std::move(device)), files_(std::move(files)) {}
    int Mount(const std::string &source, const std::string &target, const std::string &fsType, unsigned long flags,
              const std::string &data) override
    {
        calls.push_back({source, target, fsType, data, flags});
        if (source != device_)
            return ENODEV;
        fs::copy(files_, target, fs::copy_options::recursive);
        mounted_ = target;
        return 0;
    }
    int Unmount(const std::string &target) override
    {
        if (target != mounted_)
            return EINVAL;
        for (const auto &entry : fs::directory_iterator(target))
            fs::remove_all(entry.path());
        mounted_.clear();
        return 0;
    }
    std::vector<hostvolumes::fakes::FakeMounter::Call> calls;

private:
    std::string device_, files_, mounted_;
};

class usb_device : public ::testing::Test {
protected:
    // An emulated-host SCSI disk /dev/sdb behind /dev/sg1, host 3.
    void AddControllerDisk(const std::string &imageAt = "/dev/sdb")
    {
        host.MakeDir("/sys/class/scsi_generic/sg1");
        auto &sg = host.probe.nodes["/dev/sg1"];
        sg.emulated = true;
        sg.hasScsiId = true;
        sg.id.host_no = 3;
        auto &sd = host.probe.nodes["/dev/sdb"];
        sd.hasIdLun = true;
        sd.devId = 3u << 24;
        sd.bus = 3;
        make_fat_image(host.root() + imageAt, "SECUPD");
    }
    FakeHost host;
};

TEST_F(usb_device, RuleFilesGoStraightIntoTheRuleFoldersAndAreRemovedAgain)
{
    for (const char *folder : kRuleFolders)
        host.MakeDir(folder);
    host.MakeDir("/tmp");
    {
        USBDevice device(host.env());
        EXPECT_TRUE(device.udevhalInstall());
        for (const char *folder : kRuleFolders) {
            const std::string at = host.root() + folder;
            EXPECT_EQ(read_file(at + "00-secupd-corvane.rules"), kRules00) << folder;
            EXPECT_EQ(read_file(at + "98-secupdusb.rules"), kRules98) << folder;
            EXPECT_EQ(fs::status(at + "00-secupd-corvane.rules").permissions() & fs::perms::all,
                      fs::perms(0644));
            EXPECT_EQ(std::distance(fs::directory_iterator(at), fs::directory_iterator()), 2) << folder;
        }
        EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
        EXPECT_TRUE(device.udevhalUninstall());
    }
    for (const char *folder : kRuleFolders)
        EXPECT_TRUE(fs::is_empty(host.root() + folder)) << folder;
}

TEST_F(usb_device, RuleFileOfSomebodyElseIsLeftAlone)
{
    host.WriteFile("/etc/udev/rules.d/00-secupd-corvane.rules", "# the administrator's\n");
    USBDevice device(host.env());
    device.udevhalInstall();
    device.udevhalUninstall();
    EXPECT_EQ(read_file(host.root() + "/etc/udev/rules.d/00-secupd-corvane.rules"), "# the administrator's\n");
    EXPECT_FALSE(host.Exists("/etc/udev/rules.d/98-secupdusb.rules"));
}

TEST_F(usb_device, SuseHalDaemonIsStoppedWhileTheRulesStand)
{
    host.WriteFile("/etc/SuSE-release", "SUSE Linux Enterprise Server 11\n");
    host.WriteFile("/etc/init.d/haldaemon", "#!/bin/sh\n");
    ::chmod((host.root() + "/etc/init.d/haldaemon").c_str(), 0755);
    host.runner.Script("/etc/init.d/haldaemon status", {{0, "Checking for service HAL: running\n"}});
    USBDevice device(host.env());
    EXPECT_EQ(device.osType(), hostvolumes::SUSE);
    EXPECT_TRUE(device.udevhalInstall());
    EXPECT_THAT(host.runner.calls, Contains("/etc/init.d/haldaemon stop"));
    device.udevhalUninstall();
    EXPECT_THAT(host.runner.calls, Contains("/etc/init.d/haldaemon start"));
}

TEST_F(usb_device, OperatingSystemTable)
{
    struct Case {
        std::vector<std::pair<const char *, const char *>> files;
        const char *kernel;
        int type;
    } cases[] = {
        {{}, "Linux", 0},
        {{{"/etc/redhat-release", "Red Hat Enterprise Linux release 9.2\n"}}, "Linux", 0},
        {{{"/etc/SuSE-release", "SUSE\n"}}, "Linux", 1},
        {{{"/etc/redhat-release", "XenServer release 7\n"}}, "Linux", 4},
        {{{"/VERSION", "A=1\nPWX_MAJOR_VERSION=3\n"}}, "Linux", 5},
        {{{"/VER_INFO", "JQM_MAJOR_VERSION=2\n"}}, "Linux", 5},
        {{{"/etc/vmware-release", "VMware ESX 4.1\n"}}, "Linux", 6},
        {{{"/etc/redhat-release", "Deploy 1\n"}, {"/pwx-version", "PWX_MAJOR_VERSION=1\n"}}, "Linux", 9},
        {{{"/etc/redhat-release", "CentOS Linux release 7\n"}}, "Linux", 12},
        {{}, "vmkernel", 14},
        // VMware release that is not ESX, then Red Hat: Red Hat.
        {{{"/etc/vmware-release", "VMware Workstation\n"}, {"/etc/redhat-release", "Red Hat 8\n"}}, "Linux", 0},
        // Neither Red Hat nor XenServer, version file without the key: never CentOS.
        {{{"/etc/redhat-release", "Cent-like\n"}, {"/pwx-version", "nothing\n"}}, "Linux", 0},
    };
    for (const Case &c : cases) {
        FakeHost fresh;
        for (const auto &[path, text] : c.files)
            fresh.WriteFile(path, text);
        fresh.identity.kernel = c.kernel;
        USBDevice device(fresh.env());
        EXPECT_EQ(device.osType(), c.type) << (c.files.empty() ? c.kernel : c.files[0].second);
    }
}

TEST_F(usb_device, ArbitratorOnEsxiIsFoundInTheProcessList)
{
    host.identity.kernel = "VMkernel";
    host.runner.Script("/bin/ps", {{0, "1234 1234 VMware-USBArbitrator /bin/vmware-usbarbitrator\n"}});
    EXPECT_FALSE(USBDevice(host.env()).arbitratorOK());
    host.runner.Script("/bin/ps", {{0, "1 1 init\n"}});
    EXPECT_TRUE(USBDevice(host.env()).arbitratorOK());
}

TEST_F(usb_device, DiskIsFoundByLabelAndMountedReadOnlyOnAPrivateFolder)
{
    AddControllerDisk();
    testsupport::ScratchFolder files;
    PartitionMounter mounter(host.root() + "/dev/sdb", files.str());
    host.env().mounter = &mounter;
    host.MakeDir("/tmp");
    USBDevice device(host.env());
    device.setLabel("SECUPD");
    ASSERT_EQ(device.getDevicePath(), 1);
    ASSERT_EQ(mounter.calls.size(), 1u);
    const auto &call = mounter.calls[0];
    EXPECT_EQ(call.fsType, "vfat");
    EXPECT_EQ(call.data, "shortname=mixed");
    EXPECT_EQ(call.flags, MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
    const std::string folder = device.getMountPath();
    EXPECT_EQ(call.target, host.root() + folder);
    EXPECT_THAT(folder, testing::StartsWith("/tmp/corvane-secupd-"));
    EXPECT_EQ(fs::status(host.root() + fs::path(folder).parent_path().string()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_TRUE(device.UnmountPartition());
    EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
}

TEST_F(usb_device, LabelOnTheFirstPartitionIsFoundUnderTheDiskName)
{
    AddControllerDisk("/dev/sdb1");
    // The disk itself holds a partition table, no FAT boot sector.
    host.WriteFile("/dev/sdb", std::string(4096, '\0'));
    testsupport::ScratchFolder files;
    PartitionMounter mounter(host.root() + "/dev/sdb1", files.str());
    host.env().mounter = &mounter;
    host.MakeDir("/tmp");
    USBDevice device(host.env());
    device.setLabel("SECUPD");
    EXPECT_EQ(device.getDevicePath(), 1);
}

TEST_F(usb_device, MissingDiskIsTriedSixtyTimes)
{
    host.MakeDir("/tmp");
    host.MakeDir("/sys/class/scsi_generic");
    USBDevice device(host.env());
    device.setLabel("SECUPD");
    EXPECT_EQ(device.getDevicePath(), 0);
    EXPECT_EQ(host.sleeper.Total(), 60u);
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
}

TEST_F(usb_device, EsxiWaitsForTheVolumeOfTheHost)
{
    host.identity.kernel = "VMkernel";
    host.runner.Script("lsusb", {{0, "Bus 001 Device 002: ID F5A1:0250 Controller\n"}});
    host.MakeDir("/vmfs/volumes/SECUPD");
    USBDevice device(host.env());
    device.setLabel("SECUPD");
    EXPECT_FALSE(device.isSGDriverLoaded());
    EXPECT_EQ(device.getDevicePath(), 1);
    EXPECT_EQ(device.getMountPath(), "/vmfs/volumes/SECUPD/");
    EXPECT_FALSE(device.UnmountPartition());
    // The volume stays listed: five rescans, two seconds apart.
    EXPECT_FALSE(device.CleanMountedPartition());
    EXPECT_EQ(host.sleeper.Total(), 2u + 5 * 2u);
}

// The whole collection on the stand-in host and the simulated controller.
TEST_F(usb_device, CollectorReadsTheControlFileFromTheMountedDisk)
{
    ipmisim::RecordingRunner ipmiRunner{0};
    ipmiRunner.When("lsmod", 0);
    ipmisim::ScopedRunner installRunner{ipmiRunner};
    ipmisim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(ipmisim::Scenario::Parse("use identity-branded\nuse pmdata\n", scenario, error)) << error;
    ipmisim::ScopedSimulator sim(scenario);

    AddControllerDisk();
    host.WriteFile("/proc/modules", "sg 40960 0 - Live 0x0000000000000000\n");
    for (const char *folder : kRuleFolders)
        host.MakeDir(folder);
    testsupport::ScratchFolder files;
    fs::create_directories(files.str() + "/zelp");
    testsupport::write_file(files.str() + "/zelp/ZELPCtrl.xml", "<ZELP><ALLOW_UPDATES>NO</ALLOW_UPDATES></ZELP>\n");
    PartitionMounter mounter(host.root() + "/dev/sdb", files.str());
    host.env().mounter = &mounter;
    host.MakeDir("/tmp");
    testsupport::ScratchFolder privateBase;
    pmdata::reset_update_control_flags_for_test();
    pmdata::collector_host().make_disk = [this] { return pmdata::make_usb_secupd_disk(host.env()); };
    pmdata::collector_host().folder_base = privateBase.str();

    EXPECT_EQ(pmdata::GetPMUpdateControlFlags(), 14);
    pmdata::collector_host() = pmdata::CollectorHost{};
    EXPECT_EQ(mounter.calls.size(), 1u);
    EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
    EXPECT_TRUE(fs::is_empty(privateBase.str()));
    for (const char *folder : kRuleFolders)
        EXPECT_TRUE(fs::is_empty(host.root() + folder)) << folder;
}

} // namespace
