// The language of a package's activation rules: the device records read
// from the validation document, the libxml2 document holder, the rule
// element classes and the factory that builds them from element nodes.
#pragma once

#include <libxml/tree.h>

#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

struct PCIDeviceDetail {
    std::string vendorID;
    std::string subVendorID;
    std::string deviceID;
    std::string subDeviceID;
    std::string enumText;  // read and kept; no rule uses it
};

struct DeviceComponentDetail {
    std::string componentID;
    std::string componentType;
    std::string version;         // installed
    std::string packageVersion;  // the package's version for this device
    std::vector<PCIDeviceDetail> pciDevices;
    bool isPCIDevice = false;
};

using DeviceList = std::vector<DeviceComponentDetail>;

// The inventory, read once and shared read-only by every rule that tests
// devices, with the lookups those rules make: each answers "does any device
// of the inventory ..." as a walk over the devices would, without one.
class DeviceInventory {
public:
    explicit DeviceInventory(DeviceList devices);
    const DeviceList &Devices() const { return m_devices; }
    // A device with exactly this installed version.
    bool AnyInstalledVersion(const std::string &version) const;
    // A non-PCI device with exactly this componentID, componentType and
    // installed version.
    bool AnyComponent(const std::string &id, const std::string &type, const std::string &version) const;
    // A PCI device with an identity equal to this one (IsSamePCIId on the
    // four identifiers).
    bool AnyPCIIdentity(const PCIDeviceDetail &identity) const;
    // A device whose package and installed versions compare under the
    // operator at part n (CompareVersionPart with "." as delimiter).
    bool AnyVersionPart(int n, const std::string &op) const;

private:
    DeviceList m_devices;
    std::unordered_set<std::string> m_versions;
    std::unordered_set<std::string> m_components;
    std::unordered_set<std::string> m_pciIdentities;
    mutable std::map<std::pair<int, std::string>, bool> m_versionParts;
};

using SharedDeviceList = std::shared_ptr<const DeviceInventory>;

enum RuleActionType : std::int32_t {
    RuleActionNone = 0,
    RuleActionContainerPowerCycle = 1,
    RuleActionReboot = 2,
    RuleActionBMCReset = 3,
};

// One parsed document, read behind the shared XML guard (no network, no
// DTD, no entity declarations, bounded attribute counts and size; the shared
// text decoder); a text that is not well-formed or is refused leaves it
// without a document.
class RuleXMLDocument {
public:
    explicit RuleXMLDocument(std::string_view text);
    ~RuleXMLDocument();
    RuleXMLDocument(const RuleXMLDocument &) = delete;
    RuleXMLDocument &operator=(const RuleXMLDocument &) = delete;

    xmlNode *GetRootElement() const;
    xmlNode *GetFirstChild(xmlNode *node) const;
    // "text" for character data and for nodes without a name.
    std::string GetNodeName(xmlNode *node) const;
    // Empty when absent.
    std::string GetAttribute(xmlNode *node, const char *name) const;
    std::string GetNodeText(xmlNode *node) const;
    std::string DumpNode(xmlNode *node) const;
    // The first element of that name in document order, found by the
    // document's structure: comments, CDATA sections and processing
    // instructions never count. Null when there is none.
    xmlNode *FindFirstElement(const char *name) const;

private:
    xmlguard::DocumentPtr m_doc;
};

// The element nodes among a node's children, in document order.
std::vector<xmlNode *> ChildElements(const RuleXMLDocument &doc, xmlNode *node);

class IKRVRuleElement {
public:
    virtual ~IKRVRuleElement() = default;
    virtual bool Evaluate() const = 0;
    // Takes the element; elements that do not keep children drop it.
    virtual void AddChild(std::unique_ptr<IKRVRuleElement> child) = 0;
    virtual std::string GetDetails() const = 0;
};

using RuleElementPtr = std::unique_ptr<IKRVRuleElement>;

// One Rule.
class KRVRuleRootElement : public IKRVRuleElement {
public:
    KRVRuleRootElement(std::int32_t index, std::string name, std::string message)
        : m_index(index), m_message(std::move(message)), m_name(std::move(name))
    {
    }
    bool Evaluate() const override { return m_condition != nullptr && m_condition->Evaluate(); }
    void AddChild(RuleElementPtr child) override { m_condition = std::move(child); }
    std::string GetDetails() const override;

    std::int32_t GetIndex() const { return m_index; }
    std::int32_t GetActionType() const { return m_actionType; }
    void SetActionType(std::int32_t type) { m_actionType = type; }
    const std::string &GetMessage() const { return m_message; }
    const std::string &GetName() const { return m_name; }

private:
    std::int32_t m_index;
    std::int32_t m_actionType = RuleActionNone;
    std::string m_message;
    std::string m_name;
    RuleElementPtr m_condition;
};

class KRVRuleElementANDOperation : public IKRVRuleElement {
public:
    bool Evaluate() const override;
    void AddChild(RuleElementPtr child) override;
    std::string GetDetails() const override;

private:
    std::vector<RuleElementPtr> m_children;
};

class KRVRuleElementOROperation : public IKRVRuleElement {
public:
    bool Evaluate() const override;
    void AddChild(RuleElementPtr child) override;
    std::string GetDetails() const override;

private:
    std::vector<RuleElementPtr> m_children;
};

class KRVRuleElementNOTOperation : public IKRVRuleElement {
public:
    bool Evaluate() const override { return m_child != nullptr && !m_child->Evaluate(); }
    void AddChild(RuleElementPtr child) override { m_child = std::move(child); }
    std::string GetDetails() const override;

private:
    RuleElementPtr m_child;
};

