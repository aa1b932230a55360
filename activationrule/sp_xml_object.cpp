/*
 * Answers queries about an XML text by cutting substrings out of it. GetElementText is the centre:
 * it takes a start tag from FindStartTag and the text up to the next matching end tag.
 * GetElementsByTag repeats that through the document, and the attribute queries search the
 * elements it lists. GetChildElements takes another route, through FindNextTag and
 * FindMatchingEnd, which count nesting. The static functions share no state, while the member
 * forms read m_text. FilterDocument builds a second libxml2 document from copies of selected nodes
 * and returns its dump.
 */
#include "activationrule/sp_xml_object.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "activationrule/sp_module.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

namespace {

constexpr std::size_t npos = std::wstring::npos;

// The scanner's interface uses signed 32-bit positions with -1 for "not found"; from_position
// turns a negative start back into the beginning of the text.
std::int32_t as_position(std::size_t p) { return p == npos ? -1 : static_cast<std::int32_t>(p); }
std::size_t from_position(std::int32_t p) { return p < 0 ? 0 : static_cast<std::size_t>(p); }

// `text` lends nothing but its comparison mode, since the two names are usually freshly cut
// pieces.
bool same_name(const SPUString &text, const SPUString &a, const SPUString &b)
{
    return a.Compare(b, text.GetCompareMode()) == 0;
}

// `from` must not lie beyond the end of the text, or substr throws std::out_of_range; a count that
// is too large is cut to what is left.
SPUString piece(const SPUString &text, std::size_t from, std::size_t count = npos)
{
    return SPUString(text.substr(from, count));
}

// The name that starts at `from`: up to the first blank, "/" or ">".
std::size_t name_end(const SPUString &text, std::size_t from)
{
    const std::size_t e = text.find_first_of(L" />", from);
    return e == npos ? text.size() : e;
}

// The search starts again from the beginning after each replacement, so `to` must not contain
// `from`, or the loop would never end. Replacing "&" by "&amp;" is such a case, which is why
// EscapeText has its own loop for it.
void replace_each(SPUString &text, const std::wstring &from, const std::wstring &to)
{
    for (std::size_t at = text.find(from); at != npos; at = text.find(from))
        text.replace(at, from.size(), to);
}

// These three deleters tie libxml2 objects to unique_ptr, so that early returns release them too.
struct XPathContextFree {
    void operator()(xmlXPathContext *c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject *o) const { xmlXPathFreeObject(o); }
};
struct BufferFree {
    void operator()(xmlBuffer *b) const { xmlBufferFree(b); }
};
using DocPtr = xmlguard::DocumentPtr;
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// Parsing fetches nothing over the network and prints no messages; callers learn of a failure from
// the null document.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Behind the shared XML guard, like every reader.
DocPtr parse_bytes(const std::string &bytes)
{
    return xmlguard::parse_document(bytes, "", kParseOptions);
}

// Null when the context cannot be made or the expression does not evaluate. The node set in the
// result points into `doc`, so the document must outlive it; the context may go on return.
XPathObjectPtr evaluate(xmlDoc *doc, const std::string &expression)
{
    std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(doc));
    if (!ctx)
        return nullptr;
    return XPathObjectPtr(xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expression.c_str()), ctx.get()));
}

// Appends a re-parsed copy of the node to the new root.
void append_copy(xmlNode *node, xmlNode *root)
{
    // The node is written out as text and parsed into a document of its own, which leaves the
    // source tree untouched for later queries.
    std::unique_ptr<xmlBuffer, BufferFree> buffer(xmlBufferCreate());
    if (!buffer || xmlNodeDump(buffer.get(), node->doc, node, 1, 0) < 0)
        return;
    const std::string text(reinterpret_cast<const char *>(xmlBufferContent(buffer.get())),
                           static_cast<std::size_t>(xmlBufferLength(buffer.get())));
    DocPtr copy = parse_bytes(text);
    xmlNode *element = copy ? xmlDocGetRootElement(copy.get()) : nullptr;
    // A copy that does not parse is dropped silently and the new root just lacks that element.
    if (element == nullptr)
        return;
    // The element has to leave `copy` before that document is freed at the end of the function, or
    // it would be freed along with it.
    xmlUnlinkNode(element);
    // Adoption moves names and namespace references over to the target document, so nothing in the
    // element still depends on `copy`. If either step fails the unlinked element has no owner and
    // is freed here.
    if (xmlDOMWrapAdoptNode(nullptr, copy.get(), element, root->doc, root, 0) != 0 ||
        xmlAddChild(root, element) == nullptr)
        xmlFreeNode(element);
}

