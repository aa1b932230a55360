// Dependency and platform readers of the package reader.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

namespace {

// Joined with the identifier and the suffix: 123 gives /SVMInventory/Device[@componentID = "123"].
const char *const QUERYCOMPID = "/SVMInventory/Device[@componentID = \"";
const char *const XPATH_SUFFIX = "\"]";

// Matches without regard to case and accepts only elements, so the whitespace text and comments
// between them are passed over. A null node gives false, which lets callers skip their own test.
bool nameIs(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           ::strcasecmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Looks only at the first child: an empty element, or one that starts with a nested element, gives
// null. The pointer belongs to the XML document, so it must be copied before the document is freed
// or changed.
const char *textOfNode(xmlNodePtr node)
{
    if (node == nullptr || node->children == nullptr || node->children->content == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(node->children->content);
}

// The four PCI identifiers of a PCIInfo element; a missing one stays empty.
SPCIInfo pciIdentifiers(CSoftwareComponentInfo &reader, xmlNodePtr node)
{
    SPCIInfo entry;
    // A std::string must not be assigned a null pointer, so each attribute is tested before it is
    // stored.
    if (const char *v = reader.GetAttributeValue(node, "deviceID"))
        entry.deviceID = v;
    if (const char *v = reader.GetAttributeValue(node, "subDeviceID"))
        entry.subDeviceID = v;
    if (const char *v = reader.GetAttributeValue(node, "vendorID"))
        entry.vendorID = v;
    if (const char *v = reader.GetAttributeValue(node, "subVendorID"))
        entry.subVendorID = v;
    return entry;
}

const char *const kLogPrefix = "CSoftwareComponentInfo::getDependencyInfo() ";

void log_dependency(const std::string &text)
{
    CLOG(std::string(kLogPrefix) + text);
}

// The debug text for an attribute of a dependent device that is missing.
std::string missing_text(const char *what)
{
    return std::string("failed to get the ") + what + " info from package.xml for dependent device";
}

// The operating system fields of an (Dep)OperatingSystem element.
SOSInfo operating_system(CSoftwareComponentInfo &reader, xmlNodePtr node)
{
    // Pairs each attribute name with the member that receives it, so that a further field needs
    // only a further row.
    static const struct {
        const char *attribute;
        std::string SOSInfo::*member;
    } fields[] = {{"majorVersion", &SOSInfo::majorVersion},     {"minorVersion", &SOSInfo::minorVersion},
                  {"spMajorVersion", &SOSInfo::spMajorVersion}, {"spMinorVersion", &SOSInfo::spMinorVersion},
                  {"osVendor", &SOSInfo::osVendor},             {"osArch", &SOSInfo::osArch},
                  {"buildNumber", &SOSInfo::buildNumber}};
    SOSInfo os;
    for (const auto &field : fields) {
        if (const char *v = reader.GetAttributeValue(node, field.attribute))
            os.*field.member = v;
        else
            log_dependency(missing_text("MajorVersion"));
    }
    return os;
}

// The kind of the dependency and what its device element says: its
// componentID and its PCI identifiers.
void read_parent(CSoftwareComponentInfo &reader, CDeviceInfo &record, xmlNodePtr dependency)
{
    // Only the starting value: read_dependency_children raises it to PCI when it meets a PCI
    // child. read_parent must therefore run first, or it would undo that.
    record.setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
    if (nameIs(dependency, "SoftDependency")) {
        // "Dependecny": the misspelling is the system's own log text; keep it.
        log_dependency("Found SoftDependecny");
        record.setDependencyType(CDeviceInfo::DEPENDENCY_SOFT);
    } else {
        log_dependency("Found HardDependency");
        // The query in getDependencyInfo selects only Dependency and SoftDependency elements, so
        // whatever is not soft is a hard dependency.
        record.setDependencyType(CDeviceInfo::DEPENDENCY_HARD);
    }
    // By that query the parent is the Device element that has the dependency, and its attributes
    // and PCIInfo children describe the device that depends.
    xmlNodePtr parent = dependency->parent;
    if (const char *parentID = reader.GetAttributeValue(parent, "componentID")) {
        record.setParentComponentID(parentID);
        log_dependency("got the parent componentID info from package.xml");
    } else {
        log_dependency("failed to get the parent componentID info from package.xml");
    }
    // Stays non-PCI unless the loop finds at least one PCIInfo child.
    record.setParentDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
    std::vector<SPCIInfo> parentPci;
    for (xmlNodePtr child = parent != nullptr ? parent->children : nullptr; child != nullptr; child = child->next) {
        if (!nameIs(child, "PCIInfo"))
            continue;
        record.setParentDeviceType(CDeviceInfo::DEVICE_TYPE_PCI);
        parentPci.push_back(pciIdentifiers(reader, child));
    }
    // Set once after the loop, so a parent without PCI children gets an empty list.
    record.setParentPCIInfo(parentPci);
}

// The dependency element's own attributes; a missing context is "OS".
void read_dependency_attributes(CSoftwareComponentInfo &reader, CDeviceInfo &record, xmlNodePtr dependency)
{
    if (const char *v = reader.GetAttributeValue(dependency, "context")) {
        record.setDependencyContext(v);
    } else {
        // "Deafult": the misspelling is the system's own log text; keep it.
        log_dependency("failed to get the context info from package.xml for dependent device so "
                       "setting Deafult as OS");
        record.setDependencyContext("OS");
    }
    // Each row ties an attribute to the name used in the log and to the setter. The setters share
    // one signature, taking a std::string by value, which the member pointer type requires; path
    // goes to setFilePath.
    static const struct {
        const char *attribute;
        const char *what;
        void (CDeviceInfo::*set)(std::string);
    } fields[] = {{"componentID", "componentID", &CDeviceInfo::setComponentID},
                  {"componentType", "componentType", &CDeviceInfo::setComponentType},
                  {"version", "version", &CDeviceInfo::setVersion},
                  {"path", "path", &CDeviceInfo::setFilePath},
                  {"releaseID", "releaseID", &CDeviceInfo::setReleaseID}};
    for (const auto &field : fields) {
        // A missing attribute is logged and its setter is not called, so the record keeps the
        // value it was constructed with.
        if (const char *v = reader.GetAttributeValue(dependency, field.attribute))
            (record.*field.set)(v);
        else
            log_dependency(missing_text(field.what));
    }
}

// One text child (Display, Detail) into the record.
void read_text_child(CDeviceInfo &record, xmlNodePtr child, const char *name,
                     void (CDeviceInfo::*set)(std::string))
{
    // Called for every child with each wanted name, so a child of another name is no error and
    // returns without a log line. When an element is repeated, the setter runs again with the
    // later text.
    if (!nameIs(child, name))
        return;
    if (const char *text = textOfNode(child))
        (record.*set)(text);
    else
        log_dependency(missing_text(name));
}

// The children of a dependency element: display texts, platforms,
// operating systems and PCI identifiers (the PCI entries returned).
std::vector<SPCIInfo> read_dependency_children(CSoftwareComponentInfo &reader, CDeviceInfo &record, xmlNodePtr dependency)
{
    // Declared outside the loop so that the models of several Brand children gather in one list.
    std::vector<std::string> platforms;
    std::vector<SOSInfo> osList;
    std::vector<SPCIInfo> pciList;
    for (xmlNodePtr child = dependency->children; child != nullptr; child = child->next) {
        read_text_child(record, child, "Display", &CDeviceInfo::setDisplay);
        read_text_child(record, child, "Detail", &CDeviceInfo::setDetail);
        if (nameIs(child, "Brand") || nameIs(child, "DepBrand")) {
            std::vector<std::string> found = reader.getPlatformInfo(child);
            platforms.insert(platforms.end(), found.begin(), found.end());
            record.setDependencyPlatforms(platforms);
        } else {
            log_dependency("unable to get the Platform info from package.xml for dependent device");
        }
        if (nameIs(child, "OperatingSystem") || nameIs(child, "DepOperatingSystem")) {
            // One entry per operating system element, also when some of its attributes are
            // missing.
            osList.push_back(operating_system(reader, child));
        } else {
            // "Opernating": the misspelling is the system's own log text; keep it.
            log_dependency("unable to get the Platform info from package.xml for dependent device or Opernating "
                           "System Information Is not mentioned in the Dependency Node");
        }
        if (nameIs(child, "PCIInfo") || nameIs(child, "DepPCIInfo")) {
            log_dependency("Found a PCI Device");
            record.setDeviceType(CDeviceInfo::DEVICE_TYPE_PCI);
            SPCIInfo entry = pciIdentifiers(reader, child);
            // The record takes one set of identifiers at a time; the full list goes back to the
            // caller, which makes a record for each entry.
            record.setPCIInfo(entry);
            pciList.push_back(entry);
        }
    }
    record.setDependencyOS(osList);
    return pciList;
}

// Adds the record (a copy per PCI entry when it has any) unless an equal
// one is there already; the record itself is consumed.
void add_dependency_records(CSoftwareComponentInfo &reader, std::vector<CDeviceInfo *> &result, CDeviceInfo *record,
                            const std::vector<SPCIInfo> &pciList)
{
    // Without PCI entries the record itself goes into the result and no copy is made.
    if (pciList.empty()) {
        size_t before = result.size();
        reader.AddDependencyInfo(result, record);
        // AddDependencyInfo returns nothing, so the unchanged size is the sign that it found a
        // duplicate. The record then has no owner and is freed here; otherwise the result holds it
        // and it must not be deleted.
        if (result.size() == before)
            delete record;
        return;
    }
    for (const SPCIInfo &entry : pciList) {
        // A dependency with two PCI children yields two records, alike but for their PCI
        // identifiers.
        CDeviceInfo *copy = new (std::nothrow) CDeviceInfo();
        if (copy == nullptr) {
            log_dependency("failed to get Memory allocation");
            // A failed allocation loses this entry only; the others are still added.
            continue;
        }
        *copy = *record;
        copy->setPCIInfo(entry);
        size_t before = result.size();
        reader.AddDependencyInfo(result, copy);
        // The same size test as above, now for the copy: one that was not added is freed here.
        if (result.size() == before)
            delete copy;
        log_dependency("Adding dependency info for a PCI Device");
    }
    // On this path only copies went into the result, so the original is freed whether or not any
    // of them was added.
    delete record;
}

} // namespace

// Turns each dependency element into one or more records, in three reading steps and one that adds
// them. The records are allocated with new and returned as plain pointers, so the caller has to
// delete them.
std::vector<CDeviceInfo *> CSoftwareComponentInfo::getDependencyInfo()
{
    std::vector<CDeviceInfo *> result;
    reparse();
    xmlhold::XPathObject nodes(GetNodeSet(
        m_pXmlDoc, reinterpret_cast<const xmlChar *>(" //SoftwareComponent/SupportedDevices/Device/Dependency | "
                                                     "//SoftwareComponent/SupportedDevices/Device/SoftDependency")));
    log_dependency("Entered Method");
    // A query without a result gives an empty list, not an error the caller could tell apart.
    if (nodes == nullptr) {
        log_dependency("ParseXmlUsingXpath failed");
        return result;
    }
    for (int i = 0; i < nodes->nodesetval->nodeNr; ++i) {
        xmlNodePtr dependency = nodes->nodesetval->nodeTab[i];
        CDeviceInfo *record = new (std::nothrow) CDeviceInfo();
        if (record == nullptr) {
            log_dependency("new  ( std::nothrow ) CDeviceInfo() failed");
            // Stops here but returns the records gathered so far, which the caller then owns as
            // usual.
            return result;
        }
        // The order matters: this step sets the device type to non-PCI, and the reading of the
        // children may change it to PCI.
        read_parent(*this, *record, dependency);
        read_dependency_attributes(*this, *record, dependency);
        const std::vector<SPCIInfo> pciList = read_dependency_children(*this, *record, dependency);
        add_dependency_records(*this, result, record, pciList);
    }
    log_dependency("Exiting");
    return result;
}

// Appends the record or, for a duplicate, leaves the list as it is. It does not free the refused
// record: the caller has to notice the unchanged size and do that.
void CSoftwareComponentInfo::AddDependencyInfo(std::vector<CDeviceInfo *> &devices, CDeviceInfo *&record)
{
    for (CDeviceInfo *existing : devices) {
        // The parent's componentID is compared in addition to the records' own equality, so the
        // same dependency under two different parents is kept twice.
        if (existing != nullptr && *existing == *record &&
            existing->getParentComponentID() == record->getParentComponentID()) {
            CLOG("CSoftwareComponentInfo::AddDependencyInfo() Found a duplicate entry");
            return;
        }
    }
    devices.push_back(record);
}

// Collects the system identifiers of the Model elements inside Brand elements; the names with the
// Dep prefix are treated alike.
std::vector<std::string> CSoftwareComponentInfo::getPlatformInfo(xmlNodePtr node)
{
    CLOG("CSoftwareComponentInfo::getPlatformInfo() Entering");
    std::vector<std::string> platforms;
    for (xmlNodePtr current = node; current != nullptr; current = current->next) {
        if (!nameIs(current, "Brand") && !nameIs(current, "DepBrand"))
            continue;
        for (xmlNodePtr model = current->children; model != nullptr; model = model->next) {
            if (!nameIs(model, "Model") && !nameIs(model, "DepModel"))
                continue;
            // The identifier is put behind the prefix unchanged: 04A1 becomes 0x04A1. A model
            // without the attribute adds nothing.
            if (const char *systemID = GetAttributeValue(model, "systemID"))
                platforms.push_back(std::string("0x") + systemID);
        }
    }
    CLOG("CSoftwareComponentInfo::getPlatformInfo() Exiting");
    return platforms;
}

// Gives the lowest componentID as decimal text, or an empty string when the query has no result.
std::string CSoftwareComponentInfo::GetMinComponentID()
{
    CLOG("Entering CSoftwareComponentInfo::GetMinComponentID()");
    std::string value;
    xmlhold::XPathObject result(ParseXmlUsingXpath());
    if (result != nullptr) {
        long long lowest = 0;
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            const char *text = GetAttributeValue(result->nodesetval->nodeTab[i], "componentID");
            // Read as a decimal number, so leading zeros disappear (0012 counts as 12) and text
            // without leading digits counts as 0.
            long long number = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
            // The first node always sets the value, so the initial 0 is not taken for a minimum:
            // 40, 12, 57 gives 40, then 12, and stays at 12.
            if (i == 0 || number < lowest)
                lowest = number;
        }
        value = std::to_string(lowest);
    }
    CLOG("Leaving CSoftwareComponentInfo::GetMinComponentID()");
    return value;
}

// Writes the XML of each matching device to the output. False means that the input could not be
// parsed or a buffer could not be made; an unknown identifier gives true with nothing written, so
// callers must look at the output too.
bool CSoftwareComponentInfo::GetInvFromVNL(std::string componentID, std::stringstream &output,
                                           std::stringstream &input)
{
    // Takes the stream's whole content, wherever its read position stands, and does not move that
    // position.
    std::string text = input.str();
    xmlguard::DocumentPtr document = xmlguard::parse_document(text, "", xmlguard::blanks_option_of_default());
    if (document == nullptr)
        return false;
    // The identifier goes into an XPath literal: one holding a double quote
    // could change the query, so it is answered as not found.
    if (componentID.find('"') != std::string::npos) {
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID not found");
        return true;
    }
    std::string xpath = std::string(QUERYCOMPID) + componentID + XPATH_SUFFIX;
    xmlhold::XPathObject result(getnodeset(document.get(), reinterpret_cast<const xmlChar *>(xpath.c_str())));
    if (result == nullptr) {
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID not found");
        return true;
    }
    CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID found");
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        // A new buffer for each node, so that its content is that node's text alone and earlier
        // nodes are not written twice.
        xmlhold::Buffer buffer(xmlBufferCreate());
        if (buffer == nullptr)
            return false;
        // Level 0 starts without indentation, and the last argument asks for formatted output.
        xmlNodeDump(buffer.get(), document.get(), result->nodesetval->nodeTab[i], 0, 1);
        // The pointer belongs to the buffer, so the text has to reach the output before the buffer
        // goes at the end of this round.
        const xmlChar *content = xmlBufferContent(buffer.get());
        // An empty dump marks the output stream as bad; what later rounds insert is then dropped,
        // and the caller sees the failure in the stream's state, not in the return value.
        if (content == nullptr || *content == 0)
            output.setstate(std::ios::badbit);
        else
            output << reinterpret_cast<const char *>(content);
    }
    return true;
}
