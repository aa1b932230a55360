/*
 * Reads a package manifest into a PackageInfo and supplies the attribute conversions that the
 * inventory reader also uses. The text is decoded, rewritten for the brand and walked as XML
 * events; PackageParser keeps the path of the open elements and finds the action for a start tag
 * in a hash table keyed by that path. Actions append records or fill existing ones, and a child
 * attaches to the last record of its parent's list, so document order carries the structure.
 * Display texts arrive later, as CDATA, through a pointer that the Display start tag sets. Reading
 * ends at the closing SoftwareComponent tag or at the first XML error, keeping what was read.
 */
#include "cm_context_evaluator/package_update_elements.h"

#include <cstdio>

#include <unordered_map>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"
#include "cm_context_evaluator/attribute_table.h"
#include "cm_context_evaluator/update.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/identity_services.h"

// ---------------------------------------------------------------------------
// Conversions

namespace {

// Kept apart so that the message can say why a value was refused; overflow has two forms because
// the limits differ with the sign.
enum class HexError { None, Empty, InvalidDigit, PosOverflow, NegOverflow };

// The value 0 to 15 of a digit in either case, or -1 for another character, which callers must
// test before converting to unsigned.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads an optional sign and hexadecimal digits as a signed 64-bit number and hands back its bit
// pattern. out is written on success alone. The scan runs from the left, so the first problem met,
// bad digit or overflow, is the one reported.
HexError parse_signed_hex(std::string_view s, std::uint64_t &out)
{
    if (s.empty())
        return HexError::Empty;
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1)
            return HexError::InvalidDigit;
    }
    // Magnitude limits of a signed 64-bit value.
    const std::uint64_t limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
    std::uint64_t mag = 0;
    for (; i < s.size(); ++i) {
        int d = hex_value(s[i]);
        if (d < 0)
            return HexError::InvalidDigit;
        // Tests before multiplying, so mag cannot wrap. With the positive limit, mag
        // 0x7FFFFFFFFFFFFFF takes a further F, since (limit - 15) / 16 is that same number, while
        // mag 0x800000000000000 is refused. The negative limit is one larger, so -8000000000000000
        // still fits.
        if (mag > (limit - static_cast<std::uint64_t>(d)) / 16)
            return negative ? HexError::NegOverflow : HexError::PosOverflow;
        mag = mag * 16 + static_cast<std::uint64_t>(d);
    }
    out = negative ? (~mag + 1) : mag;  // two's complement for negatives
    return HexError::None;
}

// The default branch covers None, for which there is nothing to report.
const char *hex_error_text(HexError e)
{
    switch (e) {
    case HexError::Empty:
        return "cannot parse integer from empty string";
    case HexError::InvalidDigit:
        return "invalid digit found in string";
    case HexError::PosOverflow:
        return "number too large to fit in target type";
    case HexError::NegOverflow:
        return "number too small to fit in target type";
    default:
        return "";
    }
}

