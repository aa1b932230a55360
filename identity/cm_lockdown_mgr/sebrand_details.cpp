// The brand module: fills the process-wide brand record once from the
// controller (personality-module status, lockdown, product names, system ID)
// and the SMBIOS manufacturer name, rewrites package texts for a rebranded
// server, and wraps the controller's Tarnex test and cold reset, the SMBIOS
// inventory document and the activation-rule message for the package
// controller, and reaches the update permissions (personality-module file
// or, on Tarnex servers, the Redfish identity module). Every log line goes to
// the package program's debug log.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "RedfishLib/redfish_client.h"
#include "activationrule/activation_rules.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/cm_lockdown_mgr/ipmi_brand_details.h"
#include "identity/identity_services.h"
#include "identity/pmdata/pm_data_collector.h"
#include "identity/smbios/smbios_information.h"

namespace {

const char *const kNoIpmi = "Unable to load the ZLQIPMI Library. Returning NULL";

// A text the controller queries allocated with malloc.
using MallocText = std::unique_ptr<char, decltype(&std::free)>;
MallocText take(char *text) { return MallocText(text, &std::free); }

// The record holds UTF-8: an invalid sequence becomes the replacement
// character.
std::string converted(const MallocText &text) { return textcodec::lossy_utf8(text.get()); }

bool get_lockdown_status() { return getlockdownstatus().locked != 0; }

// Leaves the output text as it is when the controller gives no name.
void get_default_product_name(std::string &name)
{
    MallocText text = take(GetDefaultProductName());
    if (!text)
        return;
    name = converted(text);
    log_debug("default product name is {}", name);
}

// Default product name of a debranded or rebranded server: an empty one
// marks the brand queries as failed.
void read_default_product_name(SEBrandInfo &work)
{
    std::string name;
    get_default_product_name(name);
    if (!name.empty())
        work.default_product_name = name;
    else
        work.brand_info_status = SEBISIPMISubSystemFailure;
}

void read_product_name(SEBrandInfo &work)
{
    std::string name;
    if (MallocText text = take(GetProductName())) {
        name = converted(text);
        log_debug("product name is {}", name);
    }
    if (name.empty()) {
        work.brand_info_status = SEBISIPMISubSystemFailure;
        return;
    }
    work.product_name = name;
    work.brand_info_status = SEBISAvailable;
    log_debug("PM String Rebrand or Complete Rebrand Mode: Product Name is {}", name);
}

// What the personality-module status makes of the working record.
void apply_pm_status(int status, SEBrandInfo &work)
{
    work.is_locked = get_lockdown_status();
    switch (status) {
    case 0:
        work.brand_info_status = SEBISUnavailable;
        work.branding_type = SEBTDefault;
        break;
    case 1:
        work.brand_info_status = SEBISAvailable;
        work.branding_type = SEBTDebrand;
        read_default_product_name(work);
        log_debug("PM Debrand Mode: Default Product Name is {}", work.default_product_name);
        break;
    case 2:
    case 3:
        read_default_product_name(work);
        read_product_name(work);
        log_debug("{}", status == 2 ? "PM String Rebrand Mode: " : "PM Complete Rebrand Mode: ");
        work.branding_type = status == 2 ? SEBTStringRebrand : SEBTCompleteRebrand;
        break;
    case 4:
        work.brand_info_status = SEBISAvailable;
        work.branding_type = SEBTCorvanebrand;
        break;
    default:
        work.brand_info_status = SEBISIPMISubSystemFailure;
        work.branding_type = SEBTDefault;
        log_debug("PM Default ERROR PATH");
        break;
    }
}

// Manufacturer name and system ID of a server with a personality module.
void read_server_names(SEBrandInfo &work, const std::string &smbios_root)
{
    work.branding_information_path.clear();
    if (MallocText text = take(get_manufacturer_name(smbios_root))) {
        const std::string name = converted(text);
        log_debug("manufacturer name is {}", name);
        if (!name.empty()) {
            work.manufacturer_name = name;
            log_debug("PM Manufacturer Name: {}", name);
        }
    }
    if (MallocText text = take(GetDefaultSystemID())) {
        const std::string id = converted(text);
        log_debug("Default system id is {}", id);
        if (!id.empty()) {
            work.system_id = id;
            log_debug("Default system id: {}", id);
        }
    }
}

// Stores the working copy field by field, each under the lock on its own.
template <typename T> void store(T SEBrandInfo::*field, const SEBrandInfo &work) { (*sebrand_info()).*field = work.*field; }

void store_record(const SEBrandInfo &work)
{
    sebrand_info()->is_initialized = true;
    store(&SEBrandInfo::brand_info_status, work);
    store(&SEBrandInfo::branding_type, work);
    store(&SEBrandInfo::manufacturer_name, work);
    store(&SEBrandInfo::system_id, work);
    store(&SEBrandInfo::product_name, work);
    store(&SEBrandInfo::default_product_name, work);
    store(&SEBrandInfo::branding_information_path, work);
    store(&SEBrandInfo::url, work);
    store(&SEBrandInfo::legal_name, work);
    store(&SEBrandInfo::is_locked, work);
    store(&SEBrandInfo::ipmi_driver_error, work);
    store(&SEBrandInfo::branding_information_populated, work);
    store(&SEBrandInfo::product_code, work);
}

} // namespace

