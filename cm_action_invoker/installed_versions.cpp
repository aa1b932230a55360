/*
 * Pairs the version a package carries with the versions installed on the system. get_versions
 * reads package.xml and sp_inv.xml from one folder, lets get_installed_version pick the matching
 * inventory devices, and turns each match into a VersionRecord. Where the inventory is absent, the
 * records come from the package alone and say that the installed version is not available. The
 * inventory document has to be in the folder before the call for installed versions to be
 * reported.
 */
#include "cm_action_invoker/installed_versions.h"

#include <unordered_map>

#include "cm_action_invoker/dependency_check.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace {

// Gives one record per package device, in package order. The first display text serves as both
// device and application name, since no inventory name is at hand.
std::vector<VersionRecord> records_without_inventory(const PackageInfo &p)
{
    std::vector<VersionRecord> out;
    for (const PackageDevice &d : p.supportedDevices) {
        // A device without any display text gets empty names.
        std::string name = d.displays.empty() ? std::string() : d.displays.front().text;
        out.push_back(VersionRecord{name, p.vendorVersion, name, "NotAvailable", {}});
    }
    return out;
}

}  // namespace

// get_versions looks for this name in its folder; if no such file is there, it reports status 1.
std::string get_invxml_filename()
{
    log_debug("get_invxml_filename() - Begin");
    log_debug("get_invxml_filename() - Inventory filename is: sp_inv.xml");
    log_debug("get_invxml_filename() - End");
    return "sp_inv.xml";
}

// Counting the package side first lets each inventory device be settled by two look-ups. If two
// package devices carry id 5, one inventory device with id 5 is returned twice, and a third time
// if its PCI key also equals one package key.
std::vector<InventoryDevice> get_installed_version(const PackageInfo &package, const InventoryInfo &inventory)
{
    log_debug("get_installed_version() - Begin");
    // How many package devices carry each component id (absent counts as 0),
    // and the package PCI keys by their upper-case form, in package order.
    std::unordered_map<std::uint64_t, std::size_t> id_count;
    std::unordered_map<std::string, std::vector<std::string>> keys_by_upper;
    for (const PackageDevice &d : package.supportedDevices) {
        ++id_count[d.componentID];
        for (const PciInfo &p : d.pciInfos) {
            // The field order must equal that of the inventory key built below, or nothing would
            // match by PCI data.
            std::string key = p.deviceID + "_" + p.subDeviceID + "_" + p.vendorID + "_" + p.subVendorID;
            // The index expression is evaluated before push_back runs, so the upper-case form is
            // made while key still holds its text. The original spelling is kept for the log.
            keys_by_upper[upper_ascii(key)].push_back(std::move(key));
        }
    }
    std::vector<InventoryDevice> matches;
    for (const InventoryDevice &d : inventory.devices) {
        if (auto it = id_count.find(d.component_id); it != id_count.end()) {
            for (std::size_t n = 0; n < it->second; ++n) {
                log_debug("get_installed_version() - matched the package.xml package id: {} with inv component id: {}",
                          d.component_id, d.component_id);
                matches.push_back(d);
            }
        }
        const std::string key =
            d.device_id + "_" + d.subsystem_device_id + "_" + d.vendor_id + "_" + d.subsystem_vendor_id;
        if (auto it = keys_by_upper.find(upper_ascii(key)); it != keys_by_upper.end()) {
            for (const std::string &pkg_key : it->second) {
                log_debug("get_installed_version() - matched the package.xml package id: {} with inv component id: {}",
                          pkg_key, key);
                matches.push_back(d);
            }
        }
    }
    log_debug("get_installed_version() - End");
    return matches;
}

std::pair<std::uint8_t, std::vector<VersionRecord>> get_versions(const std::string &folder)
{
    log_debug("get_versions() - Begin");
    const std::string inv_path = join_path(folder, get_invxml_filename());
    const std::string pkg_path = join_path(folder, "package.xml");
    log_debug("get_versions() - Inv xml path is: {}", inv_path);
    log_debug("get_versions() - Package xml path is: {}", pkg_path);

    // Each return below goes through this helper, so the closing log line is written on every
    // path.
    auto finish = [](std::uint8_t status, std::vector<VersionRecord> records) {
        log_debug("get_versions() - End");
        return std::make_pair(status, std::move(records));
    };

    if (path_not_exists(pkg_path)) {
        log_debug("get_versions() - inv.xml or package.xml doesnt exits");
        return finish(1, {});
    }
    // With no inventory file, a readable package is enough to list its devices, whatever its
    // component type.
    if (path_not_exists(inv_path)) {
        auto pkg = read_package_xml(pkg_path);
        if (!std::holds_alternative<PackageInfo>(pkg))
            return finish(1, {});
        log_debug("get_versions() - package.xml exits");
        return finish(1, records_without_inventory(std::get<PackageInfo>(pkg)));
    }
    auto pkg = read_package_xml(pkg_path);
    auto inv = read_inventory_xml(inv_path);
    // The package is tested first, because without it there is nothing to build records from, even
    // if the inventory was read.
    if (!std::holds_alternative<PackageInfo>(pkg)) {
        log_debug("get_versions() - Failed to load inv.xml or package.xml");
        return finish(1, {});
    }
    const PackageInfo &package = std::get<PackageInfo>(pkg);
    if (!std::holds_alternative<InventoryInfo>(inv)) {
        // An inventory that exists but was not read yields package-only records just for these two
        // component types; others get status 1 with no records.
        if (package.componentType == "APAC" || package.componentType == "DRVR") {
            log_debug("get_versions() - package.xml exits");
            return finish(1, records_without_inventory(package));
        }
        log_debug("get_versions() - Failed to load inv.xml or package.xml");
        return finish(1, {});
    }
    const InventoryInfo &inventory = std::get<InventoryInfo>(inv);
    log_debug("get_versions() - inv.xml and package.xml exits");
    std::vector<InventoryDevice> matches = get_installed_version(package, inventory);
    // No match gives status 5 and a single record whose names and versions are empty; it exists to
    // carry the inventory's status messages to the caller.
    if (matches.empty()) {
        log_debug("get_versions() - Unsupported Zelp");
        VersionRecord r;
        for (const StatusMessage &m : inventory.status.messages)
            r.messages.push_back(m.text);
        log_package("This Update Package is not compatible with your system Configuration");
        log_update_result(5);
        return finish(5, {std::move(r)});
    }
    log_debug("get_versions() - Zelp is supported. installed_version vec size is : {}", matches.size());
    std::vector<VersionRecord> records;
    records.reserve(matches.size());
    // The record is filled by position and its first four fields are all strings, so reordering
    // them in VersionRecord would swap values without a compile error.
    for (const InventoryDevice &d : matches)
        records.push_back(VersionRecord{d.display, package.vendorVersion, d.application_display, d.version, {}});
    return finish(0, std::move(records));
}
