// The SCSI scan over a fake /dev and /sys below a temporary root; the block
// devices are FAT images made with mkfs.fat.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/hostvolumes/FakeHost.h"

using namespace hostvolumes;
using hostvolumes::fakes::FakeHost;
using hostvolumes::fakes::FakeProbe;

namespace {

uint32_t devId(int host, int channel, int target, int lun)
{
    return static_cast<uint32_t>(target) | (static_cast<uint32_t>(lun) << 8) | (static_cast<uint32_t>(channel) << 16) |
           (static_cast<uint32_t>(host) << 24);
}

// A stand-in host with SCSI nodes, FAT images and sysfs facts.
class ScanHost : public FakeHost {
public:
    // An image with the label at the host path (no label: unformatted bytes).
    void Disk(const std::string &hostPath, const std::string &label)
    {
        WriteFile(hostPath, "");
        if (label.empty())
            return;
        HostEnvironment system;
        ASSERT_TRUE(system.Runner()
                        .Run({"mkfs.fat", "-F", "12", "-n", label, "-C", root() + hostPath + ".img", "512"}, false)
                        .Succeeded());
        std::filesystem::rename(root() + hostPath + ".img", root() + hostPath);
    }
    // An sg node of an emulated or other host, linked by address to a disk.
    void SgNode(const std::string &name, bool emulated, int hostNo, int target)
    {
        MakeDir("/sys/class/scsi_generic/" + name);
        FakeProbe::Node node;
        node.hasScsiId = true;
        node.emulated = emulated;
        node.id.host_no = hostNo;
        node.id.scsi_id = target;
        probe.nodes["/dev/" + name] = node;
    }
    void SdNode(const std::string &path, int hostNo, int target)
    {
        FakeProbe::Node node;
        node.hasIdLun = true;
        node.devId = devId(hostNo, 0, target, 0);
        node.bus = hostNo;
        probe.nodes[path] = node;
    }
    // What sysfs says of a disk: its SCSI model (padded as the kernel shows
    // it) and its host's driver; an empty text leaves the file out.
    void Sysfs(const std::string &disk, int hostNo, const std::string &model, const std::string &driver = "usb-storage")
    {
        if (!model.empty())
            WriteFile("/sys/block/" + disk + "/device/model", model + std::string(16 - model.size(), ' ') + "\n");
        if (!driver.empty())
            WriteFile("/sys/class/scsi_host/host" + std::to_string(hostNo) + "/proc_name", driver + "\n");
    }
};

class DeviceScan : public ::testing::Test {
protected:
    // The device the search finds ("" when none), in the given mode.
    std::string Found(bool emulatedMode, const ScanTexts &texts = EngineScanTexts())
    {
        CLinuxEnumerateDevices scan(emulatedMode, host.env(), texts);
        std::string path;
        EXPECT_TRUE(scan.GetDeviceWithLabel("SECUPD", path));
        return path;
    }
    ScanHost host;
};

TEST(DeviceLetters, NamingSequence)
{
    const std::pair<int, const char *> cases[] = {{0, "a"},     {25, "z"},    {26, "aa"},     {701, "zz"},
                                                  {702, "aaa"}, {728, "aba"}, {18277, "zzz"}, {18278, "xxxx"}};
    for (const auto &[index, letters] : cases)
        EXPECT_EQ(DeviceLetters(index), letters) << index;
}

TEST_F(DeviceScan, FindsTheLabelOnTheWholeDiskOrItsFirstPartition)
{
    host.SgNode("sg2", true, 3, 0);
    host.SgNode("sg3", true, 4, 0);
    host.SdNode("/dev/sdb", 3, 0);
    host.SdNode("/dev/sdc", 4, 0);
    host.Disk("/dev/sdb", "OTHER");
    host.Disk("/dev/sdc", "");
    host.Disk("/dev/sdc1", "SECUPD");
    host.Sysfs("sdb", 3, "OTHER");
    host.Sysfs("sdc", 4, "SECUPD");
    EXPECT_EQ(Found(false), "/dev/sdc1");
    EXPECT_TRUE(host.Logged("CEnumerateDevices::GetDeviceWithLabel -> found a device"));
}

// Byte-wise key order: /dev/sg10 before /dev/sg2. The label must be the
// wanted one exactly: "SECUPDX" is not "SECUPD".
TEST_F(DeviceScan, KeyOrderDecidesAndTheLabelMatchesExactly)
{
    host.SgNode("sg2", true, 2, 0);
    host.SgNode("sg10", true, 10, 0);
    host.SgNode("sg11", true, 11, 0);
    host.SdNode("/dev/sdb", 2, 0);
    host.SdNode("/dev/sdc", 10, 0);
    host.SdNode("/dev/sdd", 11, 0);
    host.Disk("/dev/sdb", "SECUPD");
    host.Disk("/dev/sdc", "SECUPDX");
    host.Disk("/dev/sdd", "SECUPD");
    for (const char *disk : {"sdb", "sdc", "sdd"})
        host.Sysfs(disk, 0, "SECUPD", "");
    CLinuxEnumerateDevices scan(false, host.env());
    std::string path;
    EXPECT_TRUE(scan.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "/dev/sdd");
    EXPECT_EQ(scan.Devices().begin()->first, "/dev/sg10");
    EXPECT_TRUE(host.Logged("SECUPDX    ")) << "the label is written as its 11 bytes";
}

// A disk of a host that is not emulated never enters the map, so it is
// never read; in emulated mode every answering disk is read, and sysfs
// tells whether its host is an emulated one.
TEST_F(DeviceScan, NonEmulatedHostsAreSkippedUnlessInEmulatedMode)
{
    host.SgNode("sg1", false, 1, 0);
    host.SgNode("sg2", true, 2, 0);
    host.SdNode("/dev/sda", 1, 0);
    host.SdNode("/dev/sdb", 2, 0);
    host.Disk("/dev/sda", "SECUPD");
    host.Disk("/dev/sdb", "MAS022");
    host.Sysfs("sda", 1, "SECUPD");
    host.Sysfs("sdb", 2, "MAS022");
    std::string path;
    CLinuxEnumerateDevices sgMode(false, host.env());
    EXPECT_TRUE(sgMode.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "");
    EXPECT_EQ(sgMode.Devices().count("/dev/sg1"), 0U);
    CLinuxEnumerateDevices emulated(true, host.env());
    EXPECT_TRUE(emulated.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "/dev/sda");
    EXPECT_EQ(emulated.Devices().at("/dev/sda").scsiId.host_no, 1);
}

// Only the controller's disk is used: an emulated USB storage host and the
// partition's name as SCSI model. Anything that cannot be proven is logged
// with the reason and never used.
TEST_F(DeviceScan, OnlyAProvenControllerDiskIsUsed)
{
    struct Case {
        bool sgMode;
        const char *model;  // "" : no model in sysfs
        const char *driver; // "" : no host in sysfs
        const char *reason; // "" : used
    } cases[] = {
        {false, "SECUPD", "usb-storage", ""},
        {true, "SECUPD", "", ""},
        {false, "Flash Disk", "usb-storage", "its SCSI model is \"Flash Disk\""},
        {true, "SECUPD2", "", "its SCSI model is \"SECUPD2\""},
        {false, "SECUPD", "ahci", "its SCSI host is \"ahci\", not an emulated USB storage host"},
        {false, "SECUPD", "", "its SCSI host cannot be read from sysfs"},
        {false, "", "usb-storage", "its SCSI model cannot be read from sysfs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + "/" + c.driver);
        ScanHost fresh;
        fresh.SgNode("sg2", true, 2, 0);
        fresh.SdNode("/dev/sdb", 2, 0);
        fresh.Disk("/dev/sdb", "SECUPD");
        fresh.Sysfs("sdb", 2, c.model, c.driver);
        CLinuxEnumerateDevices scan(!c.sgMode, fresh.env());
        std::string path;
        EXPECT_TRUE(scan.GetDeviceWithLabel("SECUPD", path));
        if (*c.reason == '\0') {
            EXPECT_EQ(path, "/dev/sdb");
        } else {
            EXPECT_EQ(path, "");
            EXPECT_TRUE(fresh.LoggedPart("/dev/sdb carries the label SECUPD but is not the controller's disk (" +
                                         std::string(c.reason) + "); not used"));
        }
    }
}

// A user's USB stick labelled "SECUPD" found ahead of the controller's disk
// is passed over for the controller's own.
TEST_F(DeviceScan, StickWithTheSameLabelAheadOfTheControllersDisk)
{
    host.SdNode("/dev/sdb", 2, 0);
    host.SdNode("/dev/sdc", 3, 0);
    host.Disk("/dev/sdb", "SECUPD");
    host.Disk("/dev/sdc", "SECUPD");
    host.Sysfs("sdb", 2, "Flash Disk");
    host.Sysfs("sdc", 3, "SECUPD");
    EXPECT_EQ(Found(true), "/dev/sdc");
}

TEST_F(DeviceScan, ListingFailuresEndTheSearch)
{
    std::string path;
    host.MakeDir("/sys/class/scsi_generic");
    CLinuxEnumerateDevices noEmulated(false, host.env());
    EXPECT_FALSE(noEmulated.GetDeviceWithLabel("SECUPD", path));
    EXPECT_TRUE(host.Logged("CEnumerateDevices::GetEumlatedSGDevices failed"));
    CLinuxEnumerateDevices packageProgram(false, host.env(), PackageProgramScanTexts());
    EXPECT_FALSE(packageProgram.GetDeviceWithLabel("SECUPD", path));
    EXPECT_TRUE(host.Logged("USBDevice::GetEmulatedSGDevices failed"));
    CLinuxEnumerateDevices noDisks(true, host.env());
    EXPECT_FALSE(noDisks.GetDeviceWithLabel("SECUPD", path));
    EXPECT_TRUE(host.Logged("CEnumerateDevices::GetSDDevices failed"));
}

// Without the sysfs folder the sg nodes are probed by name.
TEST_F(DeviceScan, ProbesSgNamesWithoutSysfs)
{
    host.probe.nodes["/dev/sga"] = FakeProbe::Node{};
    host.probe.nodes["/dev/sgfan"] = FakeProbe::Node{};
    CLinuxEnumerateDevices scan(false, host.env(), PackageProgramScanTexts());
    EXPECT_TRUE(scan.GetAllSGDevices());
    EXPECT_EQ(scan.SgDevicePaths(), (std::vector<std::string>{"/dev/sga", "/dev/sgfan"}));
    EXPECT_TRUE(host.Logged("USBDevice::GetAllSGDevices Start"));
}

// The package program writes the label as its directory entry up to the
// first NUL: the 11 name bytes and the volume-label attribute byte.
TEST_F(DeviceScan, PackageProgramWritesTheLabelAsItsEntry)
{
    host.SdNode("/dev/sdb", 2, 0);
    host.Disk("/dev/sdb", "SECUPD");
    host.Sysfs("sdb", 2, "SECUPD");
    EXPECT_EQ(Found(true, PackageProgramScanTexts()), "/dev/sdb");
    EXPECT_TRUE(host.Logged("SECUPD     \x08"));
    EXPECT_TRUE(host.Logged("USBDevice::GetDeviceWithLabel -> found a device"));
}

} // namespace