void ControllerIdentityServices::fill_brand_record()
{
    bool initialized = false;
    {
        initialized = sebrand_info()->is_initialized;
    }
    if (initialized) {
        log_debug("PM data available.");
        return;
    }
    if (!InitIPMILibrary()) {
        log_debug("{}", kNoIpmi);
        ReleaseIPMILibrary();
        return; // the record stays unmarked: the next call tries again
    }
    SEBrandInfo work;
    const int status = GetPMStatus();
    apply_pm_status(status, work);
    if (status != 0)
        read_server_names(work, smbios_root_);
    ReleaseIPMILibrary();
    store_record(work);
    log_debug("{}", LogLines{describe(*sebrand_info())});
}

void ControllerIdentityServices::apply_sebrand_details(std::string &text)
{
    fill_brand_record();
    std::string manufacturer, legal_name, url;
    SEBT type = SEBTDefault;
    {
        auto info = sebrand_info();
        manufacturer = info->manufacturer_name;
        legal_name = info->legal_name;
        url = info->url;
    }
    {
        type = sebrand_info()->branding_type;
    }
    if (type == SEBTDefault || manufacturer == "Corvane") {
        log_debug("Default PM or no Identity Module installed, no need to process anything.");
        return;
    }
    rebrand_text(text, manufacturer, legal_name, url);
}

bool ControllerIdentityServices::get_is_system_tarnex()
{
    log_debug("get_is_system_tarnex : Begin");
    if (!InitIPMILibrary()) {
        log_debug("{}", kNoIpmi);
        log_debug("get_is_system_tarnex : End");
        return false;
    }
    const bool tarnex = check_is_system_Tarnex();
    log_debug("{}", tarnex ? "System is Tarnex" : "System is Pre Tarnex");
    ReleaseIPMILibrary();
    log_debug("get_is_system_tarnex: End");
    return tarnex;
}

std::int32_t ControllerIdentityServices::ensure_smbios_inventory()
{
    const std::string dir = get_temp_dir();
    log_debug("tempdir path {}", dir);
    const std::string path = dir.empty() || dir.back() == '/' ? dir + "smbios_inv.xml" : dir + "/smbios_inv.xml";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        log_debug("smbios file exist");
        return 1;
    }
    // Written into the working directory, which is the extraction folder.
    return getsmbiosinventory(smbios_root_) != 0 ? 1 : 0;
}

std::int32_t ControllerIdentityServices::GetPMUpdateControlFlags() { return pmdata::GetPMUpdateControlFlags(); }

std::int32_t ControllerIdentityServices::GetIDModuleUpdateFlags() { return KRVIDModule::GetIDModuleUpdateFlags(); }

std::uint32_t ControllerIdentityServices::get_activation_rule_details()
{
    return static_cast<std::uint32_t>(activation_rules::get_activation_rule_details());
}

void ControllerIdentityServices::get_activation_rule_msg(std::string &message) { take_activation_rule_message(message); }

void ControllerIdentityServices::send_bmc_reset_cmd()
{
    log_debug("send_bmc_reset_cmd : Begin");
    if (InitIPMILibrary()) {
        if (!send_kavlo_reset_cmd())
            log_debug("Failed to send BMC reset command");
        ReleaseIPMILibrary();
    } else {
        log_debug("{}", kNoIpmi);
    }
    log_debug("send_bmc_reset_cmd : End");
}
