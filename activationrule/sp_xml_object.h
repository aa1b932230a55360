// An XML document held as wide text and queried by scanning it for tags
// (no tree; not a conforming parser: names are compared in the document
// text's comparison mode, an element ends at the first end tag of its name).
// FilterDocument alone parses the text with libxml2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "activationrule/sp_string.h"

class SPXMLAttribute {
public:
    SPXMLAttribute() = default;
    explicit SPXMLAttribute(const char *name);
    SPXMLAttribute(const char *name, std::uint32_t value);
    SPXMLAttribute(const char *name, std::int32_t value);
    // The value is stored unescaped.
    SPXMLAttribute(const char *name, const char *value);

    SPUString GetValue() const { return m_value; }
    void SetValue(const SPUString &value);
    // " name=\"escaped value\" ", or empty when the name or value is empty.
    SPUString ToText() const;

    SPString m_name;
    SPUString m_value;
};

class SPXMLObject {
public:
    SPXMLObject() = default;
    explicit SPXMLObject(const SPUString &text) : m_text(text) {}
    SPXMLObject(const SPXMLObject &other) = default;
    SPXMLObject &operator=(const SPXMLObject &other);
    virtual ~SPXMLObject() = default;

    void SetXML(const SPUString &text) { m_text = text; }
    void SetXML(const SPString &text);
    SPUString GetXML() const { return m_text; }
    // Reads the whole file; SPException 6047 or 6046 leaves the text as it was.
    void LoadFromFile(const SPString &path);

    static SPUString GetTagName(const SPUString &text);
    SPUString GetTagName() const { return GetTagName(m_text); }
    static std::int32_t FindNextTag(const SPUString &text, std::int32_t start, SPUString &name, bool &endTag);
    static std::int32_t FindMatchingEnd(const SPUString &text, std::int32_t start);
    static std::vector<SPUString> GetChildElements(const SPUString &text, const SPUString &name);
    static SPUString FindStartTag(const SPUString &text, const SPUString &name, std::int32_t start);
    static SPUString MakeEndTag(const SPUString &name);
    static std::int32_t GetElementEnd(const SPUString &text, const SPUString &name, std::int32_t start);
    static SPUString GetElementText(const SPUString &text, const SPUString &name, std::int32_t start,
                                    bool withTags);
    static SPUString GetElementValue(const SPUString &text, const SPUString &name);
    SPUString GetElementValue(const SPUString &name) const { return GetElementValue(m_text, name); }
    static SPUString GetElementByTag(const SPUString &text, const SPUString &name);
    SPUString GetElementByTag(const SPUString &name) const { return GetElementByTag(m_text, name); }
    static std::vector<SPUString> GetElementsByTag(const SPUString &text, const SPUString &name);
    std::vector<SPUString> GetElementsByTag(const SPUString &name) const { return GetElementsByTag(m_text, name); }

    static std::vector<SPUString> GetAttributeTexts(const SPUString &text, const SPUString &element,
                                                    const SPUString &attribute);
    static std::vector<SPUString> GetAttributeValues(const SPUString &text, const SPUString &element,
                                                     const SPUString &attribute);
    std::vector<SPUString> GetAttributeValues(const SPUString &element, const SPUString &attribute) const
    {
        return GetAttributeValues(m_text, element, attribute);
    }
    SPUString GetAttributeValue(const SPUString &element, const SPUString &attribute) const;
    SPString GetAttributeValue(const SPString &element, const SPString &attribute) const;
    std::int32_t GetAttributeInt(const SPUString &element, const SPUString &attribute) const;
    std::int32_t GetAttributeInt(const SPString &element, const SPString &attribute) const;
    double GetAttributeFloat(const SPUString &element, const SPUString &attribute) const;
    double GetAttributeFloat(const SPString &element, const SPString &attribute) const;

    static SPUString GetCDATAValue(const SPUString &text, const SPUString &name);
    SPUString GetCDATAValue(const SPUString &name) const { return GetCDATAValue(m_text, name); }

    std::vector<SPUString> FindAttributeValues(const SPUString &element, const SPUString &result,
                                               const SPUString &key, const SPUString &value) const;
    SPUString FindAttributeValue(const SPUString &element, const SPUString &result, const SPUString &key,
                                 const SPUString &value) const;
    SPString FindAttributeValue(const SPString &element, const SPString &result, const SPString &key,
                                const SPString &value) const;

    static SPUString AppendToElements(const SPUString &text, const SPUString &name, const SPUString &inserted);
    static SPUString EscapeText(const SPUString &text);
    static SPUString UnescapeText(const SPUString &text);
    static SPUString BuildElement(const SPUString &name, const std::vector<SPXMLAttribute> &attributes,
                                  const SPUString &content);

    // A document of the same root holding the elements the XPath expression
    // selects whose attribute matches one of the ids (comma or semicolon
    // separated, any case), then every OperatingSystem and System element.
    SPUString FilterDocument(const std::string &ids, const char *xpath, const char *attribute) const;

private:
    SPUString m_text;
};
