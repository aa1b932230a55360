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

namespace {

// The application element's attributes, shared by both device elements; a
// PCI device's carry one blank more after each value.
void appendApplication(std::string &out, const CDeviceInfo &device, std::string_view afterValue)
{
    out += "<Application componentType=\"";
    AppendXmlAttribute(out, device.getComponentType());
    out += afterValue;
    out += " version=\"";
    AppendXmlAttribute(out, device.getVersion());
    out += afterValue;
    out += " display=\"";
    AppendXmlAttribute(out, device.getDeviceName());
    out += "\"/></Device>";
}

// The device's name for a selective update, when its inventory module gave
// one: the package program lists it for "-qi" and selects by it for "-su=".
void appendFqdd(std::string &out, const CDeviceInfo &device)
{
    const std::string fqdd = device.getFQDDInfo();
    if (fqdd.empty())
        return;
    out += "FQDD=\"";
    AppendXmlAttribute(out, fqdd);
    out += "\" ";
}

void appendDisplay(std::string &out, const CDeviceInfo &device)
{
    out += " display=\"";
    AppendXmlAttribute(out, device.getDisplay());
    out += "\" ";
    AppendXmlEnumAttribute(out, device);
    appendFqdd(out, device);
    out += ">";
}

void appendNonPciDevice(std::string &out, const CDeviceInfo &device)
{
    out += "<Device  componentID=\"";
    AppendXmlAttribute(out, device.getComponentID());
    out += "\"";
    appendDisplay(out, device);
    appendApplication(out, device, "\"");
}

void appendPciDevice(std::string &out, const CDeviceInfo &device)
{
    const SPCIInfo pci = device.getPCIInfo();
    out += "<Device  vendorID=\"";
    AppendXmlAttribute(out, pci.vendorID);
    out += "\" deviceID=\"";
    AppendXmlAttribute(out, pci.deviceID);
    out += "\" subVendorID=\"";
    AppendXmlAttribute(out, pci.subVendorID);
    out += "\" subDeviceID=\"";
    AppendXmlAttribute(out, pci.subDeviceID);
    out += "\" ";
    appendDisplay(out, device);
    appendApplication(out, device, "\" ");
}

void appendFailure(std::string &out, const CDeviceInfo &device)
{
    out += "<SPStatus result = \"false\" ><Message id=\"";
    out += std::to_string(device.getMessageID());
    out += "\" >";
    AppendXmlText(out, device.getErrorMsg());
    out += "</Message></SPStatus>";
}

} // namespace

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
    // Each device's fragment is made in one reused text and goes into the
    // buffer in one piece: no text per value and one stream call a device.
    std::string fragment;
    for (const CDeviceInfo *device : devices) {
        if (device == nullptr)
            continue;
        fragment.clear();
        int type = device->getDeviceType();
        int status = device->getStatus();
        if (type == CDeviceInfo::DEVICE_TYPE_NON_PCI && status == 0) {
            CLOG("CInventoryXMLWriter::GetXML() Found one Non PCI Device");
            appendNonPciDevice(fragment, *device);
        } else if (type == CDeviceInfo::DEVICE_TYPE_PCI && status == 0) {
            CLOG("CInventoryXMLWriter::GetXML() Found one PCI Device");
            appendPciDevice(fragment, *device);
        } else if (status != 0) {
            CLOG("CInventoryXMLWriter::GetXML() Update failed for one Device");
            appendFailure(fragment, *device);
        }
        m_buffer.write(fragment.data(), static_cast<std::streamsize>(fragment.size()));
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
