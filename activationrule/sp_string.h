// Narrow and wide text of the support library: the standard strings with a
// comparison mode (2 case-insensitive, anything else case-sensitive), number
// formatting, conversion between the widths, trimming, sub-strings and line
// wrapping.
//
// Conversion between the widths works per character: a narrow byte becomes
// the wide character of the same code (U+0000..U+00FF) and a wide character
// narrows to its low eight bits. ASCII text converts as the C library does
// in the default locale, and a UTF-8 byte text goes to wide text and back
// unchanged, so non-ASCII text is never lost on the way.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class SPUString;

class SPString : public std::string {
public:
    SPString() = default;
    SPString(const char *text);
    SPString(const wchar_t *text);
    SPString(const std::string &text) : std::string(text) {}
    SPString(const SPString &other) = default;
    SPString(SPString &&other) noexcept = default;
    explicit SPString(std::uint32_t value);
    explicit SPString(std::uint64_t value);
    explicit SPString(float value);
    explicit SPString(double value);
    virtual ~SPString() = default;

    SPString &operator=(const SPString &other);
    SPString &operator=(SPString &&other) noexcept;
    SPString &operator=(const std::string &text);
    SPString &operator=(const char *text);
    SPString &operator=(std::uint32_t value);
    SPString &operator=(std::uint64_t value);
    SPString &operator=(float value);
    SPString &operator=(double value);

    void SetCompareMode(std::int32_t mode) { m_mode = mode; }
    std::int32_t GetCompareMode() const { return m_mode; }

    SPString &operator+=(const SPString &other);
    SPString operator+(const SPString &other) const;
    SPString operator+(const char *text) const;

    int Compare(const SPString &other, std::int32_t mode) const;
    int Compare(const SPString &other) const { return Compare(other, m_mode); }
    static int Compare(const SPString &a, const SPString &b, std::int32_t mode) { return a.Compare(b, mode); }

    bool operator==(const SPString &o) const { return Compare(o) == 0; }
    bool operator!=(const SPString &o) const { return Compare(o) != 0; }
    bool operator>(const SPString &o) const { return Compare(o) > 0; }
    bool operator>=(const SPString &o) const { return Compare(o) >= 0; }
    bool operator<(const SPString &o) const { return Compare(o) < 0; }
    bool operator<=(const SPString &o) const { return Compare(o) <= 0; }
    bool operator==(const char *text) const;

    SPString SubString(std::int64_t position, std::size_t count) const;
    SPString Trim() const;
    SPString Wrap(std::size_t width) const;
    void ReplaceAll(const SPString &from, const SPString &to);
    // The text widened into the caller's buffer of `capacity` wide
    // characters; null when the buffer is null or too small.
    wchar_t *ToWide(wchar_t *buffer, std::size_t capacity) const;

    // Splitters on a copy of the own text (see sp_utils.h).
    void Split(const SPString &delimiters, std::vector<SPString> &list) const;
    void SplitMultiString(std::vector<SPString> &list) const;
    void SplitCommandLine(std::vector<SPString> &list) const;

private:
    std::int32_t m_mode = 1;
};

bool operator==(const char *text, const SPString &s);
std::ostream &operator<<(std::ostream &out, const SPString &s);

class SPUString : public std::wstring {
public:
    SPUString() = default;
    SPUString(const wchar_t *text);
    SPUString(const char *text);
    SPUString(const std::wstring &text) : std::wstring(text) {}
    SPUString(const std::string &text);
    SPUString(const SPUString &other) = default;
    SPUString(SPUString &&other) noexcept = default;
    explicit SPUString(std::uint32_t value);
    explicit SPUString(std::int32_t value);
    explicit SPUString(std::uint64_t value);
    explicit SPUString(float value);
    explicit SPUString(double value);
    virtual ~SPUString() = default;

    SPUString &operator=(const SPUString &other);
    SPUString &operator=(SPUString &&other) noexcept;
    SPUString &operator=(const std::wstring &text);
    SPUString &operator=(const wchar_t *text);
    SPUString &operator=(const std::string &text);
    SPUString &operator=(const char *text);
    SPUString &operator=(std::uint32_t value);
    SPUString &operator=(std::uint64_t value);
    SPUString &operator=(float value);
    SPUString &operator=(double value);

    void SetCompareMode(std::int32_t mode) { m_mode = mode; }
    std::int32_t GetCompareMode() const { return m_mode; }

    SPUString &operator+=(const SPUString &other);
    SPUString operator+(const SPUString &other) const;
    SPUString operator+(const wchar_t *text) const;

    int Compare(const SPUString &other, std::int32_t mode) const;
    int Compare(const SPUString &other) const { return Compare(other, m_mode); }
    static int Compare(const SPUString &a, const SPUString &b, std::int32_t mode) { return a.Compare(b, mode); }

    bool operator==(const SPUString &o) const { return Compare(o) == 0; }
    bool operator!=(const SPUString &o) const { return Compare(o) != 0; }
    bool operator>(const SPUString &o) const { return Compare(o) > 0; }
    bool operator>=(const SPUString &o) const { return Compare(o) >= 0; }
    bool operator<(const SPUString &o) const { return Compare(o) < 0; }
    bool operator<=(const SPUString &o) const { return Compare(o) <= 0; }

    SPUString SubString(std::int64_t position, std::size_t count) const;
    SPUString Trim() const;
    SPUString Wrap(std::size_t width) const;
    // The leading hexadecimal number; -1 for the empty text, 0 when the text
    // does not begin with a hexadecimal digit.
    std::int32_t HexValue() const;

    // Splitters on a copy of the own text (see sp_utils.h).
    void Split(const SPUString &delimiters, std::vector<SPUString> &list) const;
    void SplitMultiString(std::vector<SPUString> &list) const;

private:
    std::int32_t m_mode = 1;
};

std::ostream &operator<<(std::ostream &out, const SPUString &s);

// Byte-per-character conversions between the widths (see above).
std::wstring widen_bytes(std::string_view bytes);
std::string narrow_chars(std::wstring_view text);
