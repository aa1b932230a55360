// The SMBIOS reader on a server whose firmware presents arbitrary bytes. The
// first byte says where they appear: with its top bit set, on the ESXi SMBIOS
// device (entry point and table back to back); otherwise in the kernel's two
// firmware files, the entry point file holding that many bytes and the table
// file the rest. Every question the package program asks is then put.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "identity/smbios/smbios_information.h"
#include "identity/smbios/smbios_inventory.h"
#include "testing/smbios/smbios_fixture.h"

namespace {

constexpr std::uint8_t kEsxiBit = 0x80;

// Leaves the fixture root without the firmware files and devices of the
// previous input, so each input is read by the road it chose.
void clearServer(const smbiosfix::Root &root)
{
    std::error_code ignored;
    for (const char *top : {"sys", "dev"})
        std::filesystem::remove_all(std::filesystem::path(root.path()) / top, ignored);
}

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
    static const smbiosfix::Root root;
    if (size == 0)
        return 0;
    clearServer(root);
    const smbiosfix::Bytes rest(data + 1, data + size);
    if ((data[0] & kEsxiBit) != 0) {
        root.WriteEsxiDevice(rest, {});
    } else {
        const std::size_t entryLength = data[0] < rest.size() ? data[0] : rest.size();
        const auto split = rest.begin() + static_cast<std::ptrdiff_t>(entryLength);
        root.WriteFirmwareFiles(smbiosfix::Bytes(rest.begin(), split), smbiosfix::Bytes(split, rest.end()));
    }
    getsmbiosinventory(root.path());
    std::free(get_manufacturer_name(root.path()));
    CSMBIOSInventory reader(root.path());
    if (reader.LoadBIOSTable())
        askEverything(reader);
    return 0;
}
