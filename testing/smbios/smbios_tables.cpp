// Writes the kernel's two SMBIOS firmware files (smbios_entry_point, DMI) of
// the main fixture server into a folder, for end-to-end runs that put them
// at /sys/firmware/dmi/tables:
//     smbios_tables <folder> [manufacturer]
// The manufacturer replaces the system structure's maker name.
#include <fstream>
#include <iostream>
#include <string>

#include "testing/smbios/smbios_fixture.h"

using namespace smbiosfix;

namespace {

bool write(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: smbios_tables <folder> [manufacturer]\n";
        return 2;
    }
    std::vector<Structure> structures = MainStructures();
    if (argc == 3)
        for (Structure &s : structures)
            if (s.type == 1)
                s.strings.at(0) = argv[2];
    const std::string folder = argv[1];
    if (!write(folder + "/smbios_entry_point", EntryPoint3(0x1000, 0x7F000)) ||
        !write(folder + "/DMI", Table(structures))) {
        std::cerr << "smbios_tables: cannot write into " << folder << "\n";
        return 1;
    }
    return 0;
}
