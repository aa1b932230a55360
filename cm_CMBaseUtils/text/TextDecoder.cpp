#include "cm_CMBaseUtils/text/TextDecoder.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace textcodec {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view bytes, std::size_t i)
{
    return static_cast<unsigned char>(bytes[i]);
}

bool is_high_surrogate(char32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(char32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The well-formed ranges of the second byte of a multi-byte sequence, by
// its lead byte (the later bytes are always 80 to BF).
struct LeadForm {
    std::size_t length; // 0: not a lead byte
    unsigned char low;  // allowed range of the second byte
    unsigned char high;
};

LeadForm lead_form(unsigned char b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF}; // no overlong form
    if (b == 0xED)
        return {3, 0x80, 0x9F}; // no surrogate
    if (b >= 0xE1 && b <= 0xEF)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF}; // no overlong form
    if (b == 0xF4)
        return {4, 0x80, 0x8F}; // nothing above U+10FFFF
    if (b >= 0xF1 && b <= 0xF3)
        return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// True when the eight UTF-16 code units at `p` (16 bytes) are all ASCII:
// every high byte zero and every low byte below 0x80.
bool ascii_units(const char *p, bool bigEndian)
{
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::memcpy(&first, p, 8);
    std::memcpy(&second, p + 8, 8);
    // Bytes in memory order: the mask of the bits that must be clear.
    std::uint64_t mask = 0;
    const unsigned char pair[2] = {static_cast<unsigned char>(bigEndian ? 0xFF : 0x80),
                                   static_cast<unsigned char>(bigEndian ? 0x80 : 0xFF)};
    for (int k = 0; k < 4; ++k)
        std::memcpy(reinterpret_cast<char *>(&mask) + 2 * k, pair, 2);
    return ((first | second) & mask) == 0;
}

// The low bytes of the eight ASCII code units at `p`.
void narrow_units(char *to, const char *p, bool bigEndian)
{
    const std::size_t low = bigEndian ? 1 : 0;
    for (std::size_t k = 0; k < 8; ++k)
        to[k] = p[2 * k + low];
}

} // namespace

Detection detect_encoding(std::string_view bytes, Unmarked unmarked)
{
    using namespace std::string_view_literals;
    if (bytes.starts_with("\xEF\xBB\xBF"sv))
        return {Encoding::Utf8, 3};
    if (bytes.starts_with("\xFF\xFE"sv))
        return {Encoding::Utf16LE, 2};
    if (bytes.starts_with("\xFE\xFF"sv))
        return {Encoding::Utf16BE, 2};
    if (unmarked == Unmarked::XmlDetected && bytes.starts_with("\0<"sv))
        return {Encoding::Utf16BE, 0};
    if (unmarked == Unmarked::XmlDetected && bytes.starts_with("<\0"sv) && !bytes.starts_with("<\0\0\0"sv))
        return {Encoding::Utf16LE, 0};
    return {Encoding::Utf8, 0};
}

std::string decode_document(std::string_view bytes, bool *wellFormed, Unmarked unmarked)
{
    DocumentDecoder decoder(bytes.size(), unmarked);
    decoder.decode(bytes, true);
    if (wellFormed != nullptr)
        *wellFormed = decoder.well_formed();
    return decoder.take_text();
}

std::string decode_owned_document(std::string bytes, bool *wellFormed, Unmarked unmarked)
{
    const Detection d = detect_encoding(bytes, unmarked);
    if (d.encoding != Encoding::Utf8 || !is_valid_utf8(std::string_view(bytes).substr(d.markBytes)))
        return decode_document(std::string_view(bytes), wellFormed, unmarked);
    if (wellFormed != nullptr)
        *wellFormed = true;
    std::string text = std::move(bytes);
    text.erase(0, d.markBytes);
    return text;
}

