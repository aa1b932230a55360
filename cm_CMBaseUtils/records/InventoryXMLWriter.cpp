#include <exception>
#include <iostream>
#include <string_view>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

CInventoryXMLWriter::CInventoryXMLWriter()
{
    CLOG("CInventoryXMLWriter::CInventoryXMLWriter() In Constructor Method");
}

CInventoryXMLWriter::~CInventoryXMLWriter()
{
    CLOG("CInventoryXMLWriter::~CInventoryXMLWriter() In Destructor Method");
    if (m_file.is_open())
        m_file.close();
}

// The document is built in one buffer of about its final size, a few hundred
// bytes a device: a stream that doubled as it grew would copy its text at
// every step and touch about twice the memory. Reserved memory that stays
// unused costs nothing.
void CInventoryXMLWriter::reserveDocument(std::size_t devices)
{
    constexpr std::size_t kBytesPerDevice = 384;
    std::string buffer;
    buffer.reserve(256 + devices * kBytesPerDevice);
    m_buffer.str(std::move(buffer));
}

void CInventoryXMLWriter::addXMLHeader()
{
    CLOG("CInventoryXMLWriter::addXMLHeader() In addXMLHeader Method");
    m_buffer << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
}

void CInventoryXMLWriter::addInventoryHeader()
{
    CLOG("CInventoryXMLWriter::addInventoryHeader() In addInventoryHeader Method");
    m_buffer << "<SVMInventory lang=\"en\">";
}

void CInventoryXMLWriter::addInventoryFooter()
{
    CLOG("CInventoryXMLWriter::addInventoryFooter() In addInventoryFooter Method");
    m_buffer << "</SVMInventory>";
}

bool CInventoryXMLWriter::GetXML(const std::vector<CDeviceInfo *> &devices, std::string outputFile)
{
    CLOG("CInventoryXMLWriter::GetXML() Entering");
    bool written = true;
    if (!outputFile.empty()) {
        try {
            m_file.open(outputFile.c_str(), std::ios::out | std::ios::trunc);
        } catch (const std::exception &e) {
            CLOG(std::string("CInventoryXMLWriter::GetXML() exception caught during file opening ") + e.what());
            return false;
        }
        // "udpate": the misspelling is the system's own log text; keep it.
        CLOG("CInventoryXMLWriter::GetXML() udpate xml file opened");
        if (!m_file.is_open()) {
            // The document still goes to standard output, but the caller
            // must learn that the named file was not written.
            CLOG("CInventoryXMLWriter::GetXML() could not open " + outputFile +
                 ", writing the document to standard output");
            written = false;
        }
    }
    reserveDocument(devices.size());
    addXMLHeader();
    addInventoryHeader();
    for (const CDeviceInfo *device : devices) {
        if (device == nullptr)
            continue;
        std::string enumText = XmlEnumAttribute(*device);
        int type = device->getDeviceType();
        int status = device->getStatus();
        if (type == CDeviceInfo::DEVICE_TYPE_NON_PCI && status == 0) {
            CLOG("CInventoryXMLWriter::GetXML() Found one Non PCI Device");
            m_buffer << "<Device  componentID=\"" << EscapeXmlAttribute(device->getComponentID()) << "\""
                     << " display=\"" << EscapeXmlAttribute(device->getDisplay()) << "\" " << enumText << ">"
                     << "<Application componentType=\"" << EscapeXmlAttribute(device->getComponentType()) << "\""
                     << " version=\"" << EscapeXmlAttribute(device->getVersion()) << "\""
                     << " display=\"" << EscapeXmlAttribute(device->getDeviceName()) << "\"/>"
                     << "</Device>";
        } else if (type == CDeviceInfo::DEVICE_TYPE_PCI && status == 0) {
            CLOG("CInventoryXMLWriter::GetXML() Found one PCI Device");
            SPCIInfo pci = device->getPCIInfo();
            m_buffer << "<Device  vendorID=\"" << EscapeXmlAttribute(pci.vendorID) << "\" "
                     << "deviceID=\"" << EscapeXmlAttribute(pci.deviceID) << "\" "
                     << "subVendorID=\"" << EscapeXmlAttribute(pci.subVendorID) << "\" "
                     << "subDeviceID=\"" << EscapeXmlAttribute(pci.subDeviceID) << "\" "
                     << " display=\"" << EscapeXmlAttribute(device->getDisplay()) << "\" " << enumText << ">"
                     << "<Application componentType=\"" << EscapeXmlAttribute(device->getComponentType()) << "\" "
                     << " version=\"" << EscapeXmlAttribute(device->getVersion()) << "\" "
                     << " display=\"" << EscapeXmlAttribute(device->getDeviceName()) << "\"/>"
                     << "</Device>";
        } else if (status != 0) {
            CLOG("CInventoryXMLWriter::GetXML() Update failed for one Device");
            m_buffer << "<SPStatus result = \"false\" >"
                     << "<Message id=\"" << device->getMessageID() << "\" >" << EscapeXmlText(device->getErrorMsg())
                     << "</Message></SPStatus>";
        }
    }
    addInventoryFooter();
    print();
    CLOG("CInventoryXMLWriter::GetXML() Exiting");
    return written;
}

void CInventoryXMLWriter::print()
{
    CLOG("CInventoryXMLWriter::print() Entering");
    try {
        // The document as it stands in the buffer, written without a copy.
        const std::string_view text = m_buffer.view();
        if (m_file.is_open()) {
            m_file << text;
            CLOG("CInventoryXMLWriter::print() copying the contents to Inventory XML file");
        } else {
            std::cout << text;
        }
    } catch (const std::exception &e) {
        CLOG(e.what());
        return;
    }
    m_buffer.str("");
    m_buffer.clear();
    CLOG("CInventoryXMLWriter::print() Exiting");
}
