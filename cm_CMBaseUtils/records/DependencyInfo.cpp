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

const char *const QUERYCOMPID = "/SVMInventory/Device[@componentID = \"";
const char *const XPATH_SUFFIX = "\"]";

bool nameIs(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           ::strcasecmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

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

} // namespace

std::vector<CDeviceInfo *> CSoftwareComponentInfo::getDependencyInfo()
{
    std::vector<CDeviceInfo *> result;
    reparse();
    xmlXPathObjectPtr nodes = GetNodeSet(
        m_pXmlDoc, reinterpret_cast<const xmlChar *>(" //SoftwareComponent/SupportedDevices/Device/Dependency | "
                                                     "//SoftwareComponent/SupportedDevices/Device/SoftDependency"));
    CLOG(std::string(kLogPrefix) + "Entered Method");
    if (nodes == nullptr) {
        CLOG(std::string(kLogPrefix) + "ParseXmlUsingXpath failed");
        return result;
    }
    for (int i = 0; i < nodes->nodesetval->nodeNr; ++i) {
        xmlNodePtr dependency = nodes->nodesetval->nodeTab[i];
        CDeviceInfo *record = new (std::nothrow) CDeviceInfo();
        if (record == nullptr) {
            CLOG(std::string(kLogPrefix) + "new  ( std::nothrow ) CDeviceInfo() failed");
            xmlXPathFreeObject(nodes);
            return result;
        }
        record->setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
        if (nameIs(dependency, "SoftDependency")) {
            CLOG(std::string(kLogPrefix) + "Found SoftDependecny");
            record->setDependencyType(CDeviceInfo::DEPENDENCY_SOFT);
        } else {
            CLOG(std::string(kLogPrefix) + "Found HardDependency");
            record->setDependencyType(CDeviceInfo::DEPENDENCY_HARD);
        }

        xmlNodePtr parent = dependency->parent;
        if (const char *parentID = GetAttributeValue(parent, "componentID")) {
            record->setParentComponentID(parentID);
            CLOG(std::string(kLogPrefix) + "got the parent componentID info from package.xml");
        } else {
            CLOG(std::string(kLogPrefix) + "failed to get the parent componentID info from package.xml");
        }
        record->setParentDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
        std::vector<SPCIInfo> parentPci;
        for (xmlNodePtr child = parent != nullptr ? parent->children : nullptr; child != nullptr; child = child->next) {
            if (!nameIs(child, "PCIInfo"))
                continue;
            record->setParentDeviceType(CDeviceInfo::DEVICE_TYPE_PCI);
            parentPci.push_back(pciIdentifiers(*this, child));
        }
        record->setParentPCIInfo(parentPci);

        if (const char *v = GetAttributeValue(dependency, "context")) {
            record->setDependencyContext(v);
        } else {
            CLOG(std::string(kLogPrefix) + "failed to get the context info from package.xml for dependent device so "
                                           "setting Deafult as OS");
            record->setDependencyContext("OS");
        }
        if (const char *v = GetAttributeValue(dependency, "componentID"))
            record->setComponentID(v);
        else
            CLOG(std::string(kLogPrefix) + "failed to get the componentID info from package.xml for dependent device");
        if (const char *v = GetAttributeValue(dependency, "componentType"))
            record->setComponentType(v);
        else
            CLOG(std::string(kLogPrefix) +
                 "failed to get the componentType info from package.xml for dependent device");
        if (const char *v = GetAttributeValue(dependency, "version"))
            record->setVersion(v);
        else
            CLOG(std::string(kLogPrefix) + "failed to get the version info from package.xml for dependent device");
        if (const char *v = GetAttributeValue(dependency, "path"))
            record->setFilePath(v);
        else
            CLOG(std::string(kLogPrefix) + "failed to get the path info from package.xml for dependent device");
        if (const char *v = GetAttributeValue(dependency, "releaseID"))
            record->setReleaseID(v);
        else
            CLOG(std::string(kLogPrefix) + "failed to get the releaseID info from package.xml for dependent device");

        std::vector<std::string> platforms;
        std::vector<SOSInfo> osList;
        std::vector<SPCIInfo> pciList;
        for (xmlNodePtr child = dependency->children; child != nullptr; child = child->next) {
            if (nameIs(child, "Display")) {
                if (const char *text = textOfNode(child))
                    record->setDisplay(text);
                else
                    CLOG(std::string(kLogPrefix) +
                         "failed to get the Display info from package.xml for dependent device");
            }
            if (nameIs(child, "Detail")) {
                if (const char *text = textOfNode(child))
                    record->setDetail(text);
                else
                    CLOG(std::string(kLogPrefix) +
                         "failed to get the Detail info from package.xml for dependent device");
            }
            if (nameIs(child, "Brand") || nameIs(child, "DepBrand")) {
                std::vector<std::string> found = getPlatformInfo(child);
                platforms.insert(platforms.end(), found.begin(), found.end());
                record->setDependencyPlatforms(platforms);
            } else {
                CLOG(std::string(kLogPrefix) +
                     "unable to get the Platform info from package.xml for dependent device");
            }
            if (nameIs(child, "OperatingSystem") || nameIs(child, "DepOperatingSystem")) {
                SOSInfo os;
                struct {
                    const char *attribute;
                    std::string SOSInfo::*member;
                } fields[] = {{"majorVersion", &SOSInfo::majorVersion},     {"minorVersion", &SOSInfo::minorVersion},
                              {"spMajorVersion", &SOSInfo::spMajorVersion}, {"spMinorVersion", &SOSInfo::spMinorVersion},
                              {"osVendor", &SOSInfo::osVendor},             {"osArch", &SOSInfo::osArch},
                              {"buildNumber", &SOSInfo::buildNumber}};
                for (const auto &field : fields) {
                    if (const char *v = GetAttributeValue(child, field.attribute))
                        os.*field.member = v;
                    else
                        CLOG(std::string(kLogPrefix) +
                             "failed to get the MajorVersion info from package.xml for dependent device");
                }
                osList.push_back(os);
            } else {
                CLOG(std::string(kLogPrefix) +
                     "unable to get the Platform info from package.xml for dependent device or Opernating System "
                     "Information Is not mentioned in the Dependency Node");
            }
            if (nameIs(child, "PCIInfo") || nameIs(child, "DepPCIInfo")) {
                CLOG(std::string(kLogPrefix) + "Found a PCI Device");
                record->setDeviceType(CDeviceInfo::DEVICE_TYPE_PCI);
                SPCIInfo entry = pciIdentifiers(*this, child);
                record->setPCIInfo(entry);
                pciList.push_back(entry);
            }
        }
        record->setDependencyOS(osList);

        if (pciList.empty()) {
            size_t before = result.size();
            AddDependencyInfo(result, record);
            if (result.size() == before)
                delete record;
            continue;
        }
        for (const SPCIInfo &entry : pciList) {
            CDeviceInfo *copy = new (std::nothrow) CDeviceInfo();
            if (copy == nullptr) {
                CLOG(std::string(kLogPrefix) + "failed to get Memory allocation");
                continue;
            }
            *copy = *record;
            copy->setPCIInfo(entry);
            size_t before = result.size();
            AddDependencyInfo(result, copy);
            if (result.size() == before)
                delete copy;
            CLOG(std::string(kLogPrefix) + "Adding dependency info for a PCI Device");
        }
        delete record;
    }
    xmlXPathFreeObject(nodes);
    CLOG(std::string(kLogPrefix) + "Exiting");
    return result;
}

