#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "cm_CMBaseUtils/text/TextDecoder.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

namespace xmlguard {

namespace {

// A set of ASCII characters, for searches over the units.
class AsciiSet {
public:
    constexpr explicit AsciiSet(std::string_view chars)
    {
        for (char c : chars)
            has_[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool has(char32_t unit) const { return unit < 0x80 && has_[unit]; }

private:
    bool has_[128] = {};
};

// The document as a sequence of code units of one width and byte order, so
// that the markup characters (all ASCII) can be compared unit by unit.
class UnitView {
public:
    explicit UnitView(std::string_view bytes) : bytes_(bytes) { detect(); }

    std::size_t size() const { return size_; }

    char32_t at(std::size_t i) const
    {
        if (width_ == 1)
            return static_cast<unsigned char>(bytes_[start_ + i]);
        std::size_t at = start_ + i * width_;
        char32_t unit = 0;
        for (std::size_t k = 0; k < width_; ++k) {
            auto byte = static_cast<unsigned char>(bytes_[at + (big_ ? k : width_ - 1 - k)]);
            unit = (unit << 8) | byte;
        }
        return unit;
    }

    // The first unit at or after `from` that is '<' or '&'; size() when none.
    // Bytes are searched for each of the two apart (an '&' is rare, so its
    // next place is kept from one call to the next).
    std::size_t next_markup(std::size_t from)
    {
        if (width_ != 1) {
            while (from < size() && at(from) != '<' && at(from) != '&')
                ++from;
            return from;
        }
        if (!amp_searched_ || next_amp_ < from) {
            next_amp_ = find_byte('&', from, size());
            amp_searched_ = true;
        }
        return find_byte('<', from, next_amp_);
    }

    // The first unit at or after `from` that is one of the ASCII characters
    // of the set; size() when none.
    std::size_t next_of(std::size_t from, const AsciiSet &set) const
    {
        if (width_ == 1) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(bytes_.data() + start_);
            while (from < size_ && !set.has(bytes[from]))
                ++from;
            return from;
        }
        for (; from < size(); ++from) {
            if (set.has(at(from)))
                return from;
        }
        return size();
    }

    // The first unit at or after `from` that begins `ascii`; size() when none.
    std::size_t find(std::size_t from, std::string_view ascii) const
    {
        if (width_ == 1) {
            const std::size_t found = bytes_.find(ascii, start_ + from);
            return found == std::string_view::npos ? size() : found - start_;
        }
        for (; from < size(); ++from) {
            if (matches(from, ascii))
                return from;
        }
        return size();
    }

    bool matches(std::size_t i, std::string_view ascii) const
    {
        if (i + ascii.size() > size())
            return false;
        for (std::size_t k = 0; k < ascii.size(); ++k) {
            if (at(i + k) != static_cast<unsigned char>(ascii[k]))
                return false;
        }
        return true;
    }

private:
    bool begins(std::string_view prefix) const { return bytes_.substr(0, prefix.size()) == prefix; }

    void set(std::size_t start, std::size_t width, bool big)
    {
        start_ = start;
        width_ = width;
        big_ = big;
        size_ = (bytes_.size() - start_) / width_;
    }

    // Width 1: the first place of the byte in [from, end); end when none.
    std::size_t find_byte(char byte, std::size_t from, std::size_t end) const
    {
        if (from >= end)
            return end;
        const void *hit = std::memchr(bytes_.data() + start_ + from, byte, end - from);
        return hit == nullptr ? end : static_cast<std::size_t>(static_cast<const char *>(hit) - bytes_.data()) - start_;
    }

    // Byte-order marks first, then the shape of a leading "<" as libxml2
    // itself recognises it; anything else is read byte by byte.
    void detect()
    {
        using namespace std::string_view_literals;
        if (begins("\x00\x00\xFE\xFF"sv) || begins("\x00\x00\x00<"sv))
            set(begins("\x00\x00\xFE\xFF"sv) ? 4 : 0, 4, true);
        else if (begins("\xFF\xFE\x00\x00"sv) || begins("<\x00\x00\x00"sv))
            set(begins("\xFF\xFE\x00\x00"sv) ? 4 : 0, 4, false);
        else if (begins("\xFE\xFF"sv) || begins("\x00<"sv))
            set(begins("\xFE\xFF"sv) ? 2 : 0, 2, true);
        else if (begins("\xFF\xFE"sv) || begins("<\x00"sv))
            set(begins("\xFF\xFE"sv) ? 2 : 0, 2, false);
        else
            set(begins("\xEF\xBB\xBF"sv) ? 3 : 0, 1, true);
    }

    std::string_view bytes_;
    std::size_t start_ = 0;
    std::size_t width_ = 1;
    std::size_t size_ = 0;
    std::size_t next_amp_ = 0; // width 1: the next '&' at or after the last search, or size()
    bool amp_searched_ = false;
    bool big_ = true;
};

constexpr std::string_view kPredefined[] = {"lt;", "gt;", "amp;", "apos;", "quot;"};

// One pass over the document in the states the parser itself goes through:
// character data, comments, CDATA sections, processing instructions,
// declarations and tags.
class Scanner {
public:
    explicit Scanner(std::string_view bytes) : units_(bytes) {}

