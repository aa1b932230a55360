/*
 * Implements a string of UTF-16 units on top of std::u16string, with conversions to and from
 * UTF-8, wide text and numbers. Narrow text enters mostly through FromUtf8 and leaves through
 * GetUTF8String, which the formatting and trimming code also uses to work on bytes. Searching,
 * splitting and replacing work on the units directly. Null C strings count as empty in the
 * constructors, and so in the operators built on them. Copy construction differs from assignment
 * and moving in how it treats a zero unit, which matters when returning or storing strings.
 */
#include "zlq/zlq_string.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

namespace {

ZLQString FromUtf8(const char *text)
{
    return ZLQString(text, ZLQString::ZLQ_ENCODING_UTF8);
}

ZLQString FromUtf8(const std::string &text)
{
    // The 8-bit constructors end at the first zero byte, as the C text does.
    return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8);
}

// Checks a printf-style format for exactly one integer conversion and tells
// whether it takes a 64-bit argument. A format that cannot safely take one
// integer is refused.
bool ParseIntegerFormat(const std::string &format, bool &wide)
{
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        ++i;
        if (i < format.size() && format[i] == '%')
            continue;
        while (i < format.size() && std::strchr("-+ #0'", format[i]) != nullptr)
            ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
            ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                ++i;
        }
        bool isWide = false;
        // The index is at most format.size() here, a position compare accepts, so a format ending
        // in "%" gets past this test and is refused below.
        if (format.compare(i, 2, "hh") == 0)
            i += 2;
        else if (format.compare(i, 2, "ll") == 0) {
            i += 2;
            isWide = true;
        } else if (i < format.size() && format[i] == 'h')
            ++i;
        else if (i < format.size() && std::strchr("ljztq", format[i]) != nullptr) {
            // These length modifiers name types that are 64 bits wide on 64-bit Linux, so the
            // value is passed as long long.
            ++i;
            isWide = true;
        }
        // Refuses conversions that would read something other than one integer, such as %s and %n.
        // "%*d" fails here too, as the star would take an argument of its own.
        if (i >= format.size() || std::strchr("diouxXc", format[i]) == nullptr)
            return false;
        // %lc expects a wide character type, not a 64-bit integer.
        if (format[i] == 'c' && isWide)
            return false;
        wide = isWide;
        ++conversions;
    }
    // "%d%%" passes with one conversion; "%d %d" would read a missing argument and "100%%" takes
    // none, so both are refused.
    return conversions == 1;
}

void AppendFormatted(ZLQString &target, const ZLQString &format, long long value, size_t capacity)
{
    const std::string fmt = format.GetUTF8String();
    bool wide = false;
    // A refused format leaves the target unchanged.
    if (!ParseIntegerFormat(fmt, wide))
        return;
    // Longer output is cut to capacity - 1 characters, so a capacity of 100 allows 99.
    std::vector<char> buffer(capacity, '\0');
    int written;
    // The argument type must match the format. Without a 64-bit modifier the value is narrowed to
    // int first: 4294967297 with "%d" appends 1.
    if (wide)
        written = std::snprintf(buffer.data(), capacity, fmt.c_str(), value);
    else
        written = std::snprintf(buffer.data(), capacity, fmt.c_str(), static_cast<int>(value));
    if (written < 0)
        return;
    target += FromUtf8(buffer.data());
}

const char kSpecialCharacters[] = "~`!@#$%^&*()_+{}:\"<>?/.,';][=-|\\";
const char kImpermissibleFileNameCharacters[] = "\\/:?%*<\">|";

} // namespace

ZLQString::ZLQString() = default;

ZLQString::ZLQString(const wchar_t *text)
{
    if (text == nullptr)
        return;
    // Each wide character becomes exactly one unit made of its low 16 bits; no surrogate pairs are
    // formed.
    for (; *text != L'\0'; ++text)
        push_back(static_cast<char16_t>(static_cast<unsigned long>(*text) & 0xFFFF));
}

ZLQString::ZLQString(const std::u16string &units) : std::u16string(units) {}

// Copying stops at the first zero unit: the units a, 0, b copy as just a. Without a zero, find
// returns npos and substr takes everything.
ZLQString::ZLQString(const ZLQString &other)
    : std::u16string(other.substr(0, other.find(u'\0')))
{
}

ZLQString::ZLQString(ZLQString &&other) noexcept : std::u16string(std::move(other)) {}

ZLQString::ZLQString(const char *text, ZLQCharEncodingType encoding)
{
    if (text == nullptr)
        return;
    if (encoding == ZLQ_ENCODING_SINGLE_BYTE) {
        for (; *text != '\0'; ++text) {
            // The byte is sign-extended, so 0xE9 becomes the unit 0xFFE9, while bytes below 0x80
            // keep their value.
            const signed char byte = static_cast<signed char>(*text);
            push_back(static_cast<char16_t>(static_cast<int>(byte) & 0xFFFF));
        }
    } else if (encoding == ZLQ_ENCODING_UTF8) {
        append(textcodec::utf8_to_utf16(text));
    }
}

