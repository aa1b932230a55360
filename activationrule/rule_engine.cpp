/*
 * Turns a validation document and an ActivationRules text into an engine that picks the one Rule
 * to apply. CreateActivationRuleEngine builds the engine and runs Initialize, which first turns
 * the validation devices into an inventory and then parses the Rules against it. The Rules share
 * ownership of that inventory and stand in a list sorted by index. Evaluate walks this list and
 * turns the first Rule that holds into a result with its message and action flags.
 */
#include "activationrule/rule_engine.h"

#include <algorithm>
#include <new>

#include "activationrule/validation_scan.h"
#include "cm_CMBaseUtils/platform/Logger.h"

namespace {

// Debug-log units of the builder and the engine.
void log_builder(unsigned line, const std::string &text)
{
    // Callers pass __LINE__ themselves, because expanded here it would give this helper's line.
    CLogger::GetInstance()->log("KRVActivationRuleEngineBuilder", line, text);
}

void log_engine(unsigned line, const std::string &text)
{
    CLogger::GetInstance()->log("KRVImplActivationRuleEngine", line, text);
}

// Builds the element of `node` and, below it, the elements of its child
// elements; an element that cannot be built is skipped with its subtree.
RuleElementPtr BuildRuleTree(const RuleXMLDocument &doc, xmlNode *node, RuleElementFactory &factory)
{
    // The parent is created before its children, since an action marker below a Rule applies to
    // the Rule the factory created last.
    RuleElementPtr element = factory.CreateRuleElement(doc, node);
    if (!element)
        return nullptr;
    // AddChild decides what happens to several children: a Rule or a NOT keeps just the last one
    // added, and leaf elements drop theirs.
    for (xmlNode *child : ChildElements(doc, node))
        if (RuleElementPtr built = BuildRuleTree(doc, child, factory))
            element->AddChild(std::move(built));
    return element;
}

}  // namespace

// At most one flag becomes true. Action type 2 sets m_reboot alone, while RuleActionNone or an
// unlisted number leaves all three false.
KRVImplActivationRuleResult::KRVImplActivationRuleResult(std::string message, std::int32_t actionType)
    : m_reboot(actionType == RuleActionReboot),
      m_containerPowerCycle(actionType == RuleActionContainerPowerCycle),
      m_bmcReset(actionType == RuleActionBMCReset),
      m_message(std::move(message))
{
}

void AddRuleSorted(RuleList &rules, std::unique_ptr<KRVRuleRootElement> rule)
{
    // Needs a list already sorted and a non-null rule. With indexes 1, 3, 3, a new 3 goes to the
    // end and a new 2 goes between 1 and the first 3.
    const auto at = std::upper_bound(rules.begin(), rules.end(), rule->GetIndex(),
                                     [](std::int32_t index, const auto &r) { return index < r->GetIndex(); });
    rules.insert(at, std::move(rule));
}

std::unique_ptr<RuleList> ParseActivationRules(std::string_view rules, const SharedDeviceList &devices)
{
    // The document ends with this call; the rule elements can outlive it because they hold strings
    // and the shared inventory, not nodes.
    RuleXMLDocument doc(rules);
    xmlNode *root = doc.GetRootElement();
    if (doc.GetNodeName(root) != "ActivationRules")
        return nullptr;
    auto list = std::make_unique<RuleList>();
    // One factory serves the whole list. Its pointer to the current Rule survives sorting, as
    // inserting moves the owning pointers and not the Rules.
    RuleElementFactory factory(devices);
    for (xmlNode *child : ChildElements(doc, root)) {
        if (doc.GetNodeName(child) != "Rule")
            continue;
        RuleElementPtr built = BuildRuleTree(doc, child, factory);
        // Ownership is released only after the cast succeeds; otherwise `built` still frees the
        // element. A null `built` casts to null and is skipped.
        if (auto *rule = dynamic_cast<KRVRuleRootElement *>(built.get())) {
            built.release();
            AddRuleSorted(*list, std::unique_ptr<KRVRuleRootElement>(rule));
        }
    }
    if (list->empty())
        return nullptr;
    return list;
}

std::string DescribeRuleList(const RuleList &rules)
{
    // Two details "A" and "B" give "A\nB\n\n"; an empty list gives a single line feed.
    std::string text;
    for (const auto &r : rules)
        text += r->GetDetails() + "\n";
    return text + "\n";
}