Utf8Step next_utf8(std::string_view bytes, std::size_t at)
{
    const unsigned char b0 = byte_at(bytes, at);
    if (b0 < 0x80)
        return {b0, 1, true};
    const LeadForm form = lead_form(b0);
    if (form.length == 0)
        return {kReplacement, 1, false};
    char32_t cp = b0 & (form.length == 2 ? 0x1F : form.length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < form.length; ++k) {
        if (at + k >= bytes.size())
            return {kReplacement, k, false};
        const unsigned char b = byte_at(bytes, at + k);
        const unsigned char low = k == 1 ? form.low : 0x80;
        const unsigned char high = k == 1 ? form.high : 0xBF;
        if (b < low || b > high)
            return {kReplacement, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, form.length, true};
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        if (byte_at(bytes, i) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Step step = next_utf8(bytes, i);
        if (!step.valid)
            return false;
        i += step.length;
    }
    return true;
}

namespace {

// The decoders of one piece of text, appending to `out` and clearing
// `clean` at the first replacement. Each decodes from the start of `bytes`
// and returns how many bytes it took: all of them when `last`, else it
// stops where the bytes left might hold only the start of a character, so
// that the caller can give them again at the front of the next piece. A
// character is decided by at most four bytes (one UTF-8 sequence, or a
// UTF-16 unit and the one after it), so a text decoded piece by piece is
// the text decoded whole.

std::size_t utf8_into(std::string &out, std::string_view bytes, bool last, bool &clean)
{
    const std::size_t end = last ? bytes.size() : bytes.size() >= 4 ? bytes.size() - 3 : 0;
    std::size_t i = 0;
    while (i < end) {
        if (byte_at(bytes, i) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        const Utf8Step step = next_utf8(bytes, i);
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            append_utf8(out, kReplacement);
        clean = clean && step.valid;
        i += step.length;
    }
    return i;
}

std::size_t utf16_into(std::string &out, std::string_view unitBytes, bool bigEndian, bool last, bool &clean)
{
    const std::size_t units = unitBytes.size() / 2;
    auto unit_at = [&](std::size_t i) -> char32_t {
        const unsigned char first = byte_at(unitBytes, 2 * i);
        const unsigned char second = byte_at(unitBytes, 2 * i + 1);
        return bigEndian ? (char32_t{first} << 8 | second) : (char32_t{second} << 8 | first);
    };
    // Unless this is the last piece, the last unit waits for the next one.
    const std::size_t end = last ? units : units > 0 ? units - 1 : 0;
    // Runs of ASCII (nearly all of a manifest) are gathered in a small
    // buffer and appended a piece at a time rather than a byte at a time;
    // eight units at a time where all eight are ASCII.
    char ascii[1024];
    std::size_t held = 0;
    std::size_t i = 0;
    for (; i < end; ++i) {
        if (i + 8 <= units && ascii_units(unitBytes.data() + 2 * i, bigEndian)) {
            if (held + 8 > sizeof ascii) {
                out.append(ascii, held);
                held = 0;
            }
            narrow_units(ascii + held, unitBytes.data() + 2 * i, bigEndian);
            held += 8;
            i += 7;
            continue;
        }
        const char32_t u = unit_at(i);
        if (u < 0x80) {
            // Eight units at a time may have filled the buffer to its end.
            if (held == sizeof ascii) {
                out.append(ascii, held);
                held = 0;
            }
            ascii[held++] = static_cast<char>(u);
            continue;
        }
        out.append(ascii, held);
        held = 0;
        if (is_high_surrogate(u) && i + 1 < units && is_low_surrogate(unit_at(i + 1))) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit_at(i + 1) - 0xDC00));
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            append_utf8(out, kReplacement);
            clean = false;
        } else {
            append_utf8(out, u);
        }
    }
    out.append(ascii, held);
    if (!last)
        return 2 * i;
    // A last byte of an odd-length text is no code unit.
    if (unitBytes.size() % 2 != 0)
        clean = false;
    return unitBytes.size();
}

} // namespace

std::string lossy_utf8(std::string_view bytes, bool *wellFormed)
{
    bool clean = true;
    std::string out;
    out.reserve(bytes.size());
    utf8_into(out, bytes, true, clean);
    if (wellFormed != nullptr)
        *wellFormed = clean;
    return out;
}

