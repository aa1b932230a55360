#include "cm_selfextractable/cm_common_utility/text_utils.h"

#include <clocale>
#include <cstdio>
#include <cstdint>
#include <cwctype>
#include <locale.h>

namespace {

// Decodes one UTF-8 sequence at text[i]. Returns its length and the code
// point, or 0 when the sequence is invalid.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t &cp)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

locale_t utf8_locale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

bool is_cased_letter(char32_t cp)
{
    locale_t loc = utf8_locale();
    if (loc == nullptr)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return iswalpha_l(static_cast<wint_t>(cp), loc) != 0 &&
           (iswupper_l(static_cast<wint_t>(cp), loc) != 0 || iswlower_l(static_cast<wint_t>(cp), loc) != 0);
}

} // namespace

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

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string lower_ascii(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string lowercase_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8_locale();
    std::size_t i = 0;
    char32_t previous = 0;
    while (i < text.size()) {
        char32_t cp;
        const std::size_t len = decode_utf8(text, i, cp);
        if (len == 0) {
            out += text[i];
            ++i;
            previous = 0;
            continue;
        }
        const std::size_t next = i + len;
        if (cp < 0x80) {
            out += static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
        } else if (cp == 0x0130) {
            // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to two code points.
            out += 'i';
            append_utf8(out, 0x0307);
        } else if (cp == 0x03A3) {
            // GREEK CAPITAL SIGMA: final form at the end of a word.
            char32_t following = 0;
            bool has_following = next < text.size() && decode_utf8(text, next, following) != 0;
            const bool final_form = previous != 0 && is_cased_letter(previous) &&
                                    !(has_following && is_cased_letter(following));
            append_utf8(out, final_form ? 0x03C2 : 0x03C3);
        } else if (loc != nullptr) {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
        } else {
            out.append(text.substr(i, len));
        }
        previous = cp;
        i = next;
    }
    return out;
}

std::string xml_escape(std::string_view text, std::string_view also)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const char *entity = nullptr;
        switch (c) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        case '\n': entity = "&#xA;"; break;
        case '\r': entity = "&#xD;"; break;
        case '\t': entity = "&#x9;"; break;
        default: break;
        }
        const bool always = c == '&' || c == '<' || c == '>';
        if (entity && (always || also.find(c) != std::string_view::npos))
            out += entity;
        else
            out.push_back(c);
    }
    return out;
}