ZLQString::~ZLQString() = default;

ZLQString &ZLQString::operator=(const ZLQString &other)
{
    // Unlike the copy constructor, assignment keeps zero units and what follows them.
    std::u16string::operator=(static_cast<const std::u16string &>(other));
    return *this;
}

ZLQString &ZLQString::operator=(ZLQString &&other) noexcept
{
    std::u16string::operator=(std::move(static_cast<std::u16string &>(other)));
    return *this;
}

std::string ZLQString::GetUTF8String() const
{
    std::string out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) {
        const unsigned u = static_cast<unsigned>((*this)[i]);
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            // Two bytes carry 5 and 6 bits: 0xE9 gives C3 A9.
            out.push_back(static_cast<char>(0xC0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < size()
                   && (*this)[i + 1] >= 0xDC00 && (*this)[i + 1] <= 0xDFFF) {
            const unsigned low = static_cast<unsigned>((*this)[i + 1]);
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600, written as F0 9F 98 80.
            const unsigned c = 0x10000 + ((u & 0x3FF) << 10) + (low & 0x3FF);
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            // The low surrogate has been used, so the loop must not encode it again.
            ++i;
        } else {
            // Besides ordinary three-byte characters, a surrogate without its partner lands here
            // and is encoded by itself: D800 gives ED A0 80.
            out.push_back(static_cast<char>(0xE0 | (u >> 12)));
            out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
        }
    }
    return out;
}

std::wstring ZLQString::GetWstring() const
{
    std::wstring out;
    out.reserve(size());
    // Units are widened one by one, so a surrogate pair stays two wide characters.
    for (char16_t unit : *this)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned>(unit)));
    return out;
}

int ZLQString::GetCString(char *buffer, unsigned long &length)
{
    if (buffer == nullptr || length == 0)
        return 1;
    const std::string text = GetUTF8String();
    // On entry length is the buffer's capacity and must cover the terminating zero: "abc" needs 4.
    // On success it becomes the byte count without the zero, 3; on failure buffer and length stay
    // untouched.
    if (text.size() + 1 > length)
        return 1;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    length = text.size();
    return 0;
}

ZLQString::size_type ZLQString::GetNPos()
{
    return npos;
}

bool ZLQString::ContainsAny(const ZLQString &set, unsigned int start) const
{
    if (set.empty() || start >= size())
        return false;
    return find_first_of(set, start) != npos;
}

ZLQString ZLQString::SubString(unsigned long start, unsigned long count) const
{
    // Lets an empty string accept any start; substr would throw for a start above 0.
    if (empty())
        return ZLQString();
    return ZLQString(substr(start, count)); // out_of_range when start > size()
}

bool ZLQString::SubStrings(const ZLQString &delimiters, std::vector<ZLQString> &pieces) const
{
    if (delimiters.empty())
        return false;
    // Runs of delimiters count as one and those at the ends give no empty pieces: ",a,,b," split
    // at "," yields a and b. Pieces are added after what the vector already holds.
    size_type begin = find_first_not_of(delimiters);
    while (begin != npos) {
        const size_type end = find_first_of(delimiters, begin);
        pieces.emplace_back(substr(begin, end == npos ? npos : end - begin));
        if (end == npos)
            break;
        begin = find_first_not_of(delimiters, end);
    }
    return true;
}

ZLQString ZLQString::TrimWhiteSpaces(const ZLQString &set) const
{
    const std::string text = GetUTF8String();
    const std::string bytes = set.GetUTF8String();
    const size_t first = text.find_first_not_of(bytes);
    // Text made up entirely of trimmed bytes, or empty text, gives an empty result.
    if (first == std::string::npos)
        return ZLQString();
    const size_t last = text.find_last_not_of(bytes);
    // With "xxabx" and the set "x", first is 2 and last is 3, so two bytes remain: "ab".
    return FromUtf8(text.substr(first, last - first + 1));
}

