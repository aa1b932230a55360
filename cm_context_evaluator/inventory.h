// The inventory document (root SVMInventory) and smbios_inv.xml readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "cm_context_evaluator/package_update_elements.h"
#include "cm_context_evaluator/update.h"

struct InventoryDevice {
    std::int32_t bus = 0;
    std::int32_t device = 0;
    std::int32_t function = 0;
    std::int32_t component_instance = 0;
    std::uint64_t component_id = 0;
    std::string display;
    std::string vendor_id;
    std::string device_id;
    std::string subsystem_device_id;
    std::string subsystem_vendor_id;
    std::string acpi_id;
    std::string pnp_id;
    std::string pnp_product_id;
    std::string unique_identifier;
    std::string fqdd;
    std::string enum_id;
    std::string context;
    std::string component_category;
    std::vector<DisplayText> displays;
    std::string component_type;
    std::string version;
    std::string application_display;
    std::string subcomponent_id;
    std::string application_context;
    bool impacts_tpm_measurements = false;
    bool operator==(const InventoryDevice &) const = default;
};

struct InventoryInfo {
    std::string lang;
    std::string schema_version;
    std::string time_stamp;
    std::string inventory_collector_version;
    std::string inventory_collector_name;
    std::string system_id;
    std::string system_display;
    std::string system_id_type;
    std::string service_tag;
    std::string system_name;
    std::string system_context;
    std::vector<OsInfo> operating_systems;
    std::vector<InventoryDevice> devices;
    SPStatus status;  // the empty record has result false
    bool operator==(const InventoryInfo &) const = default;
};

struct SMBIOSInformation {
    std::string bios_version;
    std::string system_id;
    std::string service_tag;
    std::string product_name;
    std::string oem_name;
    std::string vendor_name;
    bool operator==(const SMBIOSInformation &) const = default;
};

// Multi-line debug form: the record name and its six fields.
std::string debug_form(const SMBIOSInformation &info);

// Parses an inventory text that has already been rewritten for the brand;
// the records read before a well-formedness error are kept. With `fault`
// the whole text is parsed, also past the end of the root element (whose
// records end there), and `fault` receives the parser's first error
// ("line L, column C: <message>"), empty for a well-formed text.
InventoryInfo parse_inventory_text(std::string_view utf8_text, std::string *fault = nullptr);

// The whole reader from bytes, decoded by decode_result_document (UTF-8, or
// UTF-16 by its byte-order mark or, without one, as XML detects it): bytes
// it refuses (UTF-32, text not well formed in its encoding) are an error
// (the description is returned), otherwise brand rewrite and parse.
std::variant<InventoryInfo, std::string> parse_inventory_bytes(std::string_view bytes);

// Reads an inventory document by path; the error is the I/O or decoding error.
// With `fault` a document that is not well-formed XML is refused too, and
// `fault` says why a document that could be opened is refused, in the words
// of document_fault ("is empty", "cannot be read (<why>)"); it stays empty
// for a document that was read and for one that could not be opened.
std::variant<InventoryInfo, std::error_code> read_inventory_xml(const std::string &path, std::string *fault = nullptr);

SMBIOSInformation parse_smbios_inventory(std::string_view utf8_text);
std::variant<SMBIOSInformation, std::error_code> read_smbios_inventory(const std::string &path);
