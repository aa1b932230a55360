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

class DeviceScan : public ::testing::Test {
protected:
    // An image with the label at the host path (no label: unformatted bytes).
    void Disk(const std::string &hostPath, const std::string &label)
    {
        host.WriteFile(hostPath, "");
        if (label.empty())
            return;
        HostEnvironment system;
        ASSERT_TRUE(system.Runner()
                        .Run({"mkfs.fat", "-F", "12", "-n", label, "-C", host.root() + hostPath + ".img", "512"}, false)
                        .Succeeded());
        std::filesystem::rename(host.root() + hostPath + ".img", host.root() + hostPath);
    }
    // An sg node of an emulated or other host, linked by address to a disk.
    void SgNode(const std::string &name, bool emulated, int hostNo, int target)
    {
        host.MakeDir("/sys/class/scsi_generic/" + name);
        FakeProbe::Node node;
        node.hasScsiId = true;
        node.emulated = emulated;
        node.id.host_no = hostNo;
        node.id.scsi_id = target;
        host.probe.nodes["/dev/" + name] = node;
    }
    void SdNode(const std::string &path, int hostNo, int target)
    {
        FakeProbe::Node node;
        node.hasIdLun = true;
        node.devId = devId(hostNo, 0, target, 0);
        node.bus = hostNo;
        host.probe.nodes[path] = node;
    }
    FakeHost host;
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
    SgNode("sg2", true, 3, 0);
    SgNode("sg3", true, 4, 0);
    SdNode("/dev/sdb", 3, 0);
    SdNode("/dev/sdc", 4, 0);
    Disk("/dev/sdb", "OTHER");
    Disk("/dev/sdc", "");
    Disk("/dev/sdc1", "SECUPD");
    CLinuxEnumerateDevices scan(false, host.env());
    std::string path;
    EXPECT_TRUE(scan.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "/dev/sdc1");
    EXPECT_TRUE(host.Logged("CEnumerateDevices::GetDeviceWithLabel -> found a device"));
}

// Byte-wise key order: /dev/sg10 before /dev/sg2; the label matches on its
// first characters only.
TEST_F(DeviceScan, KeyOrderDecidesAndPrefixMatches)
{
    SgNode("sg2", true, 2, 0);
    SgNode("sg10", true, 10, 0);
    SdNode("/dev/sdb", 2, 0);
    SdNode("/dev/sdc", 10, 0);
    Disk("/dev/sdb", "SECUPD");
    Disk("/dev/sdc", "SECUPDX");
    CLinuxEnumerateDevices scan(false, host.env());
    std::string path;
    EXPECT_TRUE(scan.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "/dev/sdc");
    EXPECT_EQ(scan.Devices().begin()->first, "/dev/sg10");
}

// A disk of a host that is not emulated never enters the map, so it is
// never read; in emulated mode every answering disk is a candidate.
TEST_F(DeviceScan, NonEmulatedHostsAreSkippedUnlessInEmulatedMode)
{
    SgNode("sg1", false, 1, 0);
    SgNode("sg2", true, 2, 0);
    SdNode("/dev/sda", 1, 0);
    SdNode("/dev/sdb", 2, 0);
    Disk("/dev/sda", "SECUPD");
    Disk("/dev/sdb", "MAS022");
    std::string path;
    CLinuxEnumerateDevices sgMode(false, host.env());
    EXPECT_TRUE(sgMode.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "");
    EXPECT_EQ(sgMode.Devices().count("/dev/sg1"), 0U);
    CLinuxEnumerateDevices emulated(true, host.env());
    EXPECT_TRUE(emulated.GetDeviceWithLabel("SECUPD", path));
    EXPECT_EQ(path, "/dev/sda");
}

TEST_F(DeviceScan, ListingFailuresEndTheSearch)
{
    std::string path;
    host.MakeDir("/sys/class/scsi_generic");
    CLinuxEnumerateDevices noEmulated(false, host.env());
    EXPECT_FALSE(noEmulated.GetDeviceWithLabel("SECUPD", path));
    EXPECT_TRUE(host.Logged("CEnumerateDevices::GetEumlatedSGDevices failed"));
    CLinuxEnumerateDevices noDisks(true, host.env());
    EXPECT_FALSE(noDisks.GetDeviceWithLabel("SECUPD", path));
    EXPECT_TRUE(host.Logged("CEnumerateDevices::GetSDDevices failed"));
}

// Without the sysfs folder the sg nodes are probed by name.
TEST_F(DeviceScan, ProbesSgNamesWithoutSysfs)
{
    host.probe.nodes["/dev/sga"] = FakeProbe::Node{};
    host.probe.nodes["/dev/sgfan"] = FakeProbe::Node{};
    CLinuxEnumerateDevices scan(false, host.env(), "USBDevice");
    EXPECT_TRUE(scan.GetAllSGDevices());
    EXPECT_EQ(scan.SgDevicePaths(), (std::vector<std::string>{"/dev/sga", "/dev/sgfan"}));
    EXPECT_TRUE(host.Logged("USBDevice::GetAllSGDevices Start"));
}

} // namespace
