#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"

// Record texts come from the plug-in modules: the shared rule makes them fit
// for the document (ill-formed bytes and control characters as U+FFFD).
namespace {
constexpr std::string_view kAttributeEntities = "\"\n\r\t";
}

std::string EscapeXmlAttribute(const std::string &text)
{
    return textcodec::xml_escape(text, kAttributeEntities);
}

void AppendXmlAttribute(std::string &out, std::string_view text)
{
    textcodec::append_xml_escaped(out, text, kAttributeEntities);
}

void AppendXmlText(std::string &out, std::string_view text)
{
    textcodec::append_xml_escaped(out, text);
}

std::string EscapeXmlText(const std::string &text)
{
    return textcodec::xml_escape(text);
}

std::string XmlEnumAttribute(const CDeviceInfo &device)
{
    std::string text;
    AppendXmlEnumAttribute(text, device);
    return text;
}

void AppendXmlEnumAttribute(std::string &out, const CDeviceInfo &device)
{
    const std::string enumId = device.getEnumId();
    if (enumId.empty())
        return;
    out += "enum = \"";
    AppendXmlAttribute(out, enumId);
    out += "\" ";
}
