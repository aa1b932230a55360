// The FAT volume label of a device: boot sector, then the FAT12/16 root
// directory or the FAT32 root-directory cluster chain. The device content
// is outside input (any USB disk may carry the label), so every size is
// checked and every walk covers only bytes that were actually read.
#include "staging/volumes/HostVolumes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hostvolumes {

namespace {

constexpr uint64_t kHeadSize = 0x11000;
constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kEntrySize = 32;
constexpr uint8_t kVolumeLabelAttribute = 0x08;
constexpr unsigned kMaxRootClusters = 99;
constexpr uint32_t kClusterMask = 0x0FFFFFFF;
constexpr uint32_t kEndOfChain = 0x0FFFFFF8;

// Bytes read from the device: the first 0x11000 bytes in one buffer that is
// refilled from byte 0 when a request reaches beyond it, anything further
// out through a 4096-byte window.
struct device {
    const ByteReader &read;
    std::vector<uint8_t> head;
    uint64_t headLength = 0;
    std::vector<uint8_t> window;
    uint64_t windowOffset = 0;
    uint64_t windowLength = 0;
};

long long readFully(const ByteReader &read, uint64_t offset, uint8_t *buffer, std::size_t size)
{
    long long got = read(offset, buffer, size);
    return got < 0 ? 0 : got;
}

// Bytes [offset, offset + size) of the device, or null; size is at most
// kWindowSize beyond the head.
const uint8_t *get_buffer(device &dev, uint64_t offset, std::size_t size)
{
    uint64_t end = offset + size;
    if (end <= kHeadSize) {
        if (dev.head.empty())
            dev.head.resize(kHeadSize);
        if (dev.headLength >= end)
            return dev.head.data() + offset;
        dev.headLength = static_cast<uint64_t>(readFully(dev.read, 0, dev.head.data(), end));
        return dev.headLength >= end ? dev.head.data() + offset : nullptr;
    }
    if (size > kWindowSize)
        return nullptr;
    if (dev.window.empty())
        dev.window.resize(kWindowSize);
    if (offset >= dev.windowOffset && end <= dev.windowOffset + dev.windowLength)
        return dev.window.data() + (offset - dev.windowOffset);
    dev.windowOffset = offset;
    dev.windowLength = static_cast<uint64_t>(readFully(dev.read, offset, dev.window.data(), size));
    return dev.windowLength >= size ? dev.window.data() : nullptr;
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool isFatBootSector(const uint8_t *vs)
{
    auto at = [vs](std::size_t offset, const char *text) {
        return std::memcmp(vs + offset, text, std::strlen(text)) == 0;
    };
    return at(82, "MSWIN") || at(82, "FAT32   ") || at(54, "FAT16   ") || at(54, "MSDOS") || at(54, "FAT12   ");
}

// The boot-sector numbers the walk needs, checked to add up.
struct Geometry {
    uint64_t bytesPerSector = 0;
    uint64_t sectorsPerCluster = 0;
    uint64_t reservedSectors = 0;
    uint64_t rootEntries = 0;
    uint64_t rootStart = 0; // first root-directory sector
    uint64_t clusters = 0;
    uint32_t rootCluster = 0;
};

bool readGeometry(const uint8_t *vs, Geometry &g)
{
    g.bytesPerSector = le16(vs + 11);
    g.sectorsPerCluster = vs[13];
    g.reservedSectors = le16(vs + 14);
    uint64_t fats = vs[16];
    g.rootEntries = le16(vs + 17);
    uint64_t sectors = le16(vs + 19) != 0 ? le16(vs + 19) : le32(vs + 32);
    uint64_t fatSize = le16(vs + 22) != 0 ? le16(vs + 22) : le32(vs + 36);
    g.rootCluster = le32(vs + 44);
    if (g.sectorsPerCluster == 0 || fats == 0 || fatSize == 0)
        return false;
    uint64_t rootSectors = (g.rootEntries * kEntrySize + g.bytesPerSector - 1) / g.bytesPerSector;
    g.rootStart = g.reservedSectors + fats * fatSize;
    if (sectors < g.rootStart + rootSectors)
        return false;
    g.clusters = (sectors - rootSectors - g.rootStart) / g.sectorsPerCluster;
    return true;
}

enum class Walk { Continue, Stop };

// Visits the 32-byte entries of [offset, offset + size) in pieces the
// buffer can hold; false when a piece could not be read.
template <typename Visitor>
bool walkEntries(device &dev, uint64_t offset, uint64_t size, Visitor visit)
{
    while (size >= kEntrySize) {
        auto piece = static_cast<std::size_t>(std::min<uint64_t>(size, kWindowSize));
        piece -= piece % kEntrySize;
        const uint8_t *bytes = get_buffer(dev, offset, piece);
        if (bytes == nullptr)
            return false;
        for (std::size_t at = 0; at < piece; at += kEntrySize) {
            if (visit(bytes + at) == Walk::Stop)
                return true;
        }
        offset += piece;
        size -= piece;
    }
    return true;
}

void keepLabel(const uint8_t *entry, std::optional<FatLabel> &label)
{
    FatLabel found;
    std::memcpy(found.entry, entry, kEntrySize);
    found.name.assign(reinterpret_cast<const char *>(entry), 11);
    found.name.resize(std::strlen(found.name.c_str()));
    label = found;
}

// FAT12 and FAT16: the fixed root directory; the last label entry counts.
void readRootDirectory(device &dev, uint64_t offset, const Geometry &g, std::optional<FatLabel> &label)
{
    walkEntries(dev, offset + g.rootStart * g.bytesPerSector, g.rootEntries * kEntrySize, [&](const uint8_t *entry) {
        if (entry[11] == 0)
            return Walk::Stop;
        if (entry[11] == kVolumeLabelAttribute)
            keepLabel(entry, label);
        return Walk::Continue;
    });
}

// FAT32: the root directory's cluster chain; the first label entry counts.
void readRootClusters(device &dev, uint64_t offset, const Geometry &g, std::optional<FatLabel> &label)
{
    uint64_t clusterSize = g.sectorsPerCluster * g.bytesPerSector;
    uint32_t cluster = g.rootCluster & kClusterMask;
    for (unsigned n = 0; n < kMaxRootClusters && cluster >= 2 && cluster < kEndOfChain; ++n) {
        uint64_t start = offset + (g.rootStart + g.sectorsPerCluster * (cluster - 2)) * g.bytesPerSector;
        bool done = false;
        if (!walkEntries(dev, start, clusterSize,
                         [&](const uint8_t *entry) {
                             done = entry[11] == 0 || entry[11] == kVolumeLabelAttribute;
                             if (entry[11] == kVolumeLabelAttribute)
                                 keepLabel(entry, label);
                             return done ? Walk::Stop : Walk::Continue;
                         }) ||
            done)
            return;
        const uint8_t *fatEntry = get_buffer(dev, offset + g.reservedSectors * g.bytesPerSector + cluster * 4ULL, 4);
        if (fatEntry == nullptr)
            return;
        cluster = le32(fatEntry) & kClusterMask;
    }
}

} // namespace

int ReadFatLabel(const ByteReader &reader, uint64_t offset, std::optional<FatLabel> &label)
{
    device dev{reader, {}, 0, {}, 0, 0};
    const uint8_t *vs = get_buffer(dev, offset, 512);
    if (vs == nullptr)
        return -1;
    if (!isFatBootSector(vs))
        return 0;
    uint16_t bytesPerSector = le16(vs + 11);
    if (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 && bytesPerSector != 4096)
        return -1;
    Geometry g;
    if (!readGeometry(vs, g))
        return 0;
    if (g.clusters < 65525)
        readRootDirectory(dev, offset, g, label);
    else
        readRootClusters(dev, offset, g, label);
    return 0;
}

std::optional<FatLabel> ReadFatLabelAt(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    ByteReader reader = [fd](uint64_t offset, uint8_t *buffer, std::size_t size) -> long long {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return done > 0 ? static_cast<long long>(done) : -1;
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<long long>(done);
    };
    std::optional<FatLabel> label;
    ReadFatLabel(reader, 0, label);
    ::close(fd);
    return label;
}

} // namespace hostvolumes
