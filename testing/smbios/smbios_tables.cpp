// Writes the kernel's two SMBIOS firmware files (smbios_entry_point, DMI) of
// the main fixture server into a folder, for end-to-end runs that put them
// at /sys/firmware/dmi/tables:
//     smbios_tables <folder> [manufacturer] [--odd-strings]
// The manufacturer replaces the system structure's maker name; with
// --odd-strings the BIOS and system strings hold bytes that are no text.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testing/smbios/smbios_fixture.h"

using namespace smbiosfix;

namespace {

bool write(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Strings as firmware may hold them: control characters, Latin-1 0xE9,
// 0xFF and a lone continuation byte (the OEM string stays, so the maker's
// system ID is still there).
void use_odd_strings(std::vector<Structure> &structures)
{
    for (Structure &s : structures) {
        if (s.type == 0) {
            s.strings.at(0) = "Corvane\x7FInc\x01.";
            s.strings.at(1) = "2.19\x80.1";
        } else if (s.type == 1) {
            s.strings.at(1) = "Model\x01Q7\x1F";
            s.strings.at(3) = "SN\xE9\xFF";
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool odd = !args.empty() && args.back() == "--odd-strings";
    if (odd)
        args.pop_back();
    if (args.empty() || args.size() > 2) {
        std::cerr << "usage: smbios_tables <folder> [manufacturer] [--odd-strings]\n";
        return 2;
    }
    std::vector<Structure> structures = MainStructures();
    if (args.size() == 2)
        for (Structure &s : structures)
            if (s.type == 1)
                s.strings.at(0) = args[1];
    if (odd)
        use_odd_strings(structures);
    const std::string folder = args[0];
    if (!write(folder + "/smbios_entry_point", EntryPoint3(0x1000, 0x7F000)) ||
        !write(folder + "/DMI", Table(structures))) {
        std::cerr << "smbios_tables: cannot write into " << folder << "\n";
        return 1;
    }
    return 0;
}
