#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"

// Record texts come from the plug-in modules: the shared rule makes them fit
// for the document (ill-formed bytes and control characters as U+FFFD).
std::string EscapeXmlAttribute(const std::string &text)
{
    return textcodec::xml_escape(text, "\"\n\r\t");
}

std::string EscapeXmlText(const std::string &text)
{
    return textcodec::xml_escape(text);
}

std::string XmlEnumAttribute(const CDeviceInfo &device)
{
    std::string enumId = device.getEnumId();
    if (enumId.empty())
        return std::string();
    return "enum = \"" + EscapeXmlAttribute(enumId) + "\" ";
}
