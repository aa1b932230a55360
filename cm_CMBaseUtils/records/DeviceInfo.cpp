/*
 * Fills, copies and compares the device record that modules and the engine exchange by pointer.
 * The record owns its application entries: setApplicationInfo takes them over, copyFrom duplicates
 * them and deleteApplicationInfo frees them, so assignment has to free before it copies. PCI
 * identifiers given as numbers are turned into text first, and the comparison operators work on
 * that text. Three comparisons answer different questions: same update content, same device at the
 * same place, or same device with an unknown version allowed.
 */
#include "cm_CMBaseUtils/records/DeviceInfo.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "cm_CMBaseUtils/platform/Logger.h"

namespace {
// Base address of the maker's download site for dependency files.
const char *const kDownloadBaseAddress = "https://downloads.corvane.invalid/";

// Lower-case hexadecimal without prefix or leading zeros, as "%x" writes it.
std::string toHex(unsigned int value)
{
    char text[16];
    // Eight digits hold the largest 32-bit value, so 16 characters suffice and the error code
    // needs no check. to_chars writes no terminator, so the string is cut at the returned end:
    // 4156 gives "103c", and 0 gives "0".
    const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
    return std::string(text, end);
}
} // namespace

CDeviceInfo::CDeviceInfo()
    : parentDeviceType(DEVICE_TYPE_NOT_SET), deviceType(DEVICE_TYPE_NOT_SET), dependencyType(DEPENDENCY_HARD),
      messageID(0), status(-1), updateStatus(0), rebootRequired(false), coldPowerCycleRequired(false),
      bdfInfo{0, 0, 0, 0}, deviceUpdateID(0), deviceSpecificID(0), bus(0), deviceBus(0), deviceBusFunction(0),
      deviceHandle(nullptr)
{
}

CDeviceInfo::CDeviceInfo(const CDeviceInfo &other)
    : parentDeviceType(DEVICE_TYPE_NOT_SET), deviceType(DEVICE_TYPE_NOT_SET), dependencyType(DEPENDENCY_HARD),
      messageID(0), status(-1), updateStatus(0), rebootRequired(false), coldPowerCycleRequired(false),
      bdfInfo{0, 0, 0, 0}, deviceUpdateID(0), deviceSpecificID(0), bus(0), deviceBus(0), deviceBusFunction(0),
      deviceHandle(nullptr)
{
    // The application list is still empty here, so unlike assignment nothing has to be freed
    // first.
    copyFrom(other);
}

CDeviceInfo &CDeviceInfo::operator=(const CDeviceInfo &other)
{
    // On self-assignment the next step would delete the very entries that are about to be copied.
    if (this != &other) {
        // Must come before copyFrom, which clears the list without deleting what its pointers
        // refer to.
        deleteApplicationInfo();
        copyFrom(other);
    }
    return *this;
}

CDeviceInfo::~CDeviceInfo()
{
    deleteApplicationInfo();
}

void CDeviceInfo::deleteApplicationInfo()
{
    // Null entries, which copyFrom can carry over, need no check because delete ignores them.
    // Clearing afterwards keeps a later call or the destructor from deleting the same entries
    // again.
    for (CDeviceApplicationInfo *entry : applicationInfo)
        delete entry;
    applicationInfo.clear();
}

// Member-by-member copy behind the copy constructor and assignment. It is written out by hand, so
// a field left out here would silently keep its old value. The caller must have released this
// record's own application entries.
void CDeviceInfo::copyFrom(const CDeviceInfo &other)
{
    releaseID = other.releaseID;
    componentID = other.componentID;
    parentComponentID = other.parentComponentID;
    parentDeviceType = other.parentDeviceType;
    componentType = other.componentType;
    deviceName = other.deviceName;
    version = other.version;
    pciInfo = other.pciInfo;
    deviceType = other.deviceType;
    dependencyType = other.dependencyType;
    dependencyContext = other.dependencyContext;
    dependencyPlatforms = other.dependencyPlatforms;
    parentPCIInfo = other.parentPCIInfo;
    dependencyOS = other.dependencyOS;
    // Application entries are never shared: each record deletes only the
    // entries it alone holds.
    applicationInfo.clear();
    applicationInfo.reserve(other.applicationInfo.size());
    // A null entry stays null, so count and positions match those of the source.
    for (const CDeviceApplicationInfo *entry : other.applicationInfo)
        applicationInfo.push_back(entry != nullptr ? new CDeviceApplicationInfo(*entry) : nullptr);
    messageID = other.messageID;
    status = other.status;
    errorMsg = other.errorMsg;
    updateStatus = other.updateStatus;
    display = other.display;
    detail = other.detail;
    filePath = other.filePath;
    currentVersion = other.currentVersion;
    enumId = other.enumId;
    rebootRequired = other.rebootRequired;
    coldPowerCycleRequired = other.coldPowerCycleRequired;
    bdfInfo = other.bdfInfo;
    deviceIdentifier = other.deviceIdentifier;
    deviceUpdateID = other.deviceUpdateID;
    deviceSpecificID = other.deviceSpecificID;
    bus = other.bus;
    deviceBus = other.deviceBus;
    deviceBusFunction = other.deviceBusFunction;
    // Only the pointer is copied: both records then refer to the same handle, and neither releases
    // it.
    deviceHandle = other.deviceHandle;
    FQDD = other.FQDD;
    systemInfo = other.systemInfo;
}