// Gives lower-case ids without repeats, in order of first appearance: "AB,cd,ab" gives "ab" and
// "cd". Empty entries vanish because strtok_r skips runs of separators; blanks are kept as part of
// an id.
std::vector<std::string> id_tokens(const std::string &ids)
{
    std::vector<std::string> tokens;
    // strtok_r writes NUL characters into the text it splits, so it works on a copy.
    std::string copy(ids);
    char *state = nullptr;
    for (char *t = ::strtok_r(copy.data(), ",", &state); t != nullptr; t = ::strtok_r(nullptr, ",;", &state)) {
        std::string token(t);
        for (char &c : token)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool seen = false;
        for (const auto &k : tokens)
            seen = seen || k == token;
        if (!seen)
            tokens.push_back(token);
    }
    return tokens;
}

}  // namespace

// ---------------------------------------------------------------------------
// SPXMLAttribute

SPXMLAttribute::SPXMLAttribute(const char *name) : m_name(name) {}
SPXMLAttribute::SPXMLAttribute(const char *name, std::uint32_t value) : m_name(name), m_value(value) {}
SPXMLAttribute::SPXMLAttribute(const char *name, std::int32_t value) : m_name(name), m_value(value) {}
SPXMLAttribute::SPXMLAttribute(const char *name, const char *value)
    : m_name(name), m_value(SPXMLObject::UnescapeText(SPUString(value)))
{
}

// Takes escaped or plain text and stores the plain form, as the text constructor does; ToText
// escapes it again on output.
void SPXMLAttribute::SetValue(const SPUString &value) { m_value = SPXMLObject::UnescapeText(value); }

// The blanks on both sides let BuildElement join attributes directly to the element name and to
// each other. The name is written as it is, without escaping.
SPUString SPXMLAttribute::ToText() const
{
    if (m_name.empty() || m_value.empty())
        return SPUString();
    return SPUString(L" ") + SPUString(static_cast<const std::string &>(m_name)) + L"=\"" +
           SPXMLObject::EscapeText(m_value) + L"\" ";
}

// ---------------------------------------------------------------------------
// Whole text

SPXMLObject &SPXMLObject::operator=(const SPXMLObject &other)
{
    if (this != &other)
        m_text = other.m_text;
    return *this;
}

void SPXMLObject::SetXML(const SPString &text)
{
    // The comparison mode belongs to the text object and decides how tag names match, so it is
    // carried over the assignment of a newly made text.
    const std::int32_t mode = m_text.GetCompareMode();
    m_text = SPUString(static_cast<const std::string &>(text));
    m_text.SetCompareMode(mode);
}

void SPXMLObject::LoadFromFile(const SPString &path)
{
    // GetText finishes before the assignment starts, so an exception from it cannot leave a
    // half-replaced text.
    m_text = SPModuleFile(path).GetText();
}

// ---------------------------------------------------------------------------
// Tag scanner

SPUString SPXMLObject::GetTagName(const SPUString &text)
{
    // In "<?xml version="1.0"?><a b="1">" the first name is "?xml"; the loop goes on to the next
    // "<" and returns "a". An end tag gives an empty name, because name_end stops at once at its
    // "/".
    std::size_t lt = text.find(L'<');
    if (lt == npos)
        return SPUString();
    std::size_t end = name_end(text, lt + 1);
    SPUString name = piece(text, lt + 1, end - lt - 1);
    // Processing instructions and the declaration are skipped; the guard
    // ends a text that would lead back to itself.
    for (std::size_t guard = text.size() + 2; !name.empty() && name[0] == L'?' && guard > 0; --guard) {
        lt = text.find(L'<', end);
        const std::size_t first = lt == npos ? 0 : lt + 1;
        if (first >= text.size())
            break;
        end = name_end(text, first + 1);
        name = piece(text, first, end - first);
    }
    return name;
}

// Returns the position of the ">" that closes the next tag at or after `start`, or -1. For "<a
// x="1">t</a>" a start of 0 gives 8 with name "a"; a start of 9 gives 13 with endTag set. When no
// tag is found, name and endTag keep their former values, so check the result first.
std::int32_t SPXMLObject::FindNextTag(const SPUString &text, std::int32_t start, SPUString &name, bool &endTag)
{
    std::size_t lt = text.find(L'<', from_position(start));
    // Comments, CDATA sections and DOCTYPE open with "<!" and are not tags, so the search moves on
    // to the next "<".
    while (lt != npos && lt + 1 < text.size() && text[lt + 1] == L'!')
        lt = text.find(L'<', lt + 1);
    if (lt == npos)
        return -1;
    std::size_t p = lt + 1;
    endTag = p < text.size() && text[p] == L'/';
    if (endTag)
        ++p;
    const std::size_t e = name_end(text, p);
    name = piece(text, p, e - p);
    return as_position(text.find(L'>', e));
}

