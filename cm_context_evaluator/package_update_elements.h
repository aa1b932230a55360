// The package manifest (package.xml) record and its reader, with the
// attribute conversions shared by the manifest and inventory readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "cm_context_evaluator/xml_events.h"

// ---------------------------------------------------------------------------
// Shared entries and conversions

struct DisplayText {
    std::string lang;
    std::string text;
    bool operator==(const DisplayText &) const = default;
};

struct PciInfo {
    std::string deviceID;
    std::string vendorID;
    std::string subDeviceID;
    std::string subVendorID;
    bool operator==(const PciInfo &) const = default;
};

struct OsInfo {
    std::vector<DisplayText> displays;
    std::string osCode;
    std::string osVendor;
    std::string osArch;
    std::string osType;
    std::string majorVersion;
    std::string minorVersion;
    std::string spMajorVersion;
    std::string spMinorVersion;
    std::string buildNumber;
    std::string revisionNumber;
    std::uint32_t suiteMask = 0;
    bool preinstallationEnvironment = false;
    bool operator==(const OsInfo &) const = default;
};

using XmlAttributes = std::vector<xmlev::Attribute>;

// "0x" + upper-case hexadecimal digits (at least two); "0x0000" after a line
// on standard output when the text is not a hexadecimal number.
std::string normalize_hex_id(std::string_view text);

void new_display_text(std::vector<DisplayText> &list, const XmlAttributes &attributes);
void parse_pci_info(std::vector<PciInfo> &list, const XmlAttributes &attributes);
void parse_operating_system(std::vector<OsInfo> &list, const XmlAttributes &attributes);

// Strict conversions: nullopt when the text does not convert.
std::optional<std::uint64_t> strict_u64(std::string_view text);
std::optional<std::uint32_t> strict_u32(std::string_view text);
std::optional<bool> strict_bool(std::string_view text);
// Lenient boolean: true only for exactly "true".
bool lenient_bool(std::string_view text);

// The debug line for an attribute a reader does not read.
void log_unread_attribute(std::string_view name);

// ---------------------------------------------------------------------------
// Package record

struct InfoLink {
    std::vector<DisplayText> displays;
    std::string URL;
    bool operator==(const InfoLink &) const = default;
};

struct PnpInfo {
    std::string PNPID;
    std::string ACPIID;
    std::string PnPProductID;
    bool operator==(const PnpInfo &) const = default;
};

struct ApplicabilityInfo {
    std::string minVersion;
    std::string maxVersion;
    bool operator==(const ApplicabilityInfo &) const = default;
};

struct RollbackInfo {
    std::string rollbackIdentifier;
    std::string rollbackVolume;
    std::string fmpWrapperIdentifier;
    std::string fmpWrapperVersion;
    std::string fmpIdentifier;
    std::string fieldService;
    std::string alternateRollbackIdentifier;
    std::uint32_t rollbackTimeout = 0;
    bool impactsTPMmeasurements = false;
    bool operator==(const RollbackInfo &) const = default;
};

struct PayloadImage {
    std::string type;
    std::string id;
    std::string version;
    std::string filename;
    bool skip = false;
    bool operator==(const PayloadImage &) const = default;
};

struct ModelInfo {
    std::string systemID;
    std::vector<DisplayText> displays;
    bool operator==(const ModelInfo &) const = default;
};

struct BrandInfo {
    std::string key;
    std::string prefix;
    std::vector<DisplayText> displays;
    std::vector<ModelInfo> models;
    bool operator==(const BrandInfo &) const = default;
};

struct DependencyInfo {
    std::string componentType;
    std::string uniqueIdentifiers;
    std::string version;
    std::string prerequisite;
    std::string path;
    std::string releaseID;
    std::string context;
    std::uint64_t componentID = 0;
    bool rebootToContinue = false;
    std::vector<DisplayText> displays;
    std::vector<PciInfo> pciInfos;
    std::vector<PciInfo> depPciInfos;
    bool hasPciInfo = false;
    PnpInfo pnpInfo;
    std::vector<OsInfo> operatingSystems;
    std::vector<OsInfo> depOperatingSystems;
    BrandInfo depBrand;
    bool operator==(const DependencyInfo &) const = default;
};

