// The SMBIOS reader on a server whose firmware presents arbitrary bytes. The
// first byte says where they appear: with its top bit set, on the ESXi SMBIOS
// device (entry point and table back to back); otherwise in the kernel's two
// firmware files, the entry point file holding that many bytes and the table
// file the rest. Every question the package program asks is then put.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "identity/smbios/smbios_information.h"
#include "identity/smbios/smbios_inventory.h"

namespace {

constexpr const char *kEntryPointFile = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char *kDmiFile = "/sys/firmware/dmi/tables/DMI";
constexpr const char *kEsxiDevice = "/dev/char/mem/smbios";
constexpr std::uint8_t kEsxiBit = 0x80;

// A folder standing in for the server's "/", removed when the run ends.
class ServerRoot {
public:
    ServerRoot()
    {
        char name[] = "/tmp/smbios-fuzz.XXXXXX";
        if (::mkdtemp(name) == nullptr)
            std::abort();
        m_path = name;
        for (const char *folder : {"/sys", "/sys/firmware", "/sys/firmware/dmi", "/sys/firmware/dmi/tables", "/dev",
                                   "/dev/char", "/dev/char/mem"})
            ::mkdir((m_path + folder).c_str(), 0700);
    }
    ~ServerRoot()
    {
        clear();
        for (const char *folder : {"/dev/char/mem", "/dev/char", "/dev", "/sys/firmware/dmi/tables",
                                   "/sys/firmware/dmi", "/sys/firmware", "/sys", ""})
            ::rmdir((m_path + folder).c_str());
    }
    ServerRoot(const ServerRoot &) = delete;
    ServerRoot &operator=(const ServerRoot &) = delete;

    const std::string &path() const { return m_path; }

    void clear() const
    {
        for (const char *file : {kEntryPointFile, kDmiFile, kEsxiDevice})
            ::unlink((m_path + file).c_str());
    }

    void write(const char *file, const std::uint8_t *bytes, std::size_t length) const
    {
        std::ofstream out(m_path + file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(length));
    }

private:
    std::string m_path;
};

void askEverything(CSMBIOSInventory &reader)
{
    reader.GetBiosVersion();
    reader.GetVendorName();
    reader.GetProductName();
    reader.GetManufacturerName();
    reader.GetSerialNumber();
    reader.GetOEMName();
    reader.GetSystemID();
    reader.findToken(0x5C);
    reader.GetCMOSEqEFIVarData();
    reader.getNVMERAIDMode();
    std::vector<std::string> oem;
    reader.getOEMStringsFromTable(oem, 0);
    SMBIOSSlotRequest request;
    request.structType = 9;
    request.valueOffset = 0x09;
    request.stringOffset = 0x04;
    reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x00, 0x0F, 0x10}, request);
    reader.GetDeviceCountMatchingStructNumber(9);
    std::string raw;
    reader.getDataFromTable(208, 6, 2, raw, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const ServerRoot root;
    if (size == 0)
        return 0;
    root.clear();
    const std::uint8_t *rest = data + 1;
    const std::size_t restLength = size - 1;
    if ((data[0] & kEsxiBit) != 0) {
        root.write(kEsxiDevice, rest, restLength);
    } else {
        const std::size_t entryLength = data[0] < restLength ? data[0] : restLength;
        root.write(kEntryPointFile, rest, entryLength);
        root.write(kDmiFile, rest + entryLength, restLength - entryLength);
    }
    getsmbiosinventory(root.path());
    std::free(get_manufacturer_name(root.path()));
    CSMBIOSInventory reader(root.path());
    if (reader.LoadBIOSTable())
        askEverything(reader);
    return 0;
}