ZLQString &ZLQString::ReplaceAll(const ZLQString &find, const ZLQString &replacement)
{
    // An empty search text would match at every position, so nothing is replaced.
    if (find.empty())
        return *this;
    if (replacement.find(static_cast<const std::u16string &>(find)) != npos) {
        // Searching again from the start would find the replacement itself
        // forever: replace each occurrence of the original text once.
        size_type pos = this->find(static_cast<const std::u16string &>(find));
        while (pos != npos) {
            replace(pos, find.size(), replacement);
            // Continues behind the inserted text: replacing "a" by "aa" turns "aba" into "aabaa"
            // and stops.
            pos = this->find(static_cast<const std::u16string &>(find), pos + replacement.size());
        }
        return *this;
    }
    // Every pass looks for the first occurrence from the beginning. Nothing
    // before the last replacement can have changed except for the units just
    // in front of it, so the search resumes there with the same outcome.
    size_type pos = this->find(static_cast<const std::u16string &>(find));
    unsigned long passes = 0;
    // Bounds the rewriting at 16777216 passes, as replacements can join their neighbours into new
    // matches.
    const unsigned long maxPasses = 1UL << 24;
    while (pos != npos && passes++ < maxPasses) {
        replace(pos, find.size(), replacement);
        // A new match can start at most find.size() - 1 units before the replacement. With a
        // search text of 3 units and pos 5 the search resumes at 3; near the front it resumes at
        // 0. So "aaaa" with "aa" replaced by "a" shrinks step by step to "a".
        const size_type resume = pos >= find.size() - 1 ? pos - (find.size() - 1) : 0;
        pos = this->find(static_cast<const std::u16string &>(find), resume);
    }
    return *this;
}

int ZLQString::AppendNumber(int value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    *this += FromUtf8(buffer);
    return 0;
}

int ZLQString::AppendNumber(int value, const ZLQString &format)
{
    AppendFormatted(*this, format, value, 100);
    return 0;
}

int ZLQString::AppendUNumber(unsigned int value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u", value);
    *this += FromUtf8(buffer);
    return 0;
}

int ZLQString::AppendNumber(long long value)
{
    // Enough for the longest result, 20 characters for the smallest 64-bit value with its sign,
    // plus the zero.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld", value);
    *this += FromUtf8(buffer);
    return 0;
}

int ZLQString::AppendNumber(long long value, const ZLQString &format)
{
    AppendFormatted(*this, format, value, 1000);
    return 0;
}

int ZLQString::AppendUNumber(unsigned long long value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%llu", value);
    *this += FromUtf8(buffer);
    return 0;
}

int ZLQString::GetIntValue(std::ios_base &(*base)(std::ios_base &)) const
{
    std::wistringstream stream(GetWstring());
    if (base != nullptr)
        stream >> base;
    // Reading as unsigned lets all 32 bits be given: "FFFFFFFF" with std::hex returns -1. Text
    // that does not start with a number returns 0, and a null base means decimal.
    unsigned int value = 0;
    stream >> value;
    return static_cast<int>(value);
}

double ZLQString::GetDoubleValue() const
{
    std::wistringstream stream(GetWstring());
    // Stays 0.0 when no number can be read. Text after the number is ignored, so "12.5 kg" gives
    // 12.5.
    double value = 0.0;
    stream >> value;
    return value;
}

bool ZLQString::ContainsSpecialCharacters() const
{
    return ContainsAny(FromUtf8(kSpecialCharacters), 0);
}

bool ZLQString::IsPermissableFileName() const
{
    if (empty())
        return false;
    // Uses the shorter character list: "a_b.txt" passes here, although ContainsSpecialCharacters
    // is true for it.
    return !ContainsAny(FromUtf8(kImpermissibleFileNameCharacters), 0);
}

bool operator==(const wchar_t *left, const ZLQString &right)
{
    // The casts select the comparison of std::u16string, which looks at the full length, zero
    // units included.
    return static_cast<const std::u16string &>(ZLQString(left)) == static_cast<const std::u16string &>(right);
}

bool operator==(const ZLQString &left, const wchar_t *right)
{
    return right == left;
}

bool operator==(const char *left, const ZLQString &right)
{
    return static_cast<const std::u16string &>(FromUtf8(left)) == static_cast<const std::u16string &>(right);
}

bool operator==(const ZLQString &left, const char *right)
{
    return right == left;
}

ZLQString operator+(const wchar_t *left, const ZLQString &right)
{
    ZLQString result(left);
    result.append(right);
    return result;
}

ZLQString operator+(const ZLQString &left, const wchar_t *right)
{
    ZLQString result;
    // assign keeps zero units in left, where copy-constructing the result from it would cut the
    // text at the first one.
    result.assign(left);
    result.append(ZLQString(right));
    return result;
}

ZLQString operator+(const char *left, const ZLQString &right)
{
    ZLQString result = FromUtf8(left);
    result.append(right);
    return result;
}

ZLQString operator+(const ZLQString &left, const char *right)
{
    ZLQString result;
    result.assign(left);
    result.append(FromUtf8(right));
    return result;
}

ZLQString &operator+=(ZLQString &left, const char *right)
{
    // The right side is decoded as UTF-8, so one character of several bytes may add fewer units
    // than it has bytes.
    left.append(FromUtf8(right));
    return left;
}
