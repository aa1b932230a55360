#include "identity/identity_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "activationrule/activation_rules.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace {

std::mutex g_brand_mutex;
SEBrandInfo g_brand;

UnreachableControllerServices g_standin;
std::atomic<IdentityServices *> g_services{nullptr};

const char *const kNoIpmi = "Unable to load the ZLQIPMI Library. Returning NULL";

// Attribute values of the brand documents.
std::string escape_attr(const std::string &v)
{
    return xml_escape(v, "\"'\n\r");
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    if (from.empty())
        return;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    if (pos == 0)
        return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

}  // namespace

void rebrand_text(std::string &text, const std::string &manufacturer_name, const std::string &legal_name,
                  const std::string &url)
{
    const std::string manufacturer = escape_attr(manufacturer_name);
    if (manufacturer.empty()) {
        replace_all(text, "corvaneVersion", "Version");
        replace_all(text, "Corvane recommends", "The service provider recommends");
    }
    replace_all(text, "Corvane, Inc.", escape_attr(legal_name));
    replace_all(text, kMakerSupportUrl, escape_attr(url));
    replace_all(text, "Corvane", manufacturer);
    for (const char *word : kMakerWords)
        replace_all(text, word, "");
}

SEBrandInfoGuard sebrand_info() { return SEBrandInfoGuard(g_brand_mutex, g_brand); }

IdentityServices &identity_services()
{
    IdentityServices *s = g_services.load();
    return s != nullptr ? *s : g_standin;
}

IdentityServices *set_identity_services(IdentityServices *services)
{
    IdentityServices *prev = g_services.exchange(services);
    return prev != nullptr ? prev : &g_standin;
}

bool write_smbios_inventory_file(const std::string &bios_version, const std::string &system_id,
                                 const std::string &service_tag, const std::string &product_name,
                                 const std::string &vendor_name, const std::string &oem_name)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SMBIOSInventory";
    auto attr = [&](const char *name, const std::string &value) {
        doc += ' ';
        doc += name;
        doc += "= \"";
        doc += escape_attr(value);
        doc += '"';
    };
    attr("BiosVersion", bios_version);
    attr("SystemId", system_id);
    attr("ServiceTag", service_tag);
    attr("ProductName", product_name);
    attr("VendorName", vendor_name);
    attr("OEMName", oem_name);
    doc += "></SMBIOSInventory>\n";

    int fd = ::open("smbios_inv.xml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, doc);
    return ::close(fd) == 0 && written;
}

// ---------------------------------------------------------------------------
// Stand-in

void UnreachableControllerServices::apply_sebrand_details(std::string &text)
{
    bool initialized;
    SEBT type;
    std::string manufacturer, legal_name, url;
    {
        auto info = sebrand_info();
        initialized = info->is_initialized;
        type = info->branding_type;
        manufacturer = info->manufacturer_name;
        legal_name = info->legal_name;
        url = info->url;
    }
    if (initialized)
        log_debug("PM data available.");
    else
        log_debug("{}", kNoIpmi);  // the record keeps its defaults and stays unmarked
    if (type == SEBTDefault || manufacturer == "Corvane") {
        log_debug("Default PM or no Identity Module installed, no need to process anything.");
        return;
    }
    // Without the controller the record is never filled; a record that
    // another part of the program marked as branded is still honoured.
    rebrand_text(text, manufacturer, legal_name, url);
}

bool UnreachableControllerServices::get_is_system_tarnex()
{
    log_debug("get_is_system_tarnex : Begin");
    log_debug("{}", kNoIpmi);
    log_debug("get_is_system_tarnex : End");
    return false;
}

std::int32_t UnreachableControllerServices::ensure_smbios_inventory()
{
    const std::string dir = get_temp_dir();
    log_debug("tempdir path {}", dir);
    std::string path = dir.empty() ? std::string("smbios_inv.xml")
                                   : dir + (dir.back() == '/' ? "" : "/") + "smbios_inv.xml";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        log_debug("smbios file exist");
        return 1;
    }
    // No SMBIOS facts can be had: the document carries six empty values.
    write_smbios_inventory_file("", "", "", "", "", "");
    return 1;
}

std::int32_t UnreachableControllerServices::GetPMUpdateControlFlags()
{
    // The collector points standard error at /dev/null for the rest of the
    // run; without the controller no flag is read and all four stay set.
    if (std::freopen("/dev/null", "w", stderr) == nullptr)
        return 255;
    return ALLOW_UPDATES | ALLOW_BIOS_UPDATE | ALLOW_KAVLO_UPDATE | ALLOW_VN_UPDATE;
}

std::int32_t UnreachableControllerServices::GetIDModuleUpdateFlags()
{
    // The controller type cannot be learnt: bits 4 and 5 are cleared.
    return ALLOW_UPDATES | ALLOW_BIOS_UPDATE | ALLOW_KAVLO_UPDATE | ALLOW_VN_UPDATE;
}

// The activation rules need no controller: they are evaluated for real.
std::uint32_t UnreachableControllerServices::get_activation_rule_details()
{
    return static_cast<std::uint32_t>(activation_rules::get_activation_rule_details());
}

void UnreachableControllerServices::get_activation_rule_msg(std::string &message)
{
    take_activation_rule_message(message);
}

void UnreachableControllerServices::send_bmc_reset_cmd()
{
    log_debug("send_bmc_reset_cmd : Begin");
    log_debug("{}", kNoIpmi);
    log_debug("send_bmc_reset_cmd : End");
}

void take_activation_rule_message(std::string &message)
{
    log_debug("get_activation_rule_msg : Begin");
    const char *held = activation_rules::get_activation_rule_message();
    if (held == nullptr) {
        log_debug("get_activation_rule_message returned NULL");
    } else {
        const std::string text = utf8_lossy(held);
        if (text.empty()) {
            log_debug("Failed to convert C string");
        } else {
            message = text;
            log_debug("rule_msg : {}", text);
        }
        activation_rules::free_activation_rule_message();
    }
    log_debug("get_activation_rule_msg : End");
}

// ---------------------------------------------------------------------------
// Free functions

void apply_sebrand_details(std::string &text) { identity_services().apply_sebrand_details(text); }
bool get_is_system_tarnex() { return identity_services().get_is_system_tarnex(); }
std::int32_t ensure_smbios_inventory() { return identity_services().ensure_smbios_inventory(); }
std::int32_t GetPMUpdateControlFlags() { return identity_services().GetPMUpdateControlFlags(); }
std::int32_t GetIDModuleUpdateFlags() { return identity_services().GetIDModuleUpdateFlags(); }
std::uint32_t get_activation_rule_details() { return identity_services().get_activation_rule_details(); }
void get_activation_rule_msg(std::string &message) { identity_services().get_activation_rule_msg(message); }
void send_bmc_reset_cmd() { identity_services().send_bmc_reset_cmd(); }
