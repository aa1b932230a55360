/*
 * Implements the narrow and wide strings on top of the standard ones. Sub-strings, trimming and
 * wrapping are templates shared by both widths, numbers pass through one printf-style helper, and
 * each change of width goes through widen_bytes or narrow_chars. Comparison works on C strings and
 * so stops at the first NUL, while appending and copying keep the full length. The comparison mode
 * travels with copy and move assignment, but assigning plain text or a number leaves the target's
 * mode alone.
 */
#include "activationrule/sp_string.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <stdexcept>

std::wstring widen_bytes(std::string_view bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    // The unsigned loop variable prevents sign extension: byte C3 must become U+00C3, not a
    // negative or huge value.
    for (unsigned char c : bytes)
        out.push_back(static_cast<wchar_t>(c));
    return out;
}

std::string narrow_chars(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    // Characters up to U+00FF survive the trip; a higher one loses its upper bits, so U+20AC
    // becomes the byte AC.
    for (wchar_t c : text)
        out.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
    return out;
}

namespace {

// The text of a C-string view: up to the first NUL.
template <class C>
std::basic_string_view<C> c_view(const std::basic_string<C> &s)
{
    return std::basic_string_view<C>(s.c_str());
}

template <class... A>
std::string format_number(const char *format, A... args)
{
    // snprintf cuts the result at 71 characters and still terminates it. With the formats used
    // here, only a very large double gets that long.
    char buffer[72] = {};
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// At least four upper-case hexadecimal digits: 255 gives "00FF" and 65536 gives "10000". The cast
// keeps all 64 bits where unsigned long is that wide, as on 64-bit Linux.
std::string format_u64(std::uint64_t v) { return format_number("%.4lX", static_cast<unsigned long>(v)); }

template <class S>
S substring_of(const S &text, std::int64_t position, std::size_t count)
{
    S result;
    // A failed find converts to -1 and so gives an empty result. Other negative positions turn
    // into huge unsigned values and throw, while a position equal to the size is valid and gives
    // empty text.
    if (position != -1) {
        if (static_cast<std::uint64_t>(position) > text.size())
            throw std::out_of_range("basic_string::substr");
        result.assign(text, static_cast<std::size_t>(position), count);
    }
    result.SetCompareMode(text.GetCompareMode());
    return result;
}

template <class S>
S trim_of(const S &text)
{
    if (c_view(text).empty())
        return text;
    // Blanks alone are trimmed, not tabs or line breaks. For "  ab " the first kept index is 2 and
    // the last is 3, so two characters are copied. The copy starts in the default comparison mode,
    // and a text of nothing but blanks becomes empty.
    const auto first = text.find_first_not_of(' ');
    S result;
    if (first != S::npos)
        result.assign(text, first, text.find_last_not_of(' ') - first + 1);
    return result;
}

// Turns blanks into line breaks so that lines stay within the width where a
// blank allows it (the walk of the line start and the known break follows
// the library's long-standing behaviour, backward blank search included).
template <class S>
S wrap_of(const S &text, std::size_t width)
{
    S result(text);
    result.SetCompareMode(text.GetCompareMode());
    // Past this check the width is below the text size, so the casts to long are harmless. A text
    // without blanks cannot be wrapped.
    if (width >= text.size() || text.find(' ') == S::npos)
        return result;
    using CharT = typename S::value_type;
    const long len = static_cast<long>(text.size());
    const long w = static_cast<long>(width);
    // Starting at -1 makes the first limit width - 1. "aa bb cc" at width 5 searches back from
    // index 4, breaks at the blank at 2 and moves the line start to 3; the five characters left
    // fit, giving "aa" and "bb cc".
    long s = -1;
    long b = -1;  // -1: no known break
    auto next_break = [&](long from) {
        auto p = result.find(CharT('\n'), static_cast<std::size_t>(from < 0 ? 0 : from));
        return p == S::npos ? -1L : static_cast<long>(p);
    };
    // The backward search may find a blank before the current line start and move it back, so
    // progress alone does not bound the loop; the guard does.
    for (long guard = 4 * len + 16; len - s > w && guard > 0; --guard) {
        // A break already inside this line ends it, so the walk goes on behind it without adding
        // another.
        if (b >= 0 && b < s + w) {
            s = b + 1;
            b = next_break(s);
            continue;
        }
        b = next_break(s);
        const long limit = s + w;
        // Width 0 makes the first limit -1, which as an unsigned position would search the whole
        // text.
        const auto blank = limit < 0 ? S::npos : result.rfind(CharT(' '), static_cast<std::size_t>(limit));
        if (blank == S::npos) {
            // No blank up to the limit: the long word stays whole and the walk moves on.
            s += w + 1;
        } else {
            // Overwriting the blank keeps the length, so the stored positions stay valid, and the
            // same blank cannot be found again.
            result[blank] = CharT('\n');
            s = static_cast<long>(blank) + 1;
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// SPString

SPString::SPString(const char *text) : std::string(text == nullptr ? throw std::logic_error(
                                                                         "basic_string: construction from null is not valid")
                                                                   : text)
{
}

// A null wide text gives an empty string here, whereas the narrow constructor throws.
SPString::SPString(const wchar_t *text)
{
    if (text != nullptr)
        assign(narrow_chars(text));
}

SPString::SPString(std::uint32_t value) : std::string(format_number("%.4X", value)) {}
SPString::SPString(std::uint64_t value) : std::string(format_u64(value)) {}
SPString::SPString(float value) : std::string(format_number("%f", static_cast<double>(value))) {}
SPString::SPString(double value) : std::string(format_number("%f", value)) {}

SPString &SPString::operator=(const SPString &other)
{
    if (this != &other) {
        assign(other);
        m_mode = other.m_mode;
    }
    return *this;
}

SPString &SPString::operator=(SPString &&other) noexcept
{
    if (this != &other) {
        std::string::operator=(std::move(other));
        // Moving the base part leaves the mode of the source intact, so it can still be read here.
        m_mode = other.m_mode;
    }
    return *this;
}

SPString &SPString::operator=(const std::string &text)
{
    assign(text);
    return *this;
}

SPString &SPString::operator=(const char *text)
{
    if (text == nullptr)
        throw std::logic_error("basic_string: construction from null is not valid");
    assign(text);
    return *this;
}

SPString &SPString::operator=(std::uint32_t value) { return *this = format_number("%.4X", value); }
SPString &SPString::operator=(std::uint64_t value) { return *this = format_u64(value); }
SPString &SPString::operator=(float value) { return *this = format_number("%f", static_cast<double>(value)); }
SPString &SPString::operator=(double value) { return *this = format_number("%f", value); }

SPString &SPString::operator+=(const SPString &other)
{
    append(other);
    return *this;
}

// The left side is taken up to its first NUL and the right side in full. The result has the
// default comparison mode, whatever the operands have.
SPString SPString::operator+(const SPString &other) const
{
    SPString result(std::string(c_view(*this)));
    result.append(other);
    return result;
}

SPString SPString::operator+(const char *text) const { return *this + SPString(text); }

// Operators pass the left operand's mode, so that side decides when the two differ.
int SPString::Compare(const SPString &other, std::int32_t mode) const
{
    return mode == 2 ? ::strcasecmp(c_str(), other.c_str()) : std::strcmp(c_str(), other.c_str());
}

bool SPString::operator==(const char *text) const { return Compare(SPString(text)) == 0; }
// The temporary on the left has the default mode, so this order compares case-sensitively even if
// s is set to ignore case.
bool operator==(const char *text, const SPString &s) { return SPString(text) == s; }

SPString SPString::SubString(std::int64_t position, std::size_t count) const
{
    return substring_of(*this, position, count);
}

SPString SPString::Trim() const { return trim_of(*this); }
SPString SPString::Wrap(std::size_t width) const { return wrap_of(*this, width); }

void SPString::ReplaceAll(const SPString &from, const SPString &to)
{
    // An empty search text matches at every position and would keep the loop running.
    if (from.empty())
        return;
    std::size_t pos = 0;
    while ((pos = find(from, pos)) != npos) {
        replace(pos, from.size(), to);
        // Stepping over the inserted text stops it from being replaced again: "a" to "aa" turns
        // "aba" into "aabaa". The search is exact and ignores the comparison mode.
        pos += to.size();
    }
}

wchar_t *SPString::ToWide(wchar_t *buffer, std::size_t capacity) const
{
    // The terminator needs room too, so five characters require a capacity of six.
    if (buffer == nullptr || capacity <= size())
        return nullptr;
    const std::wstring wide = widen_bytes(*this);
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return buffer;
}

std::ostream &operator<<(std::ostream &out, const SPString &s)
{
    // Without the cast this operator would call itself.
    out << static_cast<const std::string &>(s);
    return out.flush();
}

// ---------------------------------------------------------------------------
// SPUString

SPUString::SPUString(const wchar_t *text)
    : std::wstring(text == nullptr ? throw std::logic_error("basic_string: construction from null is not valid")
                                   : text)
{
}

SPUString::SPUString(const char *text)
    : std::wstring(text == nullptr ? throw std::logic_error("basic_string: construction from null is not valid")
                                   : widen_bytes(text))
{
}

SPUString::SPUString(const std::string &text) : std::wstring(widen_bytes(text)) {}
SPUString::SPUString(std::uint32_t value) : std::wstring(widen_bytes(format_number("%.4X", value))) {}
// Signed values print in decimal and unsigned ones in hexadecimal: 10 gives "0010" as int32 but
// "000A" as uint32.
SPUString::SPUString(std::int32_t value) : std::wstring(widen_bytes(format_number("%.4d", value))) {}
SPUString::SPUString(std::uint64_t value) : std::wstring(widen_bytes(format_u64(value))) {}
SPUString::SPUString(float value) : std::wstring(widen_bytes(format_number("%f", static_cast<double>(value)))) {}
SPUString::SPUString(double value) : std::wstring(widen_bytes(format_number("%f", value))) {}

SPUString &SPUString::operator=(const SPUString &other)
{
    if (this != &other) {
        assign(other);
        m_mode = other.m_mode;
    }
    return *this;
}

SPUString &SPUString::operator=(SPUString &&other) noexcept
{
    if (this != &other) {
        std::wstring::operator=(std::move(other));
        m_mode = other.m_mode;
    }
    return *this;
}

SPUString &SPUString::operator=(const std::wstring &text)
{
    assign(text);
    return *this;
}

SPUString &SPUString::operator=(const wchar_t *text)
{
    if (text == nullptr)
        throw std::logic_error("basic_string: construction from null is not valid");
    assign(text);
    return *this;
}

SPUString &SPUString::operator=(const std::string &text)
{
    assign(widen_bytes(text));
    return *this;
}

// A null clears the text, while the constructor from the same type throws.
SPUString &SPUString::operator=(const char *text)
{
    if (text == nullptr)
        clear();
    else
        assign(widen_bytes(text));
    return *this;
}

SPUString &SPUString::operator=(std::uint32_t value) { return *this = format_number("%.4X", value); }
SPUString &SPUString::operator=(std::uint64_t value) { return *this = format_u64(value); }
SPUString &SPUString::operator=(float value) { return *this = format_number("%f", static_cast<double>(value)); }
SPUString &SPUString::operator=(double value) { return *this = format_number("%f", value); }

SPUString &SPUString::operator+=(const SPUString &other)
{
    append(other);
    return *this;
}

SPUString SPUString::operator+(const SPUString &other) const
{
    SPUString result(std::wstring(c_view(*this)));
    result.append(other);
    return result;
}

SPUString SPUString::operator+(const wchar_t *text) const { return *this + SPUString(text); }

int SPUString::Compare(const SPUString &other, std::int32_t mode) const
{
    return mode == 2 ? ::wcscasecmp(c_str(), other.c_str()) : std::wcscmp(c_str(), other.c_str());
}

SPUString SPUString::SubString(std::int64_t position, std::size_t count) const
{
    return substring_of(*this, position, count);
}

SPUString SPUString::Trim() const { return trim_of(*this); }
SPUString SPUString::Wrap(std::size_t width) const { return wrap_of(*this, width); }

std::int32_t SPUString::HexValue() const
{
    if (empty())
        return -1;
    unsigned int value = 0;
    if (std::swscanf(c_str(), L"%X", &value) != 1)
        return 0;
    // "1F" gives 31. "FFFFFFFF" gives -1, the same value as an empty text, so check for emptiness
    // first where that matters.
    return static_cast<std::int32_t>(value);
}

std::ostream &operator<<(std::ostream &out, const SPUString &s)
{
    out << narrow_chars(s);
    return out.flush();
}