// Decimal digits with an optional leading plus, and nothing else: empty text, a lone "+", a minus
// sign, blanks or trailing characters give nullopt. The sum is kept in 64 bits whatever T is, and
// max holds it to T's range.
template <typename T>
std::optional<T> strict_unsigned(std::string_view text)
{
    std::size_t i = 0;
    if (!text.empty() && text[0] == '+')
        i = 1;
    if (i >= text.size())
        return std::nullopt;
    std::uint64_t value = 0;
    const std::uint64_t max = static_cast<std::uint64_t>(static_cast<T>(~T{0}));
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The same check before multiplying as in parse_signed_hex. For 32 bits, 429496729
        // followed by 5 passes and gives 4294967295; followed by 6 it is refused, because
        // (4294967295 - 6) / 10 is 429496728.
        if (value > (max - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return static_cast<T>(value);
}

}  // namespace

// Gives one spelling to identifiers that are written differently, so that they can be compared as
// text: "0x1028" and "1028" give "0x1028", "5" and "0x0005" give "0x05". A negative value appears
// as its two's complement, "-1" as "0x" and sixteen F.
std::string normalize_hex_id(std::string_view text)
{
    // A loop, so a doubled prefix as in "0x0x1F" goes too. The x must be lower case: "0X1F" keeps
    // its prefix and then fails on the X.
    while (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
        text.remove_prefix(2);
    std::uint64_t value = 0;
    HexError err = parse_signed_hex(text, value);
    if (err != HexError::None) {
        // This goes to standard output, not to the debug log. The result "0x0000" differs from
        // that of a valid zero, which is "0x00".
        std::printf("Failed with error : %s\n", hex_error_text(err));
        std::fflush(stdout);
        return "0x0000";
    }
    // "0x" and the value in upper-case hex, at least two digits: written
    // by hand, as a large manifest has four of these per device.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Sixteen digits hold a full 64-bit value, and padding applies to a single digit, so the array
    // cannot overflow.
    char digits[16];
    std::size_t n = 0;
    // Digits come out lowest first and are copied backwards below. The body runs before the test,
    // so that zero still yields a digit: 0x1F stores F, then 1, and is written as "1F".
    do {
        digits[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    if (n < 2)
        digits[n++] = '0';
    std::string out = "0x";
    while (n > 0)
        out.push_back(digits[--n]);
    return out;
}

std::optional<std::uint64_t> strict_u64(std::string_view text) { return strict_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> strict_u32(std::string_view text) { return strict_unsigned<std::uint32_t>(text); }

// An exact match in lower case; "True", "1" and empty text give nullopt, which leaves the choice
// of a fallback to the caller.
std::optional<bool> strict_bool(std::string_view text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

// Text that strict_bool refuses counts as false here, so a row using this overwrites the field
// with false where a strict row would keep its value.
bool lenient_bool(std::string_view text) { return text == "true"; }

void log_unread_attribute(std::string_view name) { log_debug("default() {}", name); }

namespace attrtable {

// A strict value that does not convert leaves the field at its previous
// value; the debug log says which attribute was refused.
void set_strict(std::uint64_t &field, const xmlev::Attribute &a)
{
    if (auto v = strict_u64(a.value))
        field = *v;
    else
        log_debug("Invalid number {}=\"{}\" ignored", a.name, a.value);
}

// The overload follows from the field's type: a non-const reference does not bind to another
// integer type, so a new field of such a type needs its own overload. Here "4294967296" is
// refused, not cut down to 0.
void set_strict(std::uint32_t &field, const xmlev::Attribute &a)
{
    if (auto v = strict_u32(a.value))
        field = *v;
    else
        log_debug("Invalid number {}=\"{}\" ignored", a.name, a.value);
}

void set_strict(bool &field, const xmlev::Attribute &a)
{
    if (auto v = strict_bool(a.value))
        field = *v;
    else
        log_debug("Invalid boolean {}=\"{}\" ignored", a.name, a.value);
}

} // namespace attrtable

namespace {

using attrtable::append_read;
using attrtable::Field;
using attrtable::hex_id;
using attrtable::lenient;
using attrtable::strict;
using attrtable::text;

// Only the language comes from the tag; the text of the entry is filled in later.
const Field<DisplayText> kDisplayText[] = {{"lang", text<&DisplayText::lang>}};

const Field<PciInfo> kPciInfo[] = {
    {"deviceID", hex_id<&PciInfo::deviceID>},
    {"vendorID", hex_id<&PciInfo::vendorID>},
    {"subDeviceID", hex_id<&PciInfo::subDeviceID>},
    {"subVendorID", hex_id<&PciInfo::subVendorID>},
};

// The inventory reader uses this table too, through parse_operating_system, so a change of a row
// affects both kinds of document.
const Field<OsInfo> kOsInfo[] = {
    {"osCode", text<&OsInfo::osCode>},
    {"osVendor", text<&OsInfo::osVendor>},
    {"osArch", text<&OsInfo::osArch>},
    {"osType", text<&OsInfo::osType>},
    {"majorVersion", text<&OsInfo::majorVersion>},
    {"minorVersion", text<&OsInfo::minorVersion>},
    {"spMajorVersion", text<&OsInfo::spMajorVersion>},
    {"spMinorVersion", text<&OsInfo::spMinorVersion>},
    {"buildNumber", text<&OsInfo::buildNumber>},
    {"revisionNumber", text<&OsInfo::revisionNumber>},
    {"suiteMask", strict<&OsInfo::suiteMask>},
    {"preinstallationEnvironment", strict<&OsInfo::preinstallationEnvironment>},
};

} // namespace

// Appends even when the tag has no attributes. PackageParser::display relies on this, as it takes
// the address of the list's last entry straight afterwards.
void new_display_text(std::vector<DisplayText> &list, const XmlAttributes &attributes)
{
    append_read(list, attributes, kDisplayText);
}

void parse_pci_info(std::vector<PciInfo> &list, const XmlAttributes &attributes)
{
    append_read(list, attributes, kPciInfo);
}

void parse_operating_system(std::vector<OsInfo> &list, const XmlAttributes &attributes)
{
    append_read(list, attributes, kOsInfo);
}

// ---------------------------------------------------------------------------
// The event loop

namespace {

// ---- attribute tables of package.xml, one per element kind

const Field<PackageInfo> kSoftwareComponent[] = {
    {"schemaVersion", text<&PackageInfo::schemaVersion>},
    {"releaseID", text<&PackageInfo::releaseID>},
    {"releaseDate", text<&PackageInfo::releaseDate>},
    {"vendorVersion", text<&PackageInfo::vendorVersion>},
    {"corvaneVersion", text<&PackageInfo::corvaneVersion>},
    {"packageType", text<&PackageInfo::packageType>},
    {"xmlGenVersion", text<&PackageInfo::xmlGenVersion>},
    {"path", text<&PackageInfo::path>},
    {"packageID", text<&PackageInfo::packageID>},
    {"dateTime", text<&PackageInfo::dateTime>},
    {"hashMD5", text<&PackageInfo::hashMD5>},
    {"identifier", text<&PackageInfo::identifier>},
    {"predecessorID", text<&PackageInfo::predecessorID>},
    {"signFile", text<&PackageInfo::signFile>},
    {"hash", text<&PackageInfo::hash>},
    {"hashAlgorithm", text<&PackageInfo::hashAlgorithm>},
    {"rebootContext", text<&PackageInfo::rebootContext>},
    {"containerPowerCycleContext", text<&PackageInfo::containerPowerCycleContext>},
    {"rebootRequired", strict<&PackageInfo::rebootRequired>},
    {"containerPowerCycleRequired", strict<&PackageInfo::containerPowerCycleRequired>},
    {"supportsSelectiveUpdate", strict<&PackageInfo::supportsSelectiveUpdate>},
    {"disableSupportedSystemDisplay", strict<&PackageInfo::disableSupportedSystemDisplay>},
    {"size", strict<&PackageInfo::size>},
};

// Fills the same PackageInfo as the root element; a separate table keeps these names from being
// accepted on the root tag, and the root's names from being accepted here.
const Field<PackageInfo> kInstallInstruction[] = {
    {"fileName", text<&PackageInfo::installFileName>},
    {"typeCode", text<&PackageInfo::installTypeCode>},
};

const Field<PackageInfo> kSupportedSystems[] = {{"display", lenient<&PackageInfo::supportedSystemsDisplay>}};

const Field<InfoLink> kInfoLink[] = {{"URL", text<&InfoLink::URL>}};

// The "value" attribute of ComponentType, LUCategory and Category.
const Field<std::string> kValue[] = {{"value", [](std::string &field, const xmlev::Attribute &a) { field = a.value; }}};

// A componentID that is not a number leaves the default in place and is logged, whereas embedded
// becomes false for anything but "true", without a log line.
const Field<PackageDevice> kDevice[] = {
    {"componentID", strict<&PackageDevice::componentID>},
    {"uniqueIdentifiers", text<&PackageDevice::uniqueIdentifiers>},
    {"embedded", lenient<&PackageDevice::embedded>},
};

const Field<ApplicabilityInfo> kApplicability[] = {
    {"minVersion", text<&ApplicabilityInfo::minVersion>},
    {"maxVersion", text<&ApplicabilityInfo::maxVersion>},
};

const Field<PnpInfo> kPnp[] = {
    {"PNPID", text<&PnpInfo::PNPID>},
    {"ACPIID", text<&PnpInfo::ACPIID>},
    {"PnPProductID", text<&PnpInfo::PnPProductID>},
};

// impactsTPMmeasurements is strict here but lenient in the inventory's Application table: "True"
// is logged and ignored here, while there it stores false.
const Field<RollbackInfo> kRollback[] = {
    {"rollbackIdentifier", text<&RollbackInfo::rollbackIdentifier>},
    {"rollbackVolume", text<&RollbackInfo::rollbackVolume>},
    {"fmpWrapperIdentifier", text<&RollbackInfo::fmpWrapperIdentifier>},
    {"fmpWrapperVersion", text<&RollbackInfo::fmpWrapperVersion>},
    {"fmpIdentifier", text<&RollbackInfo::fmpIdentifier>},
    {"fieldService", text<&RollbackInfo::fieldService>},
    {"alternateRollbackIdentifier", text<&RollbackInfo::alternateRollbackIdentifier>},
    {"rollbackTimeout", strict<&RollbackInfo::rollbackTimeout>},
    {"impactsTPMmeasurements", strict<&RollbackInfo::impactsTPMmeasurements>},
};

const Field<PayloadImage> kImage[] = {
    {"type", text<&PayloadImage::type>},
    {"id", text<&PayloadImage::id>},
    {"version", text<&PayloadImage::version>},
    {"filename", text<&PayloadImage::filename>},
    {"skip", strict<&PayloadImage::skip>},
};

const Field<DependencyInfo> kDependency[] = {
    {"componentType", text<&DependencyInfo::componentType>},
    {"uniqueIdentifiers", text<&DependencyInfo::uniqueIdentifiers>},
    {"version", text<&DependencyInfo::version>},
    {"prerequisite", text<&DependencyInfo::prerequisite>},
    {"path", text<&DependencyInfo::path>},
    {"releaseID", text<&DependencyInfo::releaseID>},
    {"context", text<&DependencyInfo::context>},
    {"componentID", strict<&DependencyInfo::componentID>},
    {"rebootToContinue", strict<&DependencyInfo::rebootToContinue>},
};

const Field<BrandInfo> kBrand[] = {
    {"key", text<&BrandInfo::key>},
    {"prefix", text<&BrandInfo::prefix>},
};

const Field<ModelInfo> kModel[] = {{"systemID", text<&ModelInfo::systemID>}};

const Field<FmpWrapperInfo> kFmp[] = {
    {"identifier", text<&FmpWrapperInfo::identifier>},
    {"name", text<&FmpWrapperInfo::name>},
    {"filePathName", text<&FmpWrapperInfo::filePathName>},
    {"driverFileName", text<&FmpWrapperInfo::driverFileName>},
    {"digitalSignature", strict<&FmpWrapperInfo::digitalSignature>},
    {"vendorCode", text<&FmpWrapperInfo::vendorCode>},
    {"vendorCodeType", text<&FmpWrapperInfo::vendorCodeType>},
};

// Inventory and Update both have an attribute named supported. Separate tables send it to
// different fields of the one FmpWrapperInfo.
const Field<FmpWrapperInfo> kFmpInventory[] = {
    {"supported", strict<&FmpWrapperInfo::inventorySupported>},
    {"source", text<&FmpWrapperInfo::inventorySource>},
};

const Field<FmpWrapperInfo> kFmpUpdate[] = {
    {"supported", strict<&FmpWrapperInfo::updateSupported>},
    {"rollback", strict<&FmpWrapperInfo::updateRollback>},
};

// ---- the walker's state

struct PackageParser {
    // last_display and display_text_copy point into this record, so a copy of the parser made
    // while reading would still write into the original.
    PackageInfo record;
    std::string path;
    // The display entry that the enclosing Display element appended, and the
    // plain text field that its CDATA also goes to (Name, Description).
    DisplayText *last_display = nullptr;
    std::string *display_text_copy = nullptr;
    // The path at which last_display was set; CDATA found at another path, for example in an
    // element inside the Display, is not stored.
    std::string display_path;

    bool on_event(const xmlev::Event &ev);
    void start(const XmlAttributes &attrs);

    // The pointer is for use within one start tag: a later append to the list may move the
    // records. Rows ask for it anew and do nothing when it is null.
    PackageDevice *last_device()
    {
        return record.supportedDevices.empty() ? nullptr : &record.supportedDevices.back();
    }

    // Looks in the last device alone, so the children of a dependency cannot end up in an earlier
    // device. It is null when there is no device, or when that device has no dependency of the
    // requested kind.
    DependencyInfo *last_dependency(bool soft)
    {
        PackageDevice *d = last_device();
        if (d == nullptr)
            return nullptr;
        auto &list = soft ? d->softDependencies : d->dependencies;
        return list.empty() ? nullptr : &list.back();
    }

    // Opens a new entry and makes it the target of the CDATA that follows. The address is taken
    // after the append, since growing the list can move its entries. Lists without a plain copy
    // pass none, which also clears the copy target of an earlier Display.
    void display(std::vector<DisplayText> &list, const XmlAttributes &attrs, std::string *copy = nullptr)
    {
        new_display_text(list, attrs);
        last_display = &list.back();
        display_text_copy = copy;
        display_path = path;
    }

    void cdata(const std::string &text)
    {
        // The entry last appended at this Display path takes the content.
        // Coming back to that path always passes through a new Display start
        // tag, which renews the pointer, so it is never stale here.
        if (last_display == nullptr || path != display_path)
            return;
        // Assigned, not appended: with several CDATA sections in one Display the last one stays.
        // Likewise a Name given in several languages leaves the text of its last CDATA in the
        // plain field, while the list keeps an entry for each language.
        last_display->text = text;
        if (display_text_copy != nullptr)
            *display_text_copy = text;
    }
};

// ---- the element table: element path and what its start tag does

using ElementStart = void (*)(PackageParser &p, const XmlAttributes &attrs);
using A = const XmlAttributes &;
using P = PackageParser &;

// The display list of the last element of a list, when there is one.
template <class T>
std::vector<DisplayText> *last_displays(std::vector<T> &list)
{
    // Works for any record type with a displays member, such as OsInfo, BrandInfo and ModelInfo.
    // The null result is what display_into tests for.
    return list.empty() ? nullptr : &list.back().displays;
}

void display_into(P p, std::vector<DisplayText> *list, A attrs)
{
    if (list != nullptr)
        p.display(*list, attrs);
}

// The rows of one dependency kind (Dependency or SoftDependency).
template <bool Soft>
void add_dependency_rows(std::unordered_map<std::string, ElementStart> &t, const std::string &d)
{
    // The lambdas have to stay without captures to convert to the plain function pointer
    // ElementStart. That is why Soft is a template argument: it is usable inside them, where a
    // run-time flag would need capturing. The path d serves just to build the keys.
    t[d] = [](P p, A a) {
        if (auto *dev = p.last_device())
            append_read(Soft ? dev->softDependencies : dev->dependencies, a, kDependency);
    };
    t[d + "/Display"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            p.display(dep->displays, a);
    };
    t[d + "/PCIInfo"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft)) {
            parse_pci_info(dep->pciInfos, a);
            // Set by the presence of the element, even one without attributes. DepPCIInfo sets the
            // same flag, so it tells that either list has an entry, not which one.
            dep->hasPciInfo = true;
        }
    };
    t[d + "/DepPCIInfo"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft)) {
            parse_pci_info(dep->depPciInfos, a);
            dep->hasPciInfo = true;
        }
    };
    t[d + "/PnPInfo"] = [](P p, A a) {
        // PnPInfo has a single record, not a list: a second element overwrites the attributes it
        // names and keeps the others.
        if (auto *dep = p.last_dependency(Soft))
            attrtable::read(dep->pnpInfo, a, kPnp);
    };
    t[d + "/OperatingSystem"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            parse_operating_system(dep->operatingSystems, a);
    };
    t[d + "/OperatingSystem/Display"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            display_into(p, last_displays(dep->operatingSystems), a);
    };
    t[d + "/DepOperatingSystem"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            parse_operating_system(dep->depOperatingSystems, a);
    };
    t[d + "/DepOperatingSystem/Display"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            display_into(p, last_displays(dep->depOperatingSystems), a);
    };
    // A dependency holds one brand, so its models gather in depBrand.models even when several
    // DepBrand elements follow each other. Under SupportedSystems, by contrast, each Brand gets
    // its own record.
    t[d + "/DepBrand"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            attrtable::read(dep->depBrand, a, kBrand);
    };
    t[d + "/DepBrand/Display"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            p.display(dep->depBrand.displays, a);
    };
    t[d + "/DepBrand/DepModel"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            append_read(dep->depBrand.models, a, kModel);
    };
    t[d + "/DepBrand/DepModel/Display"] = [](P p, A a) {
        if (auto *dep = p.last_dependency(Soft))
            display_into(p, last_displays(dep->depBrand.models), a);
    };
}

// The rows of a SupportedDevices/Device element and what it holds.
void add_device_rows(std::unordered_map<std::string, ElementStart> &t, const std::string &dev)
{
    // The other rows here work on the device that this one appends. A Device without attributes
    // must therefore still get a record, or its children would go to the device before it.
    t[dev] = [](P p, A a) { append_read(p.record.supportedDevices, a, kDevice); };
    t[dev + "/Display"] = [](P p, A a) {
        if (auto *d = p.last_device())
            p.display(d->displays, a);
    };
    t[dev + "/Applicability"] = [](P p, A a) {
        if (auto *d = p.last_device())
            append_read(d->applicability, a, kApplicability);
    };
    t[dev + "/PCIInfo"] = [](P p, A a) {
        if (auto *d = p.last_device()) {
            parse_pci_info(d->pciInfos, a);
            d->hasPciInfo = true;
        }
    };
    t[dev + "/PnPInfo"] = [](P p, A a) {
        if (auto *d = p.last_device())
            attrtable::read(d->pnpInfo.edit(), a, kPnp);
    };
    t[dev + "/RollbackInformation"] = [](P p, A a) {
        if (auto *d = p.last_device())
            attrtable::read(d->rollbackInformation.edit(), a, kRollback);
    };
    t[dev + "/PayloadConfiguration/Image"] = [](P p, A a) {
        if (auto *d = p.last_device())
            attrtable::read(d->payloadImage.edit(), a, kImage);
    };
    // Both kinds have the same child elements and differ in the list they fill; the prefix gives
    // each kind its own set of keys.
    add_dependency_rows<false>(t, dev + "/Dependency");
    add_dependency_rows<true>(t, dev + "/SoftDependency");
}

// The rows of the package's own texts and facts below SoftwareComponent.
void add_component_rows(std::unordered_map<std::string, ElementStart> &t, const std::string &sc)
{
    t[sc] = [](P p, A a) { attrtable::read(p.record, a, kSoftwareComponent); };
    // The text goes to two places: the new list entry and, through the extra pointer, the plain
    // name field. Description works the same way.
    t[sc + "/Name/Display"] = [](P p, A a) { p.display(p.record.nameDisplays, a, &p.record.name); };
    t[sc + "/Description/Display"] = [](P p, A a) {
        p.display(p.record.descriptionDisplays, a, &p.record.description);
    };
    t[sc + "/InstallInstruction"] = [](P p, A a) { attrtable::read(p.record, a, kInstallInstruction); };
    t[sc + "/InstallInstruction/Display"] = [](P p, A a) { p.display(p.record.installInstructionDisplays, a); };
    t[sc + "/ImportantInfo"] = [](P p, A a) { attrtable::read(p.record.importantInfo, a, kInfoLink); };
    t[sc + "/ImportantInfo/Display"] = [](P p, A a) { p.display(p.record.importantInfo.displays, a); };
    t[sc + "/ExternalAdditionalInfo"] = [](P p, A a) {
        attrtable::read(p.record.externalAdditionalInfo, a, kInfoLink);
    };
    t[sc + "/ExternalAdditionalInfo/Display"] = [](P p, A a) {
        p.display(p.record.externalAdditionalInfo.displays, a);
    };
    t[sc + "/RevisionHistory/Display"] = [](P p, A a) { p.display(p.record.revisionHistoryDisplays, a); };
    // The record handed to read is the string field itself, which is why kValue is a table of
    // Field<std::string>.
    t[sc + "/ComponentType"] = [](P p, A a) { attrtable::read(p.record.componentType, a, kValue); };
    t[sc + "/ComponentType/Display"] = [](P p, A a) { p.display(p.record.componentTypeDisplays, a); };
    t[sc + "/LUCategory"] = [](P p, A a) { attrtable::read(p.record.luCategory, a, kValue); };
    t[sc + "/LUCategory/Display"] = [](P p, A a) { p.display(p.record.luCategoryDisplays, a); };
    t[sc + "/Category"] = [](P p, A a) { attrtable::read(p.record.category, a, kValue); };
    t[sc + "/Category/Display"] = [](P p, A a) { p.display(p.record.categoryDisplays, a); };
    t[sc + "/SupportedOperatingSystems/OperatingSystem"] = [](P p, A a) {
        parse_operating_system(p.record.supportedOperatingSystems, a);
    };
    t[sc + "/SupportedOperatingSystems/OperatingSystem/Display"] = [](P p, A a) {
        display_into(p, last_displays(p.record.supportedOperatingSystems), a);
    };
    // This list has no row for its Display children, so their CDATA is not stored, unlike that of
    // the supported systems above.
    t[sc + "/UnsupportedOperatingSystems/OperatingSystem"] = [](P p, A a) {
        parse_operating_system(p.record.unsupportedOperatingSystems, a);
    };
}

// The rows of the FMP wrapper, the supported systems and the activation rules.
void add_system_rows(std::unordered_map<std::string, ElementStart> &t, const std::string &sc)
{
    const std::string fmp = sc + "/FMPWrappers/FMPWrapperInformation";
    // The wrapper and its two children fill one record. If the element occurs more than once,
    // later attributes replace earlier ones of the same name.
    t[fmp] = [](P p, A a) { attrtable::read(p.record.fmpWrapper, a, kFmp); };
    t[fmp + "/Inventory"] = [](P p, A a) { attrtable::read(p.record.fmpWrapper, a, kFmpInventory); };
    t[fmp + "/Update"] = [](P p, A a) { attrtable::read(p.record.fmpWrapper, a, kFmpUpdate); };
    const std::string systems = sc + "/SupportedSystems";
    t[systems] = [](P p, A a) { attrtable::read(p.record, a, kSupportedSystems); };
    t[systems + "/Brand"] = [](P p, A a) { append_read(p.record.supportedSystems, a, kBrand); };
    t[systems + "/Brand/Display"] = [](P p, A a) { display_into(p, last_displays(p.record.supportedSystems), a); };
    // Goes to the last brand appended, so models stay grouped under their Brand in document order.
    t[systems + "/Brand/Model"] = [](P p, A a) {
        if (!p.record.supportedSystems.empty())
            append_read(p.record.supportedSystems.back().models, a, kModel);
    };
    t[systems + "/Brand/Model/Display"] = [](P p, A a) {
        if (!p.record.supportedSystems.empty())
            display_into(p, last_displays(p.record.supportedSystems.back().models), a);
    };
    // The presence of the element is what counts; its attributes are logged and not stored.
    t[sc + "/ActivationRules"] = [](P p, A a) {
        p.record.hasActivationRules = true;
        for (const auto &attribute : a)
            log_unread_attribute(attribute.name);
    };
}

const std::unordered_map<std::string, ElementStart> &element_table()
{
    // Built on the first call and shared by all parsers afterwards; the language makes this
    // initialisation thread-safe. The rows hold no state, as the parser is passed in with each
    // call.
    static const std::unordered_map<std::string, ElementStart> table = [] {
        std::unordered_map<std::string, ElementStart> t;
        const std::string sc = "/SoftwareComponent";
        add_component_rows(t, sc);
        add_device_rows(t, sc + "/SupportedDevices/Device");
        add_system_rows(t, sc);
        return t;
    }();
    return table;
}

bool PackageParser::on_event(const xmlev::Event &ev)
{
    switch (ev.kind) {
    case xmlev::EventKind::StartElement:
        // The path must be complete before start looks it up, and the matching pop comes with the
        // end tag, so that CDATA after a child is again seen at the parent's path.
        xmlev::path_push(path, ev.name);
        start(ev.attributes);
        return true;
    case xmlev::EventKind::EndElement:
        xmlev::path_pop(path, ev.name);
        // False stops the walk. The name alone is compared, so a nested element of this name would
        // stop it as well.
        return ev.name != "SoftwareComponent";
    case xmlev::EventKind::CData:
        cdata(ev.text);
        return true;
    case xmlev::EventKind::Error:
        log_debug("Error: {}", ev.text);
        return false;
    // Plain text events end up here and are dropped: a display text written without a CDATA
    // section leaves its entry's text empty.
    default:
        return true;
    }
}

void PackageParser::start(const XmlAttributes &attrs)
{
    // Clears the target before the lookup, so that a Display without a row, or whose row finds no
    // parent record, cannot pass its CDATA to an earlier entry.
    if (path.ends_with("/Display")) {
        last_display = nullptr;
        display_text_copy = nullptr;
    }
    // An unknown path is skipped without a log line; elements below it are still looked up by
    // their own full paths.
    const auto &table = element_table();
    if (auto it = table.find(path); it != table.end())
        it->second(*this, attrs);
}

} // namespace

PackageInfo parse_package_elements(std::string_view utf8_text)
{
    PackageParser parser;
    // Reserving the records up front spares a large manifest the moves of
    // every record already read each time the list would grow (a few Device
    // tags may stand elsewhere than under SupportedDevices).
    parser.record.supportedDevices.reserve(xmlguard::start_tags_in(utf8_text, "Device"));
    xmlev::walk(utf8_text, [&](const xmlev::Event &ev) { return parser.on_event(ev); });
    // Compared before the flag is set, since setting it makes the record differ from the default.
    // The flag marks a text from which no value was stored, be it empty, malformed from the start
    // or of another kind.
    if (parser.record == PackageInfo{})
        parser.record.parsedEmpty = true;
    // The explicit move is needed: a member of a local object is not moved on return by itself,
    // and the whole record would be copied.
    return std::move(parser.record);
}

namespace {

// The decoded manifest rebranded for the server, then read.
PackageInfo parse_decoded_package(std::string &text)
{
    // Changes the caller's string in place, and must come before the parse so that the record
    // holds the rewritten text.
    apply_sebrand_details(text);
    return parse_package_elements(text);
}

} // namespace

PackageInfo parse_package_bytes(std::string_view bytes)
{
    std::string text = textcodec::decode_document(bytes);
    return parse_decoded_package(text);
}

std::variant<PackageInfo, std::error_code> read_package_xml(const std::string &path)
{
    // The file's text arrives already decoded, so it goes straight to parse_decoded_package; going
    // through parse_package_bytes would decode it twice. The error is that of the read, as
    // malformed XML yields a shorter record and no error.
    auto content = read_decoded_file(path);
    if (auto *ec = std::get_if<std::error_code>(&content))
        return *ec;
    return parse_decoded_package(std::get<std::string>(content));
}

PackageInfo update_brand_details(const std::string &text)
{
    // The rewrite works in place, so a copy keeps the caller's text as it was. What comes back is
    // the parsed record, not the rewritten text.
    std::string copy = text;
    log_debug(" update_brand_details start");
    apply_sebrand_details(copy);
    log_debug(" update_brand_details end");
    return parse_package_elements(copy);
}
