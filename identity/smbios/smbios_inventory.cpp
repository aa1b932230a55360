/*
 * Finds the SMBIOS table of the running machine and answers questions about it, from BIOS and
 * system strings to tokens and slot fields. Loading tries the firmware files under /sys first,
 * then physical memory, then the ESXi device, and leaves the bytes behind m_table and
 * m_tableLength, backed by either an owned vector or a memory mapping. Queries walk those bytes
 * structure by structure through one template and get a bounded view of a structure, from which
 * bytes and numbered strings are taken. A table has to be loaded before a query can find anything,
 * and views point into it, so they must not outlive a reload or a free. The system ID has a second
 * route that reads physical memory directly.
 */
#include "identity/smbios/smbios_inventory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace {

constexpr const char *kEntryPointFile = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr const char *kDmiFile = "/sys/firmware/dmi/tables/DMI";
constexpr const char *kPhysicalMemory = "/dev/mem";
constexpr const char *kEsxiDevice = "/dev/char/mem/smbios";
constexpr const char *kDebugMarker = "zelpdebuglog";
constexpr const char *kDebugLog = "baseutils.log";
constexpr const char *kCorvaneOemName = "Corvane System";

// The 32-bit entry point of a BIOS machine is searched for in this stretch below 1 MiB.
constexpr std::uint64_t kEntryWindowStart = 0xF0000;
constexpr std::size_t kEntryWindowLength = 0xFFFF;
constexpr std::size_t kEsxiEntryPointLength = 31;
// Must cover the intermediate part, which spans bytes 0x10 to 0x1E (16 + 15 = 31 bytes).
constexpr std::size_t kEntryPointCopyLength = 36;
constexpr std::size_t kIntermediateOffset = 0x10;
constexpr std::size_t kIntermediateLength = 15;
// Both offsets count from the "_SM_" anchor: a 16-bit table length, then a 32-bit physical
// address.
constexpr std::size_t kTableLengthOffset = 0x16;
constexpr std::size_t kTableAddressOffset = 0x18;
constexpr std::uint64_t kSystemIdByte = 0xFE845;
constexpr std::uint64_t kSystemIdWord = 0xFE840;

constexpr std::uint8_t kTypeBios = 0;
constexpr std::uint8_t kTypeSystem = 1;
constexpr std::uint8_t kTypeOemStrings = 11;
constexpr std::uint8_t kTypeCorvaneRevision = 208;
constexpr std::uint8_t kTypeTokens = 212;
constexpr std::uint8_t kTypeEndOfTable = 127;
// Upper bound on the token structures that scanTokens looks at; a scan also ends at the first
// instance that is missing.
constexpr int kTokenStructureInstances = 16;
constexpr std::size_t kFirstTokenOffset = 12;
constexpr std::size_t kTokenEntryLength = 5;
constexpr std::uint16_t kTokenListEnd = 0xFFFF;
constexpr std::uint16_t kCmosEquivalentToken = 0x5C;

void log(const std::string &text)
{
    CLOG(text);
}