std::string decode_utf16(std::string_view unitBytes, bool bigEndian, bool *wellFormed)
{
    bool clean = true;
    std::string out;
    const std::size_t units = unitBytes.size() / 2;
    out.reserve(units + units / 2);
    utf16_into(out, unitBytes, bigEndian, true, clean);
    if (wellFormed != nullptr)
        *wellFormed = clean;
    return out;
}

DocumentDecoder::DocumentDecoder(std::size_t expectedBytes, Unmarked unmarked)
    : expected_(expectedBytes), unmarked_(unmarked)
{
}

std::size_t DocumentDecoder::decode(std::string_view bytes, bool last)
{
    std::size_t used = 0;
    if (!detected_) {
        // Every encoding is decided by the first four bytes.
        if (!last && bytes.size() < 4)
            return 0;
        const Detection d = detect_encoding(bytes, unmarked_);
        encoding_ = d.encoding;
        detected_ = true;
        used = d.markBytes;
        const std::size_t rest = expected_ > used ? expected_ - used : 0;
        text_.reserve(encoding_ == Encoding::Utf8 ? rest : rest / 2 + rest / 4);
    }
    const std::string_view rest = bytes.substr(used);
    if (encoding_ == Encoding::Utf8)
        return used + utf8_into(text_, rest, last, clean_);
    return used + utf16_into(text_, rest, encoding_ == Encoding::Utf16BE, last, clean_);
}

std::u16string utf8_to_utf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, i);
        i += step.length;
        if (step.codePoint < 0x10000) {
            out.push_back(static_cast<char16_t>(step.codePoint));
        } else {
            const char32_t v = step.codePoint - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

void append_utf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string xml_characters(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = next_utf8(bytes, i);
        const char32_t cp = step.codePoint;
        const bool allowed =
            step.valid && (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r') && cp != 0xFFFE && cp != 0xFFFF;
        if (allowed)
            out.append(bytes.substr(i, step.length));
        else
            append_utf8(out, kReplacement);
        i += step.length;
    }
    return out;
}

namespace {

// The entity for an ASCII character, or null when it is written as it is:
// '&', '<' and '>' always, the others of attribute values when in `also`.
const char *xml_entity(char c, std::string_view also)
{
    const char *entity = nullptr;
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        entity = "&quot;";
        break;
    case '\'':
        entity = "&apos;";
        break;
    case '\n':
        entity = "&#xA;";
        break;
    case '\r':
        entity = "&#xD;";
        break;
    case '\t':
        entity = "&#x9;";
        break;
    default:
        return nullptr;
    }
    return also.find(c) != std::string_view::npos ? entity : nullptr;
}

// The bytes that the escaper writes as they stand whatever `also` holds:
// printable ASCII other than the five markup characters. One look-up a byte
// instead of seven comparisons: every value of a large document passes here.
constexpr std::array<bool, 256> kPlainXmlBytes = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x80; ++b)
        plain[b] = b != '&' && b != '<' && b != '>' && b != '"' && b != '\'';
    return plain;
}();

bool plain_xml_byte(unsigned char b)
{
    return kPlainXmlBytes[b];
}

} // namespace

// One pass, straight into the caller's text: the rule of xml_characters and
// the entities together, runs of plain bytes copied at once.
void append_xml_escaped(std::string &out, std::string_view text, std::string_view also)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t plain = i;
        while (plain < text.size() && plain_xml_byte(byte_at(text, plain)))
            ++plain;
        out.append(text.substr(i, plain - i));
        i = plain;
        if (i == text.size())
            break;
        const Utf8Step step = next_utf8(text, i);
        const char32_t cp = step.codePoint;
        const bool allowed =
            step.valid && (cp >= 0x20 || cp == '\t' || cp == '\n' || cp == '\r') && cp != 0xFFFE && cp != 0xFFFF;
        if (!allowed) {
            append_utf8(out, kReplacement);
        } else if (step.length > 1) {
            out.append(text.substr(i, step.length));
        } else if (const char *entity = xml_entity(text[i], also)) {
            out += entity;
        } else {
            out.push_back(text[i]);
        }
        i += step.length;
    }
}

std::string xml_escape(std::string_view text, std::string_view also)
{
    std::string out;
    out.reserve(text.size());
    append_xml_escaped(out, text, also);
    return out;
}

} // namespace textcodec