// Leaf elements keep no children.
class KRVRuleLeafElement : public IKRVRuleElement {
public:
    void AddChild(RuleElementPtr) override {}
};

class KRVRuleElementComparisonRule : public KRVRuleLeafElement {
public:
    KRVRuleElementComparisonRule(SharedDeviceList devices) : m_devices(std::move(devices)) {}
    void SetAttributes(std::string attributeName, std::string format, std::string op, std::string part);
    bool Evaluate() const override { return CompareVersions(); }
    std::string GetDetails() const override;
    bool CompareVersions() const;

private:
    std::string m_attributeName, m_format, m_operator, m_formatPartForComparison;
    SharedDeviceList m_devices;
};

class KRVRuleElementComponentRule : public KRVRuleLeafElement {
public:
    KRVRuleElementComponentRule(DeviceComponentDetail criteria, SharedDeviceList devices)
        : m_criteria(std::move(criteria)), m_devices(std::move(devices))
    {
    }
    bool Evaluate() const override;
    std::string GetDetails() const override;
    bool IsMatchingDevice(const DeviceComponentDetail &device) const;

private:
    DeviceComponentDetail m_criteria;
    SharedDeviceList m_devices;
};

class KRVRuleElementVersionRule : public KRVRuleLeafElement {
public:
    KRVRuleElementVersionRule(std::string version, SharedDeviceList devices)
        : m_version(std::move(version)), m_devices(std::move(devices))
    {
    }
    bool Evaluate() const override;
    std::string GetDetails() const override;

private:
    std::string m_version;
    SharedDeviceList m_devices;
};

// ContextLabel, SystemRule, OSRule: always false, described by `details`.
class KRVRuleElementFalse : public KRVRuleLeafElement {
public:
    explicit KRVRuleElementFalse(const char *details) : m_details(details) {}
    bool Evaluate() const override { return false; }
    std::string GetDetails() const override { return m_details; }

private:
    const char *m_details;
};

// The three action markers: always true.
class KRVRuleActionMarker : public KRVRuleLeafElement {
public:
    KRVRuleActionMarker(RuleActionType type, const char *details) : m_type(type), m_details(details) {}
    bool Evaluate() const override { return true; }
    std::string GetDetails() const override { return m_details; }
    RuleActionType GetActionType() const { return m_type; }

private:
    RuleActionType m_type;
    const char *m_details;
};

class KRVRuleElementContextLabel : public KRVRuleElementFalse {
public:
    KRVRuleElementContextLabel()
        : KRVRuleElementFalse("\nKRVRuleElementContextLabel -- To be implemented -- returning as false.")
    {
    }
};

class KRVRuleElementSystemRule : public KRVRuleElementFalse {
public:
    KRVRuleElementSystemRule()
        : KRVRuleElementFalse("\nKRVRuleElementSystemRule -- To be implemented -- returning as false.")
    {
    }
};

class KRVRuleElementOSRule : public KRVRuleElementFalse {
public:
    KRVRuleElementOSRule() : KRVRuleElementFalse("\nKRVRuleElementOSRule -- To be implemented -- returning as false.")
    {
    }
};

class KRVRebootRequiredRule : public KRVRuleActionMarker {
public:
    KRVRebootRequiredRule()
        : KRVRuleActionMarker(RuleActionReboot, "\nKRVRuleElementRebootRequiredRule with reboot flag as True.")
    {
    }
};

class KRVPowerCycleRequiredRule : public KRVRuleActionMarker {
public:
    KRVPowerCycleRequiredRule()
        : KRVRuleActionMarker(RuleActionContainerPowerCycle,
                              "\nKRVContainerPowerCycleRequiredRuleElement with container power cycle flag as True.")
    {
    }
};

class KRVBMCResetRequiredRule : public KRVRuleActionMarker {
public:
    KRVBMCResetRequiredRule()
        : KRVRuleActionMarker(RuleActionBMCReset, "\nKRVBMCResetRequiredRule with BMCReset flag as True.")
    {
    }
};

// Builds elements from element nodes. Action markers set the action type of
// the Rule created most recently by this factory.
class RuleElementFactory {
public:
    explicit RuleElementFactory(SharedDeviceList devices) : m_devices(std::move(devices)) {}
    // None for unknown names and invalid content.
    RuleElementPtr CreateRuleElement(const RuleXMLDocument &doc, xmlNode *node);

private:
    RuleElementPtr CreateRuleRootElement(const RuleXMLDocument &doc, xmlNode *node);
    RuleElementPtr CreateComparisonRule(const RuleXMLDocument &doc, xmlNode *node) const;
    RuleElementPtr CreateComponentRule(const RuleXMLDocument &doc, xmlNode *node) const;
    RuleElementPtr CreateVersionRule(const RuleXMLDocument &doc, xmlNode *node) const;
    RuleElementPtr MarkCurrentRule(std::unique_ptr<KRVRuleActionMarker> marker);

    SharedDeviceList m_devices;
    KRVRuleRootElement *m_currentRule = nullptr;
};

// Helpers of the comparison and component rules.
std::vector<std::string> SplitByDelimiters(std::string_view text, std::string_view delimiters);
int GetTokenIndex(std::string_view text, std::string_view token, std::string_view delimiters);
bool CompareVersionPart(std::string_view packageVersion, std::string_view installedVersion, int n,
                        std::string_view delimiters, std::string_view op);
bool IsSamePCIId(std::string_view a, std::string_view b);

std::string DescribeDeviceComponentDetail(const DeviceComponentDetail &device);
std::string DescribeDeviceList(const DeviceList &devices);
