// XPath reader of package.xml, config.xml and the result documents of
// command-type modules. One object per file of the working directory; each
// reader that needs the file reads it anew, but parses it again only when its
// bytes changed since the last parse, so every getter sees the current
// content without one document per call. Files are bounded in size and
// hostile documents (entities, attribute floods) are refused as unparsable.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/DeviceInfo.h"
#include "cm_CMBaseUtils/records/XmlHolders.h"

// One CONTEXT_TYPE of config.xml.
class CContextList {
public:
    std::string contextName;
    std::string invInterface;
    std::string updateInterface;
    std::string invModule;
    std::string updateModule;
};

typedef std::map<unsigned int, CContextList> ContextMap;

class CSoftwareComponentInfo {
public:
    // Reads "package.xml" of the working directory.
    CSoftwareComponentInfo();
    // Reads the named file; a relative name is taken from the working directory.
    explicit CSoftwareComponentInfo(const char *fileName);
    // Parses the XML text itself.
    explicit CSoftwareComponentInfo(std::string &xmlText);
    ~CSoftwareComponentInfo();

    CSoftwareComponentInfo(const CSoftwareComponentInfo &) = delete;
    CSoftwareComponentInfo &operator=(const CSoftwareComponentInfo &) = delete;

    void ParseXMl();

    xmlXPathObjectPtr GetNodeSet(xmlDocPtr document, const xmlChar *xpath);
    xmlXPathObjectPtr getnodeset(xmlDocPtr document, const xmlChar *xpath);
    xmlXPathObjectPtr ParseXmlUsingXpath();
    xmlXPathObjectPtr ParseXmlUsingXpath(const char *xpath);

    // The text of the node's attribute of that exact name (pointing into the
    // document), or null.
    char *GetAttributeValue(xmlNodePtr node, const char *name);
    std::string GetValue(std::string xpath, std::string attribute);

    std::string GetComponentType();
    std::string GetComponentVersion();
    std::string GetComponentID();
    std::string GetPackageID();
    std::string GetComponentDisplayString();
    std::string GetComponentTypeDisplayString();
    bool getPresenceOfRollbackInfo();
    bool GetSupportedContextTypes();
    std::vector<SPCIInfo> GetAllSupportedDevices();
    std::vector<SPCIInfo> GetSupportedDevices();
    std::string getMarketingNameForPCIDevice(SPCIInfo &pci);
    std::map<std::string, std::string> getCompIDMarkNameInfo();
    std::string getMarketingNameForNonPCIDevice(std::string &componentID);

    // Dependency and platform readers.
    std::vector<CDeviceInfo *> getDependencyInfo();
    void AddDependencyInfo(std::vector<CDeviceInfo *> &devices, CDeviceInfo *&record);
    std::vector<std::string> getPlatformInfo(xmlNodePtr node);
    std::string GetMinComponentID();
    bool GetInvFromVNL(std::string componentID, std::stringstream &output, std::stringstream &input);

    std::string m_strFilePath;
    xmlDocPtr m_pXmlDoc;
    ContextMap m_mapContextList;

private:
    void initFromFile(const std::string &name);
    // Reads m_strFilePath anew and, when its bytes differ from those of the
    // last parse, parses them and makes the result the current document; the
    // document it replaces stays valid until destruction.
    void reparse();
    void replaceDocument(xmlDocPtr document);
    // Parses the bytes of the file (nothing: no file) and records them as
    // the last parsed ones.
    xmlDocPtr parseFileBytes(std::optional<std::string> bytes);
    std::vector<SPCIInfo> readSupportedDevices(bool withComponentOnlyEntries);

    std::vector<xmlhold::Document> m_replacedDocs;
    // The bytes the current document was parsed from; nothing while the
    // current document does not come from the file.
    std::optional<std::string> m_parsedBytes;
};
