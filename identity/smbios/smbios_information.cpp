#include "identity/smbios/smbios_information.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "identity/smbios/smbios_inventory.h"

namespace {

constexpr const char *kDocumentName = "smbios_inv.xml";
constexpr const char *kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr const char *kMakerFullName = "Corvane Inc.";
constexpr const char *kMakerName = "Corvane";

// One attribute as the document writes it: blank, name, "= ", quoted value;
// an empty value is left out. Values are escaped so that a quote, "&" or "<"
// in a table string cannot break the document.
void append_attribute(std::string &doc, const char *name, const std::string &value)
{
    if (value.empty())
        return;
    doc += ' ';
    doc += name;
    doc += "= \"";
    doc += textcodec::xml_escape(value, "\"'\n\r\t");
    doc += '"';
}

void append_attributes(std::string &doc, CSMBIOSInventory &reader)
{
    append_attribute(doc, "BiosVersion", reader.GetBiosVersion());
    append_attribute(doc, "SystemId", reader.GetSystemID());
    append_attribute(doc, "ServiceTag", reader.GetSerialNumber());
    append_attribute(doc, "ProductName", reader.GetProductName());
    append_attribute(doc, "VendorName", reader.GetVendorName());
    append_attribute(doc, "OEMName", reader.GetOEMName());
}

} // namespace

int getsmbiosinventory(const std::string &root) noexcept
{
    try {
        std::string doc = kDeclaration;
        doc += "<SMBIOSInventory";
        {
            CSMBIOSInventory reader(root);
            const bool loaded = reader.LoadBIOSTable();
            CLOG(" ------- Entered getsmbiosinventory ------------------");
            if (loaded) {
                try {
                    append_attributes(doc, reader);
                    reader.Terminate();
                } catch (const std::bad_alloc &) {
                    // "happend": the misspelling is the system's own log text; keep it.
                    CLOG(" bad alloc exception happend ");
                }
            }
        }
        doc += " ></SMBIOSInventory>\n";
        // A failure is kept as the run's unwritten file.
        static_cast<void>(write_document(kDocumentName, doc, 0644));
    } catch (const std::bad_alloc &) {
        // Nothing could be written without memory; the call still succeeds.
    }
    return 1;
}

char *get_manufacturer_name(const std::string &root) noexcept
{
    try {
        CSMBIOSInventory reader(root);
        if (!reader.LoadBIOSTable())
            return nullptr;
        std::string name = reader.GetManufacturerName();
        if (name.empty()) {
            CLOG("Failed to retrieve Manufacturer Name");
            return nullptr;
        }
        if (name == kMakerFullName)
            name = kMakerName;
        char *copy = static_cast<char *>(std::calloc(name.size() + 1, 1));
        if (copy == nullptr) {
            CLOG("Failed to retrieve Manufacturer Name");
            return nullptr;
        }
        std::memcpy(copy, name.c_str(), name.size() + 1);
        CLOG("Manufacturer Name is " + name);
        return copy;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
