#include "cm_context_evaluator/inventory.h"

#include <charconv>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/identity_services.h"

namespace {

std::int32_t to_i32(const std::string &s)
{
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return 0;
    return v;
}

void set_device_attributes(InventoryDevice &d, const std::vector<xmlev::Attribute> &attrs)
{
    for (const auto &a : attrs) {
        const std::string &n = a.name;
        if (n == "bus")
            d.bus = to_i32(a.value);
        else if (n == "device")
            d.device = to_i32(a.value);
        else if (n == "function")
            d.function = to_i32(a.value);
        else if (n == "componentInstance")
            d.component_instance = to_i32(a.value);
        else if (n == "componentID")
            d.component_id = strict_u64(a.value).value_or(0);
        else if (n == "display")
            d.display = a.value;
        else if (n == "vendorID")
            d.vendor_id = normalize_hex_id(a.value);
        else if (n == "deviceID")
            d.device_id = normalize_hex_id(a.value);
        else if (n == "subDeviceID")
            d.subsystem_device_id = normalize_hex_id(a.value);
        else if (n == "subVendorID")
            d.subsystem_vendor_id = normalize_hex_id(a.value);
        else if (n == "acpiID")
            d.acpi_id = a.value;
        else if (n == "pnpID")
            d.pnp_id = a.value;
        else if (n == "pnpProductID")
            d.pnp_product_id = a.value;
        else if (n == "uniqueIdentifier")
            d.unique_identifier = a.value;
        else if (n == "FQDD")
            d.fqdd = a.value;
        else if (n == "enum")
            d.enum_id = a.value;
        else if (n == "context")
            d.context = a.value;
        else if (n == "componentCategory")
            d.component_category = a.value;
        else
            log_unread_attribute(n);
    }
}

void set_application_attributes(InventoryDevice &d, const std::vector<xmlev::Attribute> &attrs)
{
    for (const auto &a : attrs) {
        const std::string &n = a.name;
        if (n == "componentType")
            d.component_type = a.value;
        else if (n == "version")
            d.version = a.value;
        else if (n == "display")
            d.application_display = a.value;
        else if (n == "subComponentID")
            d.subcomponent_id = a.value;
        else if (n == "context")
            d.application_context = a.value;
        else if (n == "impactsTPMmeasurements")
            d.impacts_tpm_measurements = lenient_bool(a.value);
        else
            log_unread_attribute(n);
    }
}

}  // namespace

InventoryInfo parse_inventory_text(std::string_view utf8_text)
{
    InventoryInfo info;
    info.status.result = true;
    std::string path;
    xmlev::walk(utf8_text, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            xmlev::path_push(path, ev.name);
            if (path == "/SVMInventory") {
                for (const auto &a : ev.attributes) {
                    if (a.name == "lang")
                        info.lang = a.value;
                    else if (a.name == "schemaVersion")
                        info.schema_version = a.value;
                    else if (a.name == "timeStamp")
                        info.time_stamp = a.value;
                    else if (a.name == "inventoryCollectorVersion")
                        info.inventory_collector_version = a.value;
                    else if (a.name == "inventoryCollectorName")
                        info.inventory_collector_name = a.value;
                    else
                        log_unread_attribute(a.name);
                }
            } else if (path == "/SVMInventory/Device") {
                info.devices.emplace_back();
                set_device_attributes(info.devices.back(), ev.attributes);
            } else if (path == "/SVMInventory/Device/Display") {
                if (!info.devices.empty())
                    new_display_text(info.devices.back().displays, ev.attributes);
            } else if (path == "/SVMInventory/Device/Application") {
                if (!info.devices.empty())
                    set_application_attributes(info.devices.back(), ev.attributes);
            } else if (path == "/SVMInventory/OperatingSystem") {
                parse_operating_system(info.operating_systems, ev.attributes);
            } else if (path == "/SVMInventory/System") {
                for (const auto &a : ev.attributes) {
                    if (a.name == "systemID")
                        info.system_id = a.value;
                    else if (a.name == "display")
                        info.system_display = a.value;
                    else if (a.name == "systemIDType")
                        info.system_id_type = a.value;
                    else if (a.name == "serviceTag")
                        info.service_tag = a.value;
                    else if (a.name == "name")
                        info.system_name = a.value;
                    else if (a.name == "context")
                        info.system_context = a.value;
                    else
                        log_unread_attribute(a.name);
                }
            } else if (path == "/SVMInventory/SPStatus") {
                set_status_result(info.status, ev.attributes);
            } else if (path == "/SVMInventory/SPStatus/Message") {
                push_status_message(info.status, ev.attributes);
            }
            return true;
        case xmlev::EventKind::Text:
            // The last message is the one the enclosing Message appended.
            if (path == "/SVMInventory/SPStatus/Message" && !info.status.messages.empty())
                info.status.messages.back().text = ev.text;
            return true;
        case xmlev::EventKind::CData:
            log_debug("");
            return true;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path, ev.name);
            return ev.name != "SVMInventory" && ev.name != "SoftwareComponent";
        case xmlev::EventKind::StartDocument:
        case xmlev::EventKind::ProcessingInstruction:
            log_debug("default() --");
            return true;
        case xmlev::EventKind::Error:
            log_debug("Error: {}", ev.text);
            return false;
        default:
            return true;
        }
    });
    return info;
}

