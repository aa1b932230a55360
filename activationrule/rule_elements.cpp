/*
 * Reads rule XML through a null-tolerant libxml2 document holder, builds rule elements from its
 * nodes and evaluates them against a device inventory. The factory picks a creator by the
 * element's name and passes its m_devices to the comparison, component and version rules. A Rule
 * has to be created before its action markers, because the factory remembers the latest Rule and
 * sets the action on that one. AND and OR ask their children, while the leaf rules query
 * DeviceInventory, which indexes its devices once and keeps the version comparisons already worked
 * out.
 */
#include "activationrule/rule_elements.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Document holder

namespace {

// No network, no DTD loading, no entity expansion; errors stay off the
// console (a text that does not parse simply gives no document).
constexpr int kRuleParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A null pointer becomes an empty text, since building a std::string from null is undefined.
std::string to_text(const xmlChar *s) { return s != nullptr ? reinterpret_cast<const char *>(s) : ""; }

// The text of a node list; a reference to a declared entity stays as
// written ("&name;"), so no entity is ever expanded.
std::string raw_text(xmlNode *first)
{
    std::string result;
    // Only the siblings of this one level are read. Comments and child elements among them add
    // nothing, so the text around them is joined.
    for (xmlNode *part = first; part != nullptr; part = part->next) {
        if (part->type == XML_ENTITY_REF_NODE)
            result += "&" + to_text(part->name) + ";";
        else if (part->type == XML_TEXT_NODE || part->type == XML_CDATA_SECTION_NODE)
            result += to_text(part->content);
    }
    return result;
}

}  // namespace

RuleXMLDocument::RuleXMLDocument(std::string_view text) : m_doc(xmlguard::parse_document(text, "", kRuleParseOptions)) {}

// The nodes handed out by the accessors belong to the tree in m_doc; callers must not use them
// once that tree is freed.
RuleXMLDocument::~RuleXMLDocument() = default;

xmlNode *RuleXMLDocument::GetRootElement() const { return m_doc != nullptr ? xmlDocGetRootElement(m_doc.get()) : nullptr; }

xmlNode *RuleXMLDocument::GetFirstChild(xmlNode *node) const
{
    // The first child can be a text or comment node as well as an element. ChildElements filters
    // by type.
    return m_doc != nullptr && node != nullptr ? node->children : nullptr;
}

std::string RuleXMLDocument::GetNodeName(xmlNode *node) const
{
    if (m_doc == nullptr || node == nullptr)
        return "";
    // libxml2 leaves the name of some nodes null, CDATA sections for one; they get the same name
    // as text nodes.
    return node->name != nullptr ? to_text(node->name) : "text";
}

std::string RuleXMLDocument::GetAttribute(xmlNode *node, const char *name) const
{
    if (m_doc == nullptr || node == nullptr)
        return "";
    xmlAttr *attr = xmlHasProp(node, reinterpret_cast<const xmlChar *>(name));
    // xmlHasProp may return a default value declared in the DTD, cast to xmlAttr. That is a
    // declaration, not an attribute written on the node, so the type check has to come before the
    // children are read. A missing attribute and an empty one both give "".
    if (attr == nullptr || attr->type != XML_ATTRIBUTE_NODE)
        return "";
    return raw_text(attr->children);
}

std::string RuleXMLDocument::GetNodeText(xmlNode *node) const
{
    if (m_doc == nullptr || node == nullptr)
        return "";
    return raw_text(node->children);
}

std::string RuleXMLDocument::DumpNode(xmlNode *node) const
{
    if (m_doc == nullptr || node == nullptr)
        return "";
    xmlBuffer *buffer = xmlBufferCreate();
    if (buffer == nullptr)
        return "";
    std::string result;
    // xmlNodeDump returns the number of bytes written, or -1 on failure; in that case the result
    // stays empty. The bytes are copied out before the buffer that owns them is freed.
    if (xmlNodeDump(buffer, m_doc.get(), node, 0, 1) > 0)
        result.assign(reinterpret_cast<const char *>(xmlBufferContent(buffer)),
                      static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return result;
}

xmlNode *RuleXMLDocument::FindFirstElement(const char *name) const
{
    const xmlChar *wanted = reinterpret_cast<const xmlChar *>(name);
    // Depth first, in document order, without recursion.
    for (xmlNode *node = GetRootElement(); node != nullptr;) {
        if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, wanted) == 0)
            return node;
        // Only elements are entered. An entity reference can also have children, but those belong
        // to the entity's declaration and not to the document's structure.
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        // Climbs until an ancestor has a next sibling. In <a><b/><c/></a> the walk goes a, b, c; c
        // has no sibling, nor has a, and the parent of a is the document, not an element, so node
        // becomes null and the search ends.
        while (node != nullptr && node->next == nullptr)
            node = node->parent != nullptr && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
        if (node != nullptr)
            node = node->next;
    }
    return nullptr;
}

