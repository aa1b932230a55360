// Supported- and selected-component filters and SDK plug-in path of the
// engine controller.
#include "engine/RVXController.h"

#include <algorithm>
#include <memory>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "engine/stringutils.h"

namespace {

// Left-pads an identifier with "0" to four characters.
std::string padTo4(const std::string &text)
{
    // Text of four or more characters is returned unchanged, which also keeps the unsigned 4 -
    // size from wrapping. "a1b" becomes "0a1b".
    return text.size() >= 4 ? text : std::string(4 - text.size(), '0') + text;
}

// A record with a component ID is matched by that ID alone, letter case included, and its PCI
// numbers are ignored. Without one, all four PCI identifiers have to agree.
bool entryMatches(CDeviceInfo &device, const SPCIInfo &entry)
{
    const std::string componentID = device.getComponentID();
    if (!componentID.empty())
        return entry.componentID == componentID;
    const SPCIInfo pci = device.getPCIInfo();
    // Padding is applied to the record's side and lower-casing to the entry's side. A record's
    // "5f" becomes "005f" and equals an entry's "005F"; an entry written as "5F" would not match,
    // since it is not padded.
    return padTo4(pci.deviceID) == CStringUtils::toLowerCase(entry.deviceID) &&
           padTo4(pci.subDeviceID) == CStringUtils::toLowerCase(entry.subDeviceID) &&
           padTo4(pci.vendorID) == CStringUtils::toLowerCase(entry.vendorID) &&
           padTo4(pci.subVendorID) == CStringUtils::toLowerCase(entry.subVendorID);
}

// Value attribute of the first element an XPath selects in config.xml, or
// the given default.
std::string configFlag(const char *xpath, const std::string &fallback)
{
    std::string value = fallback;
    CSoftwareComponentInfo reader("config.xml");
    xmlXPathObjectPtr found = reader.ParseXmlUsingXpath(xpath);
    if (found != nullptr) {
        // A query that selects nothing may give a null or an empty node set, so both are tested
        // before the first node is read.
        if (found->nodesetval != nullptr && found->nodesetval->nodeNr > 0) {
            const char *text = reader.GetAttributeValue(found->nodesetval->nodeTab[0], "value");
            if (text != nullptr)
                value = text;
        }
        // The XPath result belongs to the caller and is freed here; the attribute text has already
        // been copied into value.
        xmlXPathFreeObject(found);
    }
    return value;
}

} // namespace

void CIEController::FilterSupportedCmps(std::vector<CDeviceInfo *> &devices)
{
    CLOG(" CIEController::FilterSupportedCmps - Begin");
    CLOG(" CIEController::FilterSupportedCmps - Size before filtering=" + std::to_string(devices.size()));
    for (CDeviceInfo *device : devices)
        if (device != nullptr)
            CLOG("CIEController::FilterSupportedCmps - Device Name: " + device->getDeviceName());

    CSoftwareComponentInfo package;
    const std::vector<SPCIInfo> supported = package.GetAllSupportedDevices();

    // Removed records are not deleted: the list may be a copy whose records
    // another list owns.
    size_t index = 0;
    // The index advances only past a kept record, because erase moves the next one into the same
    // slot. With {A, B, C} and B unmatched, C lands at index 1 and is tested next. Null entries
    // never match and are removed, and an empty supported list removes everything.
    while (index < devices.size()) {
        bool matched = false;
        for (const SPCIInfo &entry : supported) {
            if (devices[index] == nullptr)
                break;
            if (entryMatches(*devices[index], entry)) {
                matched = true;
                break;
            }
        }
        if (matched)
            ++index;
        else
            devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
    }

    CLOG("CIEController::FilterSupportedCmps - Size after filtering=" + std::to_string(devices.size()));
    // No null test is needed here, as the loop above has removed null entries.
    for (CDeviceInfo *device : devices)
        CLOG("CIEController::FilterSupportedCmps - Device Name: " + device->getDeviceName());
}

