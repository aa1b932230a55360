#include "cm_context_evaluator/package_update_elements.h"

#include <cstdio>

#include <unordered_map>

#include "cm_context_evaluator/update.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/identity_services.h"

// ---------------------------------------------------------------------------
// Conversions

namespace {

enum class HexError { None, Empty, InvalidDigit, PosOverflow, NegOverflow };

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
        if (mag > (limit - static_cast<std::uint64_t>(d)) / 16)
            return negative ? HexError::NegOverflow : HexError::PosOverflow;
        mag = mag * 16 + static_cast<std::uint64_t>(d);
    }
    out = negative ? (~mag + 1) : mag;  // two's complement for negatives
    return HexError::None;
}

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
        if (value > (max - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return static_cast<T>(value);
}

}  // namespace

std::string normalize_hex_id(std::string_view text)
{
    while (text.size() >= 2 && text[0] == '0' && text[1] == 'x')
        text.remove_prefix(2);
    std::uint64_t value = 0;
    HexError err = parse_signed_hex(text, value);
    if (err != HexError::None) {
        std::printf("Failed with error : %s\n", hex_error_text(err));
        std::fflush(stdout);
        return "0x0000";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%02llX", static_cast<unsigned long long>(value));
    return buf;
}

std::optional<std::uint64_t> strict_u64(std::string_view text) { return strict_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> strict_u32(std::string_view text) { return strict_unsigned<std::uint32_t>(text); }

std::optional<bool> strict_bool(std::string_view text)
{
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return std::nullopt;
}

bool lenient_bool(std::string_view text) { return text == "true"; }

void log_unread_attribute(std::string_view name) { log_debug("default() {}", name); }

namespace {

// A strict value that does not convert leaves the field at its previous
// value; the debug log says which attribute was refused.
void set_strict(std::uint64_t &field, const xmlev::Attribute &a)
{
    if (auto v = strict_u64(a.value))
        field = *v;
    else
        log_debug("Invalid number {}=\"{}\" ignored", a.name, a.value);
}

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

}  // namespace

void new_display_text(std::vector<DisplayText> &list, const XmlAttributes &attributes)
{
    DisplayText d;
    for (const auto &a : attributes) {
        if (a.name == "lang")
            d.lang = a.value;
        else
            log_unread_attribute(a.name);
    }
    list.push_back(std::move(d));
}

void parse_pci_info(std::vector<PciInfo> &list, const XmlAttributes &attributes)
{
    PciInfo p;
    for (const auto &a : attributes) {
        if (a.name == "deviceID")
            p.deviceID = normalize_hex_id(a.value);
        else if (a.name == "vendorID")
            p.vendorID = normalize_hex_id(a.value);
        else if (a.name == "subDeviceID")
            p.subDeviceID = normalize_hex_id(a.value);
        else if (a.name == "subVendorID")
            p.subVendorID = normalize_hex_id(a.value);
        else
            log_unread_attribute(a.name);
    }
    list.push_back(std::move(p));
}

void parse_operating_system(std::vector<OsInfo> &list, const XmlAttributes &attributes)
{
    OsInfo os;
    for (const auto &a : attributes) {
        const std::string &n = a.name;
        if (n == "osCode")
            os.osCode = a.value;
        else if (n == "osVendor")
            os.osVendor = a.value;
        else if (n == "osArch")
            os.osArch = a.value;
        else if (n == "osType")
            os.osType = a.value;
        else if (n == "majorVersion")
            os.majorVersion = a.value;
        else if (n == "minorVersion")
            os.minorVersion = a.value;
        else if (n == "spMajorVersion")
            os.spMajorVersion = a.value;
        else if (n == "spMinorVersion")
            os.spMinorVersion = a.value;
        else if (n == "buildNumber")
            os.buildNumber = a.value;
        else if (n == "revisionNumber")
            os.revisionNumber = a.value;
        else if (n == "suiteMask")
            set_strict(os.suiteMask, a);
        else if (n == "preinstallationEnvironment")
            set_strict(os.preinstallationEnvironment, a);
        else
            log_unread_attribute(n);
    }
    list.push_back(std::move(os));
}

// ---------------------------------------------------------------------------
// Decoding

std::string decode_package_bytes(std::string_view bytes)
{
    if (bytes.size() < 2)
        return std::string();
    const bool big_endian = static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF;
    return decode_utf16_units(bytes.substr(2), big_endian);
}

// ---------------------------------------------------------------------------
// The event loop

namespace {

enum class Act {
    SoftwareComponent,
    NameDisplay,
    DescriptionDisplay,
    InstallInstruction,
    InstallInstructionDisplay,
    ImportantInfo,
    ImportantInfoDisplay,
    ExternalInfo,
    ExternalInfoDisplay,
    RevisionHistoryDisplay,
    ComponentType,
    ComponentTypeDisplay,
    LUCategory,
    LUCategoryDisplay,
    Category,
    CategoryDisplay,
    SupportedOs,
    SupportedOsDisplay,
    UnsupportedOs,
    Device,
    DeviceDisplay,
    Applicability,
    DevicePci,
    DevicePnp,
    Rollback,
    Image,
    Dep,
    DepDisplay,
    DepPci,
    DepDepPci,
    DepPnp,
    DepOs,
    DepOsDisplay,
    DepDepOs,
    DepDepOsDisplay,
    DepBrand,
    DepBrandDisplay,
    DepModel,
    DepModelDisplay,
    Fmp,
    FmpInventory,
    FmpUpdate,
    SupportedSystems,
    Brand,
    BrandDisplay,
    Model,
    ModelDisplay,
    ActivationRules,
};

struct Rule {
    Act act;
    bool soft;  // for the dependency rules: SoftDependency instead of Dependency
};

const std::unordered_map<std::string, Rule> &rules()
{
    static const std::unordered_map<std::string, Rule> table = [] {
        std::unordered_map<std::string, Rule> t;
        const std::string sc = "/SoftwareComponent";
        t[sc] = {Act::SoftwareComponent, false};
        t[sc + "/Name/Display"] = {Act::NameDisplay, false};
        t[sc + "/Description/Display"] = {Act::DescriptionDisplay, false};
        t[sc + "/InstallInstruction"] = {Act::InstallInstruction, false};
        t[sc + "/InstallInstruction/Display"] = {Act::InstallInstructionDisplay, false};
        t[sc + "/ImportantInfo"] = {Act::ImportantInfo, false};
        t[sc + "/ImportantInfo/Display"] = {Act::ImportantInfoDisplay, false};
        t[sc + "/ExternalAdditionalInfo"] = {Act::ExternalInfo, false};
        t[sc + "/ExternalAdditionalInfo/Display"] = {Act::ExternalInfoDisplay, false};
        t[sc + "/RevisionHistory/Display"] = {Act::RevisionHistoryDisplay, false};
        t[sc + "/ComponentType"] = {Act::ComponentType, false};
        t[sc + "/ComponentType/Display"] = {Act::ComponentTypeDisplay, false};
        t[sc + "/LUCategory"] = {Act::LUCategory, false};
        t[sc + "/LUCategory/Display"] = {Act::LUCategoryDisplay, false};
        t[sc + "/Category"] = {Act::Category, false};
        t[sc + "/Category/Display"] = {Act::CategoryDisplay, false};
        t[sc + "/SupportedOperatingSystems/OperatingSystem"] = {Act::SupportedOs, false};
        t[sc + "/SupportedOperatingSystems/OperatingSystem/Display"] = {Act::SupportedOsDisplay, false};
        t[sc + "/UnsupportedOperatingSystems/OperatingSystem"] = {Act::UnsupportedOs, false};
        const std::string dev = sc + "/SupportedDevices/Device";
        t[dev] = {Act::Device, false};
        t[dev + "/Display"] = {Act::DeviceDisplay, false};
        t[dev + "/Applicability"] = {Act::Applicability, false};
        t[dev + "/PCIInfo"] = {Act::DevicePci, false};
        t[dev + "/PnPInfo"] = {Act::DevicePnp, false};
        t[dev + "/RollbackInformation"] = {Act::Rollback, false};
        t[dev + "/PayloadConfiguration/Image"] = {Act::Image, false};
        for (bool soft : {false, true}) {
            const std::string d = dev + (soft ? "/SoftDependency" : "/Dependency");
            t[d] = {Act::Dep, soft};
            t[d + "/Display"] = {Act::DepDisplay, soft};
            t[d + "/PCIInfo"] = {Act::DepPci, soft};
            t[d + "/DepPCIInfo"] = {Act::DepDepPci, soft};
            t[d + "/PnPInfo"] = {Act::DepPnp, soft};
            t[d + "/OperatingSystem"] = {Act::DepOs, soft};
            t[d + "/OperatingSystem/Display"] = {Act::DepOsDisplay, soft};
            t[d + "/DepOperatingSystem"] = {Act::DepDepOs, soft};
            t[d + "/DepOperatingSystem/Display"] = {Act::DepDepOsDisplay, soft};
            t[d + "/DepBrand"] = {Act::DepBrand, soft};
            t[d + "/DepBrand/Display"] = {Act::DepBrandDisplay, soft};
            t[d + "/DepBrand/DepModel"] = {Act::DepModel, soft};
            t[d + "/DepBrand/DepModel/Display"] = {Act::DepModelDisplay, soft};
        }
        t[sc + "/FMPWrappers/FMPWrapperInformation"] = {Act::Fmp, false};
        t[sc + "/FMPWrappers/FMPWrapperInformation/Inventory"] = {Act::FmpInventory, false};
        t[sc + "/FMPWrappers/FMPWrapperInformation/Update"] = {Act::FmpUpdate, false};
        t[sc + "/SupportedSystems"] = {Act::SupportedSystems, false};
        t[sc + "/SupportedSystems/Brand"] = {Act::Brand, false};
        t[sc + "/SupportedSystems/Brand/Display"] = {Act::BrandDisplay, false};
        t[sc + "/SupportedSystems/Brand/Model"] = {Act::Model, false};
        t[sc + "/SupportedSystems/Brand/Model/Display"] = {Act::ModelDisplay, false};
        t[sc + "/ActivationRules"] = {Act::ActivationRules, false};
        return t;
    }();
    return table;
}

class PackageParser {
public:
    PackageInfo record;

    bool on_event(const xmlev::Event &ev)
    {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            xmlev::path_push(path_, ev.name);
            start(ev.attributes);
            return true;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path_, ev.name);
            return ev.name != "SoftwareComponent";
        case xmlev::EventKind::CData:
            cdata(ev.text);
            return true;
        case xmlev::EventKind::Error:
            log_debug("Error: {}", ev.text);
            return false;
        default:
            return true;
        }
    }

private:
    std::string path_;
    // The display entry that the enclosing Display element appended, and the
    // plain text field that its CDATA also goes to (Name, Description).
    DisplayText *last_display_ = nullptr;
    std::string *display_text_copy_ = nullptr;
    std::string display_path_;

    PackageDevice *last_device()
    {
        return record.supportedDevices.empty() ? nullptr : &record.supportedDevices.back();
    }

    DependencyInfo *last_dependency(bool soft)
    {
        PackageDevice *d = last_device();
        if (d == nullptr)
            return nullptr;
        auto &list = soft ? d->softDependencies : d->dependencies;
        return list.empty() ? nullptr : &list.back();
    }

    void display(std::vector<DisplayText> &list, const XmlAttributes &attrs, std::string *copy = nullptr)
    {
        new_display_text(list, attrs);
        last_display_ = &list.back();
        display_text_copy_ = copy;
        display_path_ = path_;
    }

    void cdata(const std::string &text)
    {
        // The entry last appended at this Display path takes the content.
        // Coming back to that path always passes through a new Display start
        // tag, which renews the pointer, so it is never stale here.
        if (last_display_ == nullptr || path_ != display_path_)
            return;
        last_display_->text = text;
        if (display_text_copy_ != nullptr)
            *display_text_copy_ = text;
    }

    static void unread_all(const XmlAttributes &attrs)
    {
        for (const auto &a : attrs)
            log_unread_attribute(a.name);
    }

    void start(const XmlAttributes &attrs)
    {
        if (path_.ends_with("/Display")) {
            last_display_ = nullptr;
            display_text_copy_ = nullptr;
        }
        const auto &table = rules();
        auto it = table.find(path_);
        if (it == table.end())
            return;
        const Rule rule = it->second;
        PackageInfo &r = record;
        switch (rule.act) {
        case Act::SoftwareComponent:
            software_component(attrs);
            break;
        case Act::NameDisplay:
            display(r.nameDisplays, attrs, &r.name);
            break;
        case Act::DescriptionDisplay:
            display(r.descriptionDisplays, attrs, &r.description);
            break;
        case Act::InstallInstruction:
            for (const auto &a : attrs) {
                if (a.name == "fileName")
                    r.installFileName = a.value;
                else if (a.name == "typeCode")
                    r.installTypeCode = a.value;
                else
                    log_unread_attribute(a.name);
            }
            break;
        case Act::InstallInstructionDisplay:
            display(r.installInstructionDisplays, attrs);
            break;
        case Act::ImportantInfo:
            info_link(r.importantInfo, attrs);
            break;
        case Act::ImportantInfoDisplay:
            display(r.importantInfo.displays, attrs);
            break;
        case Act::ExternalInfo:
            info_link(r.externalAdditionalInfo, attrs);
            break;
        case Act::ExternalInfoDisplay:
            display(r.externalAdditionalInfo.displays, attrs);
            break;
        case Act::RevisionHistoryDisplay:
            display(r.revisionHistoryDisplays, attrs);
            break;
        case Act::ComponentType:
            value_attr(r.componentType, attrs);
            break;
        case Act::ComponentTypeDisplay:
            display(r.componentTypeDisplays, attrs);
            break;
        case Act::LUCategory:
            value_attr(r.luCategory, attrs);
            break;
        case Act::LUCategoryDisplay:
            display(r.luCategoryDisplays, attrs);
            break;
        case Act::Category:
            value_attr(r.category, attrs);
            break;
        case Act::CategoryDisplay:
            display(r.categoryDisplays, attrs);
            break;
        case Act::SupportedOs:
            parse_operating_system(r.supportedOperatingSystems, attrs);
            break;
        case Act::SupportedOsDisplay:
            if (!r.supportedOperatingSystems.empty())
                display(r.supportedOperatingSystems.back().displays, attrs);
            break;
        case Act::UnsupportedOs:
            parse_operating_system(r.unsupportedOperatingSystems, attrs);
            break;
        case Act::Device:
            device(attrs);
            break;
        case Act::DeviceDisplay:
            if (auto *d = last_device())
                display(d->displays, attrs);
            break;
        case Act::Applicability:
            if (auto *d = last_device()) {
                ApplicabilityInfo ai;
                for (const auto &a : attrs) {
                    if (a.name == "minVersion")
                        ai.minVersion = a.value;
                    else if (a.name == "maxVersion")
                        ai.maxVersion = a.value;
                    else
                        log_unread_attribute(a.name);
                }
                d->applicability.push_back(std::move(ai));
            }
            break;
        case Act::DevicePci:
            if (auto *d = last_device()) {
                parse_pci_info(d->pciInfos, attrs);
                d->hasPciInfo = true;
            }
            break;
        case Act::DevicePnp:
            if (auto *d = last_device())
                pnp(d->pnpInfo, attrs);
            break;
        case Act::Rollback:
            if (auto *d = last_device())
                rollback(d->rollbackInformation, attrs);
            break;
        case Act::Image:
            if (auto *d = last_device())
                image(d->payloadImage, attrs);
            break;
        case Act::Dep:
            if (auto *d = last_device())
                dependency(rule.soft ? d->softDependencies : d->dependencies, attrs);
            break;
        case Act::DepDisplay:
            if (auto *dep = last_dependency(rule.soft))
                display(dep->displays, attrs);
            break;
        case Act::DepPci:
            if (auto *dep = last_dependency(rule.soft)) {
                parse_pci_info(dep->pciInfos, attrs);
                dep->hasPciInfo = true;
            }
            break;
        case Act::DepDepPci:
            if (auto *dep = last_dependency(rule.soft)) {
                parse_pci_info(dep->depPciInfos, attrs);
                dep->hasPciInfo = true;
            }
            break;
        case Act::DepPnp:
            if (auto *dep = last_dependency(rule.soft))
                pnp(dep->pnpInfo, attrs);
            break;
        case Act::DepOs:
            if (auto *dep = last_dependency(rule.soft))
                parse_operating_system(dep->operatingSystems, attrs);
            break;
        case Act::DepOsDisplay:
            if (auto *dep = last_dependency(rule.soft); dep && !dep->operatingSystems.empty())
                display(dep->operatingSystems.back().displays, attrs);
            break;
        case Act::DepDepOs:
            if (auto *dep = last_dependency(rule.soft))
                parse_operating_system(dep->depOperatingSystems, attrs);
            break;
        case Act::DepDepOsDisplay:
            if (auto *dep = last_dependency(rule.soft); dep && !dep->depOperatingSystems.empty())
                display(dep->depOperatingSystems.back().displays, attrs);
            break;
        case Act::DepBrand:
            if (auto *dep = last_dependency(rule.soft))
                brand_attrs(dep->depBrand, attrs);
            break;
        case Act::DepBrandDisplay:
            if (auto *dep = last_dependency(rule.soft))
                display(dep->depBrand.displays, attrs);
            break;
        case Act::DepModel:
            if (auto *dep = last_dependency(rule.soft))
                model(dep->depBrand.models, attrs);
            break;
        case Act::DepModelDisplay:
            if (auto *dep = last_dependency(rule.soft); dep && !dep->depBrand.models.empty())
                display(dep->depBrand.models.back().displays, attrs);
            break;
        case Act::Fmp:
            fmp(attrs);
            break;
        case Act::FmpInventory:
            for (const auto &a : attrs) {
                if (a.name == "supported")
                    set_strict(r.fmpWrapper.inventorySupported, a);
                else if (a.name == "source")
                    r.fmpWrapper.inventorySource = a.value;
                else
                    log_unread_attribute(a.name);
            }
            break;
        case Act::FmpUpdate:
            for (const auto &a : attrs) {
                if (a.name == "supported")
                    set_strict(r.fmpWrapper.updateSupported, a);
                else if (a.name == "rollback")
                    set_strict(r.fmpWrapper.updateRollback, a);
                else
                    log_unread_attribute(a.name);
            }
            break;
        case Act::SupportedSystems:
            for (const auto &a : attrs) {
                if (a.name == "display")
                    r.supportedSystemsDisplay = lenient_bool(a.value);
                else
                    log_unread_attribute(a.name);
            }
            break;
        case Act::Brand: {
            BrandInfo b;
            brand_attrs(b, attrs);
            r.supportedSystems.push_back(std::move(b));
            break;
        }
        case Act::BrandDisplay:
            if (!r.supportedSystems.empty())
                display(r.supportedSystems.back().displays, attrs);
            break;
        case Act::Model:
            if (!r.supportedSystems.empty())
                model(r.supportedSystems.back().models, attrs);
            break;
        case Act::ModelDisplay:
            if (!r.supportedSystems.empty() && !r.supportedSystems.back().models.empty())
                display(r.supportedSystems.back().models.back().displays, attrs);
            break;
        case Act::ActivationRules:
            r.hasActivationRules = true;
            unread_all(attrs);
            break;
        }
    }

    void software_component(const XmlAttributes &attrs)
    {
        PackageInfo &r = record;
        static const std::unordered_map<std::string, std::string PackageInfo::*> texts = {
            {"schemaVersion", &PackageInfo::schemaVersion},
            {"releaseID", &PackageInfo::releaseID},
            {"releaseDate", &PackageInfo::releaseDate},
            {"vendorVersion", &PackageInfo::vendorVersion},
            {"corvaneVersion", &PackageInfo::corvaneVersion},
            {"packageType", &PackageInfo::packageType},
            {"xmlGenVersion", &PackageInfo::xmlGenVersion},
            {"path", &PackageInfo::path},
            {"packageID", &PackageInfo::packageID},
            {"dateTime", &PackageInfo::dateTime},
            {"hashMD5", &PackageInfo::hashMD5},
            {"identifier", &PackageInfo::identifier},
            {"predecessorID", &PackageInfo::predecessorID},
            {"signFile", &PackageInfo::signFile},
            {"hash", &PackageInfo::hash},
            {"hashAlgorithm", &PackageInfo::hashAlgorithm},
            {"rebootContext", &PackageInfo::rebootContext},
            {"containerPowerCycleContext", &PackageInfo::containerPowerCycleContext},
        };
        static const std::unordered_map<std::string, bool PackageInfo::*> flags = {
            {"rebootRequired", &PackageInfo::rebootRequired},
            {"containerPowerCycleRequired", &PackageInfo::containerPowerCycleRequired},
            {"supportsSelectiveUpdate", &PackageInfo::supportsSelectiveUpdate},
            {"disableSupportedSystemDisplay", &PackageInfo::disableSupportedSystemDisplay},
        };
        for (const auto &a : attrs) {
            if (auto t = texts.find(a.name); t != texts.end())
                r.*(t->second) = a.value;
            else if (auto f = flags.find(a.name); f != flags.end())
                set_strict(r.*(f->second), a);
            else if (a.name == "size")
                set_strict(r.size, a);
            else
                log_unread_attribute(a.name);
        }
    }

    static void info_link(InfoLink &link, const XmlAttributes &attrs)
    {
        for (const auto &a : attrs) {
            if (a.name == "URL")
                link.URL = a.value;
            else
                log_unread_attribute(a.name);
        }
    }

    static void value_attr(std::string &field, const XmlAttributes &attrs)
    {
        for (const auto &a : attrs) {
            if (a.name == "value")
                field = a.value;
            else
                log_unread_attribute(a.name);
        }
    }

    void device(const XmlAttributes &attrs)
    {
        PackageDevice d;
        for (const auto &a : attrs) {
            if (a.name == "componentID")
                set_strict(d.componentID, a);
            else if (a.name == "uniqueIdentifiers")
                d.uniqueIdentifiers = a.value;
            else if (a.name == "embedded")
                d.embedded = lenient_bool(a.value);
            else
                log_unread_attribute(a.name);
        }
        record.supportedDevices.push_back(std::move(d));
    }

    static void pnp(PnpInfo &p, const XmlAttributes &attrs)
    {
        for (const auto &a : attrs) {
            if (a.name == "PNPID")
                p.PNPID = a.value;
            else if (a.name == "ACPIID")
                p.ACPIID = a.value;
            else if (a.name == "PnPProductID")
                p.PnPProductID = a.value;
            else
                log_unread_attribute(a.name);
        }
    }

    static void rollback(RollbackInfo &rb, const XmlAttributes &attrs)
    {
        for (const auto &a : attrs) {
            const std::string &n = a.name;
            if (n == "rollbackIdentifier")
                rb.rollbackIdentifier = a.value;
            else if (n == "rollbackVolume")
                rb.rollbackVolume = a.value;
            else if (n == "fmpWrapperIdentifier")
                rb.fmpWrapperIdentifier = a.value;
            else if (n == "fmpWrapperVersion")
                rb.fmpWrapperVersion = a.value;
            else if (n == "fmpIdentifier")
                rb.fmpIdentifier = a.value;
            else if (n == "fieldService")
                rb.fieldService = a.value;
            else if (n == "alternateRollbackIdentifier")
                rb.alternateRollbackIdentifier = a.value;
            else if (n == "rollbackTimeout")
                set_strict(rb.rollbackTimeout, a);
            else if (n == "impactsTPMmeasurements")
                set_strict(rb.impactsTPMmeasurements, a);
            else
                log_unread_attribute(n);
        }
    }

    static void image(PayloadImage &img, const XmlAttributes &attrs)
    {
        for (const auto &a : attrs) {
            if (a.name == "type")
                img.type = a.value;
            else if (a.name == "id")
                img.id = a.value;
            else if (a.name == "version")
                img.version = a.value;
            else if (a.name == "filename")
                img.filename = a.value;
            else if (a.name == "skip")
                set_strict(img.skip, a);
            else
                log_unread_attribute(a.name);
        }
    }

    static void dependency(std::vector<DependencyInfo> &list, const XmlAttributes &attrs)
    {
        DependencyInfo d;
        for (const auto &a : attrs) {
            const std::string &n = a.name;
            if (n == "componentType")
                d.componentType = a.value;
            else if (n == "uniqueIdentifiers")
                d.uniqueIdentifiers = a.value;
            else if (n == "version")
                d.version = a.value;
            else if (n == "prerequisite")
                d.prerequisite = a.value;
            else if (n == "path")
                d.path = a.value;
            else if (n == "releaseID")
                d.releaseID = a.value;
            else if (n == "context")
                d.context = a.value;
            else if (n == "componentID")
                set_strict(d.componentID, a);
            else if (n == "rebootToContinue")
                set_strict(d.rebootToContinue, a);
            else
                log_unread_attribute(n);
        }
        list.push_back(std::move(d));
    }

    static void brand_attrs(BrandInfo &b, const XmlAttributes &attrs)
    {
        for (const auto &a : attrs) {
            if (a.name == "key")
                b.key = a.value;
            else if (a.name == "prefix")
                b.prefix = a.value;
            else
                log_unread_attribute(a.name);
        }
    }

    static void model(std::vector<ModelInfo> &list, const XmlAttributes &attrs)
    {
        ModelInfo m;
        for (const auto &a : attrs) {
            if (a.name == "systemID")
                m.systemID = a.value;
            else
                log_unread_attribute(a.name);
        }
        list.push_back(std::move(m));
    }

    void fmp(const XmlAttributes &attrs)
    {
        FmpWrapperInfo &f = record.fmpWrapper;
        for (const auto &a : attrs) {
            const std::string &n = a.name;
            if (n == "identifier")
                f.identifier = a.value;
            else if (n == "name")
                f.name = a.value;
            else if (n == "filePathName")
                f.filePathName = a.value;
            else if (n == "driverFileName")
                f.driverFileName = a.value;
            else if (n == "digitalSignature")
                set_strict(f.digitalSignature, a);
            else if (n == "vendorCode")
                f.vendorCode = a.value;
            else if (n == "vendorCodeType")
                f.vendorCodeType = a.value;
            else
                log_unread_attribute(n);
        }
    }
};

}  // namespace

PackageInfo parse_package_elements(std::string_view utf8_text)
{
    PackageParser parser;
    xmlev::walk(utf8_text, [&](const xmlev::Event &ev) { return parser.on_event(ev); });
    if (parser.record == PackageInfo{})
        parser.record.parsedEmpty = true;
    return std::move(parser.record);
}

PackageInfo parse_package_bytes(std::string_view bytes)
{
    std::string text = decode_package_bytes(bytes);
    apply_sebrand_details(text);
    return parse_package_elements(text);
}

std::variant<PackageInfo, std::error_code> read_package_xml(const std::string &path)
{
    auto content = read_file_bytes(path);
    if (auto *ec = std::get_if<std::error_code>(&content))
        return *ec;
    return parse_package_bytes(std::get<std::string>(content));
}

PackageInfo update_brand_details(const std::string &text)
{
    std::string copy = text;
    log_debug(" update_brand_details start");
    apply_sebrand_details(copy);
    log_debug(" update_brand_details end");
    return parse_package_elements(copy);
}