    std::optional<Refusal> run()
    {
        while (!refusal_ && (pos_ = units_.next_markup(pos_)) < units_.size()) {
            if (units_.at(pos_) == '<')
                markup();
            else
                reference(pos_++);
        }
        return refusal_;
    }

private:
    void markup()
    {
        if (units_.matches(pos_, "<!--"))
            skip_past(pos_ + 4, "-->");
        else if (units_.matches(pos_, "<![CDATA["))
            skip_past(pos_ + 9, "]]>");
        else if (units_.matches(pos_, "<?"))
            skip_past(pos_ + 2, "?>");
        else if (units_.matches(pos_, "<!ENTITY"))
            refuse(pos_, "entity declarations are not accepted");
        else if (units_.matches(pos_, "<!"))
            declaration();
        else if (units_.matches(pos_, "</"))
            skip_past(pos_ + 2, ">");
        else
            start_tag();
    }

    // An unterminated construct is read on as text after its opener: the
    // parse fails there anyway, and nothing behind it goes unseen.
    void skip_past(std::size_t from, std::string_view terminator)
    {
        const std::size_t at = units_.find(from, terminator);
        pos_ = at < units_.size() ? at + terminator.size() : from;
    }

    // A document type or other declaration: skipped up to its end, or into
    // its internal subset, whose declarations are then seen one by one.
    void declaration()
    {
        char32_t quote = 0;
        for (pos_ += 2; pos_ < units_.size(); ++pos_) {
            char32_t c = units_.at(pos_);
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[' || c == '>') {
                ++pos_;
                return;
            }
        }
    }

    void start_tag()
    {
        std::size_t tag = pos_;
        std::size_t attributes = 0;
        char32_t quote = 0;
        for (++pos_; !refusal_; ++pos_) {
            // Only these units change the state; the others are passed over
            // in one search.
            static constexpr AsciiSet kInTag("\"'=<>");
            static constexpr AsciiSet kInDoubleQuotes("\"&");
            static constexpr AsciiSet kInSingleQuotes("'&");
            pos_ = units_.next_of(pos_, quote == '"' ? kInDoubleQuotes : quote == '\'' ? kInSingleQuotes : kInTag);
            if (pos_ >= units_.size())
                return;
            char32_t c = units_.at(pos_);
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
                else if (c == '&')
                    reference(pos_);
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=' && ++attributes > kMaxAttributesPerElement) {
                refuse(tag, "an element with more than " + std::to_string(kMaxAttributesPerElement) +
                                " attributes is not accepted");
            } else if (c == '>' || c == '<') {
                pos_ += c == '>' ? 1 : 0;
                return;
            }
        }
    }