std::vector<xmlNode *> ChildElements(const RuleXMLDocument &doc, xmlNode *node)
{
    std::vector<xmlNode *> children;
    // A null node or a document that did not parse gives an empty list, because GetFirstChild
    // returns null for both.
    for (xmlNode *c = doc.GetFirstChild(node); c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE)
            children.push_back(c);
    return children;
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

// The n-th maximal run of non-delimiter characters, or false.
bool part_at(std::string_view text, int n, std::string_view delimiters, std::string_view &part)
{
    std::size_t p = 0;
    for (int i = 0;; ++i) {
        // Skipping the delimiters first means that empty parts don't count. For "1..2" with "."
        // part 0 is "1"; the next search starts at 1, skips both dots and finds "2" as part 1.
        const std::size_t start = text.find_first_not_of(delimiters, p);
        if (start == std::string_view::npos)
            return false;
        std::size_t stop = text.find_first_of(delimiters, start);
        // The last part has no delimiter after it and runs to the end of the text.
        if (stop == std::string_view::npos)
            stop = text.size();
        if (i == n) {
            part = text.substr(start, stop - start);
            return true;
        }
        p = stop;
    }
}

// strcmp order of two texts (unsigned bytes, a prefix first).
int compare_text(std::string_view a, std::string_view b) { return a.compare(b); }

// The identifier padded with '0' to four characters and lower-cased, read
// from the right: character i (0..max-1) counted from the left of the
// padded form of width `width`.
char padded_char(std::string_view id, std::size_t width, std::size_t i)
{
    // The width must be at least the identifier's length, or this unsigned subtraction wraps
    // around. IsSamePCIId ensures it by taking the longer of both lengths.
    const std::size_t pad = width - id.size();
    const char c = i < pad ? '0' : id[i - pad];
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

std::vector<std::string> SplitByDelimiters(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> parts;
    std::string_view part;
    // The loop ends at the first index without a part, so a text that is empty or holds only
    // delimiters gives an empty list.
    for (int i = 0; part_at(text, i, delimiters, part); ++i)
        parts.emplace_back(part);
    return parts;
}

int GetTokenIndex(std::string_view text, std::string_view token, std::string_view delimiters)
{
    std::string_view part;
    // Parts are never empty and never contain a delimiter, so an empty token or one such as "X.Y"
    // with "." is not found and gives -1. When a part occurs twice, the lower index is returned.
    for (int i = 0; part_at(text, i, delimiters, part); ++i)
        if (part == token)
            return i;
    return -1;
}

bool CompareVersionPart(std::string_view packageVersion, std::string_view installedVersion, int n,
                        std::string_view delimiters, std::string_view op)
{
    std::string_view p, i;
    // Both versions must have a part n. If either is too short the answer is false for every
    // operator, NotEqualTo included.
    if (n < 0 || !part_at(packageVersion, n, delimiters, p) || !part_at(installedVersion, n, delimiters, i))
        return false;
    // The package's part is the left operand: with n = 1, "2.21.0" against an installed "2.10.0"
    // compares "21" with "10" and GreaterThan holds. The order is that of text, not of numbers.
    const int c = compare_text(p, i);
    if (op == "Equal")
        return c == 0;
    if (op == "NotEqualTo")
        return c != 0;
    if (op == "GreaterThan")
        return c > 0;
    if (op == "LessThan")
        return c < 0;
    if (op == "GreaterThanOrEqualTo")
        return c >= 0;
    if (op == "LessThanOrEqualTo")
        return c <= 0;
    // An unknown or empty operator never holds.
    return false;
}

// Identifiers are padded to four characters; a longer one is compared
// whole, so it equals only an identifier of the same digits.
bool IsSamePCIId(std::string_view a, std::string_view b)
{
    // Both identifiers are padded to one common width, so case and leading zeros make no
    // difference: "1F" and "001f" both read as "001f", and an empty identifier equals "0000".
    const std::size_t width = std::max<std::size_t>(4, std::max(a.size(), b.size()));
    for (std::size_t i = 0; i < width; ++i)
        if (padded_char(a, width, i) != padded_char(b, width, i))
            return false;
    return true;
}

// ---------------------------------------------------------------------------
// Evaluation

bool KRVRuleElementANDOperation::Evaluate() const
{
    // Stops at the first child that fails. With no children the result is true.
    for (const auto &c : m_children)
        if (!c->Evaluate())
            return false;
    return true;
}

void KRVRuleElementANDOperation::AddChild(RuleElementPtr child)
{
    // A null child, such as CreateRuleElement returns for an unknown name, is dropped, so the
    // loops over m_children can dereference each entry without a check.
    if (child)
        m_children.push_back(std::move(child));
}

bool KRVRuleElementOROperation::Evaluate() const
{
    // Stops at the first child that holds. With no children the result is false, the reverse of
    // AND.
    for (const auto &c : m_children)
        if (c->Evaluate())
            return true;
    return false;
}

void KRVRuleElementOROperation::AddChild(RuleElementPtr child)
{
    if (child)
        m_children.push_back(std::move(child));
}

// All four parameters are strings, so the compiler won't notice a swapped pair; keep the order at
// the call in CreateComparisonRule.
void KRVRuleElementComparisonRule::SetAttributes(std::string attributeName, std::string format, std::string op,
                                                 std::string part)
{
    m_attributeName = std::move(attributeName);
    m_format = std::move(format);
    m_operator = std::move(op);
    m_formatPartForComparison = std::move(part);
}

bool KRVRuleElementComparisonRule::CompareVersions() const
{
    if (m_attributeName != "vendorVersion")
        return false;
    // The format names the positions of a version's parts. With format "X.Y.Z" and part "Y" the
    // index is 1, so the second part of each version is compared.
    const int n = GetTokenIndex(m_format, m_formatPartForComparison, ".");
    if (n < 0)
        return false;
    return m_devices->AnyVersionPart(n, m_operator);
}

bool KRVRuleElementComponentRule::IsMatchingDevice(const DeviceComponentDetail &device) const
{
    // A device that is not PCI must agree in ID, type and version, all as exact text. A PCI device
    // is judged by its four identifiers alone; its type and version play no part.
    if (!device.isPCIDevice)
        return device.componentID == m_criteria.componentID && device.componentType == m_criteria.componentType &&
               device.version == m_criteria.version;
    for (const auto &mine : device.pciDevices)
        for (const auto &wanted : m_criteria.pciDevices)
            if (IsSamePCIId(mine.deviceID, wanted.deviceID) && IsSamePCIId(mine.subDeviceID, wanted.subDeviceID) &&
                IsSamePCIId(mine.vendorID, wanted.vendorID) && IsSamePCIId(mine.subVendorID, wanted.subVendorID))
                return true;
    return false;
}

// Any device for which IsMatchingDevice holds.
bool KRVRuleElementComponentRule::Evaluate() const
{
    // The inventory's component index holds only non-PCI devices, so this lookup covers the first
    // branch of IsMatchingDevice and the loop below covers the PCI branch. A change to one of
    // these methods must be made in the other too.
    if (m_devices->AnyComponent(m_criteria.componentID, m_criteria.componentType, m_criteria.version))
        return true;
    for (const auto &wanted : m_criteria.pciDevices)
        if (m_devices->AnyPCIIdentity(wanted))
            return true;
    return false;
}

// The text must be exactly the installed version of at least one device, PCI or not.
bool KRVRuleElementVersionRule::Evaluate() const { return m_devices->AnyInstalledVersion(m_version); }

// ---------------------------------------------------------------------------
// Inventory lookups

namespace {

// An identifier as IsSamePCIId sees it: lower-cased without leading zeros
// (the zeros it pads with), so equal keys mean equal identifiers.
std::string pci_key(std::string_view id)
{
    std::string key;
    const std::size_t first = id.find_first_not_of('0');
    // For an identifier of zeros only, or an empty one, substr starts at the end and the key is
    // "". Passing npos to substr would throw instead. "001F" gives "1f".
    for (char c : id.substr(first == std::string_view::npos ? id.size() : first))
        key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return key;
}

std::string identity_key(const PCIDeviceDetail &p)
{
    // The zero bytes mark where one identifier ends; without them "1" + "23" and "12" + "3" would
    // give the same key. The enum attribute is not part of the identity, so it can't affect a
    // match.
    return pci_key(p.deviceID) + '\0' + pci_key(p.subDeviceID) + '\0' + pci_key(p.vendorID) + '\0' +
           pci_key(p.subVendorID);
}

std::string component_key(const std::string &id, const std::string &type, const std::string &version)
{
    // The same separator as in identity_key, but the texts go in unchanged, so case and leading
    // zeros count here.
    return id + '\0' + type + '\0' + version;
}

}  // namespace

DeviceInventory::DeviceInventory(DeviceList devices) : m_devices(std::move(devices))
{
    // Loops over m_devices because the parameter has been moved from. The sets are filled only
    // here and must stay in step with the list.
    for (const auto &d : m_devices) {
        m_versions.insert(d.version);
        // A PCI device's component ID is not indexed, so AnyComponent can't find it; it is found
        // through its identities, one key for each.
        if (!d.isPCIDevice)
            m_components.insert(component_key(d.componentID, d.componentType, d.version));
        else
            for (const auto &p : d.pciDevices)
                m_pciIdentities.insert(identity_key(p));
    }
}

bool DeviceInventory::AnyInstalledVersion(const std::string &version) const { return m_versions.count(version) != 0; }

bool DeviceInventory::AnyComponent(const std::string &id, const std::string &type, const std::string &version) const
{
    // The key must be built by the same function as in the constructor, or the lookup would miss.
    return m_components.count(component_key(id, type, version)) != 0;
}

bool DeviceInventory::AnyPCIIdentity(const PCIDeviceDetail &identity) const
{
    return m_pciIdentities.count(identity_key(identity)) != 0;
}

bool DeviceInventory::AnyVersionPart(int n, const std::string &op) const
{
    // Rules often share a part and an operator, so the answer is kept for each pair of the two. It
    // stays valid only while the device list is unchanged. This const method writes
    // m_versionParts, so concurrent calls would need a lock.
    const auto key = std::make_pair(n, op);
    const auto known = m_versionParts.find(key);
    if (known != m_versionParts.end())
        return known->second;
    bool any = false;
    for (const auto &d : m_devices)
        if ((any = CompareVersionPart(d.packageVersion, d.version, n, ".", op)))
            break;
    m_versionParts.emplace(key, any);
    return any;
}

// ---------------------------------------------------------------------------
// Descriptions

std::string KRVRuleRootElement::GetDetails() const
{
    // A rule without a condition shows " - " in its place, as a NOT without a child does.
    return "KRVRuleRootElement with details Index: " + std::to_string(m_index) + ", Name: " + m_name +
           ", Message: " + m_message + "\n----------Root Rule Start--------" +
           (m_condition ? m_condition->GetDetails() : std::string(" - ")) + "\n----------Root Rule End--------";
}

namespace {
std::string describe_children(const char *op, const std::vector<RuleElementPtr> &children)
{
    std::string text = std::string("\n----------") + op + " Operator Start--------";
    // Relies on AddChild having kept null children out.
    for (const auto &c : children)
        text += c->GetDetails();
    return text + "\n----------" + op + " Operator End--------";
}
}  // namespace

std::string KRVRuleElementANDOperation::GetDetails() const { return describe_children("AND", m_children); }
std::string KRVRuleElementOROperation::GetDetails() const { return describe_children("OR", m_children); }

std::string KRVRuleElementNOTOperation::GetDetails() const
{
    if (!m_child)
        return " - ";
    return "\n----------NOT Operator Start--------" + m_child->GetDetails() + "\n----------NOT Operator End--------";
}

std::string KRVRuleElementComparisonRule::GetDetails() const
{
    std::string text = "\nKRVRuleElementComparisonRule with details AttributeName: " + m_attributeName +
                       ", Format: " + m_format + ", Operator: " + m_operator +
                       ", FormatPartForComparison: " + m_formatPartForComparison;
    // Lists every device in the inventory, not just those that satisfy the operator.
    for (const auto &d : m_devices->Devices())
        text += ", Installed version : " + d.version + ", Packaged version : " + d.packageVersion;
    return text;
}

std::string KRVRuleElementComponentRule::GetDetails() const
{
    std::string text = "\nKRVRuleElementComponentRule with details: ";
    for (const auto &d : m_devices->Devices())
        text += DescribeDeviceComponentDetail(d) + ", ";
    return text + " Activation Rule details: " + DescribeDeviceComponentDetail(m_criteria);
}

std::string KRVRuleElementVersionRule::GetDetails() const
{
    std::string text = "\nKRVRuleElementVersionRule with details Installed version: ";
    for (const auto &d : m_devices->Devices())
        text += d.version + ", ";
    return text + " Activation Rule Version: " + m_version;
}

std::string DescribeDeviceComponentDetail(const DeviceComponentDetail &device)
{
    std::string text;
    // A PCI device is described by its identities, without its component ID; the type and version
    // follow for both kinds.
    if (device.isPCIDevice) {
        text = "PCI Device Details: ";
        for (const auto &p : device.pciDevices)
            text += "VendorID: " + p.vendorID + ", SubVendorID: " + p.subVendorID + ", DeviceID: " + p.deviceID +
                    ", SubDeviceID: " + p.subDeviceID + "; ";
    } else {
        text = "Non-PCI Device Details: ComponentID: " + device.componentID;
    }
    return text + ", ComponentType: " + device.componentType + ", Version: " + device.version;
}

std::string DescribeDeviceList(const DeviceList &devices)
{
    std::string text;
    for (const auto &d : devices)
        text += DescribeDeviceComponentDetail(d) + "\n";
    return text;
}

// ---------------------------------------------------------------------------
// Factory

namespace {

PCIDeviceDetail read_pci(const RuleXMLDocument &doc, xmlNode *node)
{
    // The values are passed by position, so this order has to match that of PCIDeviceDetail.
    // Missing attributes come through as empty texts.
    return PCIDeviceDetail{doc.GetAttribute(node, "vendorID"), doc.GetAttribute(node, "subVendorID"),
                           doc.GetAttribute(node, "deviceID"), doc.GetAttribute(node, "subDeviceID"),
                           doc.GetAttribute(node, "enum")};
}

// One Device of a ComponentRule: its PCIInfo identities, else its own PCI
// attributes, else its componentID.
void ReadDeviceCriteria(const RuleXMLDocument &doc, xmlNode *device, DeviceComponentDetail &criteria)
{
    bool taken = false;
    for (xmlNode *info : ChildElements(doc, device)) {
        // A PCIInfo without a vendorID is not taken as an identity. If none qualifies, the
        // Device's own attributes are tried below.
        if (doc.GetNodeName(info) != "PCIInfo" || doc.GetAttribute(info, "vendorID").empty())
            continue;
        criteria.pciDevices.push_back(read_pci(doc, info));
        criteria.isPCIDevice = true;
        taken = true;
    }
    if (taken)
        return;
    // The criteria are shared by all Device children of the rule. PCI identities add up and any
    // one may match, but a later componentID replaces an earlier one, even with an empty text.
    if (!doc.GetAttribute(device, "vendorID").empty()) {
        criteria.pciDevices.push_back(read_pci(doc, device));
        criteria.isPCIDevice = true;
    } else {
        criteria.componentID = doc.GetAttribute(device, "componentID");
    }
}

// An element built from its name alone.
template <class T>
RuleElementPtr plain_element(RuleElementFactory &, const RuleXMLDocument &, xmlNode *)
{
    // The unnamed parameters are there only to fit the signature of the factory's table. Children
    // in the XML are not read here.
    return std::make_unique<T>();
}

// strtol base 10 of the leading digits, kept as a 32-bit value.
std::int32_t read_index(const std::string &text)
{
    // Text without leading digits gives 0, and "12a" gives 12.
    return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// Builds the element for this one node and does not create elements for the conditions nested in
// it. The result is null for a node that is no element, for an unknown name and for a VersionRule
// without a version, so callers must check it.
RuleElementPtr RuleElementFactory::CreateRuleElement(const RuleXMLDocument &doc, xmlNode *node)
{
    if (node == nullptr || node->type != XML_ELEMENT_NODE)
        return nullptr;
    using F = RuleElementFactory &;
    using D = const RuleXMLDocument &;
    using Create = RuleElementPtr (*)(F factory, D doc, xmlNode *node);
    // The rule language's elements by name. An action marker also sets the
    // action type of the current Rule.
    static const std::pair<std::string_view, Create> kElements[] = {
        {"Rule", [](F f, D d, xmlNode *n) { return f.CreateRuleRootElement(d, n); }},
        {"AND", plain_element<KRVRuleElementANDOperation>},
        {"OR", plain_element<KRVRuleElementOROperation>},
        {"NOT", plain_element<KRVRuleElementNOTOperation>},
        {"ComponentRule", [](F f, D d, xmlNode *n) { return f.CreateComponentRule(d, n); }},
        {"ComparisonRule", [](F f, D d, xmlNode *n) { return f.CreateComparisonRule(d, n); }},
        {"VersionRule", [](F f, D d, xmlNode *n) { return f.CreateVersionRule(d, n); }},
        {"ContextLabel", plain_element<KRVRuleElementContextLabel>},
        {"SystemRule", plain_element<KRVRuleElementSystemRule>},
        {"OSRule", plain_element<KRVRuleElementOSRule>},
        {"RebootRequiredRule",
         [](F f, D, xmlNode *) { return f.MarkCurrentRule(std::make_unique<KRVRebootRequiredRule>()); }},
        {"ContainerPowerCycleRequiredRule",
         [](F f, D, xmlNode *) { return f.MarkCurrentRule(std::make_unique<KRVPowerCycleRequiredRule>()); }},
        {"BMCResetRequiredRule",
         [](F f, D, xmlNode *) { return f.MarkCurrentRule(std::make_unique<KRVBMCResetRequiredRule>()); }},
    };
    const std::string name = doc.GetNodeName(node);
    // Names must match exactly, case included.
    for (const auto &[element, create] : kElements)
        if (name == element)
            return create(*this, doc, node);
    return nullptr;
}

RuleElementPtr RuleElementFactory::MarkCurrentRule(std::unique_ptr<KRVRuleActionMarker> marker)
{
    // A marker met before any Rule is still created but sets no action. Otherwise the action goes
    // to the Rule created last, so nodes must be handled in document order.
    if (m_currentRule != nullptr)
        m_currentRule->SetActionType(marker->GetActionType());
    return marker;
}

RuleElementPtr RuleElementFactory::CreateRuleRootElement(const RuleXMLDocument &doc, xmlNode *node)
{
    std::string message;
    for (xmlNode *child : ChildElements(doc, node))
        if (doc.GetNodeName(child) == "Message") {
            // Only the first Message child counts, even when its text is empty.
            message = doc.GetAttribute(child, "text");
            break;
        }
    auto rule = std::make_unique<KRVRuleRootElement>(read_index(doc.GetAttribute(node, "index")),
                                                     doc.GetAttribute(node, "name"), std::move(message));
    // A plain pointer that owns nothing. Returning the unique_ptr leaves the rule at the same
    // address, but the caller must keep it alive while markers may still be created.
    m_currentRule = rule.get();
    return rule;
}

RuleElementPtr RuleElementFactory::CreateComparisonRule(const RuleXMLDocument &doc, xmlNode *node) const
{
    auto rule = std::make_unique<KRVRuleElementComparisonRule>(m_devices);
    // Nothing is checked here. A rule with a missing attributeName or part is still built, and
    // CompareVersions then returns false.
    rule->SetAttributes(doc.GetAttribute(node, "attributeName"), doc.GetAttribute(node, "format"),
                        doc.GetAttribute(node, "operator"), doc.GetAttribute(node, "formatPartForComparison"));
    return rule;
}

RuleElementPtr RuleElementFactory::CreateVersionRule(const RuleXMLDocument &doc, xmlNode *node) const
{
    std::string version = doc.GetAttribute(node, "version");
    // An empty version would otherwise match a device whose installed version is empty, so no rule
    // is made.
    if (version.empty())
        return nullptr;
    return std::make_unique<KRVRuleElementVersionRule>(std::move(version), m_devices);
}

RuleElementPtr RuleElementFactory::CreateComponentRule(const RuleXMLDocument &doc, xmlNode *node) const
{
    DeviceComponentDetail criteria;
    criteria.version = doc.GetAttribute(node, "version");
    // Everything is gathered into one criteria object. When ComponentType occurs more than once,
    // the last value is kept.
    for (xmlNode *child : ChildElements(doc, node)) {
        const std::string name = doc.GetNodeName(child);
        if (name == "ComponentType")
            criteria.componentType = doc.GetAttribute(child, "value");
        else if (name == "Device")
            ReadDeviceCriteria(doc, child, criteria);
    }
    return std::make_unique<KRVRuleElementComponentRule>(std::move(criteria), m_devices);
}