void CDeviceInfo::setPCIInfo(unsigned int deviceIdValue, unsigned int subDeviceIdValue, unsigned int vendorIdValue,
                             unsigned int subVendorIdValue)
{
    SPCIInfo info;
    info.deviceID = toHex(deviceIdValue);
    info.subDeviceID = toHex(subDeviceIdValue);
    info.vendorID = toHex(vendorIdValue);
    info.subVendorID = toHex(subVendorIdValue);
    // Replaces the whole structure, so a componentID or display text set earlier in pciInfo
    // becomes empty. Code that needs either must set it through the other overload, with all six
    // texts.
    pciInfo = std::move(info);
    CLOG("CDeviceInfo::setPCIInfo() Device id  " + pciInfo.deviceID);
    CLOG("CDeviceInfo::setPCIInfo() SubDevice id  " + pciInfo.subDeviceID);
    CLOG("CDeviceInfo::setPCIInfo() Vendor id  " + pciInfo.vendorID);
    CLOG("CDeviceInfo::setPCIInfo() SubVendor id  " + pciInfo.subVendorID);
}

void CDeviceInfo::setBDFInfo(unsigned char busValue, unsigned char device, unsigned char function,
                             unsigned short segment)
{
    bdfInfo.segment = segment;
    bdfInfo.busNumber = busValue;
    bdfInfo.deviceNumber = device;
    bdfInfo.functionNumber = function;
    CLOG("CDeviceInfo::setBDFInfo() Bus Number is  " + std::to_string(static_cast<unsigned>(busValue)));
    CLOG("CDeviceInfo::setBDFInfo() Device Number is  " + std::to_string(static_cast<unsigned>(device)));
    CLOG("CDeviceInfo::setBDFInfo() Function Number is  " + std::to_string(static_cast<unsigned>(function)));
}

std::string CDeviceInfo::getFilePath()
{
    // Changes the stored path itself, so later copies and comparisons see forward slashes.
    // Repeated calls change nothing more: "dir\a.bin" becomes "dir/a.bin" once and stays so.
    std::replace(filePath.begin(), filePath.end(), '\\', '/');
    // The base address ends in a slash, so the path is expected without a leading one. An empty
    // path yields the base address alone.
    return kDownloadBaseAddress + filePath;
}

void CDeviceInfo::setApplicationInfo(CDeviceApplicationInfo *entry)
{
    // The pointer is kept, not copied: the entry must come from new and belong to no other record,
    // since this record will delete it. Null is ignored.
    if (entry != nullptr)
        applicationInfo.push_back(entry);
}

void CDeviceInfo::setSystemInfo(KRVCSystemInfo *value)
{
    // Null leaves the earlier texts in place. Otherwise the texts are copied and the caller keeps
    // its object, unlike with setApplicationInfo.
    if (value == nullptr)
        return;
    systemInfo.text1 = value->text1;
    systemInfo.text2 = value->text2;
    systemInfo.text3 = value->text3;
    systemInfo.text4 = value->text4;
}

namespace {
bool samePciIdentity(const SPCIInfo &a, const SPCIInfo &b)
{
    // Compares text, not numbers: "0a3f" and "a3f" differ, so identifiers set as text should have
    // the form toHex writes. The display text takes no part.
    return a.componentID == b.componentID && a.deviceID == b.deviceID && a.subDeviceID == b.subDeviceID &&
           a.vendorID == b.vendorID && a.subVendorID == b.subVendorID;
}
} // namespace

// Compares what an update is, not where the device sits: two identical cards in different slots
// are equal here. The argument comes by value, so each comparison copies a full record with its
// application entries.
bool CDeviceInfo::operator==(CDeviceInfo other) const
{
    return componentType == other.componentType && componentID == other.componentID && version == other.version &&
           dependencyType == other.dependencyType && display == other.display && detail == other.detail &&
           filePath == other.filePath && samePciIdentity(pciInfo, other.pciInfo);
}

// Tells apart identical cards by enumId, FQDD and bus, device and function number. The PCI segment
// is not compared.
bool CDeviceInfo::checkForEquality(const CDeviceInfo *other) const
{
    if (other == nullptr)
        return false;
    return componentType == other->componentType && componentID == other->componentID &&
           version == other->version && enumId == other->enumId && FQDD == other->FQDD &&
           samePciIdentity(pciInfo, other->pciInfo) && bdfInfo.busNumber == other->bdfInfo.busNumber &&
           bdfInfo.deviceNumber == other->bdfInfo.deviceNumber &&
           bdfInfo.functionNumber == other->bdfInfo.functionNumber;
}

bool CDeviceInfo::checkForEqualityMIC(const CDeviceInfo *other) const
{
    if (other == nullptr)
        return false;
    // An empty version on either side matches any other. Equality is therefore not transitive:
    // "1.0" matches "", and "" matches "2.0", yet "1.0" does not match "2.0".
    bool versionMatches = version.empty() || other->version.empty() || version == other->version;
    return componentType == other->componentType && componentID == other->componentID && versionMatches &&
           samePciIdentity(pciInfo, other->pciInfo);
}