std::string hex(unsigned value, const char *format = "%x")
{
    // Eight hex digits, "0x" if a format adds it, and the terminator fit in 16 characters.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// SMBIOS checksum rule: the bytes, checksum included, add up to 0 modulo 256. For instance 0xF0 +
// 0x10 = 0x100 passes. A length of 0 passes too, so callers that care must check the length
// themselves.
bool sums_to_zero(const std::uint8_t *bytes, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += bytes[i];
    return (sum & 0xFF) == 0;
}

// Assembled byte by byte because table fields need not be aligned: 0x34, 0x12 gives 0x1234.
unsigned le16(const std::uint8_t *p)
{
    return p[0] | (p[1] << 8);
}
std::uint32_t le32(const std::uint8_t *p)
{
    // The top byte is widened to unsigned first; shifted as an int, a value of 0x80 or more would
    // run into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

// mmap accepts only page-aligned offsets, so each mapping below rounds its address down with a
// mask built from this size. The mask works because page sizes are powers of two.
std::size_t page_size()
{
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// Owns a descriptor for one scope. A negative value is allowed and means nothing was opened;
// copying is barred because two owners would close the same number twice.
struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int d) : fd(d) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
};

// Opens physical memory or the ESXi SMBIOS device for reading without ever
// waiting: only a character device (or a regular file standing in for one)
// is used, so a FIFO planted at the path cannot hang the program.
int open_memory_source(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The check runs on the open descriptor rather than on the path, so it describes the very
    // object that will be read.
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Read-only mapping that is unmapped at the end of its scope unless released. The constructor does
// not report failure, so ok() must be checked before bytes() is used; MAP_FAILED in base stands
// for "nothing mapped".
struct Mapping {
    void *base = MAP_FAILED;
    std::size_t length = 0;
    Mapping(int fd, std::uint64_t offset, std::size_t len, int flags) : length(len)
    {
        // mmap refuses a zero length, so such a request simply stays not ok.
        if (len == 0)
            return;
        // A regular file standing in for physical memory must hold the whole
        // range: a page past its end would fault when read.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset + len > static_cast<std::uint64_t>(st.st_size))
            return;
        base = ::mmap(nullptr, len, PROT_READ, flags, fd, static_cast<off_t>(offset));
    }
    ~Mapping()
    {
        if (base != MAP_FAILED)
            ::munmap(base, length);
    }
    bool ok() const { return base != MAP_FAILED; }
    const std::uint8_t *bytes() const { return static_cast<const std::uint8_t *>(base); }
    // Hands the pages to the caller, who must munmap them with the value of length, which stays
    // readable here. Resetting base keeps the destructor from unmapping them as well.
    void *release()
    {
        void *b = base;
        base = MAP_FAILED;
        return b;
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
};

// Walks the structures of a table in order: visit(view, type) returns true
// to stop. The walk stops at the end of the table and, when asked, at the
// end-of-table structure. Each structure is followed by its string set up to
// the first double zero byte.
template <typename Visit>
void for_each_structure(const std::uint8_t *table, std::size_t length, bool stopAtEnd, Visit visit)
{
    std::size_t at = 0;
    // Both the type and the length byte must lie inside the table before they are read.
    while (at + 2 <= length) {
        const std::uint8_t type = table[at];
        const std::size_t formatted = table[at + 1];
        if (stopAtEnd && type == kTypeEndOfTable)
            return;
        // A structure that claims more bytes than remain is cut to the table's end, so the view's
        // formatted part stays within the buffer.
        SMBIOSStructView view{table + at, std::min(formatted, length - at), table + length};
        if (visit(view, type))
            return;
        // The strings begin right after the formatted part. With 24 formatted bytes and the
        // strings "A" and "B", the double zero is at 27 and 28, and the next structure starts at
        // 29. Without strings the two zeros are at 24 and 25 and the next one starts at 26.
        std::size_t p = at + formatted;
        while (p + 1 < length && !(table[p] == 0 && table[p + 1] == 0))
            ++p;
        // The position grows by at least 2 even for a length byte of 0, so a damaged table cannot
        // loop forever. If no double zero is left, it lands past the end and the walk is over.
        at = p + 2;
    }
}

} // namespace

// Reads one byte of the formatted part. On failure out keeps its old value, which is why callers
// set it beforehand.
bool SMBIOSStructView::byteAt(std::size_t offset, std::uint8_t &out) const
{
    if (start == nullptr || offset >= formatted)
        return false;
    out = start[offset];
    return true;
}

// Fetches string n of the set behind the formatted part, counting from 1. With the strings "Acme"
// and "X1", n = 2 skips "Acme" and gives "X1", while n = 3 meets the empty string that closes the
// set and fails. On failure out is empty.
bool SMBIOSStructView::stringAt(unsigned n, std::string &out) const
{
    out.clear();
    // SMBIOS uses number 0 for a field without a string, so this is a success with empty text, not
    // an error.
    if (n == 0)
        return true;
    if (start == nullptr)
        return false;
    const std::uint8_t *p = start + formatted;
    for (unsigned i = 1; p < tableEnd; ++i) {
        // The search is limited to the table, so a string cut off at its end is refused instead of
        // being read beyond the buffer.
        const void *zero = std::memchr(p, 0, static_cast<std::size_t>(tableEnd - p));
        if (zero == nullptr)
            return false; // unterminated: the table was cut
        const auto *z = static_cast<const std::uint8_t *>(zero);
        if (z == p)
            return false; // the string set ended
        if (i == n) {
            out.assign(reinterpret_cast<const char *>(p), static_cast<std::size_t>(z - p));
            return true;
        }
        p = z + 1;
    }
    return false;
}

CSMBIOSInventory::CSMBIOSInventory(std::string root) : m_root(std::move(root))
{
    // The log file is opened only if the marker file is reported as present.
    if (CPlatformLayer::IsFileExits(kDebugMarker))
        CLogger::GetInstance()->Initialize(kDebugLog);
}

CSMBIOSInventory::~CSMBIOSInventory()
{
    // The table goes first because freeing it still writes log lines.
    FreeRawBIOSTable();
    CLogger::GetInstance()->CloseHandle();
}

bool CSMBIOSInventory::LoadBIOSTable()
{
    return FetchRawBIOSTable();
}

// Closes the log only; the table stays loaded and can still be queried until the destructor frees
// it.
void CSMBIOSInventory::Terminate()
{
    log("CSMBIOSInventory::Terminate() - close baseutils.log");
    CLogger::GetInstance()->CloseHandle();
}

bool CSMBIOSInventory::FetchRawBIOSTable()
{
    log("Entered FetchRawBIOSTable");
    bool loaded = FetchRawBIOSTableLinux();
    log("Exiting FetchRawBIOSTable");
    return loaded;
}

// Tries the sources in order of preference. Once physical memory can be opened, its result is
// final: a failed search there does not go on to the ESXi device, which is tried only when the
// memory device cannot be opened.
bool CSMBIOSInventory::FetchRawBIOSTableLinux()
{
    log("Entered FetchRawBIOSTableLinux");
    try {
        if (FetchRawBIOSTableLinuxFromDMI())
            return true;
        FileDescriptor mem(open_memory_source(path(kPhysicalMemory)));
        if (mem.fd >= 0)
            return fetchFromPhysicalMemory(mem.fd);
        FileDescriptor esxi(open_memory_source(path(kEsxiDevice)));
        if (esxi.fd >= 0)
            return fetchFromEsxiDevice(esxi.fd);
        return false;
    } catch (const std::bad_alloc &) {
        // "occured": the misspelling is the system's own log text; keep it.
        log("Exception occured");
        // Drops whatever table is held, so a failed load leaves the object in its empty state.
        FreeRawBIOSTable();
        return false;
    }
}

// The entry point file serves only as a check here: the table's length is the size of the DMI
// file, not the length field of the entry point.
bool CSMBIOSInventory::FetchRawBIOSTableLinuxFromDMI()
{
    log("Entered FetchRawBIOSTableLinuxFromDMI");
    bool loaded = false;
    std::vector<std::uint8_t> entryPoint;
    if (ReadFileToBuffer(path(kEntryPointFile), entryPoint) &&
        ValidateEntryPoint(entryPoint.data(), entryPoint.size())) {
        std::vector<std::uint8_t> table;
        if (ReadFileToBuffer(path(kDmiFile), table)) {
            // The old table is given up only after the new one has been read in full. m_table is
            // taken after the reserve call, since reserving can move the buffer.
            FreeRawBIOSTable();
            m_ownedTable = std::move(table);
            m_ownedTable.reserve(1); // an empty table is still a table held
            m_table = m_ownedTable.data();
            m_tableLength = static_cast<std::uint32_t>(m_ownedTable.size());
            loaded = true;
        }
    }
    log("Exiting FetchRawBIOSTableLinuxFromDMI");
    return loaded;
}

bool CSMBIOSInventory::fetchFromPhysicalMemory(int fd)
{
    log("Found Linux System");
    const std::size_t page = page_size();
    // Rounds the window down to a page boundary and remembers the distance in start. With
    // 4096-byte pages 0xF0000 is already aligned, so start is 0; a larger page size can make it
    // positive.
    const std::uint64_t base = kEntryWindowStart & ~static_cast<std::uint64_t>(page - 1);
    const auto start = static_cast<std::size_t>(kEntryWindowStart - base);
    Mapping window(fd, base, start + kEntryWindowLength, MAP_SHARED);
    if (!window.ok()) {
        log("Unable to map requested Address range for EPS");
        return false;
    }
    const std::uint8_t *bytes = window.bytes();
    // The window's length doubles as the "not found" value, since no match can begin there.
    std::size_t found = window.length;
    // The standard puts the anchor on a 16-byte boundary; steps of 8 cover these positions as
    // well.
    for (std::size_t at = start; at + 4 <= window.length; at += 8) {
        if (std::memcmp(bytes + at, "_SM_", 4) == 0) {
            found = at;
            break;
        }
    }
    if (found == window.length) {
        log("No Entry Point Structure Found");
        return false;
    }
    log("Anchor String matched");
    const std::uint8_t *entry = bytes + found;
    const std::size_t entryLength = entry[5];
    const std::size_t room = window.length - found;
    // The length byte comes from memory, so it is checked against the space left before that many
    // bytes are summed. The second test makes sure that the table length and address fields can be
    // read.
    if (entryLength > room || room < kTableAddressOffset + 4 || !sums_to_zero(entry, entryLength)) {
        log("Checksum Failure");
        return false;
    }
    const auto tableLength = static_cast<std::uint16_t>(le16(entry + kTableLengthOffset));
    const std::uint32_t tableAddress = le32(entry + kTableAddressOffset);
    return mapTable(fd, tableAddress, tableLength);
}

// Maps the table and makes it the current one. The address need not be page-aligned: 0x7A0123B0
// with 4096-byte pages gives base 0x7A012000 and offset 0x3B0, and the mapping is made 0x3B0 bytes
// longer to reach the table's end.
bool CSMBIOSInventory::mapTable(int fd, std::uint32_t address, std::uint16_t length)
{
    const std::size_t page = page_size();
    const std::uint64_t base = address & ~static_cast<std::uint64_t>(page - 1);
    const auto offset = static_cast<std::size_t>(address - base);
    Mapping table(fd, base, offset + length, MAP_SHARED);
    if (!table.ok()) {
        log("Unable to map requested Address range for SMBIOS Tables");
        return false;
    }
    // Has to come before the members are set, because it clears them; it comes after the check
    // above so that a failed mapping leaves the former table in place.
    FreeRawBIOSTable();
    m_mappingLength = table.length;
    m_mapping = table.release();
    // m_mapping keeps the page-aligned base that munmap needs, while m_table points at the first
    // structure inside it. The mapping stays valid after the caller closes the descriptor.
    m_table = static_cast<const std::uint8_t *>(m_mapping) + offset;
    m_tableLength = length;
    return true;
}

bool CSMBIOSInventory::fetchFromEsxiDevice(int fd)
{
    log("Found ESXi System");
    // Zero-filled, so fields that a short read does not reach count as 0.
    std::uint8_t entry[kEsxiEntryPointLength] = {};
    const ssize_t got = ::read(fd, entry, sizeof entry);
    if (got <= 0) {
        log("Unable to read from table");
        return false;
    }
    if (got < 4 || std::memcmp(entry, "_SM_", 4) != 0) {
        log("Anchor String didn't match");
        return false;
    }
    log("Anchor String matched");
    const std::size_t entryLength = entry[5];
    if (!sums_to_zero(entry, std::min(entryLength, static_cast<std::size_t>(got)))) {
        log("Checksum Failure");
        return false;
    }
    std::vector<std::uint8_t> table(le16(entry + kTableLengthOffset), 0);
    // On this device the table follows the entry point directly, so the entry point's length is
    // the table's offset: a length of 31 means reading from byte 31.
    const ssize_t read = ::pread(fd, table.data(), table.size(), static_cast<off_t>(entryLength));
    if (read <= 0) {
        log("Unable to read from table");
        return false;
    }
    // After a short read only the bytes received count as table, and the walk then stops at that
    // shorter end.
    table.resize(static_cast<std::size_t>(read));
    FreeRawBIOSTable();
    m_ownedTable = std::move(table);
    m_table = m_ownedTable.data();
    m_tableLength = static_cast<std::uint32_t>(m_ownedTable.size());
    return true;
}

bool CSMBIOSInventory::ReadFileToBuffer(const std::string &path, std::vector<std::uint8_t> &out)
{
    out.clear();
    // Regular files only, opened without waiting: a FIFO at a firmware file
    // path counts as a missing file.
    std::string bytes;
    if (!read_file_content(path, bytes))
        return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Checks the whole buffer's checksum, then the inner "_DMI_" part if the buffer starts with
// "_SM_". An entry point with another anchor, such as the 64-bit "_SM3_", has no such part and is
// accepted on its checksum alone.
bool CSMBIOSInventory::ValidateEntryPoint(const std::uint8_t *buffer, std::size_t length)
{
    if (length != 0 && !sums_to_zero(buffer, length)) {
        log("Entry point buffer checksum validation failed.");
        return false;
    }
    if (length < 4 || std::memcmp(buffer, "_SM_", 4) != 0)
        return true;
    // The zero-padded copy lets the inner check read its 15 bytes even when the file is shorter
    // than that.
    std::uint8_t copy[kEntryPointCopyLength] = {};
    std::memcpy(copy, buffer, std::min(length, sizeof copy));
    return ValidateIntermediateAnchor(copy + kIntermediateOffset);
}

// Needs 15 readable bytes at p. Both the anchor and the separate checksum of this part must be
// right; the checksum is tested even without the anchor, so both failures reach the log.
bool CSMBIOSInventory::ValidateIntermediateAnchor(const std::uint8_t *p)
{
    const bool anchored = std::memcmp(p, "_DMI_", 5) == 0;
    if (!anchored)
        log("Failed to find intermediate anchor string as _DMI_");
    if (!sums_to_zero(p, kIntermediateLength)) {
        log("Entry point buffer checksum validation failed.");
        return false;
    }
    return anchored;
}

bool CSMBIOSInventory::FreeRawBIOSTable()
{
    log("Entered FreeRawBIOSTable");
    // A null m_table means that nothing is held, so each loader must set it whenever it stores a
    // vector or a mapping. This also makes repeated calls harmless.
    if (m_table == nullptr)
        return true;
    if (m_mapping != nullptr) {
        log("Cleaning up memory of Virtual Map Address by munmap.");
        ::munmap(m_mapping, m_mappingLength);
    }
    m_ownedTable = {};
    m_mapping = nullptr;
    m_mappingLength = 0;
    m_table = nullptr;
    m_tableLength = 0;
    log("Exiting FreeRawBIOSTable");
    return true;
}

// Copies a few bytes of physical memory into out, independent of the loaded table. One page is
// mapped, so the value must not cross a page boundary: 0xFE845 with 4096-byte pages gives base
// 0xFE000 and offset 0x845.
bool CSMBIOSInventory::GetValueByOffset(std::uint64_t physicalAddress, std::size_t length, std::uint8_t *out)
{
    log("GetValueByOffset(): Inside GetValueByOffset");
    FileDescriptor mem(open_memory_source(path(kPhysicalMemory)));
    if (mem.fd < 0)
        return false;
    const std::size_t page = page_size();
    const std::uint64_t base = physicalAddress & ~static_cast<std::uint64_t>(page - 1);
    Mapping one(mem.fd, base, page, MAP_PRIVATE);
    if (!one.ok()) {
        log("GetValueByOffset(): Unable to map requested Address range");
        return false;
    }
    const auto offset = static_cast<std::size_t>(physicalAddress - base);
    // Comparing length with the page first keeps the subtraction from wrapping below zero.
    if (length > page || offset > page - length) {
        log("GetValueByOffset(): Invalid offset requested");
        return false;
    }
    std::memcpy(out, one.bytes() + offset, length);
    log("GetValueByOffset(): Exiting GetValueByOffset()");
    return true;
}

// ---------------------------------------------------------------------------
// Structures and fields

bool CSMBIOSInventory::getSMBIOSStruct(SMBIOSStructView &out, std::uint8_t type, int instance)
{
    log("getSMBIOSStruct:Entered getSMBIOSStruct");
    log("Searching for SMBIOS structure: " + hex(type));
    if (m_table == nullptr) {
        log("getSMBIOSStruct: BIOS Tables not initialized.");
        return false;
    }
    bool found = false;
    int seen = 0;
    // Instances count from 0 in table order, so instance 1 is the second structure of that type.
    // The walk ends at the end-of-table structure, before it is offered to the visitor.
    for_each_structure(m_table, m_tableLength, true, [&](const SMBIOSStructView &view, std::uint8_t t) {
        if (t != type)
            return false;
        log("getSMBIOSStruct:Requested structure found");
        if (seen++ != instance)
            return false;
        log("getSMBIOSStruct:Requested Instance number of the structure found");
        // The view holds pointers into the table, not a copy.
        out = view;
        found = true;
        return true;
    });
    if (!found)
        log("getSMBIOSStruct:Exiting getSMBIOSStruct");
    return found;
}

// The meaning of offsetOrString depends on the type. For type 208 it is an offset from which
// length raw bytes are copied; for type 11 it is the string number itself; for other types it is
// the offset of a byte holding the string number. For type 1 and offset 5, a byte of 2 there
// selects the structure's second string. length matters only for type 208, and out is empty on
// failure.
bool CSMBIOSInventory::getDataFromTable(std::uint8_t type, std::uint32_t offsetOrString, std::size_t length,
                                        std::string &out, int instance)
{
    log("Entered getDataFromTable");
    out.clear();
    SMBIOSStructView view;
    if (!getSMBIOSStruct(view, type, instance)) {
        log("Exiting getDataFromTable");
        return false;
    }
    if (type == kTypeCorvaneRevision) {
        log("Corvane Revision Structure Found");
        // Written as a subtraction after the offset test, so a large length cannot overflow the
        // sum and slip through.
        if (offsetOrString > view.formatted || length > view.formatted - offsetOrString)
            return false;
        out.assign(reinterpret_cast<const char *>(view.start + offsetOrString), length);
        std::string shown;
        for (unsigned char c : out)
            shown += hex(c, "%02X");
        log("Requested Information found" + shown);
        return true;
    }
    unsigned number = offsetOrString;
    if (type == kTypeOemStrings) {
        log("OEM Structure Found");
    } else {
        std::uint8_t b = 0;
        if (!view.byteAt(offsetOrString, b))
            return false;
        number = b;
    }
    if (!view.stringAt(number, out))
        return false;
    log("Requested Data Found: " + out);
    return true;
}

// Common path of the string getters: name only labels the log lines. An empty result can mean a
// missing structure or string as well as a field that is simply not set.
std::string CSMBIOSInventory::stringField(std::uint8_t type, std::uint32_t offset, const char *name,
                                          const char *failure)
{
    log(std::string("Entered ") + name);
    std::string value;
    if (!getDataFromTable(type, offset, 0, value, 0)) {
        log(failure);
        return {};
    }
    log(std::string("Exiting ") + name);
    return value;
}

std::string CSMBIOSInventory::GetBiosVersion()
{
    return stringField(kTypeBios, 5, "GetBiosVersion", "Unable to fetch BIOS Version");
}

std::string CSMBIOSInventory::GetVendorName()
{
    return stringField(kTypeBios, 4, "GetVendorName", "Unable to fetch Vendor Name");
}

std::string CSMBIOSInventory::GetProductName()
{
    return stringField(kTypeSystem, 5, "GetProductName", "Unable to fetch Product Name");
}

std::string CSMBIOSInventory::GetManufacturerName()
{
    return stringField(kTypeSystem, 4, "GetManufacturerName", "Unable to fetch Manufacturer Name");
}

std::string CSMBIOSInventory::GetSerialNumber()
{
    return stringField(kTypeSystem, 7, "GetSerialNumber", "Unable to fetch Serial Number");
}

std::string CSMBIOSInventory::GetOEMName()
{
    // For this type the 1 is a string number, not an offset: the first OEM string.
    return stringField(kTypeOemStrings, 1, "GetOEMName", "Unable to fetch OEM Name");
}

// Takes the ID from the type 208 structure, and from physical memory only if that structure is
// missing or too short. A first byte of 0xFE means that the ID is two bytes long and stored at
// offset 8. Other OEM names get an empty ID without either lookup.
std::string CSMBIOSInventory::GetSystemID()
{
    log("Entered GetSystemID");
    if (!IsCorvaneSystem(GetOEMName())) {
        log("Skipping SystemID on Non-Corvane System");
        return {};
    }
    std::string raw;
    if (!getDataFromTable(kTypeCorvaneRevision, 6, 1, raw, 0)) {
        log("Unable to fetch Data");
        return GetSystemIdFromMemory();
    }
    // raw[0] exists because a successful call with length 1 returns exactly one byte.
    const auto single = static_cast<unsigned char>(raw[0]);
    if (single != 0xFE) {
        log("Single Byte System ID on the system");
        return "0x" + hex(single, "%02X");
    }
    if (!getDataFromTable(kTypeCorvaneRevision, 8, 2, raw, 0)) {
        log("Unable to fetch Single Byte System ID");
        return {};
    }
    log("Exiting GetSystemID");
    // The low byte comes first: 0x3A, 0x08 becomes "0x083A". The digits are upper case here, but
    // lower case when the ID comes from memory.
    return "0x" + hex(le16(reinterpret_cast<const std::uint8_t *>(raw.data())), "%04X");
}

std::string CSMBIOSInventory::GetSystemIdFromMemory()
{
    std::uint8_t single = 0;
    if (!GetValueByOffset(kSystemIdByte, 1, &single)) {
        log("GetSystemIdFromMemory(): GetValueByOffset Failed");
        return {};
    }
    // 0x00 is treated like 0xFE: neither is an ID by itself, and both lead to the two-byte value.
    if (single != 0xFE && single != 0x00) {
        std::string id = "0x" + hex(single, "%02x");
        log("GetSystemIdFromMemory(): Found Single Byte system ID on the system: " + id);
        return id;
    }
    log("Single byte System ID value is 0xFE. Checking two byte system ID on the system");
    std::uint8_t two[2] = {};
    // A word of 0 counts as no ID, so the result is then empty.
    if (GetValueByOffset(kSystemIdWord, 2, two) && le16(two) != 0) {
        std::string id = "0x" + hex(le16(two), "%04x");
        log("GetSystemIdFromMemory(): Found Two Byte system ID on the system: " + id);
        return id;
    }
    log("GetSystemIdFromMemory(): Unable to get system ID from memory");
    return {};
}

// ---------------------------------------------------------------------------
// Tokens, OEM strings, slots

template <typename Visit>
bool CSMBIOSInventory::scanTokens(Visit visit)
{
    // Offers the token entries of each type 212 structure to visit until it returns true, which is
    // also the result. Every instance is looked up by a new walk from the start of the table, and
    // the first missing one ends the scan.
    for (int instance = 0; instance < kTokenStructureInstances; ++instance) {
        SMBIOSStructView view;
        if (!getSMBIOSStruct(view, kTypeTokens, instance))
            return false;
        log("findToken:getSMBIOSStruct returned successfully.");
        // Only complete entries are visited: with 27 formatted bytes they start at 12, 17 and 22,
        // the last one ending exactly at 27.
        for (std::size_t at = kFirstTokenOffset; at + kTokenEntryLength <= view.formatted; at += kTokenEntryLength) {
            // The end mark closes the list of this structure only; the next instance is still
            // scanned.
            if (le16(view.start + at) == kTokenListEnd)
                break;
            if (visit(view.start + at))
                return true;
        }
    }
    return false;
}

bool CSMBIOSInventory::findToken(std::uint16_t token)
{
    log("findToken:Entered findToken");
    log("Searching for Token value: " + hex(token));
    if (m_table == nullptr) {
        log("findToken:BIOS Tables not initialized.");
        return false;
    }
    try {
        // The first entry with this token ends the scan; its other bytes play no part here.
        if (scanTokens([&](const std::uint8_t *entry) { return le16(entry) == token; })) {
            log("findToken:Successfully got the token.");
            return true;
        }
    } catch (...) {
        log("Exception occurred");
        return false;
    }
    log("Exiting findToken");
    return false;
}

bool CSMBIOSInventory::GetCMOSEqEFIVarData()
{
    log("Entering CSMBIOSInventory::GetCMOSEqEFIVarData()");
    log("Searching for Token value: " + hex(kCmosEquivalentToken));
    if (m_table == nullptr) {
        log("findToken:BIOS Tables not initialized.");
        return false;
    }
    try {
        const bool found = scanTokens([&](const std::uint8_t *entry) {
            if (le16(entry) != kCmosEquivalentToken)
                return false;
            log("*((u16 *)pTokenAddr) value is - " + hex(le16(entry)) + " ");
            // Entry: token (2 bytes), location, AND mask, OR value.
            m_tokenFlagValue = static_cast<std::uint8_t>((m_tokenFlagValue & entry[3]) | entry[4]);
            log("Flag value to set : " + hex(m_tokenFlagValue));
            return true;
        });
        if (found) {
            log("findToken:Successfully got the D4_54_04h offset value.");
            return true;
        }
    } catch (...) {
        log("Exception occurred");
        return false;
    }
    log("CSMBIOSInventory::GetCMOSEqEFIVarData()");
    return false;
}

// Appends to strings without clearing it, so entries already there stay, as do those added before
// an exception.
bool CSMBIOSInventory::getOEMStringsFromTable(std::vector<std::string> &strings, int instance)
{
    log("Entered getOEMStringsFromTable");
    try {
        SMBIOSStructView view;
        if (!getSMBIOSStruct(view, kTypeOemStrings, instance)) {
            log("Failed to get OEM Structure");
            return false;
        }
        log("OEM Structure Found");
        std::uint8_t count = 0;
        // Byte 4 holds the number of strings; if the structure is too short to have it, count
        // stays 0 and nothing is added.
        view.byteAt(4, count);
        log("Total number of OEM strings = " + std::to_string(count));
        std::string text;
        // Stops at the first string that cannot be read, even if the count promises more.
        for (unsigned n = 1; n <= count && view.stringAt(n, text); ++n)
            strings.push_back(text);
    } catch (...) {
        // "occured": the misspelling is the system's own log text; keep it.
        log("Exception occured");
        return false;
    }
    log("Exiting getOEMStringsFromTable");
    return true;
}

bool CSMBIOSInventory::getNVMERAIDMode()
{
    log("Entering CSMBIOSInventory::getNVMERAIDMode()");
    if (m_table == nullptr) {
        // Unlike the token and slot queries, this one loads the table itself when none is held.
        const bool loaded = FetchRawBIOSTable();
        log(std::string("getNVMERAIDMode:: SMBIOSInventory init status = ") + (loaded ? "success" : "failure"));
    }
    std::vector<std::string> strings;
    // The result can be ignored: after a failed lookup the list is empty and the search below
    // finds nothing.
    getOEMStringsFromTable(strings, 0);
    for (const std::string &s : strings) {
        if (s.find("26[1]") != std::string::npos) {
            log("getNVMERAIDMode:: Found NVME RAID mode from SMBIOS " + s);
            return true;
        }
    }
    log("Leaving CSMBIOSInventory::getNVMERAIDMode()");
    return false;
}

// Finds the first structure of the requested type whose bus and device/function bytes equal those
// in match, then fills in a 16-bit value and a string at the offsets the caller gives. request is
// left unchanged unless a structure matches and contains all requested fields.
bool CSMBIOSInventory::GetDataWithMatchingBDF(const SMBIOSBDFMatch &match, SMBIOSSlotRequest &request)
{
    log("Entered GetDataWithMatchingBDF");
    if (m_table == nullptr) {
        log("BIOS Tables not initialized.");
        return false;
    }
    bool matched = false;
    // This walk does not stop at the end-of-table structure but goes on to the end of the table's
    // bytes.
    for_each_structure(m_table, m_tableLength, false, [&](const SMBIOSStructView &view, std::uint8_t type) {
        if (type != request.structType)
            return false;
        log("Systems Slots structure Found\n");
        std::uint8_t bus = 0, devfn = 0, number = 0;
        if (!view.byteAt(match.busOffset, bus) || !view.byteAt(match.deviceFunctionOffset, devfn) ||
            bus != match.busNumber || devfn != match.deviceFunction)
            return false;
        std::uint8_t low = 0, high = 0;
        // All fields are read before request is touched, so a structure that is too short changes
        // nothing and the search goes on. The offset is widened before 1 is added so that the sum
        // cannot wrap in a narrow type.
        if (!view.byteAt(request.valueOffset, low) || !view.byteAt(std::size_t(request.valueOffset) + 1, high) ||
            !view.byteAt(request.stringOffset, number))
            return false; // the fields asked for lie outside the structure
        request.value = static_cast<std::uint16_t>(low | (high << 8));
        log("bus device function matched.");
        // A string that cannot be read does not spoil the match; the caller then gets the value
        // with empty text.
        if (!view.stringAt(number, request.text))
            request.text.clear();
        matched = true;
        return true;
    });
    if (!matched)
        log("Exiting GetDataWithMatchingBDF");
    return matched;
}

// Counts the structures of one type. Asking for type 127 gives 0, because the walk stops there
// before the visitor sees it.
int CSMBIOSInventory::GetDeviceCountMatchingStructNumber(std::uint8_t type)
{
    log("Started GetDeviceCountMatchingStructNumber() with structNumber : " + hex(type));
    if (m_table == nullptr) {
        log("GetDeviceCountMatchingStructNumber(): BIOS Tables not initialized.");
        return 0;
    }
    int count = 0;
    for_each_structure(m_table, m_tableLength, true, [&](const SMBIOSStructView &, std::uint8_t t) {
        if (t == type) {
            log("GetDeviceCountMatchingStructNumber(): Requested structure found");
            ++count;
        }
        // Returning false keeps the walk going, so later structures are counted too.
        return false;
    });
    log("GetDeviceCountMatchingStructNumber(): Exiting getSMBIOSStruct");
    return count;
}

bool CSMBIOSInventory::IsCorvaneSystem(const std::string &text)
{
    log("Entered IsCorvaneSystem");
    // The whole text must match, including case; an empty OEM name, as returned after a failed
    // lookup, therefore fails.
    return text == kCorvaneOemName;
}
