/*
 * Generates SMBIOS data as bytes and lays it out in a temporary folder. Structures are encoded one
 * by one and joined into a table, an entry point is built separately from the length and address
 * the caller passes, and Root writes both in the layout a reader expects. The caller keeps the two
 * in agreement: nothing here compares the entry point's length or address with the actual table.
 */
#include "testing/smbios/smbios_fixture.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace smbiosfix {
namespace {

// Returns the byte that brings the range's sum to 0 modulo 256, so the checksum's own place must
// still be 0 when this runs. A sum of 0x1F0 gives 0x10; a sum of 0x200 gives 0x100, which the cast
// turns into 0.
std::uint8_t Checksum(const Bytes &bytes, std::size_t from, std::size_t count)
{
    unsigned sum = 0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

// Overwrites bytes in place, lowest first, and never grows the buffer: at + width must lie within
// it. 0x0C66 with width 2 becomes 66 0C.
void PutLE(Bytes &b, std::size_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes Words(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

} // namespace

Bytes Encode(const Structure &s)
{
    // The length byte counts the header and the formatted area but not the strings, so the
    // formatted area can hold at most 251 bytes. The main fixture's system structure has 21,
    // giving a length of 25.
    Bytes out{s.type, static_cast<std::uint8_t>(4 + s.formatted.size()), static_cast<std::uint8_t>(s.handle & 0xFF),
              static_cast<std::uint8_t>(s.handle >> 8)};
    out.insert(out.end(), s.formatted.begin(), s.formatted.end());
    for (const std::string &text : s.strings) {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    // Each string brings its own zero and one more closes the set; without strings this extra zero
    // makes up the required pair.
    if (s.strings.empty())
        out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes Table(const std::vector<Structure> &structures, bool withEnd)
{
    Bytes out;
    std::uint16_t handle = 0;
    // Works on a copy, so the caller's structures keep their handles; in the table they are
    // renumbered from 0 in order, whatever was set before.
    for (Structure s : structures) {
        s.handle = handle++;
        Bytes b = Encode(s);
        out.insert(out.end(), b.begin(), b.end());
    }
    if (withEnd) {
        Structure end;
        end.type = 127;
        end.handle = handle;
        Bytes b = Encode(end);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Bytes EntryPoint3(std::uint32_t tableMaxSize, std::uint64_t tableAddress)
{
    Bytes ep(24, 0);
    std::copy_n("_SM3_", 5, ep.begin());
    ep[6] = 0x18; // length
    ep[7] = 3;    // major
    ep[8] = 3;    // minor
    ep[10] = 1;   // entry point revision
    PutLE(ep, 12, tableMaxSize, 4);
    PutLE(ep, 16, tableAddress, 8);
    // Computed last because it covers all the other fields; a field changed afterwards would spoil
    // the sum.
    ep[5] = Checksum(ep, 0, ep.size());
    return ep;
}

Bytes EntryPoint2(std::uint16_t tableLength, std::uint32_t tableAddress)
{
    Bytes ep(31, 0);
    std::copy_n("_SM_", 4, ep.begin());
    ep[5] = 0x1F; // length
    ep[6] = 2;
    ep[7] = 8;
    std::copy_n("_DMI_", 5, ep.begin() + 0x10);
    PutLE(ep, 0x16, tableLength, 2);
    PutLE(ep, 0x18, tableAddress, 4);
    PutLE(ep, 0x1C, 12, 2); // number of structures
    ep[0x1E] = 0x28;
    // The inner checksum covers the 15 bytes from 0x10 to 0x1E and must come first, because the
    // outer one sums all 31 bytes, this one included.
    ep[0x15] = Checksum(ep, 0x10, 15);
    ep[4] = Checksum(ep, 0, ep.size());
    return ep;
}

Structure SystemIdStructure(std::uint8_t oneByte)
{
    return Structure{208, Words({0x01, 0x00, oneByte, 0x00, 0x00, 0x00}), {}, 0};
}

// 0xFE stands at offset 6, where the one-byte form has its ID, and the real ID follows at offset
// 8, low byte first: 0x0C66 is stored as 66 0C.
Structure SystemIdStructure16(std::uint16_t twoBytes)
{
    return Structure{208, Words({0x01, 0x00, 0xFE, 0x00, twoBytes & 0xFF, twoBytes >> 8}), {}, 0};
}

std::vector<Structure> MainStructures()
{
    Structure bios{
        0, Words({1, 2, 0x00, 0xF0, 3, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0}), {"Corvane Inc.", "2.19.1", "01/01/2024"}, 0};
    // These are one-based positions in the string list below: 1 is the maker and 4 the serial
    // "ABC1234". Reordering the strings changes which field each one fills.
    Bytes system = Words({1, 2, 3, 4});
    for (int i = 0; i < 16; ++i)
        system.push_back(static_cast<std::uint8_t>(0xA0 + i)); // UUID
    system.push_back(6);                                       // wake-up type
    Structure sys{1, system, {"Corvane Inc.", "Model Q7", "Not Specified", "ABC1234"}, 0};
    Structure oem{11, Words({2}), {"Corvane System", "26[1]"}, 0};
    Structure tokens{212,
                     Words({0x70, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // index/data ports
                            0x5C, 0x00, 0x10, 0xF0, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00}),
                     {},
                     0};
    // Slot: designation, type, width, usage, length, ID (u16 at 9),
    // characteristics, segment (u16 at 0x0D), bus at 0x0F, devfn at 0x10.
    Structure slot{
        9, Words({1, 0xA5, 0x0D, 0x04, 0x04, 0x03, 0x00, 0x0C, 0x01, 0x00, 0x00, 0x3B, 0x00}), {"SLOT 3"}, 0};
    return {bios, sys, oem, SystemIdStructure16(0x0C66), tokens, slot};
}

std::vector<Structure> Replace(std::vector<Structure> structures, std::uint8_t type,
                               const std::vector<Structure> &replacement)
{
    // The position is taken before the erase and stays valid after it, as nothing ahead of the
    // first match is removed. If the type is absent, the index is the size and the replacement
    // goes to the end.
    auto at = std::find_if(structures.begin(), structures.end(), [&](const Structure &s) { return s.type == type; });
    std::size_t index = static_cast<std::size_t>(at - structures.begin());
    structures.erase(
        std::remove_if(structures.begin(), structures.end(), [&](const Structure &s) { return s.type == type; }),
        structures.end());
    index = std::min(index, structures.size());
    structures.insert(structures.begin() + static_cast<std::ptrdiff_t>(index), replacement.begin(), replacement.end());
    return structures;
}

Root::Root()
{
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/smbios-root-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    mPath = tmpl;
}

Root::~Root()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(mPath, ec);
}

void Root::WriteFile(const std::string &relative, const Bytes &bytes) const
{
    // The path must not start with a slash: joining an absolute path would discard the root and
    // write to the real system.
    fs::path p = fs::path(mPath) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

void Root::WriteFirmwareFiles(const Bytes &entryPoint, const Bytes &table) const
{
    WriteFile("sys/firmware/dmi/tables/smbios_entry_point", entryPoint);
    WriteFile("sys/firmware/dmi/tables/DMI", table);
}

void Root::PokeMemory(std::uint32_t at, const Bytes &bytes) const
{
    fs::path p = fs::path(mPath) / "dev/mem";
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + p.string());
    // Setting the size keeps the bytes already there and fills new space with zeros, so several
    // pokes add up in one image. Bytes should end by 0x100000, as the next poke cuts off anything
    // beyond.
    bool ok = ::ftruncate(fd, kMemoryImageSize) == 0 &&
              ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + p.string());
}

void Root::WriteMemory(const Bytes &entryPoint, std::uint32_t entryAt, const Bytes &table, std::uint32_t tableAt) const
{
    // The entry point is written second, so it wins where the two ranges overlap.
    PokeMemory(tableAt, table);
    PokeMemory(entryAt, entryPoint);
}

void Root::WriteEsxiDevice(const Bytes &entryPoint, const Bytes &table) const
{
    Bytes all = entryPoint;
    all.insert(all.end(), table.begin(), table.end());
    WriteFile("dev/char/mem/smbios", all);
}

} // namespace smbiosfix
