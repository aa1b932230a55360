/*
 * Keeps the process-wide brand record and chooses the service object that answers identity
 * questions. Around them it rewrites package texts for another brand, prints the record, writes
 * the SMBIOS inventory document and fetches the activation-rule message. The free functions at the
 * end go through identity_services(), which gives the object installed by set_identity_services
 * or, with none installed, the built-in controller one.
 */
#include "identity/identity_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "activationrule/activation_rules.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace {

std::mutex g_brand_mutex;
SEBrandInfo g_brand;

ControllerIdentityServices g_controller;
// Null stands for g_controller. The pointer does not own its object, so whoever installs one keeps
// it alive while calls can still reach it.
std::atomic<IdentityServices *> g_services{nullptr};

// Attribute values of the brand documents.
std::string escape_attr(const std::string &v)
{
    return textcodec::xml_escape(v, "\"'\n\r");
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    // An empty word would match at the same position again and again, and the loop would not end.
    if (from.empty())
        return;
    // memmem: a manifest of many megabytes is searched once per word, and
    // mostly holds none of them.
    auto find = [&](std::size_t pos) {
        const void *hit = ::memmem(text.data() + pos, text.size() - pos, from.data(), from.size());
        return hit == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char *>(hit) - text.data());
    };
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = find(pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos);
        out += to;
        // The search goes on behind the match in the old text, so a replacement that itself
        // contains the word is not replaced again in this pass.
        pos = hit + from.size();
    }
    // A match moves pos on by at least one byte, so 0 means nothing was found and the text stays
    // as it is, without a copy.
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
    // Without a manufacturer the word Corvane is later replaced by nothing, which would leave
    // "Corvane recommends" without a subject, so that phrase gets its own wording first.
    if (manufacturer.empty()) {
        replace_all(text, "corvaneVersion", "Version");
        replace_all(text, "Corvane recommends", "The service provider recommends");
    }
    // The full company name must go before the bare word. With manufacturer Acme and legal name
    // Acme Ltd, "Corvane, Inc." becomes "Acme Ltd"; in the other order it would end as "Acme,
    // Inc."
    replace_all(text, "Corvane, Inc.", escape_attr(legal_name));
    replace_all(text, kMakerSupportUrl, escape_attr(url));
    replace_all(text, "Corvane", manufacturer);
    // Each pass works on what the earlier ones left, so these words also vanish from names and
    // addresses inserted above.
    for (const char *word : kMakerWords)
        replace_all(text, word, "");
}

// Let the guard go before asking for another: the mutex is not recursive, and a second call on the
// same thread would wait for itself. Values read through two guards may come from different states
// of the record.
SEBrandInfoGuard sebrand_info() { return SEBrandInfoGuard(g_brand_mutex, g_brand); }

const char *to_string(SEBIS status)
{
    switch (status) {
    case SEBISAvailable:
        return "SEBISAvailable";
    case SEBISUnavailable:
        return "SEBISUnavailable";
    case SEBISIPMISubSystemFailure:
        return "SEBISIPMISubSystemFailure";
    }
    // Reached only by a value outside the enumerators; with no default label the compiler can warn
    // about an unhandled new one.
    return "SEBIS?";
}

const char *to_string(SEBT type)
{
    // Indexed by the enum's number, so the order must follow SEBT, with SEBTUnAvailable last for
    // the range check.
    static const char *const names[] = {"SEBTDefault",         "SEBTDebrand",      "SEBTStringRebrand",
                                        "SEBTCompleteRebrand", "SEBTCorvanebrand", "SEBTUnAvailable"};
    return type >= 0 && type <= SEBTUnAvailable ? names[type] : "SEBT?";
}

// Takes no lock itself. A caller that passes the shared record holds the guard during the call, as
// describe(*sebrand_info()) does.
std::string describe(const SEBrandInfo &info)
{
    auto flag = [](bool b) { return b ? "true" : "false"; };
    // One field a line; each field's text is one line.
    std::string out = "SEBrandInfo:\n";
    out += fmt::format("  is_initialized: {}\n", flag(info.is_initialized));
    out += fmt::format("  brand_info_status: {}\n", to_string(info.brand_info_status));
    out += fmt::format("  branding_type: {}\n", to_string(info.branding_type));
    out += fmt::format("  manufacturer_name: {}\n", one_line_text(info.manufacturer_name));
    out += fmt::format("  system_id: {}\n", one_line_text(info.system_id));
    out += fmt::format("  product_name: {}\n", one_line_text(info.product_name));
    out += fmt::format("  default_product_name: {}\n", one_line_text(info.default_product_name));
    out += fmt::format("  branding_information_path: {}\n", one_line_text(info.branding_information_path));
    out += fmt::format("  url: {}\n", one_line_text(info.url));
    out += fmt::format("  legal_name: {}\n", one_line_text(info.legal_name));
    out += fmt::format("  is_locked: {}\n", flag(info.is_locked));
    out += fmt::format("  ipmi_driver_error: {}\n", info.ipmi_driver_error);
    out += fmt::format("  branding_information_populated: {}\n", flag(info.branding_information_populated));
    out += fmt::format("  product_code: {}", info.product_code);
    return out;
}

IdentityServices &identity_services()
{
    // Loaded once, so the null test and the use see the same pointer even if another thread swaps
    // it in between.
    IdentityServices *s = g_services.load();
    return s != nullptr ? *s : g_controller;
}

IdentityServices *set_identity_services(IdentityServices *services)
{
    IdentityServices *prev = g_services.exchange(services);
    // The result is never null and can be passed back later to restore the earlier object; the
    // first call returns the built-in one.
    return prev != nullptr ? prev : &g_controller;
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

    // The relative name puts the document in the working directory. Any outcome other than Written
    // gives false.
    return write_document("smbios_inv.xml", doc, 0644) == DocumentWrite::Written;
}

// ---------------------------------------------------------------------------
// Activation-rule message

void take_activation_rule_message(std::string &message)
{
    log_debug("get_activation_rule_msg : Begin");
    const char *held = activation_rules::get_activation_rule_message();
    if (held == nullptr) {
        log_debug("get_activation_rule_message returned NULL");
    } else {
        const std::string text = textcodec::lossy_utf8(held);
        if (text.empty()) {
            log_debug("Failed to convert C string");
        } else {
            // Only a non-empty text overwrites message; otherwise the caller's earlier value
            // stays.
            message = text;
            log_debug("rule_msg : {}", LogLines{text});
        }
        // Also runs for an empty text, and only after the text was copied, since held must not be
        // used afterwards.
        activation_rules::free_activation_rule_message();
    }
    log_debug("get_activation_rule_msg : End");
}

// ---------------------------------------------------------------------------
// Free functions

void apply_sebrand_details(std::string &text) { identity_services().apply_sebrand_details(text); }
// The object is looked up on each call, so a newly installed one takes effect from the next call
// on.
bool get_is_system_tarnex() { return identity_services().get_is_system_tarnex(); }
std::int32_t ensure_smbios_inventory() { return identity_services().ensure_smbios_inventory(); }
std::int32_t GetPMUpdateControlFlags() { return identity_services().GetPMUpdateControlFlags(); }
std::int32_t GetIDModuleUpdateFlags() { return identity_services().GetIDModuleUpdateFlags(); }
std::uint32_t get_activation_rule_details() { return identity_services().get_activation_rule_details(); }
void get_activation_rule_msg(std::string &message) { identity_services().get_activation_rule_msg(message); }
void send_bmc_reset_cmd() { identity_services().send_bmc_reset_cmd(); }