    // pos is at "&": character references and the predefined entities pass.
    void reference(std::size_t pos)
    {
        if (units_.matches(pos + 1, "#"))
            return;
        for (std::string_view name : kPredefined) {
            if (units_.matches(pos + 1, name))
                return;
        }
        std::string name;
        for (std::size_t k = pos + 1; k < units_.size() && name.size() < 64; ++k) {
            char32_t c = units_.at(k);
            if (c == ';' || c == '<' || c == '&' || c == ' ' || c == '"' || c == '\'' || c == '\n')
                break;
            name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        refuse(pos, "the entity reference '&" + name + ";' is not accepted");
    }

    void refuse(std::size_t pos, std::string reason)
    {
        Refusal refusal;
        for (std::size_t k = 0; k < pos; ++k) {
            if (units_.at(k) == '\n') {
                ++refusal.line;
                refusal.column = 1;
            } else {
                ++refusal.column;
            }
        }
        refusal.reason = std::move(reason);
        refusal_ = std::move(refusal);
    }

    UnitView units_;
    std::size_t pos_ = 0;
    std::optional<Refusal> refusal_;
};

// Stops the parse as not well-formed and tells the handler's structured error
// callback why, the way the parser reports its own errors.
void stop_for_entity(void *ctx, const xmlChar *name, const char *what)
{
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (ctxt == nullptr || ctxt->instate == XML_PARSER_EOF)
        return;
    std::string message = std::string(what) + " '" + (name != nullptr ? reinterpret_cast<const char *>(name) : "") +
                          "' is not accepted";
    xmlError error{};
    error.domain = XML_FROM_PARSER;
    error.code = XML_ERR_UNDECLARED_ENTITY;
    error.level = XML_ERR_FATAL;
    error.message = message.data();
    error.line = xmlSAX2GetLineNumber(ctxt);
    error.int2 = xmlSAX2GetColumnNumber(ctxt);
    error.ctxt = ctxt;
    if (ctxt->sax != nullptr && ctxt->sax->initialized == XML_SAX2_MAGIC && ctxt->sax->serror != nullptr)
        ctxt->sax->serror(ctxt->userData, &error);
    xmlStopParser(ctxt);
    ctxt->wellFormed = 0;
    ctxt->errNo = XML_ERR_UNDECLARED_ENTITY;
}

void on_entity_declaration(void *ctx, const xmlChar *name, int, const xmlChar *, const xmlChar *, xmlChar *)
{
    stop_for_entity(ctx, name, "the entity declaration");
}

void on_unparsed_entity_declaration(void *ctx, const xmlChar *name, const xmlChar *, const xmlChar *,
                                    const xmlChar *)
{
    stop_for_entity(ctx, name, "the entity declaration");
}

void on_reference(void *ctx, const xmlChar *name)
{
    stop_for_entity(ctx, name, "the entity reference");
}

// A tree parse goes no further than its first well-formedness error, so
// nothing after it (where the parser's recovery and the scan above may see
// the text differently) costs anything.
void on_parse_error(void *ctx, xmlErrorPtr error)
{
    auto ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (ctxt != nullptr && error != nullptr && error->level == XML_ERR_FATAL && ctxt->instate != XML_PARSER_EOF) {
        xmlStopParser(ctxt);
        ctxt->wellFormed = 0;
    }
}

xmlEntityPtr on_get_entity(void *, const xmlChar *name)
{
    return xmlGetPredefinedEntity(name);
}

xmlEntityPtr on_get_parameter_entity(void *, const xmlChar *)
{
    return nullptr;
}

xmlParserInputPtr on_resolve_entity(void *, const xmlChar *, const xmlChar *)
{
    return nullptr;
}

struct ContextFree {
    void operator()(xmlParserCtxt *ctxt) const { xmlFreeParserCtxt(ctxt); }
};

struct Descriptor {
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int fd;
};

}  // namespace

std::optional<std::string> read_document_bytes(const std::string &path)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int fd = file.fd;
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > kMaxDocumentBytes)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > kMaxDocumentBytes)  // the file grew meanwhile
            return std::nullopt;
    }
}

std::optional<Refusal> refusal_before_parse(std::string_view bytes)
{
    return Scanner(bytes).run();
}

void refuse_entities(xmlSAXHandler &sax)
{
    sax.entityDecl = on_entity_declaration;
    sax.unparsedEntityDecl = on_unparsed_entity_declaration;
    sax.reference = on_reference;
    sax.getEntity = on_get_entity;
    sax.getParameterEntity = on_get_parameter_entity;
    sax.resolveEntity = on_resolve_entity;
}

