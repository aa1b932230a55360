#include "cm_selfextractable/cm_common_utility/text_utils.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <locale.h>

namespace {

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

// A character as \u{hex}.
void append_escaped_character(std::string &out, char32_t c)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
}

// Each byte of an ill-formed sequence as \x{hh}.
void append_escaped_bytes(std::string &out, std::string_view bytes)
{
    for (unsigned char b : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned>(b));
        out += buf;
    }
}

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The invisible format characters that reorder or hide text on a terminal
// (the bidirectional marks, embeddings, overrides and isolates, the zero
// width space and no-break space) and the Unicode line and paragraph
// separators.
bool is_layout_format(char32_t c)
{
    return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// What a text may hold of the characters that end or lay out lines.
enum class Lines {
    Kept, // tab, line feed and the carriage return of a CR LF pair
    None, // one line: each of them escaped
};

// Whether the well-formed character at `at` (c) is escaped by the one rule:
// in a text of lines, tab, line feed and the carriage return of a CR LF
// pair are kept, a carriage return of its own would send the cursor back
// over the line.
bool escaped_character(std::string_view text, std::size_t at, char32_t c, Lines lines)
{
    if (lines == Lines::None)
        return is_control(c) || is_layout_format(c);
    if (c == '\r')
        return at + 1 >= text.size() || text[at + 1] != '\n';
    return (is_control(c) && c != '\t' && c != '\n') || is_layout_format(c);
}

// Appends the character (or ill-formed sequence) at text[at] by the one
// rule.
void append_by_rule(std::string &out, std::string_view text, std::size_t at, const textcodec::Utf8Step &step,
                    Lines lines = Lines::Kept)
{
    if (!step.valid)
        append_escaped_bytes(out, text.substr(at, step.length));
    else if (escaped_character(text, at, step.codePoint, lines))
        append_escaped_character(out, step.codePoint);
    else
        out.append(text, at, step.length);
}

std::string text_by_rule(std::string_view text, Lines lines)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Plain ASCII, the bulk of every log line, goes by in runs.
        std::size_t plain = at;
        while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
               static_cast<unsigned char>(text[plain]) < 0x7F)
            ++plain;
        out.append(text, at, plain - at);
        at = plain;
        if (at == text.size())
            break;
        const textcodec::Utf8Step step = textcodec::next_utf8(text, at);
        append_by_rule(out, text, at, step, lines);
        at += step.length;
    }
    return out;
}

// How much of a text is shown: all of it, or the whole characters within
// max_bytes.
std::size_t shown_length(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text.size();
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t next = at + textcodec::next_utf8(text, at).length;
        if (next > max_bytes)
            break;
        at = next;
    }
    return at;
}

// The marker after a text of total_bytes of which the first shown bytes are
// shown; nothing when all of it is.
std::string cut_marker(std::size_t shown, std::uint64_t total_bytes)
{
    if (shown == total_bytes)
        return {};
    return "...[cut, " + std::to_string(total_bytes) + " bytes in all]";
}

} // namespace

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const textcodec::Utf8Step step = textcodec::next_utf8(text, at);
        switch (step.valid ? step.codePoint : char32_t{0xFFFD}) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            append_by_rule(out, text, at, step);
        }
        at += step.length;
    }
    return out + "\"";
}

std::string log_text(std::string_view text)
{
    return text_by_rule(text, Lines::Kept);
}

std::string one_line_text(std::string_view text)
{
    return text_by_rule(text, Lines::None);
}

std::string document_log_text(std::string bytes)
{
    return log_text(textcodec::decode_owned_document(std::move(bytes), nullptr, textcodec::Unmarked::XmlDetected));
}

std::string bounded_one_line_text(std::string_view text, std::size_t max_bytes)
{
    return bounded_one_line_text(text, max_bytes, text.size());
}

std::string bounded_one_line_text(std::string_view kept, std::size_t max_bytes, std::uint64_t total_bytes)
{
    const std::size_t shown = shown_length(kept, max_bytes);
    return one_line_text(kept.substr(0, shown)) + cut_marker(shown, total_bytes);
}

std::string shown_name(std::string_view name)
{
    return bounded_one_line_text(name, kShownNameBytes);
}

std::string quoted_name(std::string_view name)
{
    const std::size_t shown = shown_length(name, kShownNameBytes);
    return debug_quoted(name.substr(0, shown)) + cut_marker(shown, name.size());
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
        const textcodec::Utf8Step step = textcodec::next_utf8(text, i);
        const char32_t cp = step.codePoint;
        const std::size_t len = step.length;
        if (!step.valid) {
            out.append(text.substr(i, len));
            i += len;
            previous = 0;
            continue;
        }
        const std::size_t next = i + len;
        if (cp < 0x80) {
            out += static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
        } else if (cp == 0x0130) {
            // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to two code points.
            out += 'i';
            textcodec::append_utf8(out, 0x0307);
        } else if (cp == 0x03A3) {
            // GREEK CAPITAL SIGMA: final form at the end of a word.
            char32_t following = 0;
            bool has_following = false;
            if (next < text.size()) {
                const textcodec::Utf8Step after = textcodec::next_utf8(text, next);
                has_following = after.valid;
                following = after.codePoint;
            }
            const bool final_form = previous != 0 && is_cased_letter(previous) &&
                                    !(has_following && is_cased_letter(following));
            textcodec::append_utf8(out, final_form ? 0x03C2 : 0x03C3);
        } else if (loc != nullptr) {
            textcodec::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
        } else {
            out.append(text.substr(i, len));
        }
        previous = cp;
        i = next;
    }
    return out;
}

std::string os_error_text(int err)
{
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}
