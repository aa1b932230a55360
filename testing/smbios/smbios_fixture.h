// Builds SMBIOS entry points and structure tables for tests, and lays them
// out under a fixture root the way a server presents them: the kernel's
// firmware files, a physical-memory image standing in for /dev/mem, or the
// ESXi SMBIOS device. Everything is generated at test time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smbiosfix {

using Bytes = std::vector<std::uint8_t>;

// One structure: the formatted area after the four header bytes, then the
// string set (an empty set is written as two zero bytes).
struct Structure {
    std::uint8_t type = 0;
    Bytes formatted; // bytes from offset 4 on
    std::vector<std::string> strings;
    std::uint16_t handle = 0;
};

Bytes Encode(const Structure &s);
// The structures back to back, then an end-of-table structure (type 127)
// unless withEnd is false.
Bytes Table(const std::vector<Structure> &structures, bool withEnd = true);

// A 24-byte SMBIOS 3 entry point ("_SM3_") whose bytes sum to 0.
Bytes EntryPoint3(std::uint32_t tableMaxSize, std::uint64_t tableAddress);
// A 31-byte "_SM_" entry point with its "_DMI_" part and both checksums.
Bytes EntryPoint2(std::uint16_t tableLength, std::uint32_t tableAddress);

// The main fixture: BIOS (type 0) "Corvane Inc." / "2.19.1", system (type 1)
// "Corvane Inc." / "Model Q7" / serial "ABC1234", OEM strings (type 11)
// "Corvane System" and "26[1]", the maker's structure 208 with the two-byte
// system ID 0x0C66, a token structure 212 (token 0x5C: AND 0xF0, OR 0x01,
// then the 0xFFFF end), a slot (type 9) "SLOT 3" on bus 0x3B, devfn 0x00
// with slot ID 0x0003.
std::vector<Structure> MainStructures();
// Structure 208 with a one-byte system ID at offset 6.
Structure SystemIdStructure(std::uint8_t oneByte);
Structure SystemIdStructure16(std::uint16_t twoBytes);
// The main fixture's structures with those of one type replaced (or left
// out when replacement is empty).
std::vector<Structure> Replace(std::vector<Structure> structures, std::uint8_t type,
                               const std::vector<Structure> &replacement);

// A folder standing in for "/" of the server (removed with the object).
class Root {
public:
    Root();
    ~Root();
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    const std::string &path() const { return mPath; }

    // /sys/firmware/dmi/tables/{smbios_entry_point,DMI}.
    void WriteFirmwareFiles(const Bytes &entryPoint, const Bytes &table) const;
    // /dev/mem as a 1 MiB image: the entry point at physical entryAt (inside
    // 0xF0000..0xFFFFF), the table at tableAt.
    void WriteMemory(const Bytes &entryPoint, std::uint32_t entryAt, const Bytes &table, std::uint32_t tableAt) const;
    // Bytes at a physical address of the memory image (made when missing).
    void PokeMemory(std::uint32_t at, const Bytes &bytes) const;
    // /dev/char/mem/smbios: the entry point directly followed by the table.
    void WriteEsxiDevice(const Bytes &entryPoint, const Bytes &table) const;
    void WriteFile(const std::string &relative, const Bytes &bytes) const;

private:
    std::string mPath;
};

inline constexpr std::uint32_t kMemoryImageSize = 0x100000;

} // namespace smbiosfix
