/*
 * Walks the controller's firmware inventory over HTTP and turns the installed entries into
 * heap-allocated device records. Inventory first settles controller type and generation, waits for
 * readiness, fetches the list of URIs and then reads the devices. Kavlo controllers above
 * generation 5 deliver all entries in the answer to one fixed path; the others need one GET per
 * member. Type and generation are kept in the object and pick the parser at each step, so they
 * must be set before anything else runs. Records travel as raw pointers in lists until the result
 * object takes them over and later frees them.
 */
#include "RedfishLib/KRVImplRedfishSoftwareInventory.h"

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVOperationDeadline.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"

#include <memory>

using API_KRV_REDFISH::extractJSONStrValue;

namespace {

const char *const gjNameStr = "Name";
const char *const gjVersionStr = "Version";
const char *const gjOemStr = "Oem";
const char *const gjCorvaneStr = "Corvane";
const char *const gjCorvaneSoftwareInventoryStr = "CorvaneSoftwareInventory";
const char *const gjElementNameStr = "ElementName";
const char *const gjComponentTypeStr = "ComponentType";
const char *const gjComponentIDStr = "ComponentID";
const char *const gjDeviceIDStr = "DeviceID";
const char *const gjSubDeviceIDStr = "SubDeviceID";
const char *const gjVendorIDStr = "VendorID";
const char *const gjSubVendorIDStr = "SubVendorID";
const char *const gjNameStrWendal = "Description";
const char *const gjComponentIDStrWendal = "SoftwareId";
const char *const gjInstanceTypeWendal = "InstanceType";
const char *const gjCorvaneOpenBMC = "CorvaneOpenBMC";
const char *const gjCorvaneOpenBMCSoftwareInventory = "CorvaneOpenBMCSoftwareInventory";

// Component fields of the Kavlo forms: element name, type, ID and the four
// PCI identifiers of one object.
void fillComponent(cJSON *object, KRVImplDeviceInfo &record)
{
    record.m_deviceName = extractJSONStrValue(object, gjElementNameStr);
    record.m_componentType = extractJSONStrValue(object, gjComponentTypeStr);
    record.m_componentId = extractJSONStrValue(object, gjComponentIDStr);
    record.m_pci.deviceId = extractJSONStrValue(object, gjDeviceIDStr);
    record.m_pci.subDeviceId = extractJSONStrValue(object, gjSubDeviceIDStr);
    record.m_pci.vendorId = extractJSONStrValue(object, gjVendorIDStr);
    record.m_pci.subVendorId = extractJSONStrValue(object, gjSubVendorIDStr);
}

// 1 with a PCI device ID, else 2 with a component ID; a record without
// either is no record (null).
KRVImplDeviceInfo *typedCopy(KRVImplDeviceInfo record)
{
    // The PCI ID wins when both are present: a record with a device ID and component ID "159"
    // becomes type 1.
    if (!record.m_pci.deviceId.empty())
        record.m_deviceType = 1;
    else if (!record.m_componentId.empty())
        record.m_deviceType = 2;
    else
        return nullptr;
    // The caller owns the copy. A failed allocation gives null too, so callers treat it like a
    // record without an ID.
    return new (std::nothrow) KRVImplDeviceInfo(record);
}

// The installed component of the OpenBMC and Tarnex member forms.
KRVImplDeviceInfo *installedComponent(cJSON *doc, const std::string &name)
{
    KRVImplDeviceInfo record;
    record.m_displayName = record.m_deviceName = name;
    record.m_softwareVersion = extractJSONStrValue(doc, gjVersionStr);
    record.m_componentId = extractJSONStrValue(doc, gjComponentIDStrWendal);
    record.m_componentType = "FRMW";
    // Software ID "159" gives "BIOS", an ID that is not in the map keeps "FRMW". The entry is
    // added by the inventory's constructor, so the map is empty until a first instance exists.
    auto mapped = KRVImplRedfishSoftwareInventory::m_listCompIDCompType.find(record.m_componentId);
    if (mapped != KRVImplRedfishSoftwareInventory::m_listCompIDCompType.end())
        record.m_componentType = mapped->second;
    if (record.m_componentId.empty())
        return nullptr;
    // No PCI field was filled in, so a record from here gets type 2.
    return typedCopy(record);
}

// Member URIs of a collection answer; with installedOnly, only those that
// contain "Installed".
KRVImplRedfishSoftwareInventory::UriList memberUris(const std::string &text, bool installedOnly)
{
    KRVImplRedfishSoftwareInventory::UriList out;
    KRVJson doc = KRVParseJson(text);
    cJSON *members = doc ? cJSON_GetObjectItem(doc.get(), "Members") : nullptr;
    cJSON *element = nullptr;
    // The macro runs zero times for a null array, so unreadable JSON or an answer without
    // "Members" gives an empty list, not an error.
    cJSON_ArrayForEach(element, members)
    {
        cJSON *id = cJSON_GetObjectItem(element, "@odata.id");
        if (id == nullptr)
            continue;
        // Printing a JSON string keeps its quotes, which is why they are stripped before the path
        // is checked. With installedOnly, a URI ending in "Installed-1" stays and one ending in
        // "Previous-1" is dropped.
        std::string printed = KRVPrintJson(id);
        if (installedOnly && printed.find("Installed") == std::string::npos)
            continue;
        std::string uri = API_KRV_REDFISH::UsablePath(API_KRV_REDFISH::stripJSONStringEndQuotes(printed.c_str()));
        if (!uri.empty())
            out.push_back(uri);
    }
    return out;
}

void logInPieces(const std::string &text)
{
    KRV_LOG("CorvaneSoftwareInventory response : ------[");
    // A text of 4500 characters is logged as pieces of 2000, 2000 and 500, since substr stops at
    // the end of the text. An empty text logs just the two bracket lines.
    for (size_t at = 0; at < text.size(); at += 2000)
        KRV_LOG("%s", text.substr(at, 2000).c_str());
    KRV_LOG("]------");
}

} // namespace