// The first tag at `start` sets the name to look for; the result is the position of the ">" of its
// end tag, or -1. Depth counts the elements opened in between: in "<a><a></a></a>" the inner start
// tag raises it to 1, the first end tag brings it back to 0, and the second one matches at 13.
std::int32_t SPXMLObject::FindMatchingEnd(const SPUString &text, std::int32_t start)
{
    SPUString reference;
    bool end = false;
    std::int32_t p = FindNextTag(text, start, reference, end);
    int depth = 0;
    while (p >= 0) {
        SPUString name;
        p = FindNextTag(text, p + 1, name, end);
        if (p < 0)
            break;
        if (end && depth == 0 && same_name(text, name, reference))
            return p;
        depth += end ? -1 : 1;
    }
    return -1;
}

// Lists direct children, unlike GetElementsByTag, which finds elements at any depth. A child's
// text also includes whatever stands between it and the sibling before it.
std::vector<SPUString> SPXMLObject::GetChildElements(const SPUString &text, const SPUString &name)
{
    std::vector<SPUString> children;
    SPUString first;
    bool end = false;
    const std::int32_t gt = FindNextTag(text, 0, first, end);
    if (gt < 0)
        return children;
    // Scanning starts just inside the parent's start tag. In "<p><x>1</x></p>" p is 3 and the
    // match is at 10, giving "<x>1</x>". The next round begins at the parent's own end tag, finds
    // no partner for it and ends the loop.
    std::int32_t p = gt + 1;
    for (std::int32_t c = FindMatchingEnd(text, p); c > 0; c = FindMatchingEnd(text, p)) {
        SPUString child = piece(text, from_position(p), from_position(c) - from_position(p) + 1);
        if (same_name(text, GetTagName(child), name))
            children.push_back(child);
        p = c + 1;
    }
    return children;
}

// Returns the tag's text, not its position, so callers search for it again. An empty result means
// there is none.
SPUString SPXMLObject::FindStartTag(const SPUString &text, const SPUString &name, std::int32_t start)
{
    const std::wstring open = L"<" + name;
    std::size_t at = text.find(open, from_position(start));
    while (at != npos) {
        const std::size_t gt = text.find(L'>', at);
        SPUString candidate = piece(text, at, gt == npos ? npos : gt - at + 1);
        // The search text has no closing delimiter, so looking for "item" also stops at "<items>";
        // comparing the whole tag name rejects that.
        if (same_name(text, GetTagName(candidate), name))
            return candidate;
        if (gt == npos)
            break;
        at = text.find(open, gt + 1);
    }
    return SPUString();
}

SPUString SPXMLObject::MakeEndTag(const SPUString &name) { return SPUString(L"</") + name + L">"; }

namespace {
// Expects a tag that ends in ">", and looks at the character before it. The size test makes an
// empty tag, FindStartTag's "not found", count as not self-closing.
bool self_closing(const SPUString &tag) { return tag.size() >= 2 && tag[tag.size() - 2] == L'/'; }
}  // namespace

// Returns the position just past the element, or -1: 8 for "<a>x</a>".
std::int32_t SPXMLObject::GetElementEnd(const SPUString &text, const SPUString &name, std::int32_t start)
{
    const SPUString tag = FindStartTag(text, name, start);
    if (self_closing(tag)) {
        const std::size_t at = text.find(tag, from_position(start));
        return at == npos ? -1 : as_position(at + tag.size());
    }
    // An empty start tag gets here as well, so the end tag can be found even when its start tag
    // lies before `start`.
    const SPUString end = MakeEndTag(name);
    const std::size_t at = text.find(end, from_position(start));
    return at == npos ? -1 : as_position(at + end.size());
}

