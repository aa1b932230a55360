/*
 * Builds the XML report of an update run in m_buffer and sends it in one go to a file or to
 * standard output. GetXML() drives the work: it opens the target, adds the header, the device
 * results, the reboot flag and the footer, and then calls print(). The add methods only append to
 * the shared buffer, so the order of the calls is the order of the document. print() empties the
 * buffer after writing, ready for the next document.
 */
#include <exception>
#include <iostream>
#include <string_view>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

namespace {
// The opening Device and Application tags of a PCI device.
std::string pciDeviceOpening(const CDeviceInfo &device)
{
    // Leaves both the Device and the Application element open; statusPart() has to follow to close
    // them.
    SPCIInfo pci = device.getPCIInfo();
    return "<Device  vendorID=\"" + EscapeXmlAttribute(pci.vendorID) + "\" " +
           "deviceID=\"" + EscapeXmlAttribute(pci.deviceID) + "\" " +
           "subVendorID=\"" + EscapeXmlAttribute(pci.subVendorID) + "\" " +
           "subDeviceID=\"" + EscapeXmlAttribute(pci.subDeviceID) + "\" " +
           "display=\"" + EscapeXmlAttribute(device.getDisplay()) + "\" " + XmlEnumAttribute(device) + ">" +
           "<Application componentType=\"" + EscapeXmlAttribute(device.getComponentType()) + "\" " +
           "version=\"" + EscapeXmlAttribute(device.getVersion()) + "\" " +
           "display=\"" + EscapeXmlAttribute(device.getDeviceName()) + "\" >";
}

// Closes the Application and Device elements that the caller has opened, so it cannot be used for
// a status that stands alone.
std::string statusPart(const CDeviceInfo &device, bool success)
{
    return std::string(success ? "<SPStatus result = \"true\" >" : "<SPStatus result = \"false\" >") +
           "<Message id=\"" + std::to_string(device.getMessageID()) + "\" >" + EscapeXmlText(device.getErrorMsg()) +
           "</Message></SPStatus></Application></Device>";
}

// A device counts as updated when its module reported success and its update
// outcome is success, reboot required or cold power cycle required.
bool updateSucceeded(const CDeviceInfo &device)
{
    // Both values must agree: status 0 with outcome 2 is a success, while status 1 with outcome 0
    // is a failure.
    int outcome = device.getUpdateStatus();
    return device.getStatus() == 0 && (outcome == 0 || outcome == 2 || outcome == 88);
}
} // namespace

CUpdateXMLWriter::CUpdateXMLWriter()
{
    CLOG("CUpdateXMLWriter::CUpdateXMLWriter() In Constructor Method");
}

CUpdateXMLWriter::~CUpdateXMLWriter()
{
    CLOG("CUpdateXMLWriter::~CUpdateXMLWriter() In Destructor Method");
    // print() leaves the file open, so this close is what writes out any data the stream still
    // buffers.
    if (m_file.is_open())
        m_file.close();
}

// Must be the first thing put into the buffer, since XML allows the declaration only at the very
// start of a document.
void CUpdateXMLWriter::addXMLHeader()
{
    CLOG("CUpdateXMLWriter::addXMLHeader() In addXMLHeader Method");
    m_buffer << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
}

// Opens the root element, which addUpdateFooter() has to close after all other content.
void CUpdateXMLWriter::addUpdateHeader()
{
    CLOG("CUpdateXMLWriter::addUpdateHeader() In addUpdateHeader Method");
    m_buffer << "<SVMExecution lang=\"en\">";
}

void CUpdateXMLWriter::addUpdateFooter()
{
    CLOG("CUpdateXMLWriter::addUpdateFooter() In addUpdateFooter Method");
    m_buffer << "</SVMExecution>";
}

void CUpdateXMLWriter::addRebootRequiredStatus(bool rebootRequired)
{
    CLOG("CUpdateXMLWriter::addRebootRequiredStatus() In addRebootRequiredStatus Method");
    // Nothing is written when no reboot is needed, so a reader must take a missing element as no.
    if (rebootRequired) {
        m_buffer << "<RebootRequired>" << 1 << "</RebootRequired>";
        CLOG("CUpdateXMLWriter::addRebootRequiredStatus() Device need reboot");
    }
}

