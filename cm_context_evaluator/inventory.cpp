/*
 * Turns two kinds of XML document, the system inventory and the SMBIOS inventory, into plain
 * records. The parsers keep the path of the open elements while events arrive and look it up in an
 * element table, whose row reads the start tag's attributes through an attribute table into the
 * record. Inventory bytes are first decoded and rewritten for the brand, then parsed; the SMBIOS
 * file goes to its parser as read. With a fault string the inventory reader also refuses XML that
 * is not well formed; without one it keeps what came before the error.
 */
#include "cm_context_evaluator/inventory.h"

#include <charconv>

#include "cm_context_evaluator/attribute_table.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/identity_services.h"

namespace {

using attrtable::converted;
using attrtable::Element;
using attrtable::Field;
using attrtable::hex_id;
using attrtable::lenient;
using attrtable::text;

// A signed 32-bit decimal; 0 when the text is not one.
std::int32_t i32_or_zero(std::string_view s)
{
    std::int32_t v = 0;
    // from_chars takes a leading minus but neither a plus sign nor blanks, and the end check
    // refuses trailing text: "-3" gives -3, while "+3", " 3", "3a" and "2147483648" give 0.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return 0;
    return v;
}

// Unlike i32_or_zero this takes a leading plus, so "+3" gives 3; empty, negative or too large text
// gives 0.
std::uint64_t u64_or_zero(std::string_view s) { return strict_u64(s).value_or(0); }

const Field<InventoryInfo> kInventory[] = {
    {"lang", text<&InventoryInfo::lang>},
    {"schemaVersion", text<&InventoryInfo::schema_version>},
    {"timeStamp", text<&InventoryInfo::time_stamp>},
    {"inventoryCollectorVersion", text<&InventoryInfo::inventory_collector_version>},
    {"inventoryCollectorName", text<&InventoryInfo::inventory_collector_name>},
};

// The System element has no record of its own: its values go into InventoryInfo beside the root's,
// and a second System element overwrites the attributes it repeats.
const Field<InventoryInfo> kSystem[] = {
    {"systemID", text<&InventoryInfo::system_id>},
    {"display", text<&InventoryInfo::system_display>},
    {"systemIDType", text<&InventoryInfo::system_id_type>},
    {"serviceTag", text<&InventoryInfo::service_tag>},
    {"name", text<&InventoryInfo::system_name>},
    {"context", text<&InventoryInfo::system_context>},
};

// The numeric rows store 0 for text that does not convert, unlike the strict rows of the package
// tables, which keep the previous value. The hex_id rows bring identifiers to one spelling: "0x1f"
// and "1F" both become "0x1F".
const Field<InventoryDevice> kDevice[] = {
    {"bus", converted<&InventoryDevice::bus, i32_or_zero>},
    {"device", converted<&InventoryDevice::device, i32_or_zero>},
    {"function", converted<&InventoryDevice::function, i32_or_zero>},
    {"componentInstance", converted<&InventoryDevice::component_instance, i32_or_zero>},
    {"componentID", converted<&InventoryDevice::component_id, u64_or_zero>},
    {"display", text<&InventoryDevice::display>},
    {"vendorID", hex_id<&InventoryDevice::vendor_id>},
    {"deviceID", hex_id<&InventoryDevice::device_id>},
    {"subDeviceID", hex_id<&InventoryDevice::subsystem_device_id>},
    {"subVendorID", hex_id<&InventoryDevice::subsystem_vendor_id>},
    {"acpiID", text<&InventoryDevice::acpi_id>},
    {"pnpID", text<&InventoryDevice::pnp_id>},
    {"pnpProductID", text<&InventoryDevice::pnp_product_id>},
    {"uniqueIdentifier", text<&InventoryDevice::unique_identifier>},
    {"FQDD", text<&InventoryDevice::fqdd>},
    {"enum", text<&InventoryDevice::enum_id>},
    {"context", text<&InventoryDevice::context>},
    {"componentCategory", text<&InventoryDevice::component_category>},
};

// The names display and context also occur in kDevice; here they go to the application_ fields, so
// an Application does not overwrite what its Device said.
const Field<InventoryDevice> kApplication[] = {
    {"componentType", text<&InventoryDevice::component_type>},
    {"version", text<&InventoryDevice::version>},
    {"display", text<&InventoryDevice::application_display>},
    {"subComponentID", text<&InventoryDevice::subcomponent_id>},
    {"context", text<&InventoryDevice::application_context>},
    {"impactsTPMmeasurements", lenient<&InventoryDevice::impacts_tpm_measurements>},
};

const Field<SMBIOSInformation> kSmbios[] = {
    {"BiosVersion", text<&SMBIOSInformation::bios_version>},
    {"SystemId", text<&SMBIOSInformation::system_id>},
    {"ServiceTag", text<&SMBIOSInformation::service_tag>},
    {"ProductName", text<&SMBIOSInformation::product_name>},
    {"VendorName", text<&SMBIOSInformation::vendor_name>},
    {"OEMName", text<&SMBIOSInformation::oem_name>},
};

using A = const XmlAttributes &;

// The inventory document's elements by path. Device children belong to the
// last Device; before the first one they are passed over.
const Element<InventoryInfo> kInventoryElements[] = {
    {"/SVMInventory", [](InventoryInfo &info, A a) { attrtable::read(info, a, kInventory); }},
    {"/SVMInventory/Device", [](InventoryInfo &info, A a) { attrtable::append_read(info.devices, a, kDevice); }},
    {"/SVMInventory/Device/Display",
     [](InventoryInfo &info, A a) {
         if (!info.devices.empty())
             new_display_text(info.devices.back().displays, a);
     }},
    {"/SVMInventory/Device/Application",
     [](InventoryInfo &info, A a) {
         // An Application fills the last device's record. With several in one Device, a later one
         // overwrites the attributes it names and leaves the rest from the earlier one.
         if (!info.devices.empty())
             attrtable::read(info.devices.back(), a, kApplication);
     }},
    {"/SVMInventory/OperatingSystem",
     [](InventoryInfo &info, A a) { parse_operating_system(info.operating_systems, a); }},
    {"/SVMInventory/System", [](InventoryInfo &info, A a) { attrtable::read(info, a, kSystem); }},
    {"/SVMInventory/SPStatus", [](InventoryInfo &info, A a) { set_status_result(info.status, a); }},
    {"/SVMInventory/SPStatus/Message", [](InventoryInfo &info, A a) { push_status_message(info.status, a); }},
};

const Element<SMBIOSInformation> kSmbiosElements[] = {
    {"/SMBIOSInventory", [](SMBIOSInformation &info, A a) { attrtable::read(info, a, kSmbios); }},
};

}  // namespace