std::variant<InventoryInfo, std::string> parse_inventory_bytes(std::string_view bytes)
{
    if (!is_valid_utf8(bytes))
        return std::string("stream did not contain valid UTF-8");
    std::string text(bytes);
    apply_sebrand_details(text);
    return parse_inventory_text(text);
}

std::variant<InventoryInfo, std::error_code> read_inventory_xml(const std::string &path)
{
    auto content = read_file_bytes(path);
    if (auto *ec = std::get_if<std::error_code>(&content)) {
        log_debug("Failed to read inventory {}", ec->message());
        return *ec;
    }
    auto parsed = parse_inventory_bytes(std::get<std::string>(content));
    if (auto *err = std::get_if<std::string>(&parsed)) {
        log_debug("Failed to read inventory {}", *err);
        return std::make_error_code(std::errc::illegal_byte_sequence);
    }
    return std::get<InventoryInfo>(std::move(parsed));
}

std::string debug_form(const SMBIOSInformation &s)
{
    return "SMBIOSInformation {\n    bios_version: \"" + s.bios_version + "\",\n    system_id: \"" + s.system_id +
           "\",\n    service_tag: \"" + s.service_tag + "\",\n    product_name: \"" + s.product_name +
           "\",\n    oem_name: \"" + s.oem_name + "\",\n    vendor_name: \"" + s.vendor_name + "\",\n}";
}

SMBIOSInformation parse_smbios_inventory(std::string_view utf8_text)
{
    SMBIOSInformation info;
    std::string path;
    xmlev::walk(utf8_text, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            xmlev::path_push(path, ev.name);
            if (path == "/SMBIOSInventory") {
                for (const auto &a : ev.attributes) {
                    if (a.name == "BiosVersion")
                        info.bios_version = a.value;
                    else if (a.name == "SystemId")
                        info.system_id = a.value;
                    else if (a.name == "ServiceTag")
                        info.service_tag = a.value;
                    else if (a.name == "ProductName")
                        info.product_name = a.value;
                    else if (a.name == "VendorName")
                        info.vendor_name = a.value;
                    else if (a.name == "OEMName")
                        info.oem_name = a.value;
                    else
                        log_unread_attribute(a.name);
                }
            } else {
                log_debug("Invalid node");
            }
            return true;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path, ev.name);
            return ev.name != "SMBIOSInventory";
        case xmlev::EventKind::CData:
            log_debug("");
            return true;
        case xmlev::EventKind::Whitespace:
            return true;
        case xmlev::EventKind::Error:
            log_debug("Error: {}", ev.text);
            return false;
        case xmlev::EventKind::EndDocument:
            return false;
        default:
            log_debug("default()");
            return true;
        }
    });
    return info;
}

std::variant<SMBIOSInformation, std::error_code> read_smbios_inventory(const std::string &path)
{
    auto content = read_file_bytes(path);
    if (auto *ec = std::get_if<std::error_code>(&content))
        return *ec;
    return parse_smbios_inventory(std::get<std::string>(content));
}