SPUString SPXMLObject::GetElementText(const SPUString &text, const SPUString &name, std::int32_t start,
                                      bool withTags)
{
    const SPUString tag = FindStartTag(text, name, start);
    if (tag.empty())
        return SPUString();
    // A self-closing element has no content, so without tags the result is empty, the same as for
    // a missing element. Callers who must tell them apart need withTags.
    if (self_closing(tag))
        return withTags ? tag : SPUString();
    const std::size_t g = text.find(tag, from_position(start));
    const std::size_t l = g == npos ? npos : text.find(MakeEndTag(name), g);
    if (l == npos)
        return SPUString();
    // The 3 counts "</" and ">" around the name. For "<a>x</a>" g is 0 and l is 4, so 4 + 1 + 3 -
    // 0 gives all 8 characters.
    if (withTags)
        return piece(text, g, l + name.size() + 3 - g);
    return piece(text, g + tag.size(), l - g - tag.size());
}

SPUString SPXMLObject::GetElementValue(const SPUString &text, const SPUString &name)
{
    return GetElementText(text, name, 0, false);
}

SPUString SPXMLObject::GetElementByTag(const SPUString &text, const SPUString &name)
{
    return GetElementText(text, name, 0, true);
}

std::vector<SPUString> SPXMLObject::GetElementsByTag(const SPUString &text, const SPUString &name)
{
    // Each search resumes right after the element just listed, so an
    // element that holds another of its name is listed once and nothing
    // after it twice.
    std::vector<SPUString> list;
    std::size_t p = 0;
    for (SPUString e = GetElementText(text, name, 0, true); !e.empty();
         e = GetElementText(text, name, as_position(p), true)) {
        // Searching from p rather than from the beginning tells elements with identical text
        // apart: in "<a>1</a><a>1</a>" the second is found at 8.
        const std::size_t at = text.find(e, p);
        if (at == npos)
            break;
        list.push_back(e);
        p = at + e.size();
    }
    return list;
}

// ---------------------------------------------------------------------------
// Attributes

std::vector<SPUString> SPXMLObject::GetAttributeTexts(const SPUString &text, const SPUString &element,
                                                      const SPUString &attribute)
{
    std::vector<SPUString> texts;
    for (const SPUString &t : GetElementsByTag(text, element)) {
        const std::size_t a = t.find(attribute);
        if (a == npos)
            continue;
        const std::size_t q1 = t.find(L'"', a);
        const std::size_t q2 = q1 == npos ? npos : t.find(L'"', q1 + 1);
        const std::size_t gt = t.find(L'>', a);
        SPUString s;
        // Both quotes must come before the tag's ">", so that a quote in the content is not taken
        // for the value's. In "<e id="7"/>" the piece runs from 3 to 8 and is "id="7"".
        if (q2 != npos && q2 < gt) {
            s = piece(t, a, q2 - a + 1);
        } else {
            const std::size_t stop = t.find_first_of(L"/>", a);
            s = piece(t, a, stop == npos ? npos : stop - a);
        }
        if (!s.empty())
            texts.push_back(s);
    }
    return texts;
}

// The values keep their entities as written in the document; use UnescapeText for the plain form.
std::vector<SPUString> SPXMLObject::GetAttributeValues(const SPUString &text, const SPUString &element,
                                                       const SPUString &attribute)
{
    std::vector<SPUString> values;
    for (const SPUString &s : GetAttributeTexts(text, element, attribute)) {
        const std::size_t eq = s.find(L'=');
        const std::size_t quote = eq == npos ? npos : s.find(L'"', eq);
        const std::size_t v = quote == npos ? 0 : quote + 1;
        // For "id="7"" v is 4 and the size 6, leaving one character before the closing quote. An
        // empty value fails this test and is left out, so positions in the list need not match
        // those of the elements.
        if (v + 1 < s.size())
            values.push_back(piece(s, v, s.size() - 1 - v));
    }
    return values;
}

// Takes the first value in the document. As empty values are not listed, an element with an empty
// one is passed over in favour of a later element.
SPUString SPXMLObject::GetAttributeValue(const SPUString &element, const SPUString &attribute) const
{
    const auto values = GetAttributeValues(element, attribute);
    return values.empty() ? SPUString() : values.front();
}

SPString SPXMLObject::GetAttributeValue(const SPString &element, const SPString &attribute) const
{
    return SPString(narrow_chars(GetAttributeValue(SPUString(static_cast<const std::string &>(element)),
                                                   SPUString(static_cast<const std::string &>(attribute)))));
}

std::int32_t SPXMLObject::GetAttributeInt(const SPUString &element, const SPUString &attribute) const
{
    const std::string value = narrow_chars(GetAttributeValue(element, attribute));
    // Reads leading digits, so "12abc" gives 12. A missing attribute and text without a number
    // both give 0, which cannot be told from a real 0.
    return value.empty() ? 0 : static_cast<std::int32_t>(std::strtol(value.c_str(), nullptr, 10));
}