InventoryInfo parse_inventory_text(std::string_view utf8_text, std::string *fault)
{
    InventoryInfo info;
    // Success is the starting value, so a document without an SPStatus element reports true,
    // whereas a default InventoryInfo has false.
    info.status.result = true;
    std::string path;
    walk_records(utf8_text, fault, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            // The path is extended before the lookup because the table's keys include the element
            // itself. An element without a row is passed over, yet its children are still looked
            // up by their own longer paths.
            xmlev::path_push(path, ev.name);
            attrtable::start_element(info, path, ev.attributes, kInventoryElements);
            return true;
        // The text is assigned, not appended, so a second run of text in one Message replaces the
        // first.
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
            // The name alone decides, at whatever depth: the end of an element with either name
            // ends the records.
            return ev.name != "SVMInventory" && ev.name != "SoftwareComponent";
        case xmlev::EventKind::StartDocument:
        case xmlev::EventKind::ProcessingInstruction:
            log_debug("default() --");
            return true;
        default:
            return true;
        }
    });
    return info;
}

namespace {

// The document's bytes decoded: one in an encoding the readers do not read
// is refused. With `fault`, so is one that is not well-formed XML.
std::variant<InventoryInfo, std::string> parse_decoded_inventory(std::string bytes, std::string *fault = nullptr)
{
    // The order matters: the parser expects UTF-8 that has already been rewritten for the brand,
    // so decoding comes first, then the rewrite, then the parse.
    ResultDocumentText document = decode_result_document(std::move(bytes));
    if (!document.refusal.empty())
        return document.refusal;
    std::string &text = document.text;
    apply_sebrand_details(text);
    std::string error;
    // Here fault serves as a switch and is not written; the caller words the message. Without it
    // no error is collected, so error stays empty and a partly read record is returned as a
    // success.
    InventoryInfo info = parse_inventory_text(text, fault != nullptr ? &error : nullptr);
    if (!error.empty())
        return error;
    return info;
}

} // namespace

