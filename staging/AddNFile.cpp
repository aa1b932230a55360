// The package's component id: the lowest "componentID" among the devices
// that ./package.xml lists.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

const char *const package_xml = "package.xml";
const char *const software_component = "SoftwareComponent";
const char *const supported_devices = "SupportedDevices";
const char *const device = "Device";
const char *const component_id = "componentID";

struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

bool named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// The text of an attribute's first child, or false without the attribute.
bool attributeText(xmlNode *node, const char *name, std::string &text)
{
    xmlAttr *attribute = xmlHasProp(node, reinterpret_cast<const xmlChar *>(name));
    if (attribute == nullptr)
        return false;
    const xmlNode *child = attribute->children;
    text = child != nullptr && child->content != nullptr ? reinterpret_cast<const char *>(child->content) : "";
    return true;
}

// Every componentID of a Device below any SupportedDevices, in document order.
std::vector<std::string> candidateIds(xmlNode *root)
{
    std::vector<std::string> ids;
    for (xmlNode *list = root->children; list != nullptr; list = list->next) {
        if (!named(list, supported_devices))
            continue;
        for (xmlNode *node = list->children; node != nullptr; node = node->next) {
            std::string id;
            if (!named(node, device))
                continue;
            MASER_LOG("Found comp id:");
            if (!attributeText(node, component_id, id))
                continue;
            MASER_LOG(id);
            ids.push_back(id);
        }
    }
    return ids;
}

int32_t idNumber(const std::string &id)
{
    return static_cast<int32_t>(std::strtol(id.c_str(), nullptr, 10));
}

std::string lowestId(const std::vector<std::string> &ids)
{
    std::string chosen = ids.front();
    MASER_LOG("List of ComponentIds:");
    for (const std::string &id : ids) {
        MASER_LOG(id);
        if (idNumber(id) < idNumber(chosen)) {
            MASER_LOG("Lower component id found: " + id);
            chosen = id;
        }
    }
    return chosen;
}

// Reads the candidates; the failure text in error when there are none.
std::vector<std::string> readCandidates(std::string &error)
{
    // No network access and no entity expansion while reading package.xml.
    DocPtr doc(xmlReadFile(package_xml, nullptr, XML_PARSE_NONET));
    if (!doc) {
        error = "Could not open package.xml";
        return {};
    }
    xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        error = "Could not get root node";
        return {};
    }
    if (!named(root, software_component)) {
        error = "Root node is not SoftwareComponent";
        return {};
    }
    std::vector<std::string> ids = candidateIds(root);
    if (ids.empty())
        error = "Did not find SupportedDevices or Device or componentID";
    return ids;
}

} // namespace

bool secureMaser::get_comp_id(std::string &id)
{
    MASER_LOG("Getting component id from package.xml");
    std::string error;
    std::vector<std::string> ids = readCandidates(error);
    xmlCleanupParser();
    if (ids.empty()) {
        MASER_LOG(error);
        storeErrorInfo(torq::kComponentIdNotFound);
        return false;
    }
    id = lowestId(ids);
    MASER_LOG("Component id chosen: " + id);
    return true;
}