std::map<std::string, std::string> KRVImplRedfishSoftwareInventory::m_listCompIDCompType;

KRVImplRedfishInventoryResult::~KRVImplRedfishInventoryResult()
{
    // The pointers handed out by GetDeviceList end here, so a caller must finish with them, or
    // copy the values, before it deletes the result.
    for (KRVImplDeviceInfo *d : m_devices)
        delete d;
}

std::list<IKRVDeviceInfo *> KRVImplRedfishInventoryResult::GetDeviceList()
{
    // Builds a new list around the same records. Changing that list does not affect the result,
    // but its pointers must not be deleted.
    return {m_devices.begin(), m_devices.end()};
}

void KRVImplRedfishInventoryResult::AddDeviceToList(const KRVImplDeviceInfo &device)
{
    // Unlike AddDevices, this stores a copy of its own and the caller keeps its record. If the
    // allocation fails, nothing is added.
    auto *copy = new (std::nothrow) KRVImplDeviceInfo(device);
    if (copy != nullptr)
        m_devices.push_back(copy);
}

void KRVImplRedfishInventoryResult::AddDevices(const std::list<KRVImplDeviceInfo *> &devices)
{
    // Takes over the pointers themselves. The caller must not delete them afterwards, nor pass
    // them to a second result.
    m_devices.insert(m_devices.end(), devices.begin(), devices.end());
}

KRVImplRedfishSoftwareInventory::KRVImplRedfishSoftwareInventory(const KRVRedfishConnection &connection,
                                                                 const std::string &inventoryURL)
    : m_inventoryURL(inventoryURL), m_socket(connection.socketInfo), m_auth(connection.authentication),
      m_readiness(connection.readiness)
{
    // The map is shared by all instances; emplace leaves an existing entry alone, so building
    // further instances changes nothing.
    m_listCompIDCompType.emplace("159", "BIOS");
}

KRVRedfishConnection KRVImplRedfishSoftwareInventory::connection() const
{
    KRVRedfishConnection c;
    c.socketInfo = m_socket;
    c.authentication = m_auth;
    // Only the pointer is passed on, so the connection and this object refer to the same readiness
    // settings.
    c.readiness = m_readiness;
    return c;
}

int KRVImplRedfishSoftwareInventory::waitTillKavloReady()
{
    // Returns 0 at once when there is nothing to wait for: another controller type, no settings,
    // or the check switched off. The type must already be settled, so Inventory calls this after
    // FindControllerKind.
    if (m_eConnectedBMCType != KRV_BMC_KAVLO || m_readiness == nullptr || m_readiness->vnReadinessCheck == 0)
        return 0;
    KRV_LOG("Setting the jobwaitstatusinfo to = %d", static_cast<int>(m_readiness->maxReadinessWait));
    KRVImplRedfishSystemInfo info(connection());
    return info.waitTillKavloReadyToPerformJob();
}