std::int32_t SPXMLObject::GetAttributeInt(const SPString &element, const SPString &attribute) const
{
    return GetAttributeInt(SPUString(static_cast<const std::string &>(element)),
                           SPUString(static_cast<const std::string &>(attribute)));
}

double SPXMLObject::GetAttributeFloat(const SPUString &element, const SPUString &attribute) const
{
    const std::string value = narrow_chars(GetAttributeValue(element, attribute));
    // The value is rounded to float precision before it is widened again, so "0.1" does not come
    // back as the double 0.1. strtod expects the decimal point of the current C locale.
    return value.empty() ? 0.0 : static_cast<double>(static_cast<float>(std::strtod(value.c_str(), nullptr)));
}

double SPXMLObject::GetAttributeFloat(const SPString &element, const SPString &attribute) const
{
    return GetAttributeFloat(SPUString(static_cast<const std::string &>(element)),
                             SPUString(static_cast<const std::string &>(attribute)));
}

// For each element whose `key` attribute equals `value`, collects its `result` attribute. With key
// "k", value "2" and result "r", "<e k="1" r="x"/><e k="2" r="y"/>" gives "y". Matching elements
// without a `result` value add nothing.
std::vector<SPUString> SPXMLObject::FindAttributeValues(const SPUString &element, const SPUString &result,
                                                        const SPUString &key, const SPUString &value) const
{
    std::vector<SPUString> found;
    for (const SPUString &t : GetElementsByTag(element)) {
        for (const SPUString &k : GetAttributeValues(t, element, key)) {
            // Values are compared in the fixed mode 2, whatever mode the document uses for names.
            if (k.Compare(value, 2) != 0)
                continue;
            const auto values = GetAttributeValues(t, element, result);
            if (!values.empty())
                found.push_back(values.front());
        }
    }
    return found;
}

SPUString SPXMLObject::FindAttributeValue(const SPUString &element, const SPUString &result, const SPUString &key,
                                          const SPUString &value) const
{
    const auto found = FindAttributeValues(element, result, key, value);
    return found.empty() ? SPUString() : found.front();
}

SPString SPXMLObject::FindAttributeValue(const SPString &element, const SPString &result, const SPString &key,
                                         const SPString &value) const
{
    auto wide = [](const SPString &s) { return SPUString(static_cast<const std::string &>(s)); };
    return SPString(narrow_chars(FindAttributeValue(wide(element), wide(result), wide(key), wide(value))));
}

// ---------------------------------------------------------------------------
// Texts

SPUString SPXMLObject::GetCDATAValue(const SPUString &text, const SPUString &name)
{
    const SPUString inner = GetElementValue(text, name);
    const std::size_t b = inner.find(L"<![CDATA[");
    if (b == npos)
        return inner;
    const std::size_t c = inner.find(L"]]>", b + 9);
    if (c == npos)
        return inner;
    // The 9 is the length of "<![CDATA[". Text around the section is dropped and its content
    // trimmed, whereas content without a complete section is returned untrimmed above.
    return piece(inner, b + 9, c - b - 9).Trim();
}

// The result is the changed elements joined together; the text around them is not part of it.
// `inserted` goes in as it is, so the caller must escape it where needed.
SPUString SPXMLObject::AppendToElements(const SPUString &text, const SPUString &name, const SPUString &inserted)
{
    const SPUString end = MakeEndTag(name);
    const SPUString tail = inserted + end;
    SPUString result;
    for (SPUString e : GetElementsByTag(text, name)) {
        std::size_t at = e.find(end);
        if (at != npos) {
            e.replace(at, end.size(), tail);
        } else if ((at = e.find(L"/>")) != npos) {
            // A self-closing element is opened up to make room: "<a/>" becomes "<a>", the inserted
            // text and "</a>".
            e.replace(at, 2, L">" + tail);
        }
        result += e;
    }
    return result;
}

