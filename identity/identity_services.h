// What the package program asks of the system identity, branding, SMBIOS,
// permission, activation-rule and controller-reset services. The calls are
// one interface so that the front ends and the document readers work the
// same against the controller-backed implementation and the scripted fake of
// the unit tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

enum SEBIS : std::int32_t {
    SEBISAvailable = 0,
    SEBISUnavailable = 1,
    SEBISIPMISubSystemFailure = 2,
};

enum SEBT : std::int32_t {
    SEBTDefault = 0,
    SEBTDebrand = 1,
    SEBTStringRebrand = 2,
    SEBTCompleteRebrand = 3,
    SEBTCorvanebrand = 4,
    SEBTUnAvailable = 5,
};

// The process-wide brand record (the brand module's own).
struct SEBrandInfo {
    bool is_initialized = false;
    SEBIS brand_info_status = SEBISUnavailable;
    SEBT branding_type = SEBTDefault;
    std::string manufacturer_name;
    std::string system_id;
    std::string product_name;
    std::string default_product_name;
    std::string branding_information_path;
    std::string url;
    std::string legal_name;
    bool is_locked = false;
    std::int32_t ipmi_driver_error = 0;
    bool branding_information_populated = false;
    std::int32_t product_code = 7;
};

// Locked access to the brand record; the lock is held while the guard lives.
class SEBrandInfoGuard {
public:
    SEBrandInfoGuard(std::mutex &m, SEBrandInfo &info) : lock_(m), info_(info) {}
    SEBrandInfo &operator*() { return info_; }
    SEBrandInfo *operator->() { return &info_; }

private:
    std::unique_lock<std::mutex> lock_;
    SEBrandInfo &info_;
};

SEBrandInfoGuard sebrand_info();

// The value names of the two enumerations, and the record's multi-line
// debug form.
const char *to_string(SEBIS status);
const char *to_string(SEBT type);
std::string describe(const SEBrandInfo &info);

// Permission word bits.
inline constexpr std::int32_t ALLOW_UPDATES = 1 << 0;
inline constexpr std::int32_t ALLOW_BIOS_UPDATE = 1 << 1;
inline constexpr std::int32_t ALLOW_KAVLO_UPDATE = 1 << 2;
inline constexpr std::int32_t ALLOW_VN_UPDATE = 1 << 3;
inline constexpr std::int32_t IDMODULE_KAVLO_TYPE = 1 << 4;
inline constexpr std::int32_t IDMODULE_REDFISH_READY = 1 << 5;

// Activation result bits.
inline constexpr std::uint32_t ACTIVATION_BMC_RESET = 1u << 0;
inline constexpr std::uint32_t ACTIVATION_CONTAINER_POWER_CYCLE = 1u << 1;
inline constexpr std::uint32_t ACTIVATION_REBOOT = 1u << 2;

class IdentityServices {
public:
    virtual ~IdentityServices() = default;

    // Fills the brand record on first use and rewrites the text for the
    // system's brand. Never fails.
    virtual void apply_sebrand_details(std::string &text) = 0;
    virtual bool get_is_system_tarnex() = 0;
    // Makes sure smbios_inv.xml exists; a non-zero low byte is success.
    virtual std::int32_t ensure_smbios_inventory() = 0;
    virtual std::int32_t GetPMUpdateControlFlags() = 0;
    virtual std::int32_t GetIDModuleUpdateFlags() = 0;
    // Activation rules against validation.xml in the working directory.
    virtual std::uint32_t get_activation_rule_details() = 0;
    // Replaces the text with the message of the last rule evaluation, if any.
    virtual void get_activation_rule_msg(std::string &message) = 0;
    virtual void send_bmc_reset_cmd() = 0;
};

// The services as the server's controller answers them: the brand record is
// filled once over IPMI and from the SMBIOS manufacturer name, package texts
// are rewritten for a rebranded server, the identity-module permissions of a
// Tarnex server are read over Redfish, and the activation rules are evaluated
// against validation.xml. Where the controller cannot be reached every call
// gives its neutral answer (not branded, not locked, not Tarnex, all
// permission bits).
class ControllerIdentityServices : public IdentityServices {
public:
    // smbios_root prefixes the fixed SMBIOS paths ("" on a server).
    explicit ControllerIdentityServices(std::string smbios_root = {}) : smbios_root_(std::move(smbios_root)) {}

    void apply_sebrand_details(std::string &text) override;
    bool get_is_system_tarnex() override;
    std::int32_t ensure_smbios_inventory() override;
    std::int32_t GetPMUpdateControlFlags() override;
    std::int32_t GetIDModuleUpdateFlags() override;
    std::uint32_t get_activation_rule_details() override;
    void get_activation_rule_msg(std::string &message) override;
    void send_bmc_reset_cmd() override;

private:
    void fill_brand_record();
    std::string smbios_root_;
};

// The implementation in use (the controller-backed one unless another is
// installed).
IdentityServices &identity_services();
// Installs an implementation (null puts the controller-backed one back);
// returns the previous one. The caller keeps ownership and keeps it alive
// while installed.
IdentityServices *set_identity_services(IdentityServices *services);

// The maker's support-site address and the four maker words that the brand
// rewrite removes (storage company, then the server, storage and
// network-storage product lines).
inline constexpr const char *kMakerSupportUrl = "https://support.corvane.example/";
inline constexpr const char *kMakerWords[4] = {"Tessaro", "PowerArc", "ArcStore", "ArcNAS"};

// Rewrites a package text for a branded server: the replacements work on the
// raw text (attribute names included), case-sensitively, every occurrence;
// substituted values are escaped for an XML attribute.
void rebrand_text(std::string &text, const std::string &manufacturer_name, const std::string &legal_name,
                  const std::string &url);

// Writes smbios_inv.xml with the given facts into the working directory in
// the shape the SMBIOS inventory uses (values escaped).
bool write_smbios_inventory_file(const std::string &bios_version, const std::string &system_id,
                                 const std::string &service_tag, const std::string &product_name,
                                 const std::string &vendor_name, const std::string &oem_name);

// Moves the message of the last activation-rule evaluation, if one is held,
// into the text and releases it; logs what it did not get. Never fails.
void take_activation_rule_message(std::string &message);

// Free functions under the names the callers use; each goes to the
// implementation in use.
void apply_sebrand_details(std::string &text);
bool get_is_system_tarnex();
std::int32_t ensure_smbios_inventory();
std::int32_t GetPMUpdateControlFlags();
std::int32_t GetIDModuleUpdateFlags();
std::uint32_t get_activation_rule_details();
void get_activation_rule_msg(std::string &message);
void send_bmc_reset_cmd();
