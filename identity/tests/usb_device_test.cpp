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

#include <algorithm>
#include <csignal>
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
    int DetachLazily(const std::string &target) override { return Unmount(target); }
    std::vector<hostvolumes::MountEntry> MountsAt(const std::string &target) override
    {
        if (target != mounted_)
            return {};
        return {hostvolumes::MountEntry{device_, "vfat"}};
    }
    std::vector<hostvolumes::fakes::FakeMounter::Call> calls;

private:
    std::string device_, files_, mounted_;
};

class usb_device : public ::testing::Test {
protected:
    // A SCSI disk on an emulated host: /dev/sd<letter> behind /dev/sg<n>,
    // host n, with its SCSI model in sysfs and a FAT image labelled so at
    // imageAt (the disk or its partition).
    void AddDisk(char letter, int hostNo, const std::string &model, const std::string &imageAt,
                 const std::string &label)
    {
        const std::string disk = std::string("sd") + letter;
        host.WriteFile("/sys/block/" + disk + "/device/model", model + std::string(16 - model.size(), ' ') + "\n");
        const std::string sgName = "sg" + std::to_string(hostNo);
        host.MakeDir("/sys/class/scsi_generic/" + sgName);
        auto &sg = host.probe.nodes["/dev/" + sgName];
        sg.emulated = true;
        sg.hasScsiId = true;
        sg.id.host_no = hostNo;
        auto &sd = host.probe.nodes["/dev/" + disk];
        sd.hasIdLun = true;
        sd.devId = static_cast<uint32_t>(hostNo) << 24;
        sd.bus = hostNo;
        make_fat_image(host.root() + imageAt, label);
    }
    // The controller's disk /dev/sdb on host 3: its SCSI model is the
    // partition's name, as the controller presents it.
    void AddControllerDisk(const std::string &imageAt = "/dev/sdb") { AddDisk('b', 3, "SECUPD", imageAt, "SECUPD"); }
    // A user's USB stick /dev/sda on host 2, FAT-labelled like the
    // controller's partition; its model is its own.
    void AddStick() { AddDisk('a', 2, "Flash Disk", "/dev/sda", "SECUPD"); }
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

// An administrator's file of the same name stays; a file with exactly this
// class's text is the leftover of a collection that was killed and goes.
// A missing rule folder is logged with the class's own text.
TEST_F(usb_device, RuleFileOfSomebodyElseIsLeftAloneOurLeftoverGoes)
{
    host.WriteFile("/etc/udev/rules.d/00-secupd-corvane.rules", "# the administrator's\n");
    host.WriteFile("/etc/udev/rules.d/98-secupdusb.rules", kRules98);
    USBDevice device(host.env());
    device.udevhalInstall();
    device.udevhalUninstall();
    EXPECT_EQ(read_file(host.root() + "/etc/udev/rules.d/00-secupd-corvane.rules"), "# the administrator's\n");
    EXPECT_FALSE(host.Exists("/etc/udev/rules.d/98-secupdusb.rules"));
    EXPECT_TRUE(host.Logged("/lib/udev/rules.d/ Path does not exists to copy udev file"));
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

// A user's stick labelled "SECUPD" found ahead of the controller's disk is
// passed over, untouched: the controller's own disk is mounted.
TEST_F(usb_device, DiskIsFoundByLabelAndMountedReadOnlyOnAPrivateFolder)
{
    AddStick();
    AddControllerDisk();
    const std::string stickBytes = read_file(host.root() + "/dev/sda");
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
    EXPECT_EQ(call.source, host.root() + "/dev/sdb");
    EXPECT_TRUE(host.LoggedPart("/dev/sda carries the label SECUPD but is not the controller's disk (its SCSI model "
                                "is \"Flash Disk\"); not used"));
    const std::string folder = device.getMountPath();
    EXPECT_EQ(call.target, host.root() + folder);
    EXPECT_THAT(folder, testing::StartsWith("/tmp/corvane-secupd-"));
    EXPECT_EQ(fs::status(host.root() + fs::path(folder).parent_path().string()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_TRUE(device.UnmountPartition());
    EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
    EXPECT_EQ(read_file(host.root() + "/dev/sda"), stickBytes);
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

// Only a stick: no disk is mounted, after the sixty tries.
TEST_F(usb_device, OnlyAStickIsNoDisk)
{
    AddStick();
    host.MakeDir("/tmp");
    USBDevice device(host.env());
    device.setLabel("SECUPD");
    EXPECT_EQ(device.getDevicePath(), 0);
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_EQ(host.sleeper.Total(), 60u);
    EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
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

namespace {

volatile std::sig_atomic_t g_programsStops = 0;
void recordProgramsStop(int)
{
    g_programsStops = g_programsStops + 1;
}

// The whole collection on the stand-in host and the simulated controller,
// whose disk holds an update-control file that forbids updates; rules
// script the controller beyond its identity and partition service. Checks
// that nothing is left behind and returns the permission mask.
struct Collection {
    int Run(FakeHost &host, const std::string &rules)
    {
        ipmisim::RecordingRunner ipmiRunner{0};
        ipmiRunner.When("lsmod", 0);
        ipmisim::ScopedRunner installRunner{ipmiRunner};
        ipmisim::Scenario scenario;
        std::string error;
        EXPECT_TRUE(ipmisim::Scenario::Parse("use identity-branded\nuse pmdata\n" + rules, scenario, error)) << error;
        ipmisim::ScopedSimulator sim(scenario);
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
        pmdata::collector_host().make_disk = [&host] { return pmdata::make_usb_secupd_disk(host.env()); };
        pmdata::collector_host().folder_base = privateBase.str();

        const int mask = pmdata::GetPMUpdateControlFlags();
        pmdata::collector_host() = pmdata::CollectorHost{};
        host.env().mounter = &host.mounter;
        mounts = mounter.calls.size();
        received = sim.controller.Received();
        EXPECT_TRUE(fs::is_empty(host.root() + "/tmp"));
        EXPECT_TRUE(fs::is_empty(privateBase.str()));
        for (const char *folder : kRuleFolders)
            EXPECT_TRUE(fs::is_empty(host.root() + folder)) << folder;
        return mask;
    }
    // The partition session was ended (30 A2 subcommand 01).
    bool SessionEnded() const
    {
        return std::any_of(received.begin(), received.end(), [](const ipmisim::Request &r) {
            return r.cmd == 0xA2 && !r.data.empty() && r.data[0] == 0x01;
        });
    }
    std::size_t mounts = 0;
    std::vector<ipmisim::Request> received;
};

} // namespace

TEST_F(usb_device, CollectorReadsTheControlFileFromTheMountedDisk)
{
    AddControllerDisk();
    Collection collection;
    EXPECT_EQ(collection.Run(host, ""), 14);
    EXPECT_EQ(collection.mounts, 1u);
    EXPECT_TRUE(collection.SessionEnded());
}

// SIGTERM while the controller exposes its partition: the collection ends
// through its own clean-up (no mount, partition session ended, rule files
// removed, nothing left in the private folders), every permission stays
// set, and the program's own handler learns of the stop afterwards.
TEST_F(usb_device, StopDuringTheCollectionEndsThroughItsCleanUp)
{
    struct sigaction recording {};
    struct sigaction before {};
    recording.sa_handler = recordProgramsStop;
    sigemptyset(&recording.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &recording, &before), 0);
    AddControllerDisk();
    Collection collection;
    EXPECT_EQ(collection.Run(host, "on 30 a2 21 -> signal 15 pass ; pass\n"), 15);
    hostvolumes::ClearStopRequest();
    ASSERT_EQ(::sigaction(SIGTERM, &before, nullptr), 0);
    EXPECT_EQ(g_programsStops, 1);
    EXPECT_EQ(collection.mounts, 0u);
    EXPECT_TRUE(collection.SessionEnded());
}

} // namespace