std::variant<InventoryInfo, std::string> parse_inventory_bytes(std::string_view bytes)
{
    return parse_decoded_inventory(std::string(bytes));
}

std::variant<InventoryInfo, std::error_code> read_inventory_xml(const std::string &path, std::string *fault)
{
    auto content = read_file_bytes(path);
    if (auto *ec = std::get_if<std::error_code>(&content)) {
        log_debug("Failed to read inventory {}", ec->message());
        return *ec;
    }
    // Checked before decoding, so that an empty file gets its own wording instead of a parser
    // message. Without fault an empty file goes on through the decoder and the parser.
    if (fault != nullptr && std::get<std::string>(content).empty()) {
        *fault = kEmptyDocument;
        log_debug("Failed to read inventory: the document {}", *fault);
        return std::make_error_code(std::errc::illegal_byte_sequence);
    }
    // The file's bytes become the text in place when they are UTF-8 already.
    auto parsed = parse_decoded_inventory(std::get<std::string>(std::move(content)), fault);
    if (auto *err = std::get_if<std::string>(&parsed)) {
        log_debug("Failed to read inventory {}", *err);
        if (fault != nullptr)
            *fault = unreadable_document_text(*err);
        // A refused encoding and malformed XML share this one code; the difference shows in the
        // debug log and in fault.
        return std::make_error_code(std::errc::illegal_byte_sequence);
    }
    return std::get<InventoryInfo>(std::move(parsed));
}

// The fields appear in the order of the struct, not in that of kSmbios.
std::string debug_form(const SMBIOSInformation &s)
{
    // One field a line; each field's text is one line.
    return "SMBIOSInformation {\n    bios_version: \"" + one_line_text(s.bios_version) + "\",\n    system_id: \"" +
           one_line_text(s.system_id) + "\",\n    service_tag: \"" + one_line_text(s.service_tag) +
           "\",\n    product_name: \"" + one_line_text(s.product_name) + "\",\n    oem_name: \"" +
           one_line_text(s.oem_name) + "\",\n    vendor_name: \"" + one_line_text(s.vendor_name) + "\",\n}";
}

// Stops at the end of the root or at the first XML error and returns the fields filled so far; an
// error goes to the debug log and not to the caller.
SMBIOSInformation parse_smbios_inventory(std::string_view utf8_text)
{
    SMBIOSInformation info;
    std::string path;
    xmlev::walk(utf8_text, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            xmlev::path_push(path, ev.name);
            // The table has a row for the root alone, so an element nested in it lands here, is
            // logged and does not stop the reading.
            if (!attrtable::start_element(info, path, ev.attributes, kSmbiosElements))
                log_debug("Invalid node");
            return true;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path, ev.name);
            return ev.name != "SMBIOSInventory";
        case xmlev::EventKind::CData:
            log_debug("");
            return true;
        // Has its own case so that the blanks between elements do not each write the default debug
        // line.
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
    // The bytes are taken as UTF-8, with neither the decoding nor the brand rewrite that an
    // inventory document gets. The error returned is thus an I/O error, not one of content.
    return parse_smbios_inventory(std::get<std::string>(content));
}