namespace {

// What is left of a text handed to the parser in pieces; freed by the
// parser's close callback.
struct TextPieces {
    std::string_view rest;
};

int read_piece(void *context, char *buffer, int length)
{
    auto *pieces = static_cast<TextPieces *>(context);
    const std::size_t n = std::min(pieces->rest.size(), static_cast<std::size_t>(length < 0 ? 0 : length));
    std::memcpy(buffer, pieces->rest.data(), n);
    pieces->rest.remove_prefix(n);
    return static_cast<int>(n);
}

int close_pieces(void *context)
{
    delete static_cast<TextPieces *>(context);
    return 0;
}

} // namespace

std::size_t start_tags_in(std::string_view text, std::string_view name)
{
    constexpr std::size_t bound = 1u << 18;
    std::size_t count = 0;
    for (std::size_t at = text.find('<'); at != std::string_view::npos && count < bound; at = text.find('<', at + 1)) {
        const std::size_t next = at + 1 + name.size();
        if (next < text.size() && text.compare(at + 1, name.size(), name) == 0 &&
            (text[next] == '>' || text[next] == '/' || text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
             text[next] == '\r'))
            ++count;
    }
    return count;
}

xmlParserCtxtPtr new_text_parser_context(std::string_view text)
{
    if (text.empty())
        return nullptr;
    // libxml2 takes the source over: it calls the close callback also when
    // it cannot make the context.
    return xmlCreateIOParserCtxt(nullptr, nullptr, read_piece, close_pieces, new TextPieces{text},
                                 XML_CHAR_ENCODING_NONE);
}

void DocumentFree::operator()(xmlDoc *document) const
{
    xmlFreeDoc(document);
}

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the name of the encoding that the XML declaration at the very
// start of the bytes gives lies (ASCII-compatible text only): its offset
// and length between the quotes; nothing when there is none.
struct NameSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};
std::optional<NameSpan> declared_encoding_span(std::string_view bytes)
{
    // No declaration is anywhere near this long.
    constexpr std::size_t kLongestDeclaration = 1024;
    if (bytes.size() < 6 || bytes.compare(0, 5, "<?xml") != 0 || !is_blank(bytes[5]))
        return std::nullopt;
    const std::string_view head = bytes.substr(0, std::min(bytes.size(), kLongestDeclaration));
    const std::size_t end = head.find("?>");
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view declaration = head.substr(0, end);
    for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos;
         at = declaration.find("encoding", at + 1)) {
        if (!is_blank(declaration[at - 1]))
            continue;
        std::size_t i = at + 8;
        while (i < declaration.size() && is_blank(declaration[i]))
            ++i;
        if (i >= declaration.size() || declaration[i] != '=')
            continue;
        ++i;
        while (i < declaration.size() && is_blank(declaration[i]))
            ++i;
        if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
            continue;
        const std::size_t close = declaration.find(declaration[i], i + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return NameSpan{i + 1, close - i - 1};
    }
    return std::nullopt;
}

// The encoding named by the XML declaration at the very start of the bytes;
// empty when there is none.
std::string declared_encoding(std::string_view bytes)
{
    const std::optional<NameSpan> span = declared_encoding_span(bytes);
    return span ? std::string(bytes.substr(span->offset, span->length)) : std::string();
}

