#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

namespace {
std::string escape(const std::string &text, bool quotes)
{
    if (text.find_first_of(quotes ? "&<>\"" : "&<>") == std::string::npos)
        return text;
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"':
            if (quotes) {
                escaped += "&quot;";
                break;
            }
            escaped += c;
            break;
        default: escaped += c; break;
        }
    }
    return escaped;
}
} // namespace

std::string EscapeXmlAttribute(const std::string &text)
{
    return escape(text, true);
}

std::string EscapeXmlText(const std::string &text)
{
    return escape(text, false);
}

std::string XmlEnumAttribute(const CDeviceInfo &device)
{
    std::string enumId = device.getEnumId();
    if (enumId.empty())
        return std::string();
    return "enum = \"" + EscapeXmlAttribute(enumId) + "\" ";
}