bool CUpdateXMLWriter::GetXML(const std::vector<CDeviceInfo *> &devices, std::string outputFile)
{
    CLOG("CUpdateXMLWriter::GetXML() Entering");
    // Turns false when the named file could not be opened. An empty file name is no failure: the
    // document is then meant for standard output.
    bool written = true;
    if (!outputFile.empty()) {
        try {
            m_file.open(outputFile.c_str(), std::ios::out | std::ios::trunc);
        } catch (const std::exception &e) {
            CLOG(e.what());
            return false;
        }
        // "udpate": the misspelling is the system's own log text; keep it.
        CLOG("CUpdateXMLWriter::GetXML() udpate xml file opened");
        if (!m_file.is_open()) {
            CLOG("CUpdateXMLWriter::GetXML() could not open " + outputFile +
                 ", writing the document to standard output");
            // The work goes on after this, so the caller gets false and the document still appears
            // on standard output.
            written = false;
        }
    }
    addXMLHeader();
    addUpdateHeader();
    bool rebootRequired = false;
    // Looks only at the length of the list. Null entries are skipped in the loop, so a list of
    // nothing but nulls gives a document without any status.
    if (devices.empty()) {
        m_buffer << "<SPStatus result = \"false\" >"
                 << "<Message id=\"1\" >"
                 << "Device not found"
                 << "</Message></SPStatus>";
    } else {
        for (const CDeviceInfo *device : devices) {
            if (device == nullptr)
                continue;
            int type = device->getDeviceType();
            int status = device->getStatus();
            bool success = updateSucceeded(*device);
            if (type == CDeviceInfo::DEVICE_TYPE_NON_PCI && status == 0 && success) {
                CLOG("CUpdateXMLWriter::GetXML() Found one Non PCI Device");
                // One successful device that needs a reboot is enough to set the flag for the
                // whole run. Failed devices do not set it.
                if (device->getRebootRequired())
                    rebootRequired = true;
                m_buffer << "<Device  componentID=\"" << EscapeXmlAttribute(device->getComponentID()) << "\" "
                         << "display=\"" << EscapeXmlAttribute(device->getDisplay()) << "\" "
                         << XmlEnumAttribute(*device) << ">"
                         << "<Application componentType=\"" << EscapeXmlAttribute(device->getComponentType())
                         << "\" "
                         << "version=\"" << EscapeXmlAttribute(device->getVersion()) << "\" "
                         << "display=\"" << EscapeXmlAttribute(device->getDeviceName()) << "\" >"
                         << statusPart(*device, true);
            } else if (type == CDeviceInfo::DEVICE_TYPE_PCI && status == 0 && success) {
                CLOG("CUpdateXMLWriter::GetXML() Found one PCI Device");
                if (device->getRebootRequired())
                    rebootRequired = true;
                m_buffer << pciDeviceOpening(*device) << statusPart(*device, true);
            } else if (!success) {
                // Takes failed devices of whatever type. A successful device that is neither PCI
                // nor non-PCI matches no branch and leaves no element.
                CLOG("CUpdateXMLWriter::GetXML() Update failed for one Device");
                if (type == CDeviceInfo::DEVICE_TYPE_PCI) {
                    m_buffer << pciDeviceOpening(*device) << statusPart(*device, false);
                } else {
                    // No Device element is opened here, so statusPart() with its closing tags
                    // would break the document.
                    m_buffer << "<SPStatus result = \"false\" >"
                             << "<Message id=\"" << device->getMessageID() << "\" >"
                             << EscapeXmlText(device->getErrorMsg()) << "</Message></SPStatus>";
                }
            }
        }
    }
    // Written after the loop because the flag is complete only once all devices have been seen.
    addRebootRequiredStatus(rebootRequired);
    addUpdateFooter();
    print();
    CLOG("CUpdateXMLWriter::GetXML() Exiting");
    return written;
}

void CUpdateXMLWriter::print()
{
    CLOG("CUpdateXMLWriter::print() Entering");
    try {
        // The document as it stands in the buffer, written without a copy.
        const std::string_view text = m_buffer.view();
        if (m_file.is_open()) {
            m_file << text;
            CLOG("CUpdateXMLWriter::print() copying the contents to Update XML file");
        } else {
            std::cout << text;
        }
    } catch (const std::exception &e) {
        CLOG(std::string("CUpdateXMLWriter::print() exception caught during file is_open function ") + e.what());
        return;
    }
    // The view points into the buffer, so it may be emptied only after the write. str() drops the
    // text and clear() resets the stream's error flags; neither does the other's job.
    m_buffer.str("");
    m_buffer.clear();
    CLOG("CUpdateXMLWriter::print() Exiting");
}
