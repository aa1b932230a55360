// Result-document writers: the inventory document (root "SVMInventory") and
// the execution document (root "SVMExecution"), one line of 8-bit text each.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/DeviceInfo.h"

class IDeviceXMLWriter {
public:
    virtual ~IDeviceXMLWriter() {}
    virtual bool GetXML(const std::vector<CDeviceInfo *> &devices, std::string outputFile) = 0;
};

// Escapes a record text for an attribute value (& < > ") or for element
// text (& < >). Texts without these characters come back unchanged.
std::string EscapeXmlAttribute(const std::string &text);
std::string EscapeXmlText(const std::string &text);
// The device's enum attribute with its trailing space, or nothing when the
// device has no enum identifier.
std::string XmlEnumAttribute(const CDeviceInfo &device);

class CInventoryXMLWriter : public IDeviceXMLWriter {
public:
    CInventoryXMLWriter();
    ~CInventoryXMLWriter() override;
    // Writes the document to the named file, or to standard output when no
    // name is given or the file cannot be opened (then the result is false).
    bool GetXML(const std::vector<CDeviceInfo *> &devices, std::string outputFile) override;

    void addXMLHeader();
    void addInventoryHeader();
    void addInventoryFooter();
    void print();

private:
    void reserveDocument(std::size_t devices);

    std::ostringstream m_buffer;
    std::ofstream m_file;
};

class CUpdateXMLWriter : public IDeviceXMLWriter {
public:
    CUpdateXMLWriter();
    ~CUpdateXMLWriter() override;
    bool GetXML(const std::vector<CDeviceInfo *> &devices, std::string outputFile) override;

    void addXMLHeader();
    void addUpdateHeader();
    void addUpdateFooter();
    void addRebootRequiredStatus(bool rebootRequired);
    void print();

private:
    std::ostringstream m_buffer;
    std::ofstream m_file;
};
