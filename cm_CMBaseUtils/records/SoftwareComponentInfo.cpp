/*
 * Answers questions about a package description by running XPath queries over a libxml2 tree and
 * copying the hits into strings, records and maps. A constructor loads the tree from a file or
 * from text; the getters that need current content call reparse(), which reads the file's bytes
 * again and swaps the tree only when they differ. GetNodeSet() runs the query and hands back a
 * result the caller must free, which the getters leave to a holder. The nodes in a result belong
 * to the tree, so a replaced tree is parked in m_replacedDocs instead of being freed. GetValue()
 * works on the tree as it stands, without a reload.
 */
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

namespace {

// libxml2 takes strings as unsigned char. The cast copies nothing, so the result lives only as
// long as the text passed in.
const xmlChar *X(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

// A null or nameless node matches nothing, so callers can pass node->children without checking it
// first.
bool sameNameIgnoringCase(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->name != nullptr &&
           ::strcasecmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// Exact, case-sensitive comparison, used for the children of CONTEXT_TYPE; the Display and PCIInfo
// elements are matched without regard to case instead.
bool sameName(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->name != nullptr && xmlStrcmp(node->name, X(name)) == 0;
}

// The text of a node: the content of its first child, or null.
const char *textOfNode(xmlNodePtr node)
{
    // Only the first child counts. If that is an element, its content is null and the node reads
    // as having no text, even when text follows later.
    if (node == nullptr || node->children == nullptr || node->children->content == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(node->children->content);
}

// Building a std::string from a null pointer is undefined, so attribute values pass through here.
// The caller can no longer tell a missing value from an empty one.
std::string orEmpty(const char *text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// Unsigned 32-bit number by formatted extraction: leading white space
// skipped, decimal digits up to the first other character; no digits give 0.
unsigned int readUnsigned(const char *text)
{
    if (text == nullptr)
        return 0;
    // The cast matters: isspace() is undefined for negative values, which a plain char can hold
    // for bytes above 127.
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    if (*text == '+')
        ++text;
    // Wider than the result so that an overflow can be seen. Before each step the value is at most
    // UINT_MAX, so ten times that plus a digit still fits in 64 bits.
    unsigned long long value = 0;
    bool any = false;
    while (*text >= '0' && *text <= '9') {
        any = true;
        value = value * 10 + static_cast<unsigned>(*text - '0');
        // Too large a number is clamped instead of wrapping: "4294967296" gives 4294967295. Other
        // samples: " +12abc" gives 12, and "-5" gives 0 because the minus sign is not a digit.
        if (value > UINT_MAX)
            return UINT_MAX;
        ++text;
    }
    return any ? static_cast<unsigned int>(value) : 0;
}

// Left-pads with zeros to four characters, so "2f" becomes "002f" while "10de" and longer values
// stay as they are. The text must not be null; callers test the attribute first.
std::string padIdentifier(const char *text)
{
    std::string value(text);
    if (value.size() < 4)
        value.insert(0, 4 - value.size(), '0');
    return value;
}

} // namespace

// The document pointer is set to null before anything else because replaceDocument() reads it and
// would park whatever value it held.
CSoftwareComponentInfo::CSoftwareComponentInfo() : m_pXmlDoc(nullptr)
{
    // The logger is set up before the first log line of this constructor, and only when the
    // enabling file exists.
    if (CPlatformLayer::IsFileExits(strEnableLogFileName))
        CLogger::GetInstance()->Initialize(strBaseUtilsLogFileName);
    CLOG("CSoftwareComponentInfo::CSoftwareComponentInfo() Entering Constructor Method");
    ParseXMl();
}

// A null name is replaced before the call, since initFromFile() takes a std::string, which cannot
// be built from null.
CSoftwareComponentInfo::CSoftwareComponentInfo(const char *fileName) : m_pXmlDoc(nullptr)
{
    initFromFile(fileName != nullptr ? fileName : "");
}

CSoftwareComponentInfo::CSoftwareComponentInfo(std::string &xmlText) : m_pXmlDoc(nullptr)
{
    if (CPlatformLayer::IsFileExits(strEnableLogFileName))
        CLogger::GetInstance()->Initialize(strBaseUtilsLogFileName);
    CLOG("CSoftwareComponentInfo::CSoftwareComponentInfo(String) Entering Constructor Method");
    CLOG(xmlText);
    // release() moves the tree out of its holder into the raw member, which the destructor then
    // frees. m_strFilePath and m_parsedBytes stay unset, as there is no file behind this document.
    m_pXmlDoc = xmlguard::parse_document(xmlText, "", xmlguard::blanks_option_of_default(),
                                         xmlguard::DeclaredEncoding::Honoured)
                    .release();
    if (m_pXmlDoc == nullptr)
        CLOG("CSoftwareComponentInfo::CSoftwareComponentInfo(string) Document " + m_strFilePath +
             " not parsed successfully ");
    CLOG("CSoftwareComponentInfo::CSoftwareComponentInfo(string) Exiting");
}

// Frees the current tree only; the trees it replaced go with their holders in m_replacedDocs. Node
// pointers and attribute values taken from this object must not be used afterwards.
CSoftwareComponentInfo::~CSoftwareComponentInfo()
{
    // The parser's process-wide state is left alone here: other readers and
    // the loaded plug-in modules may still be using the library.
    if (m_pXmlDoc != nullptr)
        xmlFreeDoc(m_pXmlDoc);
}

// Can be called again on a live object: it points m_strFilePath at package.xml, whatever file was
// named before, and parks the tree held until then.
void CSoftwareComponentInfo::ParseXMl()
{
    CLOG("CSoftwareComponentInfo::Init() Entering");
    initFromFile("package.xml");
}

void CSoftwareComponentInfo::initFromFile(const std::string &name)
{
    // Makes libxml2 drop blank text nodes by default. GetComponentDisplayString() looks at a
    // device's first child only, and kept indentation would sit there in front of the Display
    // element. The setting belongs to the library, not to this object, so it lasts beyond this
    // call.
    xmlKeepBlanksDefault(0);
    // Done before the existence test, so that a missing file leaves the object with no document
    // instead of the previous file's.
    replaceDocument(nullptr);
    // An absolute name is used as it is; a relative one is taken from the
    // working directory.
    bool absolute = !name.empty() && name[0] == '/';
    // The two parts are joined without a separator, so the directory has to come with its trailing
    // slash.
    m_strFilePath = absolute ? name : CPlatformLayer::getCurrentDirectory() + name;
    bool exists = absolute ? CPlatformLayer::IsFileExistsAbs(name) : CPlatformLayer::IsFileExits(name);
    // The path is already stored at this point, so a later reparse() picks the file up once it
    // appears.
    if (!exists)
        return;
    m_pXmlDoc = parseFileBytes(xmlguard::read_document_bytes(m_strFilePath));
    if (m_pXmlDoc == nullptr)
        CLOG("CSoftwareComponentInfo::Init() Document " + m_strFilePath + " not parsed successfully ");
    CLOG("CSoftwareComponentInfo::Init() Exiting");
}

// Makes the given tree current; null means no document. The old tree is kept because node sets and
// attribute pointers handed out earlier still point into it. One tree is added for each
// replacement of a loaded document, and they are held until the object is destroyed.
void CSoftwareComponentInfo::replaceDocument(xmlDocPtr document)
{
    if (m_pXmlDoc != nullptr)
        m_replacedDocs.emplace_back(m_pXmlDoc);
    m_pXmlDoc = document;
    // The recorded bytes belong to the tree just parked. If they stayed, reparse() could take an
    // unchanged file for one that is already loaded.
    m_parsedBytes.reset();
}

// Returns a tree the caller owns, or null when there are no bytes or they do not parse. Without
// bytes the record in m_parsedBytes is left untouched.
xmlDocPtr CSoftwareComponentInfo::parseFileBytes(std::optional<std::string> bytes)
{
    if (!bytes)
        return nullptr;
    // The engine's documents are read in the encoding their declaration
    // names when they carry no byte-order mark.
    xmlDocPtr document = xmlguard::parse_document(*bytes, m_strFilePath, xmlguard::blanks_option_of_default(),
                                                  xmlguard::DeclaredEncoding::Honoured)
                             .release();
    // Recorded even when parsing failed, so a malformed file that has not changed is not parsed
    // again on each call. The move comes after the parse, which still reads the bytes.
    m_parsedBytes = std::move(bytes);
    return document;
}

void CSoftwareComponentInfo::reparse()
{
    // A file that is gone, or is no longer a regular file of a sane size,
    // reads as no document (without the parser's own complaint on standard
    // error); unchanged bytes keep the current document.
    std::optional<std::string> bytes;
    if (!m_strFilePath.empty())
        bytes = xmlguard::read_document_bytes(m_strFilePath);
    // Both sides must hold a value: a file that could not be read, or a document with no recorded
    // bytes, never counts as unchanged. The whole content is compared, so a file rewritten with
    // the same bytes keeps its tree.
    if (bytes && m_parsedBytes && *bytes == *m_parsedBytes)
        return;
    // The order matters. replaceDocument() clears m_parsedBytes and parseFileBytes() then fills
    // it; the other way round the new record would be lost and each call would parse again.
    replaceDocument(nullptr);
    m_pXmlDoc = parseFileBytes(std::move(bytes));
}

namespace {

// The debug lines of one XPath evaluation (null: none).
struct NodeSetLog {
    // Only the last field is tested for null before it is logged. The first two go to CLOG as they
    // are and need real text.
    const char *context_failed;
    const char *evaluation_failed;
    const char *empty;
};

// The nodes the expression selects; null when it cannot be evaluated or
// selects nothing.
xmlXPathObjectPtr select_nodes(xmlDocPtr document, const xmlChar *xpath, const NodeSetLog &log)
{
    // Returns without a log line, so a query on an object with no document leaves no trace from
    // here.
    if (document == nullptr || xpath == nullptr)
        return nullptr;
    xmlhold::XPathContext context(xmlXPathNewContext(document));
    if (context == nullptr) {
        CLOG(log.context_failed);
        return nullptr;
    }
    xmlhold::XPathObject result(xmlXPathEvalExpression(xpath, context.get()));
    // The context is needed only while the expression is evaluated. The result does not depend on
    // it, but its nodes still depend on the document.
    context.reset();
    if (result == nullptr) {
        CLOG(log.evaluation_failed);
        return nullptr;
    }
    // Also true when the expression yields a number or a string, which has no node set. A non-null
    // return therefore holds at least one node, and the getters rely on this when they read nodeNr
    // or nodeTab[0] unchecked.
    if (xmlXPathNodeSetIsEmpty(result->nodesetval)) {
        result.reset();
        if (log.empty != nullptr)
            CLOG(log.empty);
        return nullptr;
    }
    // Ownership passes to the caller, who frees the object with xmlXPathFreeObject() or puts it in
    // a holder. Freeing it leaves the nodes of the document alone.
    return result.release();
}

} // namespace

// Queries the tree it is given and does not reload the file, so callers that want current content
// run reparse() first and pass m_pXmlDoc afterwards. Null covers a missing document, a bad
// expression and no match alike; only the log tells them apart.
xmlXPathObjectPtr CSoftwareComponentInfo::GetNodeSet(xmlDocPtr document, const xmlChar *xpath)
{
    CLOG("CSoftwareComponentInfo::GetNodeSet() Entering");
    xmlXPathObjectPtr result = select_nodes(document, xpath,
                                            {"CSoftwareComponentInfo::GetNodeSet() Error in xmlXPathNewContext",
                                             "CSoftwareComponentInfo::GetNodeSet() Error in xmlXPathEvalExpression",
                                             "CSoftwareComponentInfo::GetNodeSet() Empty nodeset"});
    if (result != nullptr)
        CLOG("CSoftwareComponentInfo::GetNodeSet() Exiting");
    return result;
}

// Runs the same query as GetNodeSet() with other log texts, and says nothing when no node matches.
// The caller owns the result here too.
xmlXPathObjectPtr CSoftwareComponentInfo::getnodeset(xmlDocPtr document, const xmlChar *xpath)
{
    return select_nodes(document, xpath,
                        {"CIdentityModuleInventory::getnodeset :: Error in xmlXPathNewContext",
                         "CIdentityModuleInventory::getnodeset :: Error in xmlXPathEvalExpression", nullptr});
}

xmlXPathObjectPtr CSoftwareComponentInfo::ParseXmlUsingXpath()
{
    CLOG("CSoftwareComponentInfo::ParseXmlUsingXpath() Entering");
    if (!CPlatformLayer::IsFileExits("package.xml")) {
        // Once package.xml is gone the loaded tree is given up as well, so later queries find
        // nothing instead of old content.
        replaceDocument(nullptr);
        return nullptr;
    }
    // Has to come before the query: m_pXmlDoc may point to another tree afterwards, and the nodes
    // returned should come from the new one.
    reparse();
    xmlXPathObjectPtr result = GetNodeSet(m_pXmlDoc, X("//SoftwareComponent/SupportedDevices/Device"));
    CLOG("CSoftwareComponentInfo::ParseXmlUsingXpath() Exiting");
    return result;
}

// Same reload and query with the caller's expression; a null expression gives null. The caller
// must free the result.
xmlXPathObjectPtr CSoftwareComponentInfo::ParseXmlUsingXpath(const char *xpath)
{
    reparse();
    return GetNodeSet(m_pXmlDoc, X(xpath));
}

char *CSoftwareComponentInfo::GetAttributeValue(xmlNodePtr node, const char *name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    // xmlHasProp() gives null for nodes that are not elements, so text and comment nodes may be
    // passed in. The name must match exactly, including case.
    xmlAttrPtr attribute = xmlHasProp(node, X(name));
    if (attribute == nullptr || attribute->children == nullptr || attribute->children->content == nullptr)
        return nullptr;
    return reinterpret_cast<char *>(attribute->children->content);
}

// Walks the matches in order and returns the first value found, trying the named attribute and
// then the text on each node before moving on. With "id" on <a>x</a><a id="7"/> the answer is "x":
// the first node has no id but has text, so the second is not reached.
std::string CSoftwareComponentInfo::GetValue(std::string xpath, std::string attribute)
{
    CLOG("Entering GetStringFromPackageXML function");
    xmlhold::XPathObject result(m_pXmlDoc != nullptr ? GetNodeSet(m_pXmlDoc, X(xpath.c_str())) : nullptr);
    if (result != nullptr) {
        xmlNodeSetPtr nodes = result->nodesetval;
        for (int i = 0; i < nodes->nodeNr; ++i) {
            xmlNodePtr node = nodes->nodeTab[i];
            if (!attribute.empty()) {
                const char *value = GetAttributeValue(node, attribute.c_str());
                if (value != nullptr) {
                    std::string text(value);
                    return text;
                }
            }
            const char *text = textOfNode(node);
            if (text != nullptr) {
                std::string value(text);
                CLOG(value);
                CLOG("Exiting GetStringFromPackageXML function");
                return value;
            }
        }
    }
    CLOG("Exiting GetStringFromPackageXML function");
    return std::string();
}

std::string CSoftwareComponentInfo::GetComponentType()
{
    std::string value;
    reparse();
    xmlhold::XPathObject result(GetNodeSet(m_pXmlDoc, X("//SoftwareComponent/ComponentType")));
    if (result != nullptr) {
        // Each pass overwrites the value, so with several matches the last one decides; if that
        // one lacks the attribute, the result is empty.
        for (int i = 0; i < result->nodesetval->nodeNr; ++i)
            value = orEmpty(GetAttributeValue(result->nodesetval->nodeTab[i], "value"));
    }
    return value;
}

std::string CSoftwareComponentInfo::GetComponentVersion()
{
    std::string value;
    reparse();
    xmlhold::XPathObject result(GetNodeSet(m_pXmlDoc, X("//SoftwareComponent")));
    if (result != nullptr) {
        // The double slash matches SoftwareComponent at any depth, and as in GetComponentType()
        // the last match decides.
        for (int i = 0; i < result->nodesetval->nodeNr; ++i)
            value = orEmpty(GetAttributeValue(result->nodesetval->nodeTab[i], "vendorVersion"));
    }
    return value;
}

std::string CSoftwareComponentInfo::GetComponentID()
{
    CLOG("Entering CSoftwareComponentInfo::GetComponentID()");
    std::string value;
    xmlhold::XPathObject result(ParseXmlUsingXpath());
    if (result != nullptr) {
        // Only the first device is asked. Index 0 exists because a non-null result holds at least
        // one node.
        value = orEmpty(GetAttributeValue(result->nodesetval->nodeTab[0], "componentID"));
        CLOG("Found the component id as " + value);
    }
    CLOG("Leaving CSoftwareComponentInfo::GetComponentID()");
    return value;
}

// Sees the document as last loaded, because GetValue() does not call reparse(). A change to the
// file shows up only after another getter has reloaded it.
std::string CSoftwareComponentInfo::GetPackageID()
{
    return GetValue("//SoftwareComponent", "");
}

std::string CSoftwareComponentInfo::GetComponentTypeDisplayString()
{
    return GetValue("//SoftwareComponent/ComponentType/Display", "");
}

std::string CSoftwareComponentInfo::GetComponentDisplayString()
{
    std::string value;
    xmlhold::XPathObject result(ParseXmlUsingXpath());
    if (result == nullptr)
        return value;
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        // Looks at the first child only, so a device whose Display comes after another element is
        // skipped. The child may be null, which the name test accepts.
        xmlNodePtr first = result->nodesetval->nodeTab[i]->children;
        if (!sameNameIgnoringCase(first, "Display"))
            continue;
        const char *text = textOfNode(first);
        if (text != nullptr) {
            value = text;
            CLOG("CSoftwareComponentInfo::GetComponentDisplayString()  " + value + "\n");
        } else {
            CLOG("CSoftwareComponentInfo::GetComponentDisplayString() failed to get the Display info from "
                 "package.xml for device");
        }
        // The first device that starts with Display ends the search, even when that element has no
        // text and the result stays empty.
        break;
    }
    return value;
}

bool CSoftwareComponentInfo::getPresenceOfRollbackInfo()
{
    CLOG("Entering getPresenceOfGuid function");
    reparse();
    bool present = false;
    // Only the existence of the element counts, not what it contains. A missing or unparsable
    // document gives false in the same way as no match.
    xmlhold::XPathObject result(GetNodeSet(m_pXmlDoc, X("//SoftwareComponent/SupportedDevices/Device/RollbackInformation")));
    if (result != nullptr) {
        CLOG("GUID Tag found in package.xml");
        present = true;
    } else {
        CLOG("ParseXmlUsingXpath failed");
    }
    CLOG("Leaving getPresenceOfGuid function");
    return present;
}

// Turns each CONTEXT_TYPE into a record in m_mapContextList, keyed by priority, so walking the map
// gives ascending priorities. The map is not emptied here: entries from an earlier call stay, and
// they hold their key against new ones.
bool CSoftwareComponentInfo::GetSupportedContextTypes()
{
    CLOG("CSoftwareComponentInfo::GetSupportedDevices() Entering");
    bool found = false;
    reparse();
    xmlhold::XPathObject result(GetNodeSet(m_pXmlDoc, X("//CONTEXT/CONTEXT_TYPE")));
    if (result == nullptr) {
        CLOG("CSoftwareComponentInfo::GetSupportedDevices() Error during calculating xpath expression");
    } else {
        CLOG("CSoftwareComponentInfo::GetSupportedDevices() Found Some Context Nodes");
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr contextNode = result->nodesetval->nodeTab[i];
            CLOG("CSoftwareComponentInfo::GetSupportedDevices() Finding the Component ID and PCI Info");
            CContextList context;
            // A context without a Priority value is filed under 0. Several such contexts share
            // that key, and only the first is kept.
            unsigned int priority = 0;
            context.contextName = orEmpty(GetAttributeValue(contextNode, "name"));
            for (xmlNodePtr child = contextNode->children; child != nullptr; child = child->next) {
                CLOG("CSoftwareComponentInfo::GetSupportedDevices() Found a PCI Device");
                // Read before the child's name is known. Children that are not elements give null
                // here and match none of the names below.
                const char *value = GetAttributeValue(child, "value");
                if (sameName(child, "Priority")) {
                    if (value != nullptr)
                        priority = readUnsigned(value);
                } else if (sameName(child, "INV_MODULE")) {
                    context.invModule = orEmpty(value);
                } else if (sameName(child, "INV_INTERFACE")) {
                    context.invInterface = orEmpty(value);
                } else if (sameName(child, "UPDATE_MODULE")) {
                    context.updateModule = orEmpty(value);
                } else if (sameName(child, "UPDATE_INTERFACE")) {
                    context.updateInterface = orEmpty(value);
                }
            }
            // The first context of a priority stays.
            m_mapContextList.insert(std::make_pair(priority, context));
        }
        found = !m_mapContextList.empty();
    }
    CLOG("CSoftwareComponentInfo::GetSupportedDevices() Exiting");
    return found;
}

// Makes one record per PCIInfo element. A device "100" with two PCIInfo children gives two
// records, both with componentID "100"; a device "200" with none gives one record holding just its
// id when the flag is set, and nothing otherwise.
std::vector<SPCIInfo> CSoftwareComponentInfo::readSupportedDevices(bool withComponentOnlyEntries)
{
    CLOG("CSoftwareComponentInfo::GetSupportedDevices() Entering");
    std::vector<SPCIInfo> entries;
    reparse();
    xmlhold::XPathObject result(GetNodeSet(m_pXmlDoc, X("//SoftwareComponent/SupportedDevices/Device")));
    if (result == nullptr) {
        CLOG("CSoftwareComponentInfo::GetSupportedDevices() Error during calculating xpath expression");
    } else {
        CLOG("CSoftwareComponentInfo::GetSupportedDevices() Found Some Device Nodes");
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr device = result->nodesetval->nodeTab[i];
            CLOG("CSoftwareComponentInfo::GetSupportedDevices() Finding the Component ID and PCI Info");
            std::string componentID = orEmpty(GetAttributeValue(device, "componentID"));
            bool hasPciInfo = false;
            for (xmlNodePtr child = device->children; child != nullptr; child = child->next) {
                if (child->type != XML_ELEMENT_NODE || !sameNameIgnoringCase(child, "PCIInfo"))
                    continue;
                hasPciInfo = true;
                CLOG("CSoftwareComponentInfo::GetSupportedDevices() Found a PCI Device");
                SPCIInfo entry;
                entry.componentID = componentID;
                // An absent attribute leaves the field as SPCIInfo set it up, while a present one
                // is padded to four characters.
                if (const char *v = GetAttributeValue(child, "deviceID"))
                    entry.deviceID = padIdentifier(v);
                if (const char *v = GetAttributeValue(child, "subDeviceID"))
                    entry.subDeviceID = padIdentifier(v);
                if (const char *v = GetAttributeValue(child, "vendorID"))
                    entry.vendorID = padIdentifier(v);
                if (const char *v = GetAttributeValue(child, "subVendorID"))
                    entry.subVendorID = padIdentifier(v);
                // The search starts after the PCIInfo element, so each takes the next Display that
                // has text. In the order PCIInfo, Display X, PCIInfo, Display Y the records get X
                // and Y; two PCIInfo elements followed by one Display share its name.
                for (xmlNodePtr sibling = child->next; sibling != nullptr; sibling = sibling->next) {
                    if (sibling->type != XML_ELEMENT_NODE || !sameNameIgnoringCase(sibling, "Display"))
                        continue;
                    CLOG("CSoftwareComponentInfo::GetSupportedDevices() Found a Display element under Device "
                         "element");
                    const char *text = textOfNode(sibling);
                    if (text != nullptr) {
                        entry.display = text;
                        CLOG("CSoftwareComponentInfo::GetSupportedDevices() Got the marketing name/Display name "
                             "for a PCI Device as " +
                             entry.display);
                        break;
                    }
                }
                entries.push_back(entry);
            }
            // A device with neither PCIInfo nor componentID is dropped, since a record for it
            // would identify nothing.
            if (withComponentOnlyEntries && !hasPciInfo && !componentID.empty()) {
                CLOG("CSoftwareComponentInfo::GetSupportedDevices() No PCI Info present.Pushing ComponentID " +
                     componentID);
                SPCIInfo entry;
                entry.componentID = componentID;
                entries.push_back(entry);
            }
        }
    }
    CLOG("CSoftwareComponentInfo::GetSupportedDevices() Exiting");
    return entries;
}

// Includes devices known only by their component id, whose records carry no PCI ids and no display
// name.
std::vector<SPCIInfo> CSoftwareComponentInfo::GetAllSupportedDevices()
{
    return readSupportedDevices(true);
}

// Leaves out devices without PCIInfo, which is what the PCI name lookup needs.
std::vector<SPCIInfo> CSoftwareComponentInfo::GetSupportedDevices()
{
    return readSupportedDevices(false);
}

std::string CSoftwareComponentInfo::getMarketingNameForPCIDevice(SPCIInfo &pci)
{
    CLOG("CSoftwareComponentInfo::getMarketingNameForPCIDevice() Entering");
    std::string name;
    std::vector<SPCIInfo> entries = GetSupportedDevices();
    for (const SPCIInfo &entry : entries) {
        CLOG("CSoftwareComponentInfo::getMarketingNameForPCIDevice() Finding a match with PCI Device");
        // All four ids must agree, ignoring case. The entries were padded when read but the
        // caller's ids are compared as given, so "2F" does not match "002f".
        if (::strcasecmp(entry.deviceID.c_str(), pci.deviceID.c_str()) == 0 &&
            ::strcasecmp(entry.subDeviceID.c_str(), pci.subDeviceID.c_str()) == 0 &&
            ::strcasecmp(entry.vendorID.c_str(), pci.vendorID.c_str()) == 0 &&
            ::strcasecmp(entry.subVendorID.c_str(), pci.subVendorID.c_str()) == 0) {
            // The loop runs on after a match, so the last matching entry supplies the name.
            name = entry.display;
            CLOG("CSoftwareComponentInfo::getMarketingNameForPCIDevice() Found a match with PCI Devices from "
                 "package.xml");
        }
    }
    CLOG("CSoftwareComponentInfo::getMarketingNameForPCIDevice() Exiting");
    return name;
}

std::map<std::string, std::string> CSoftwareComponentInfo::getCompIDMarkNameInfo()
{
    CLOG("Entering CSoftwareComponentInfo::GetCompIDMarkNameInfo()");
    std::map<std::string, std::string> names;
    // This call reloads the file as well, so the map reflects its present content.
    xmlhold::XPathObject result(ParseXmlUsingXpath());
    if (result != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr device = result->nodesetval->nodeTab[i];
            std::string componentID = orEmpty(GetAttributeValue(device, "componentID"));
            CLOG("GetCompIDMarkNameInfo() Found the Component ID as " + componentID);
            CLOG("GetCompIDMarkNameInfo() Finding the Marketing name for device with component id " + componentID);
            for (xmlNodePtr child = device->children; child != nullptr; child = child->next) {
                if (child->type != XML_ELEMENT_NODE || !sameNameIgnoringCase(child, "Display"))
                    continue;
                CLOG("GetCompIDMarkNameInfo() Found a Display element under Device element");
                const char *text = textOfNode(child);
                if (text != nullptr) {
                    std::string name(text);
                    CLOG("GetCompIDMarkNameInfo() Got the marketing name/Display name for a Non-PCI Device with "
                         "Component ID  " +
                         componentID + " as " + name);
                    // Reached only for a Display with text, so a device without one gets no entry.
                    // When two devices share an id, the later one overwrites the earlier name.
                    names[componentID] = name;
                    break;
                }
            }
        }
    }
    CLOG("Leaving CSoftwareComponentInfo::GetCompIDMarkNameInfo()");
    return names;
}

std::string CSoftwareComponentInfo::getMarketingNameForNonPCIDevice(std::string &componentID)
{
    CLOG("Entering CSoftwareComponentInfo::getMarketingNameForNonPCIDevice()");
    std::string name;
    std::map<std::string, std::string> names = getCompIDMarkNameInfo();
    for (const auto &entry : names) {
        CLOG("getMarketingNameForNonPCIDevice() Finding a match with PCI Device");
        // The map is scanned instead of searched by key because its keys are case-sensitive and
        // this match is not. If both "AB" and "ab" exist, "ab" comes later in map order and its
        // name is returned.
        if (::strcasecmp(entry.first.c_str(), componentID.c_str()) == 0) {
            name = entry.second;
            CLOG("getMarketingNameForNonPCIDevice() Found a match with Non-PCI Devices from package.xml");
        }
    }
    CLOG("Leaving CSoftwareComponentInfo::getMarketingNameForNonPCIDevice()");
    return name;
}