int KRVImplRedfishSoftwareInventory::Inventory(IKRVRedfishInventoryResult **result)
{
    KRVOperationDeadline deadline; // the whole walk, from the controller's kind to the last member
    if (API_KRV_REDFISH::FindControllerKind(connection(), m_eConnectedBMCType, m_genType, true) != 0)
        return KRVCode::Generic;
    // Only the Generic code stops the walk; with another code from the wait it goes on.
    if (waitTillKavloReady() == static_cast<int>(KRVCode::Generic)) {
        KRV_LOG("Kavlo is not Ready status : %d", static_cast<int>(KRVCode::Generic));
        return KRVCode::Generic;
    }
    if (result != nullptr)
        *result = nullptr;
    UriList *uris = nullptr;
    int code = getDeviceInventoryURLList(&uris);
    // Takes the list over at once, so that each return below frees it.
    std::unique_ptr<UriList> owned(uris);
    // Code 0 without a list is possible, for a type that is neither Kavlo nor OpenBMC or after a
    // failed allocation. The call then returns 0 with a null result, so callers must test the
    // pointer as well as the code.
    if (code != 0 || !owned)
        return code;
    const bool tarnex = m_eConnectedBMCType == KRV_BMC_KAVLO && m_genType > 5;
    DeviceList devices = tarnex ? getDeviceListTarnex(owned.get(), &code) : getDeviceList(owned.get(), &code);
    // Made before the code is tested, so that records already read have an owner on the error path
    // too.
    std::unique_ptr<KRVImplRedfishInventoryResult> made(new (std::nothrow) KRVImplRedfishInventoryResult());
    if (made)
        made->AddDevices(devices); // the result owns them now
    else
        for (KRVImplDeviceInfo *d : devices)
            delete d;
    // A walk that ended early is not handed out in part: returning here destroys the result
    // together with the records read so far.
    if (code != 0) {
        KRV_LOG("The software inventory list could not be read: %d", code);
        return code;
    }
    // Only release passes the result to the caller, who then has to delete it. With a null result
    // argument it is freed on return.
    if (made && result != nullptr)
        *result = made.release();
    return code;
}

int KRVImplRedfishSoftwareInventory::Inventory(const IKRVDeviceInfo *device, IKRVRedfishInventoryResult **)
{
    UriList *unused = nullptr;
    KRV_LOG("Not Implemented");
    return getDeviceInventoryURLListForDevice(device, &unused);
}

int KRVImplRedfishSoftwareInventory::getDeviceInventoryURLListForDevice(const IKRVDeviceInfo *, UriList **)
{
    return KRVCode::Generic;
}

int KRVImplRedfishSoftwareInventory::getDeviceInventoryURLList(UriList **list)
{
    *list = nullptr;
    KRVCurlCommon::HttpResponse response;
    uint32_t code = 0;
    // Counting from 10 down to 0 allows eleven GETs. Only 401, 500 and 503 are tried again; a
    // request without an answer ends the loop at once, and the USB NIC is not renewed here.
    for (int retry = 10;; --retry) {
        response.Release();
        code = KRVCurlCommon::GetURL(m_socket, m_inventoryURL, m_auth, &response, false);
        int status = static_cast<int>(response.httpStatus);
        if (status != 401 && status != 500 && status != 503)
            break;
        if (KRVOperationDeadline::PassedIn("getDeviceInventoryURLList")) {
            // Replaces the code of the last GET, so that no list is built below and the caller
            // learns of the time-out.
            code = KRVCode::TimedOut;
            break;
        }
        KRV_LOG(" getDeviceInventoryURLList HTTP Status: %d, sleepSec = %d, retCount = %d", status, 10, retry);
        API_KRV_REDFISH::Sleeper().SleepSeconds(10);
        if (retry == 0)
            break;
    }
    if (code == 0) {
        // The answer's body is not used in this case. The GET only shows that the inventory can be
        // reached, and the single fixed path is what getDeviceListTarnex then reads.
        if (m_eConnectedBMCType == KRV_BMC_KAVLO && m_genType > 5)
            *list = new (std::nothrow) UriList{REDFISH_V1_UPDATESERVICE_ROOT_URL_TARNEX};
        else if (m_eConnectedBMCType == KRV_BMC_KAVLO)
            *list = new (std::nothrow) UriList(parseInventoryJSON(response.BodyText()));
        else if (m_eConnectedBMCType == KRV_BMC_OPENBMC)
            *list = new (std::nothrow) UriList(parseInventoryJSONWendal(response.BodyText()));
    }
    KRV_LOG("getDeviceInventoryURLList retCode = %d, HTTP Status: %d", static_cast<int>(code),
            static_cast<int>(response.httpStatus));
    response.Release();
    return static_cast<int>(code);
}

