/*
 * Looks up non-negative integers by element name in an XML settings file. GetConfigInt parses the
 * file on first need, takes the default configuration node and scans that node's children for the
 * key; document and node are kept for later calls until Release drops them. One mutex guards this
 * state, and it is recursive because GetConfigInt holds it while calling GetDefaultConfigNode,
 * which locks it again.
 */
#include "zlq/ipmi/ipmi_config.h"

#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_platform.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

#include <libxml/parser.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace {

bool HasDefaultName(xmlNodePtr node) {
    if (node->type != XML_ELEMENT_NODE) return false;
    // xmlGetNoNsProp returns an allocated copy, or null without the attribute, so the name is
    // freed whatever the comparison gives.
    xmlChar* name = xmlGetNoNsProp(node, BAD_CAST "name");
    bool match = name && xmlStrcmp(name, BAD_CAST "Default") == 0;
    xmlFree(name);
    return match;
}

xmlNodePtr FirstDefaultChild(xmlNodePtr parent) {
    for (xmlNodePtr child = parent->children; child; child = child->next)
        if (HasDefaultName(child)) return child;
    return nullptr;
}

// The element's own text (entity references are not followed).
std::string OwnText(xmlNodePtr node) {
    std::string text;
    for (xmlNodePtr child = node->children; child; child = child->next) {
        // The pieces before and after a nested element are joined, so 1 and 2 on either side of
        // one read as 12.
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
            text += reinterpret_cast<const char*>(child->content);
    }
    return text;
}

// Leading white space, an optional sign, then digits up to the first other
// character; no digits give 0. Values beyond the int range are clamped.
long long DecimalValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value at INT_MAX + 1, 2147483648, keeps the next product far inside long
        // long however many digits follow. The extra one lets a minus sign reach INT_MIN exactly;
        // without a sign the value drops to INT_MAX below.
        if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return value;
}

}  // namespace

ZLQIPMIXMLConfig::ZLQIPMIXMLConfig(const ZLQString& fileName) : mFileName(fileName) {}

// The document is left to the end of the process.
ZLQIPMIXMLConfig::~ZLQIPMIXMLConfig() = default;

void ZLQIPMIXMLConfig::SetConfigurationFileName(ZLQString fileName) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mFileName = fileName;
}

bool ZLQIPMIXMLConfig::Initialize() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return InitializeLocked();
}

bool ZLQIPMIXMLConfig::InitializeLocked() {
    std::string name = mFileName.GetUTF8String();
    ZLQIPMI_INFO("ZLQIPMIXMLConfig::Initialize(%s) Entering", name.c_str());
    if (mInitialized) return true;
    if (zlqipmi::ConfigFileExists(name)) {
        ZLQIPMI_INFO("ZLQIPMIXMLConfig::Initialize() File exist");
        // No network access, no DTD loading, no entity declaration or
        // substitution, and a bounded file size.
        xmlDocPtr document =
            xmlguard::read_document_file(name, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING).release();
        // On failure mInitialized stays false, so the next GetConfigInt tries the file again. On
        // success the reader holds the raw pointer until Release.
        if (document) {
            mDocument = document;
            mInitialized = true;
        } else {
            ZLQIPMI_ERROR("Parse unsuccessful");
        }
    } else {
        ZLQIPMI_ERROR("ZLQIPMIXMLConfig::Initialize() - File Not Found");
    }
    ZLQIPMI_ERROR("ZLQIPMIXMLConfig::Initialize() Leaving");
    return mInitialized;
}

xmlNodePtr ZLQIPMIXMLConfig::GetDefaultConfigNode() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    ZLQIPMI_INFO("ZLQIPMIXMLConfig::GetDefaultConfigNode entering");
    if (!mDefaultNode) {
        xmlNodePtr root = mDocument ? xmlDocGetRootElement(mDocument) : nullptr;
        if (!root) {
            ZLQIPMI_ERROR("ZLQRoot is NULL");
            return nullptr;
        }
        xmlNodePtr device = FirstDefaultChild(root);
        if (!device) {
            ZLQIPMI_INFO("No default device configuration node found");
            mDefaultNode = nullptr;
            return nullptr;
        }
        xmlNodePtr node = FirstDefaultChild(device);
        if (!node) return nullptr;
        // Only a complete match is kept; a failed search is repeated on the next call. The node
        // belongs to mDocument and must not be used after it is freed.
        mDefaultNode = node;
    }
    ZLQIPMI_INFO("ZLQIPMIXMLConfig::GetDefaultConfigNode leaving");
    return mDefaultNode;
}

bool ZLQIPMIXMLConfig::GetConfigInt(const ZLQString& key, int* value) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    std::string name = key.GetUTF8String();
    ZLQIPMI_INFO("ZLQIPMIXMLConfig::GetConfigInt(%s) Entering", name.c_str());
    if (!mInitialized && !InitializeLocked()) {
        ZLQIPMI_ERROR("IPMI configuration not initialized");
        return false;
    }
    xmlNodePtr node = GetDefaultConfigNode();
    if (!node) {
        ZLQIPMI_ERROR("No default IPMI config found");
        return false;
    }
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !child->name) continue;
        // The first element with the name decides: a later duplicate is not looked at, even when
        // the first holds a negative number.
        if (std::strcmp(reinterpret_cast<const char*>(child->name), name.c_str()) != 0) continue;
        long long number = DecimalValue(OwnText(child));
        // An element without digits reads as 0 and counts as found, whereas -5 returns false and
        // leaves the caller's value untouched.
        if (number < 0) {
            ZLQIPMI_ERROR("ZLQIPMIXMLConfig::GetConfigInt(%s) negative value %lld ignored", name.c_str(), number);
            return false;
        }
        // A null pointer is allowed and turns the call into a test for the key.
        if (value) *value = static_cast<int>(number);
        return true;
    }
    return false;
}

bool ZLQIPMIXMLConfig::Release() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (mDocument) xmlFreeDoc(mDocument);
    mDocument = nullptr;
    // This node lay in the document just freed. Node pointers that GetDefaultConfigNode handed out
    // earlier are invalid from here on as well.
    mDefaultNode = nullptr;
    mInitialized = false;
    return true;
}