// The name without case and without its separators: "iso_8859-1",
// "ISO8859-1" and "ISO-8859-1" are one name.
std::string encoding_key(std::string_view name)
{
    std::string key;
    for (char c : name) {
        if (c == '-' || c == '_' || c == ' ')
            continue;
        key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return key;
}

struct HandlerClose {
    void operator()(xmlCharEncodingHandler *handler) const { xmlCharEncCloseFunc(handler); }
};
using HandlerPtr = std::unique_ptr<xmlCharEncodingHandler, HandlerClose>;

// The decimal number that is the whole rest of `key` after `prefix`,
// without a leading zero; 0 when there is none.
unsigned number_after(std::string_view key, std::string_view prefix)
{
    if (key.size() <= prefix.size() || key.size() > prefix.size() + 4 || key.compare(0, prefix.size(), prefix) != 0 ||
        key[prefix.size()] == '0')
        return 0;
    unsigned number = 0;
    for (char c : key.substr(prefix.size())) {
        if (c < '0' || c > '9')
            return 0;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number;
}

} // namespace

std::string honoured_encoding(std::string_view declared)
{
    const std::string key = encoding_key(declared);
    // The parts of ISO 8859 that the "Latin" names stand for.
    static constexpr unsigned kLatinParts[] = {1, 2, 3, 4, 9, 10, 13, 14, 15, 16};
    unsigned part = number_after(key, "ISO8859");
    if (const unsigned latin = number_after(key, "LATIN"); latin >= 1 && latin <= std::size(kLatinParts))
        part = kLatinParts[latin - 1];
    // Part 12 was never published.
    if (part >= 1 && part <= 16 && part != 12)
        return "ISO-8859-" + std::to_string(part);
    unsigned windows = number_after(key, "WINDOWS");
    if (windows == 0)
        windows = number_after(key, "CP");
    if (windows >= 1250 && windows <= 1258)
        return "WINDOWS-" + std::to_string(windows);
    if (key == "KOI8R" || key == "KOI8U" || key == "KOI8RU")
        return "KOI8-" + key.substr(4);
    return {};
}

std::string honoured_encoding_of(std::string_view bytes)
{
    if (textcodec::detect_encoding(bytes).markBytes != 0)
        return {};
    std::string encoding = honoured_encoding(declared_encoding(bytes));
    if (encoding.empty() || HandlerPtr(xmlFindCharEncodingHandler(encoding.c_str())) == nullptr)
        return {};
    return encoding;
}

std::string declared_as_utf8(std::string text)
{
    const std::optional<NameSpan> span = declared_encoding_span(text);
    if (span && encoding_key(std::string_view(text).substr(span->offset, span->length)) != "UTF8")
        text.replace(span->offset, span->length, "UTF-8");
    return text;
}

bool use_honoured_encoding(xmlParserCtxtPtr ctxt, std::string_view text)
{
    ctxt->options |= XML_PARSE_IGNORE_ENC;
    const std::string encoding = honoured_encoding_of(text);
    if (encoding.empty())
        return xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8) == 0;
    // The context owns the converter from here on.
    return xmlSwitchToEncoding(ctxt, xmlFindCharEncodingHandler(encoding.c_str())) == 0;
}

DocumentPtr parse_document(std::string_view bytes, const std::string &url, int options, DeclaredEncoding declared)
{
    if (bytes.size() > kMaxDocumentBytes || bytes.size() > static_cast<std::size_t>(INT_MAX) ||
        refusal_before_parse(bytes))
        return nullptr;
    std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(xmlNewParserCtxt());
    if (ctxt == nullptr || ctxt->sax == nullptr)
        return nullptr;
    refuse_entities(*ctxt->sax);
    ctxt->sax->serror = on_parse_error;
    options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_DTDVALID | XML_PARSE_XINCLUDE |
                 XML_PARSE_HUGE | XML_PARSE_RECOVER | XML_PARSE_SAX1);
    // The shared decoder reads the text (its mark, either UTF-16 order, its
    // rule for ill-formed sequences); libxml2 is given UTF-8 without a mark
    // and ignores the encoding the declaration names. (Naming "UTF-8" as the
    // encoding would send the text through libxml2's converter, whose
    // buffers refuse a long text node.) A declared encoding, when honoured,
    // is named to libxml2, whose converter reads the bytes as they are; the
    // declaration itself is never read again.
    options |= XML_PARSE_NONET | XML_PARSE_IGNORE_ENC;
    const std::string encoding = declared == DeclaredEncoding::Honoured ? honoured_encoding_of(bytes) : std::string();
    std::string text;
    if (encoding.empty()) {
        text = textcodec::decode_document(bytes);
        bytes = text;
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return nullptr;
    xmlDocPtr document =
        xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()), url.empty() ? nullptr : url.c_str(),
                          encoding.empty() ? nullptr : encoding.c_str(), options);
    if (document != nullptr && !ctxt->wellFormed) {
        xmlFreeDoc(document);
        document = nullptr;
    }
    return DocumentPtr(document);
}

int blanks_option_of_default()
{
    return xmlKeepBlanksDefaultValue == 0 ? XML_PARSE_NOBLANKS : 0;
}

DocumentPtr read_document_file(const std::string &path, int options, DeclaredEncoding declared)
{
    std::optional<std::string> bytes = read_document_bytes(path);
    if (!bytes)
        return nullptr;
    return parse_document(*bytes, path, options, declared);
}

}  // namespace xmlguard