KRVImplRedfishSoftwareInventory::UriList KRVImplRedfishSoftwareInventory::parseInventoryJSON(const std::string &text)
{
    // For this form the URI itself tells whether a member is installed, which saves a GET for each
    // of the others.
    return memberUris(text, true);
}

KRVImplRedfishSoftwareInventory::UriList
KRVImplRedfishSoftwareInventory::parseInventoryJSONWendal(const std::string &text)
{
    // All members are kept, because this form states the installed status in the member's own
    // answer, where parseDeviceInventoryJSONWendal tests it.
    return memberUris(text, false);
}

// A member that cannot be read is left out; once the deadline has passed the
// walk stops, and the list is incomplete (code: the time-out code).
KRVImplRedfishSoftwareInventory::DeviceList KRVImplRedfishSoftwareInventory::getDeviceList(const UriList *uris,
                                                                                           int *code)
{
    DeviceList out;
    *code = 0;
    for (const std::string &uri : *uris) {
        KRVImplDeviceInfo *record = nullptr;
        int r = getDeviceFirmwareInfo(uri, &record);
        // The deadline is looked at only after a failed read, so a walk whose reads succeed runs
        // on to its end even when the time is up.
        if (r != 0 && KRVOperationDeadline::PassedIn("getDeviceList")) {
            *code = KRVCode::TimedOut;
            break;
        }
        // Code 0 with a null record is a member that was read but is not installed or has no
        // usable ID; it is skipped without an error.
        if (r == 0 && record != nullptr)
            out.push_back(record);
    }
    return out;
}

int KRVImplRedfishSoftwareInventory::getDeviceFirmwareInfo(const std::string &uri, KRVImplDeviceInfo **record)
{
    *record = nullptr;
    KRVCurlCommon::HttpResponse response;
    uint32_t code = KRVCurlCommon::GetURL(m_socket, uri, m_auth, &response, false);
    if (code != 0)
        return static_cast<int>(code);
    std::string body = response.BodyText();
    if (m_eConnectedBMCType == KRV_BMC_KAVLO)
        *record = m_genType > 5 ? parseDeviceInventoryJSONTarnex(body) : parseDeviceInventoryJSON(body);
    else if (m_eConnectedBMCType == KRV_BMC_OPENBMC)
        *record = parseDeviceInventoryJSONWendal(body);
    KRV_LOG("HTTP Status: %d", static_cast<int>(response.httpStatus));
    return 0;
}

KRVImplDeviceInfo *KRVImplRedfishSoftwareInventory::parseDeviceInventoryJSON(const std::string &text)
{
    KRVJson doc = KRVParseJson(text);
    if (!doc)
        return nullptr;
    KRVImplDeviceInfo record;
    record.m_displayName = extractJSONStrValue(doc.get(), gjNameStr);
    record.m_softwareVersion = extractJSONStrValue(doc.get(), gjVersionStr);
    cJSON *inventory = doc.get();
    // Steps down through Oem, Corvane and CorvaneSoftwareInventory. The first missing level gives
    // null, which the remaining rounds pass on unchanged.
    for (const char *name : {gjOemStr, gjCorvaneStr, gjCorvaneSoftwareInventoryStr})
        inventory = inventory != nullptr ? cJSON_GetObjectItem(inventory, name) : nullptr;
    if (inventory == nullptr)
        return nullptr;
    // Sets the device name from ElementName, so it can differ from the display name, which came
    // from the top-level Name.
    fillComponent(inventory, record);
    return typedCopy(record);
}