// A sub-record that most entries of a long list leave empty, held apart so
// that an empty one costs one pointer: it reads as its value (the empty
// record when none was set) and is copied and compared as a value.
template <class T>
class Held {
public:
    Held() = default;
    Held(const Held &other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    Held(Held &&) noexcept = default;
    Held &operator=(const Held &other)
    {
        if (this != &other)
            value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    Held &operator=(Held &&) noexcept = default;

    const T &operator*() const { return value_ ? *value_ : empty(); }
    const T *operator->() const { return &**this; }
    // The sub-record to fill in, made on first use.
    T &edit()
    {
        if (!value_)
            value_ = std::make_unique<T>();
        return *value_;
    }
    bool operator==(const Held &other) const { return **this == *other; }

private:
    static const T &empty()
    {
        static const T record{};
        return record;
    }
    std::unique_ptr<T> value_;
};

struct PackageDevice {
    std::uint64_t componentID = 0;
    std::string uniqueIdentifiers;
    bool embedded = false;
    std::vector<DisplayText> displays;
    std::vector<PciInfo> pciInfos;
    bool hasPciInfo = false;
    Held<PnpInfo> pnpInfo;
    std::vector<ApplicabilityInfo> applicability;
    Held<RollbackInfo> rollbackInformation;
    Held<PayloadImage> payloadImage;
    std::vector<DependencyInfo> dependencies;
    std::vector<DependencyInfo> softDependencies;
    bool operator==(const PackageDevice &) const = default;
};

struct FmpWrapperInfo {
    std::string identifier;
    std::string name;
    std::string filePathName;
    std::string driverFileName;
    std::string vendorCode;
    std::string vendorCodeType;
    bool digitalSignature = false;
    bool inventorySupported = false;
    std::string inventorySource;
    bool updateSupported = false;
    bool updateRollback = false;
    bool operator==(const FmpWrapperInfo &) const = default;
};

struct PackageInfo {
    std::string schemaVersion;
    std::string releaseID;
    std::string releaseDate;
    std::string vendorVersion;
    std::string corvaneVersion;
    std::string packageType;
    std::string xmlGenVersion;
    std::string path;
    std::string packageID;
    std::string dateTime;
    std::string hashMD5;
    std::string identifier;
    std::string predecessorID;
    std::string signFile;
    std::string hash;
    std::string hashAlgorithm;
    std::string rebootContext;
    std::string containerPowerCycleContext;
    std::uint64_t size = 0;
    bool rebootRequired = false;
    bool containerPowerCycleRequired = false;
    bool supportsSelectiveUpdate = false;
    bool disableSupportedSystemDisplay = false;

    std::vector<DisplayText> nameDisplays;
    std::string name;
    std::vector<DisplayText> descriptionDisplays;
    std::string description;
    std::vector<DisplayText> componentTypeDisplays;
    std::string componentType;
    std::vector<DisplayText> luCategoryDisplays;
    std::string luCategory;
    std::vector<DisplayText> categoryDisplays;
    std::string category;
    std::vector<DisplayText> installInstructionDisplays;
    std::string installFileName;
    std::string installTypeCode;
    std::vector<DisplayText> revisionHistoryDisplays;
    InfoLink importantInfo;
    InfoLink externalAdditionalInfo;
    std::vector<PackageDevice> supportedDevices;
    bool supportedSystemsDisplay = false;
    std::vector<BrandInfo> supportedSystems;
    std::vector<OsInfo> supportedOperatingSystems;
    std::vector<OsInfo> unsupportedOperatingSystems;
    FmpWrapperInfo fmpWrapper;
    bool hasActivationRules = false;
    bool parsedEmpty = false;

    bool operator==(const PackageInfo &) const = default;
};

// ---------------------------------------------------------------------------
// Readers

// The event loop over an already decoded (UTF-8) text.
PackageInfo parse_package_elements(std::string_view utf8_text);

// Decodes the bytes, applies the brand rewrite and parses: the whole reader
// from bytes, for callers that already hold the file content.
PackageInfo parse_package_bytes(std::string_view bytes);

// Reads a package.xml file; the only error is failing to open or read it.
std::variant<PackageInfo, std::error_code> read_package_xml(const std::string &path);

// Parses a text the caller has already decoded, after the brand rewrite.
PackageInfo update_brand_details(const std::string &text);
