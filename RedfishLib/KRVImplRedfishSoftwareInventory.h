// The controller's firmware inventory read into device records, one per
// installed component.
#pragma once

#include "RedfishLib/KRVRedfishServices.h"

#include <list>
#include <map>
#include <string>

// One inventory record. The parsers fill the public fields directly, while users of the interface
// see them only through getters that return copies.
class KRVImplDeviceInfo final : public IKRVDeviceInfo {
public:
    std::string GetDisplayName() const override { return m_displayName; }
    std::string GetDeviceName() const override { return m_deviceName; }
    std::string GetSoftwareVersion() const override { return m_softwareVersion; }
    std::string GetComponentId() const override { return m_componentId; }
    std::string GetComponentType() const override { return m_componentType; }
    int32_t GetDeviceType() const override { return m_deviceType; }
    PCIDeviceInfo GetPCIDeviceInfo() const override { return m_pci; }

    std::string m_displayName;
    std::string m_deviceName;
    std::string m_softwareVersion;
    std::string m_componentId;
    std::string m_componentType;
    // Set by typedCopy: 1 for a record with a PCI device ID, 2 for one with only a component ID. 0
    // means not classified yet.
    int32_t m_deviceType = 0;
    PCIDeviceInfo m_pci;
};

// Owns its device records. Copying is disabled because two results holding the same pointers would
// both delete them.
class KRVImplRedfishInventoryResult final : public IKRVRedfishInventoryResult {
public:
    KRVImplRedfishInventoryResult() = default;
    KRVImplRedfishInventoryResult(const KRVImplRedfishInventoryResult &) = delete;
    KRVImplRedfishInventoryResult &operator=(const KRVImplRedfishInventoryResult &) = delete;
    ~KRVImplRedfishInventoryResult() override;

    std::list<IKRVDeviceInfo *> GetDeviceList() override;
    void SetETag(std::string etag) { m_etag = std::move(etag); }
    std::string GetETag() const { return m_etag; }
    void AddDeviceToList(const KRVImplDeviceInfo &device);
    void AddDevices(const std::list<KRVImplDeviceInfo *> &devices);

private:
    std::string m_etag;
    std::list<KRVImplDeviceInfo *> m_devices;
};

class KRVImplRedfishSoftwareInventory final : public IKRVRedfishSoftwareInventory {
public:
    KRVImplRedfishSoftwareInventory(const KRVRedfishConnection &connection, const std::string &inventoryURL);

    int Inventory(IKRVRedfishInventoryResult **result) override;
    int Inventory(const IKRVDeviceInfo *device, IKRVRedfishInventoryResult **result) override;

    // Component ID to component type, for the forms that default to "FRMW".
    static std::map<std::string, std::string> m_listCompIDCompType;

    using UriList = std::list<std::string>;
    using DeviceList = std::list<KRVImplDeviceInfo *>;
    // The parsers are static and work on the text alone, so they need no connection. The first two
    // give member URIs; the other three give a new record that the caller must delete, or null for
    // a member to be skipped.
    static UriList parseInventoryJSON(const std::string &text);
    static UriList parseInventoryJSONWendal(const std::string &text);
    static KRVImplDeviceInfo *parseDeviceInventoryJSON(const std::string &text);
    static KRVImplDeviceInfo *parseDeviceInventoryJSONWendal(const std::string &text);
    static KRVImplDeviceInfo *parseDeviceInventoryJSONTarnex(const std::string &text);

private:
    KRVRedfishConnection connection() const;
    int waitTillKavloReady();
    // The caller must delete the list. It is null after an error, and can be null with code 0.
    int getDeviceInventoryURLList(UriList **list);
    int getDeviceInventoryURLListForDevice(const IKRVDeviceInfo *device, UriList **list);
    DeviceList getDeviceList(const UriList *uris, int *code);
    // The Tarnex list is the whole inventory: a list that cannot be read
    // makes the read fail with the code of its GET (code out, 0 otherwise).
    DeviceList getDeviceListTarnex(const UriList *uris, int *code);
    int getDeviceFirmwareInfo(const std::string &uri, KRVImplDeviceInfo **record);

    std::string m_inventoryURL;
    KRVRedfishSocketInfo m_socket;
    KRVRedfishAuthentication m_auth;
    // Not deleted by this class, so the settings must outlive it. Null means no readiness wait.
    KRVRedfishReadinessSettings *m_readiness = nullptr;
    // Type and generation are asked again at the start of each full Inventory call; the defaults
    // only hold until then.
    KRV_BMC_TYPES m_eConnectedBMCType = KRV_BMC_KAVLO;
    int32_t m_genType = 0;
};