KRVImplDeviceInfo *KRVImplRedfishSoftwareInventory::parseDeviceInventoryJSONWendal(const std::string &text)
{
    KRVJson doc = KRVParseJson(text);
    if (!doc)
        return nullptr;
    std::string name = extractJSONStrValue(doc.get(), gjNameStrWendal);
    std::string instanceType;
    cJSON *oem = cJSON_GetObjectItem(doc.get(), gjOemStr);
    cJSON *openBmc = oem != nullptr ? cJSON_GetObjectItem(oem, gjCorvaneOpenBMC) : nullptr;
    cJSON *corvane = oem != nullptr ? cJSON_GetObjectItem(oem, gjCorvaneStr) : nullptr;
    // Corvane is looked at only when CorvaneOpenBMC is absent. If CorvaneOpenBMC is there without
    // its inventory object, the instance type stays empty and the member is dropped.
    if (openBmc != nullptr) {
        cJSON *inventory = cJSON_GetObjectItem(openBmc, gjCorvaneOpenBMCSoftwareInventory);
        if (inventory != nullptr)
            instanceType = extractJSONStrValue(inventory, gjInstanceTypeWendal);
    } else if (corvane != nullptr) {
        instanceType = extractJSONStrValue(corvane, gjInstanceTypeWendal);
    }
    if (openBmc != nullptr || corvane != nullptr)
        KRV_LOG("Instance Type for component (%s) is : %s", name.c_str(), instanceType.c_str());
    // The whole value must match: "Installed" passes, "Rollback" returns null quietly, and an
    // empty value is logged first.
    if (instanceType != "Installed") {
        if (instanceType.empty())
            KRV_LOG("Error reading Instance Type for component");
        return nullptr;
    }
    return installedComponent(doc.get(), name);
}

KRVImplDeviceInfo *KRVImplRedfishSoftwareInventory::parseDeviceInventoryJSONTarnex(const std::string &text)
{
    KRVJson doc = KRVParseJson(text);
    if (!doc)
        return nullptr;
    std::string name = extractJSONStrValue(doc.get(), gjNameStr);
    std::string id = extractJSONStrValue(doc.get(), "Id");
    KRV_LOG("Name : [%s]   Id : [%s]", name.c_str(), id.c_str());
    if (id.find("Installed") == std::string::npos) {
        if (id.empty())
            KRV_LOG("Error reading Instance Type for component");
        return nullptr;
    }
    return installedComponent(doc.get(), name);
}

KRVImplRedfishSoftwareInventory::DeviceList KRVImplRedfishSoftwareInventory::getDeviceListTarnex(const UriList *uris,
                                                                                                 int *code)
{
    DeviceList out;
    *code = 0;
    for (const std::string &uri : *uris) {
        KRVCurlCommon::HttpResponse response;
        uint32_t r = KRVCurlCommon::GetURL(m_socket, uri, m_auth, &response, false);
        if (r != 0) {
            // Keeps the first failure while the remaining URIs are still read. Inventory then
            // discards the devices found, as the code is not 0.
            if (*code == 0)
                *code = static_cast<int>(r);
            continue;
        }
        std::string body = response.BodyText();
        logInPieces(body);
        KRVJson doc = KRVParseJson(body);
        cJSON *members = doc ? cJSON_GetObjectItem(doc.get(), "Members") : nullptr;
        cJSON *element = nullptr;
        cJSON_ArrayForEach(element, members)
        {
            std::string name = extractJSONStrValue(element, gjElementNameStr);
            std::string status = extractJSONStrValue(element, "Status");
            KRV_LOG("Name : [%s]   Id : [%s]", name.c_str(), status.c_str());
            // One answer lists entries of every status, so the choice is made here per entry and
            // not by URI.
            if (status != "Installed")
                continue;
            KRVImplDeviceInfo record;
            fillComponent(element, record);
            // fillComponent has already put ElementName into the device name; the display name has
            // to be set here, since that function leaves it empty.
            record.m_displayName = record.m_deviceName = name;
            record.m_softwareVersion = extractJSONStrValue(element, gjVersionStr);
            KRV_LOG("cmpType : [%s]", record.m_componentType.c_str());
            // Entries with neither a PCI device ID nor a component ID give null and are left out.
            if (KRVImplDeviceInfo *made = typedCopy(record))
                out.push_back(made);
            KRV_LOG("Device list : [%d]", static_cast<int>(out.size()));
        }
    }
    return out;
}
