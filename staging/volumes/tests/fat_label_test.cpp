// FAT labels of real images made with mkfs.fat and mtools, and of boot
// sectors built here for the cases a formatter never writes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "staging/volumes/HostVolumes.h"
#include "testing/support/scratch_folder.h"

using namespace hostvolumes;

namespace {

bool run(const std::vector<std::string> &argv)
{
    HostEnvironment system;
    return system.Runner().Run(argv, false).Succeeded();
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string labelOf(const std::string &path)
{
    std::optional<FatLabel> label = ReadFatLabelAt(path);
    return label ? label->name : "<none>";
}

class FatImages : public ::testing::Test {
protected:
    std::string Make(const std::string &name, const std::vector<std::string> &options, const std::string &kib)
    {
        std::string path = folder.file(name);
        std::vector<std::string> argv = {"mkfs.fat"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-C", path, kib});
        EXPECT_TRUE(run(argv)) << "mkfs.fat failed";
        return path;
    }
    testsupport::ScratchFolder folder{"fatimg-"};
};

TEST_F(FatImages, LabelsOfEachFatSize)
{
    EXPECT_EQ(labelOf(Make("f12.img", {"-F", "12", "-n", "SECUPD"}, "1024")), "SECUPD     ");
    EXPECT_EQ(labelOf(Make("f16.img", {"-F", "16", "-s", "1", "-n", "MAS022"}, "8192")), "MAS022     ");
    EXPECT_EQ(labelOf(Make("none.img", {"-F", "12"}, "1024")), "<none>");
}

// Two label entries in a FAT12 root directory: the later one counts.
TEST_F(FatImages, Fat12TakesTheLaterOfTwoLabelEntries)
{
    std::string path = Make("two.img", {"-F", "12", "-n", "FIRST"}, "1024");
    std::string bytes = readAll(path);
    auto u16 = [&](std::size_t at) {
        return static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8);
    };
    std::size_t root = (u16(14) + static_cast<uint8_t>(bytes[16]) * u16(22)) * u16(11);
    ASSERT_EQ(bytes.substr(root, 11), "FIRST      ");
    std::string second = "SECOND     ";
    second += '\x08';
    second.resize(32, '\0');
    bytes.replace(root + 32, 32, second);
    writeAll(path, bytes);
    EXPECT_EQ(labelOf(path), "SECOND     ");
}

// The label entry lies in the second cluster of the root directory, which
// is not the cluster after the first: only the FAT chain leads there.
TEST_F(FatImages, Fat32FollowsTheRootClusterChain)
{
    std::string path = Make("f32.img", {"-F", "32", "-s", "1"}, "36000");
    for (int i = 1; i <= 20; ++i) {
        std::string file = folder.file("f" + std::to_string(i));
        writeAll(file, std::to_string(i));
        ASSERT_TRUE(run({"mcopy", "-i", path, file, "::F" + std::to_string(i) + ".TXT"}));
    }
    ASSERT_TRUE(run({"mlabel", "-i", path, "::SECUPD"}));
    EXPECT_EQ(labelOf(path), "SECUPD     ");
}

TEST(FatLabel, MissingOrEmptyDevice)
{
    testsupport::ScratchFolder folder{"fatimg-"};
    EXPECT_EQ(labelOf(folder.file("absent")), "<none>");
    writeAll(folder.file("empty"), "");
    std::optional<FatLabel> label;
    std::string empty;
    ByteReader reader = [](uint64_t, uint8_t *, std::size_t) -> long long { return 0; };
    EXPECT_EQ(ReadFatLabel(reader, 0, label), -1);
}

// A boot sector built field by field over an in-memory device.
struct Volume {
    std::vector<uint8_t> bytes;
    explicit Volume(std::size_t size) : bytes(size, 0) {}
    void u8(std::size_t at, uint8_t v) { bytes[at] = v; }
    void u16(std::size_t at, uint16_t v)
    {
        bytes[at] = v & 0xFF;
        bytes[at + 1] = v >> 8;
    }
    void u32(std::size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = (v >> (8 * i)) & 0xFF;
    }
    void text(std::size_t at, const char *t) { std::memcpy(bytes.data() + at, t, std::strlen(t)); }
    void label(std::size_t at, const char *name)
    {
        std::memset(bytes.data() + at, ' ', 11);
        std::memcpy(bytes.data() + at, name, std::strlen(name));
        bytes[at + 11] = 0x08;
    }
    // A FAT12-sized volume: 512-byte sectors, given reserved sectors, one
    // FAT of one sector, 2 sectors per cluster.
    static Volume Fat12(std::size_t size, uint16_t reserved, uint16_t rootEntries)
    {
        Volume v(size);
        v.u16(11, 512);
        v.u8(13, 2);
        v.u16(14, reserved);
        v.u8(16, 1);
        v.u16(17, rootEntries);
        v.u16(19, static_cast<uint16_t>(size / 512));
        v.u16(22, 1);
        v.text(54, "FAT12   ");
        return v;
    }
    std::size_t rootOffset() const { return (bytes[14] + (bytes[15] << 8) + bytes[16] * 1) * 512; }
    int Read(std::optional<FatLabel> &found) const
    {
        ByteReader reader = [this](uint64_t offset, uint8_t *buffer, std::size_t size) -> long long {
            if (offset >= bytes.size())
                return 0;
            std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, n);
            return static_cast<long long>(n);
        };
        return ReadFatLabel(reader, 0, found);
    }
};

TEST(FatLabel, BootSectorChecks)
{
    std::optional<FatLabel> found;
    Volume plain = Volume::Fat12(64 * 1024, 1, 16);
    plain.label(plain.rootOffset(), "SECUPD");
    EXPECT_EQ(plain.Read(found), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "SECUPD     ");
    EXPECT_EQ(found->entry[11], 0x08);

    Volume mswin = plain;
    std::memset(mswin.bytes.data() + 54, 0, 8);
    mswin.text(82, "MSWIN4.1");
    found.reset();
    EXPECT_EQ(mswin.Read(found), 0);
    EXPECT_TRUE(found);

    Volume noMagic = plain;
    std::memset(noMagic.bytes.data() + 54, 0, 8);
    found.reset();
    EXPECT_EQ(noMagic.Read(found), 0);
    EXPECT_FALSE(found);

    Volume smallSectors = plain;
    smallSectors.u16(11, 256);
    EXPECT_EQ(smallSectors.Read(found), -1);
    Volume hugeSectors = plain;
    hugeSectors.u16(11, 8192);
    EXPECT_EQ(hugeSectors.Read(found), -1);

    Volume shortDevice(300);
    EXPECT_EQ(shortDevice.Read(found), -1);
}

// Sizes that do not add up give no label and read nothing out of bounds.
TEST(FatLabel, InconsistentBootSectorsHaveNoLabel)
{
    struct Case {
        const char *name;
        std::size_t at;
        int width;
        uint32_t value;
    };
    const Case cases[] = {
        {"zero sectors per cluster", 13, 8, 0},
        {"zero FATs", 16, 8, 0},
        {"zero FAT size", 22, 16, 0},
        {"FAT area beyond the volume", 22, 16, 0xFFFF},
        {"root directory beyond the volume", 17, 16, 0xFFFF},
    };
    for (const Case &c : cases) {
        Volume v = Volume::Fat12(64 * 1024, 1, 16);
        v.label(v.rootOffset(), "SECUPD");
        if (c.width == 8)
            v.u8(c.at, static_cast<uint8_t>(c.value));
        else
            v.u16(c.at, static_cast<uint16_t>(c.value));
        std::optional<FatLabel> found;
        EXPECT_EQ(v.Read(found), 0) << c.name;
        EXPECT_FALSE(found) << c.name;
    }
}

// A root directory of 4096 entries (128 KiB) that starts beyond the first
// 0x11000 bytes is read window by window; the label sits deep inside it.
TEST(FatLabel, RootDirectoryBeyondTheFirstWindow)
{
    Volume v = Volume::Fat12(1024 * 1024, 200, 4096);
    std::size_t root = v.rootOffset();
    ASSERT_GT(root, 0x11000U);
    for (std::size_t e = 0; e < 3000; ++e)
        v.u8(root + e * 32 + 11, 0x20); // ordinary files
    v.label(root + 3000 * 32, "DEEP");
    std::optional<FatLabel> found;
    EXPECT_EQ(v.Read(found), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "DEEP       ");
}

// FAT32 with clusters larger than the 4096-byte window, a chain that loops
// on itself, and a root cluster below 2.
TEST(FatLabel, Fat32LargeClustersAndBadChains)
{
    auto fat32 = [](uint8_t sectorsPerCluster, uint32_t rootCluster) {
        Volume v(4 * 1024 * 1024);
        v.u16(11, 512);
        v.u8(13, sectorsPerCluster);
        v.u16(14, 32);
        v.u8(16, 1);
        v.u32(32, 4 * 1024 * 1024 / 512);
        v.u32(36, 8);
        v.u32(44, rootCluster);
        v.text(82, "FAT32   ");
        return v;
    };
    // Many clusters are needed for FAT32: pretend a large volume.
    Volume big = fat32(1, 2);
    big.u32(32, 0x00200000);
    std::size_t data = (32 + 8) * 512;
    for (std::size_t e = 0; e < 16; ++e)
        big.u8(data + e * 32 + 11, 0x20);
    big.u32(32 * 512 + 2 * 4, 2); // cluster 2 -> 2: a loop
    std::optional<FatLabel> found;
    EXPECT_EQ(big.Read(found), 0);
    EXPECT_FALSE(found);

    Volume wide = fat32(16, 2); // 8 KiB clusters
    wide.u32(32, 0x00200000);
    for (std::size_t e = 0; e < 200; ++e)
        wide.u8(data + e * 32 + 11, 0x20);
    wide.label(data + 200 * 32, "WIDE");
    found.reset();
    EXPECT_EQ(wide.Read(found), 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "WIDE       ");

    Volume low = fat32(1, 1);
    low.u32(32, 0x00200000);
    found.reset();
    EXPECT_EQ(low.Read(found), 0);
    EXPECT_FALSE(found);
}

} // namespace
