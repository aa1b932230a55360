// Reader of the server's SMBIOS structure table: the kernel's firmware
// files, physical memory through /dev/mem, or the ESXi SMBIOS device. Every
// field read is bounded by its structure's formatted length and every string
// walk by the end of the table, so a short or corrupt table gives empty
// texts and false, never a read outside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Slot lookup by bus and device/function: the two byte values a structure
// must hold at the two offsets.
struct SMBIOSBDFMatch {
    std::uint32_t busNumber;
    std::uint32_t deviceFunction;
    std::uint32_t busOffset;
    std::uint32_t deviceFunctionOffset;
};

// What to read of the matching structure: its type, the offset of a 16-bit
// field and the offset of a string-number field; the outputs follow.
struct SMBIOSSlotRequest {
    std::uint32_t structType = 0;
    std::uint32_t valueOffset = 0;
    std::uint32_t stringOffset = 0;
    std::string text;
    std::uint16_t value = 0;
};

// One structure found in the table: its start, formatted length (cut to the
// table) and the end of the table for its string set.
struct SMBIOSStructView {
    const std::uint8_t *start = nullptr;
    std::size_t formatted = 0;
    const std::uint8_t *tableEnd = nullptr;

    // The byte at an offset of the formatted area; false beyond it.
    bool byteAt(std::size_t offset, std::uint8_t &out) const;
    // String number n of the string set (n from 1; 0 gives ""); false when
    // the set holds fewer strings.
    bool stringAt(unsigned n, std::string &out) const;
};

class CSMBIOSInventory {
public:
    // root prefixes every fixed path ("" on a server; a fixture folder in
    // tests).
    explicit CSMBIOSInventory(std::string root = {});
    virtual ~CSMBIOSInventory();
    CSMBIOSInventory(const CSMBIOSInventory &) = delete;
    CSMBIOSInventory &operator=(const CSMBIOSInventory &) = delete;

    bool LoadBIOSTable();
    void Terminate();

    bool FetchRawBIOSTable();
    bool FetchRawBIOSTableLinux();
    bool FetchRawBIOSTableLinuxFromDMI();
    bool FreeRawBIOSTable();
    static bool ReadFileToBuffer(const std::string &path, std::vector<std::uint8_t> &out);
    static bool ValidateEntryPoint(const std::uint8_t *buffer, std::size_t length);
    // The 15 bytes at p (the intermediate part of a 32-bit entry point).
    static bool ValidateIntermediateAnchor(const std::uint8_t *p);
    // Bytes of physical memory (one page mapped for the read).
    bool GetValueByOffset(std::uint64_t physicalAddress, std::size_t length, std::uint8_t *out);

    bool getSMBIOSStruct(SMBIOSStructView &out, std::uint8_t type, int instance);
    // Type 208: `length` raw bytes at the offset. Type 11: string number
    // `offsetOrString`. Other types: the string whose number the byte at the
    // offset holds.
    bool getDataFromTable(std::uint8_t type, std::uint32_t offsetOrString, std::size_t length, std::string &out,
                          int instance);

    std::string GetBiosVersion();
    std::string GetVendorName();
    std::string GetProductName();
    std::string GetManufacturerName();
    std::string GetSerialNumber();
    std::string GetOEMName();
    std::string GetSystemID();
    std::string GetSystemIdFromMemory();

    bool findToken(std::uint16_t token);
    bool GetCMOSEqEFIVarData();
    bool getOEMStringsFromTable(std::vector<std::string> &strings, int instance);
    bool getNVMERAIDMode();
    bool GetDataWithMatchingBDF(const SMBIOSBDFMatch &match, SMBIOSSlotRequest &request);
    int GetDeviceCountMatchingStructNumber(std::uint8_t type);
    bool IsCorvaneSystem(const std::string &text);

    bool HasTable() const { return m_table != nullptr; }
    std::uint8_t TokenFlagValue() const { return m_tokenFlagValue; }
    void SetTokenFlagValue(std::uint8_t value) { m_tokenFlagValue = value; }

private:
    std::string path(const char *fixed) const { return m_root + fixed; }
    bool fetchFromPhysicalMemory(int fd);
    bool fetchFromEsxiDevice(int fd);
    bool mapTable(int fd, std::uint32_t address, std::uint16_t length);
    std::string stringField(std::uint8_t type, std::uint32_t offset, const char *name, const char *failure);
    // Calls visit for each token entry of the token structures until it
    // returns true; true when it did.
    template <typename Visit>
    bool scanTokens(Visit visit);

    std::uint8_t m_tokenFlagValue = 0;
    const std::uint8_t *m_table = nullptr;
    std::uint32_t m_tableLength = 0;
    std::vector<std::uint8_t> m_ownedTable;
    void *m_mapping = nullptr;
    std::size_t m_mappingLength = 0;
    std::string m_root;
};