void CSoftwareComponentInfo::AddDependencyInfo(std::vector<CDeviceInfo *> &devices, CDeviceInfo *&record)
{
    for (CDeviceInfo *existing : devices) {
        if (existing != nullptr && *existing == *record &&
            existing->getParentComponentID() == record->getParentComponentID()) {
            CLOG("CSoftwareComponentInfo::AddDependencyInfo() Found a duplicate entry");
            return;
        }
    }
    devices.push_back(record);
}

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
            if (const char *systemID = GetAttributeValue(model, "systemID"))
                platforms.push_back(std::string("0x") + systemID);
        }
    }
    CLOG("CSoftwareComponentInfo::getPlatformInfo() Exiting");
    return platforms;
}

std::string CSoftwareComponentInfo::GetMinComponentID()
{
    CLOG("Entering CSoftwareComponentInfo::GetMinComponentID()");
    std::string value;
    xmlXPathObjectPtr result = ParseXmlUsingXpath();
    if (result != nullptr) {
        long long lowest = 0;
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            const char *text = GetAttributeValue(result->nodesetval->nodeTab[i], "componentID");
            long long number = text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
            if (i == 0 || number < lowest)
                lowest = number;
        }
        value = std::to_string(lowest);
        xmlXPathFreeObject(result);
    }
    CLOG("Leaving CSoftwareComponentInfo::GetMinComponentID()");
    return value;
}

bool CSoftwareComponentInfo::GetInvFromVNL(std::string componentID, std::stringstream &output,
                                           std::stringstream &input)
{
    std::string text = input.str();
    xmlguard::DocumentPtr owned = xmlguard::parse_document(text, "", xmlguard::blanks_option_of_default());
    xmlDocPtr document = owned.get();
    if (document == nullptr)
        return false;
    // The identifier goes into an XPath literal: one holding a double quote
    // could change the query, so it is answered as not found.
    if (componentID.find('"') != std::string::npos) {
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID not found");
        return true;
    }
    std::string xpath = std::string(QUERYCOMPID) + componentID + XPATH_SUFFIX;
    bool ok = true;
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    if (context == nullptr) {
        CLOG("CIdentityModuleInventory::getnodeset :: Error in xmlXPathNewContext");
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID not found");
        return true;
    }
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(xpath.c_str()), context);
    xmlXPathFreeContext(context);
    if (result == nullptr) {
        CLOG("CIdentityModuleInventory::getnodeset :: Error in xmlXPathEvalExpression");
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID not found");
    } else if (xmlXPathNodeSetIsEmpty(result->nodesetval)) {
        xmlXPathFreeObject(result);
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID not found");
    } else {
        CLOG("CIdentityModuleInventory::GetInvFromVNL:: component ID found");
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlBufferPtr buffer = xmlBufferCreate();
            if (buffer == nullptr) {
                ok = false;
                break;
            }
            xmlNodeDump(buffer, document, result->nodesetval->nodeTab[i], 0, 1);
            const xmlChar *content = xmlBufferContent(buffer);
            if (content == nullptr || *content == 0)
                output.setstate(std::ios::badbit);
            else
                output << reinterpret_cast<const char *>(content);
            xmlBufferFree(buffer);
        }
        xmlXPathFreeObject(result);
    }
    return ok;
}