void CIEController::FilterSelectedCmps(std::vector<CDeviceInfo *> &devices, const std::vector<std::string> &selected)
{
    CLOG("CIEController::FilterSelectedCmps - Begin, size before filtering=" + std::to_string(devices.size()));
    std::vector<std::string> wanted;
    wanted.reserve(selected.size());
    // Lower-cased once up front; the FQDD gets the same treatment below, so letter case does not
    // affect the comparison.
    for (const std::string &name : selected)
        wanted.push_back(CStringUtils::toLowerCase(name));
    // Returning true removes the entry. Null entries go too, an empty selection clears the list,
    // and the kept records stay in order.
    std::erase_if(devices, [&wanted](CDeviceInfo *device) {
        if (device == nullptr)
            return true;
        const std::string fqdd = CStringUtils::toLowerCase(device->getFQDDInfo());
        const bool chosen = std::find(wanted.begin(), wanted.end(), fqdd) != wanted.end();
        CLOG("CIEController::FilterSelectedCmps - Device Name: " + device->getDeviceName() +
             ", FQDD: " + device->getFQDDInfo() + (chosen ? ", selected" : ", not selected"));
        return !chosen;
    });
    CLOG("CIEController::FilterSelectedCmps - Size after filtering=" + std::to_string(devices.size()));
}

std::string CIEController::getSDKPluginTagValue()
{
    CLOG("CIEController::getSDKPluginTagValue() - Begin");
    // This default survives a missing element, a missing attribute and an exception, so the SDK
    // path stays off unless the file turns it on.
    std::string value = "false";
    try {
        value = configFlag("//CONTEXT/SDK_PLUGIN", value);
    } catch (...) {
        CLOG("CIEController::getSDKPluginTagValue() : Unkown exception caught");
    }
    CLOG("CIEController::getSDKPluginTagValue() - End");
    return value;
}

std::vector<CDeviceInfo *> CIEController::populateDeviceVecForSDK()
{
    CSoftwareComponentInfo package;
    const std::vector<SPCIInfo> entries = package.GetAllSupportedDevices();
    const std::string componentType = package.GetComponentType();

    // Records are held by unique_ptr while later steps can still throw, so a failure halfway frees
    // those already made.
    std::vector<std::unique_ptr<CDeviceInfo>> made;
    for (const SPCIInfo &entry : entries) {
        auto record = std::make_unique<CDeviceInfo>();
        record->setStatus(0);
        record->setComponentType(componentType);
        record->setVersion("0.0.0");
        record->setComponentID(entry.componentID);
        // One empty identifier is enough to make the entry non-PCI; its name is then looked up by
        // component ID instead of taken from the entry.
        const bool pci = !entry.deviceID.empty() && !entry.subDeviceID.empty() && !entry.vendorID.empty() &&
                         !entry.subVendorID.empty();
        if (pci) {
            record->setPCIInfo(entry);
            record->setDisplay(entry.display);
            record->setDeviceName(entry.display);
            record->setDeviceType(CDeviceInfo::DEVICE_TYPE_PCI);
        } else {
            std::string componentID = entry.componentID;
            const std::string name = package.getMarketingNameForNonPCIDevice(componentID);
            record->setDisplay(name);
            record->setDeviceName(name);
            record->setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
        }
        made.push_back(std::move(record));
    }
    std::vector<CDeviceInfo *> records;
    // Space is reserved before any release, so push_back cannot throw while a record has no owner.
    records.reserve(made.size());
    for (auto &record : made)
        records.push_back(record.release());
    return records;
}

void CIEController::checkAndUpdateCompForSDKPlugin(std::vector<CDeviceInfo *> &devices)
{
    CLOG("CIEController::checkAndUpdateCompForSDKPlugin - Begin");
    // The comparison is exact, so a value such as "True" leaves the SDK path off.
    if (getSDKPluginTagValue() != "true") {
        CLOG("CIEController::checkAndUpdateCompForSDKPlugin - SDK Plugin tag value is false.");
    } else {
        CLOG("CIEController::checkAndUpdateCompForSDKPlugin - SDK Plugin tag value is true");
        // A copy is filtered because only its emptiness matters. The records still belong to
        // devices, so those dropped from the copy must not be deleted.
        std::vector<CDeviceInfo *> supported = devices;
        FilterSupportedCmps(supported);
        if (!supported.empty()) {
            CLOG("CIEController::checkAndUpdateCompForSDKPlugin - SDK is already installed.");
        } else {
            CLOG("CIEController::checkAndUpdateCompForSDKPlugin - SDK is not installed.");
            std::vector<CDeviceInfo *> added = populateDeviceVecForSDK();
            devices.reserve(devices.size() + added.size());
            // The new records now belong to the owner of devices; for the controller's own list,
            // finalize deletes them.
            devices.insert(devices.end(), added.begin(), added.end());
        }
    }
    CLOG("CIEController::checkAndUpdateCompForSDKPlugin - End");
}