SPUString SPXMLObject::EscapeText(const SPUString &text)
{
    SPUString result(text);
    static const wchar_t *const kEntities[] = {L"&amp;", L"&lt;", L"&gt;", L"&quot;", L"&apos;"};
    // An "&" that already begins one of the five entities stays, so escaping a second time changes
    // nothing: "a&b &lt;" becomes "a&amp;b &lt;". Numeric references are not in the list, and
    // their "&" is escaped.
    for (std::size_t at = result.find(L'&'); at != npos;) {
        bool entity = false;
        for (const wchar_t *e : kEntities)
            entity = entity || result.compare(at, std::wcslen(e), e) == 0;
        if (entity) {
            at = result.find(L'&', at + 1);
        } else {
            result.replace(at, 1, L"&amp;");
            at = result.find(L'&', at + 5);
        }
    }
    replace_each(result, L"<", L"&lt;");
    replace_each(result, L">", L"&gt;");
    replace_each(result, L"\"", L"&quot;");
    replace_each(result, L"'", L"&apos;");
    return result;
}

// Handles the five predefined entities; numeric references such as "&#10;" stay as they are.
SPUString SPXMLObject::UnescapeText(const SPUString &text)
{
    SPUString result(text);
    replace_each(result, L"&amp;", L"&");
    replace_each(result, L"&lt;", L"<");
    replace_each(result, L"&gt;", L">");
    replace_each(result, L"&quot;", L"\"");
    replace_each(result, L"&apos;", L"'");
    return result;
}

// Writes a start and an end tag even for empty content. Attribute values are escaped by ToText,
// but name and content are not. Name "n", attribute a of 1 and content "c" give "<n a="1" >c</n>".
SPUString SPXMLObject::BuildElement(const SPUString &name, const std::vector<SPXMLAttribute> &attributes,
                                    const SPUString &content)
{
    SPUString result = SPUString(L"<") + name;
    for (const SPXMLAttribute &a : attributes)
        result += a.ToText();
    return result + L">" + content + L"</" + name + L">";
}

// ---------------------------------------------------------------------------
// libxml2 filter

SPUString SPXMLObject::FilterDocument(const std::string &ids, const char *xpath, const char *attribute) const
{
    // `input` is declared before the XPath results and so is destroyed after them, which their
    // pointers into its tree require. A text that does not parse, or an expression that does not
    // evaluate, gives an empty result.
    DocPtr input = parse_bytes(narrow_chars(m_text));
    if (!input)
        return SPUString();
    xmlNode *input_root = xmlDocGetRootElement(input.get());
    const std::string root_name = input_root != nullptr ? reinterpret_cast<const char *>(input_root->name) : "";
    const std::vector<std::string> tokens = id_tokens(ids);
    XPathObjectPtr selected = evaluate(input.get(), xpath != nullptr ? xpath : "");
    if (!selected)
        return SPUString();

    DocPtr output(xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0")));
    // The new root takes over the old one's name but not its attributes. Once set as root element
    // it is freed with `output`.
    xmlNode *root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>(root_name.c_str()));
    xmlDocSetRootElement(output.get(), root);
    // The node set is null when the expression yields a number, string or boolean, and then
    // nothing is selected.
    const xmlNodeSet *set = selected->nodesetval;
    for (int i = 0; set != nullptr && i < set->nodeNr; ++i) {
        xmlNode *node = set->nodeTab[i];
        xmlAttr *attr = attribute != nullptr ? xmlHasProp(node, reinterpret_cast<const xmlChar *>(attribute)) : nullptr;
        // Nodes without the attribute, or with an empty one, are skipped, and a null `attribute`
        // therefore selects none.
        if (attr == nullptr || attr->children == nullptr || attr->children->content == nullptr)
            continue;
        std::string value(reinterpret_cast<const char *>(attr->children->content));
        // id_tokens has lower-cased the ids, so the value must be lower-cased the same way before
        // the plain comparison.
        for (char &c : value)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto &t : tokens)
            if (t == value) {
                append_copy(node, root);
                break;
            }
    }
    for (const char *tail : {"//OperatingSystem", "//System"}) {
        // For a root named R this evaluates "//R//OperatingSystem" and then "//R//System" on the
        // input, so these elements are added at any depth and whether or not an id matched.
        XPathObjectPtr extra = evaluate(input.get(), "//" + root_name + tail);
        const xmlNodeSet *more = extra ? extra->nodesetval : nullptr;
        for (int i = 0; more != nullptr && i < more->nodeNr; ++i)
            append_copy(more->nodeTab[i], root);
    }
    xmlChar *dumped = nullptr;
    int size = 0;
    xmlDocDumpMemory(output.get(), &dumped, &size);
    // The text is copied before libxml2's buffer is freed; a failed dump leaves the pointer null
    // and gives an empty text.
    SPUString result(std::string(reinterpret_cast<const char *>(dumped), dumped != nullptr ? size : 0));
    xmlFree(dumped);
    return result;
}