namespace {

// One Device of the validation document (its first Application decides).
bool AddDeviceComponentDetail(ValidationDeviceElement &device, DeviceList &devices)
{
    DeviceComponentDetail record;
    // A non-empty vendorID alone makes the device PCI, and then the other three identifiers are
    // required too. Otherwise componentID is required.
    if (!device.vendorID.empty()) {
        record.isPCIDevice = true;
        if (device.subDeviceID.empty() || device.deviceID.empty() || device.subVendorID.empty()) {
            log_engine(__LINE__, "Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml file.");
            return false;
        }
    } else {
        if (device.componentID.empty()) {
            log_engine(__LINE__, "Error: Component ID is NULL in validation xml file for Non-PCI device.");
            return false;
        }
    }
    if (!device.hasApplication)
        return false;
    if (device.componentType.empty() || device.version.empty()) {
        log_engine(__LINE__, "Error: either inventory version or component type is NULL.");
        return false;
    }
    // The strings are moved out of `device`, so the checks above have to come first. A PCI record
    // leaves componentID empty.
    if (record.isPCIDevice)
        record.pciDevices.push_back(PCIDeviceDetail{std::move(device.vendorID), std::move(device.subVendorID),
                                                    std::move(device.deviceID), std::move(device.subDeviceID),
                                                    std::move(device.enumText)});
    else
        record.componentID = std::move(device.componentID);
    record.componentType = std::move(device.componentType);
    record.version = std::move(device.version);
    record.packageVersion = std::move(device.packageVersion);
    devices.push_back(std::move(record));
    return true;
}

}  // namespace

// The devices in document order, up to the first one that cannot be read.
bool KRVImplActivationRuleEngine::ReadInputDataSet(std::string_view validation)
{
    std::vector<ValidationDeviceElement> elements;
    bool ok = false;
    if (ScanValidationDevices(validation, elements)) {
        DeviceList devices;
        devices.reserve(elements.size());
        // A refused device ends the reading but keeps the earlier ones: if the third of five
        // fails, two remain; if the first fails, none do.
        for (auto &element : elements)
            if (!AddDeviceComponentDetail(element, devices))
                break;
        if (devices.empty()) {
            log_engine(__LINE__, "Did not find any device information from validation xml file.");
        } else {
            // Assigned only on success, so a failed read leaves the previous inventory in place.
            m_pInputDataSet = std::make_shared<const DeviceInventory>(std::move(devices));
            ok = true;
        }
    }
    log_engine(__LINE__, "Leaving KRVImplActivationRuleEngine::Initialize().");
    return ok;
}

bool KRVImplActivationRuleEngine::ParseRules(std::string_view rules)
{
    // Without an inventory the rules get an empty one instead of a null pointer. A failed parse
    // replaces the earlier list with null.
    m_pRuleElements = ParseActivationRules(rules, m_pInputDataSet ? m_pInputDataSet : std::make_shared<const DeviceInventory>(DeviceList{}));
    if (!m_pRuleElements)
        log_engine(__LINE__, "Error occured during parsing the Activation rule data.");  // sic: the log's wording
    return m_pRuleElements != nullptr;
}

int KRVImplActivationRuleEngine::Initialize(std::string_view rules, std::string_view validation)
{
    // The devices must be read first: rules parsed before them would stay bound to the empty
    // inventory.
    if (!ReadInputDataSet(validation)) {
        log_engine(__LINE__, "Error occured during parsing the validation XML data.");  // sic
        return KRV_RULE_ENGINE_BAD_INPUT;
    }
    if (!ParseRules(rules)) {
        // sic: both misspellings are the log's wording
        log_engine(__LINE__, "Error occured during parsing the activtion rule node from package.xml file.");
        return KRV_RULE_ENGINE_BAD_INPUT;
    }
    return KRV_RULE_ENGINE_OK;
}

bool KRVImplActivationRuleEngine::Evaluate(std::unique_ptr<IKRVActivationRuleResult> &result) const
{
    // Cleared before any return, so false never leaves an older result with the caller.
    result.reset();
    if (!m_pRuleElements)
        return false;
    // Ascending order makes the first match the lowest index. If Rules 1, 2 and 5 give false,
    // true, true, Rule 2 is reported and Rule 5 is not evaluated.
    for (const auto &rule : *m_pRuleElements) {
        if (!rule->Evaluate())
            continue;
        result.reset(new (std::nothrow) KRVImplActivationRuleResult(rule->GetMessage(), rule->GetActionType()));
        return true;
    }
    return false;
}

int CreateActivationRuleEngine(std::string_view rules, std::string_view validation,
                               std::unique_ptr<IKRVActivationRuleEngine> &engine)
{
    engine.reset();
    std::unique_ptr<KRVImplActivationRuleEngine> impl(new (std::nothrow) KRVImplActivationRuleEngine());
    if (!impl) {
        log_builder(__LINE__, "No memory: Error occurred during initialize activation rule engine.");
        return KRV_RULE_ENGINE_NO_MEMORY;
    }
    // On failure `impl` is destroyed on return and `engine` stays null, so a partly initialized
    // engine is not handed out.
    const int rc = impl->Initialize(rules, validation);
    if (rc != KRV_RULE_ENGINE_OK) {
        log_builder(__LINE__, "Error occurred during initialize activation rule engine.");
        return rc;
    }
    engine = std::move(impl);
    return KRV_RULE_ENGINE_OK;
}
