// ZLQString: the string type of the ZLQ base library, a sequence of 16-bit
// code units read as UTF-16 where it is converted to or from other encodings.
#pragma once

#include <ios>
#include <string>
#include <vector>

#include "zlq/zlq_export.h"

class ZLQ_API ZLQString : public std::u16string
{
public:
    // Encoding of 8-bit input text. The fixed type keeps any other value a
    // caller passes a defined value, which decodes to nothing.
    enum ZLQCharEncodingType : int
    {
        ZLQ_ENCODING_SINGLE_BYTE = 0, // each byte sign-extended to one unit
        ZLQ_ENCODING_UTF8 = 1
    };

    ZLQString();
    ZLQString(const wchar_t *text);
    ZLQString(const std::u16string &units);
    // Copies the units of the source up to its first zero unit.
    ZLQString(const ZLQString &other);
    // Moving keeps every unit.
    ZLQString(ZLQString &&other) noexcept;
    ZLQString(const char *text, ZLQCharEncodingType encoding);
    virtual ~ZLQString();

    // Assigns every unit of the source, zero units included.
    ZLQString &operator=(const ZLQString &other);
    ZLQString &operator=(ZLQString &&other) noexcept;

    std::string GetUTF8String() const;
    std::wstring GetWstring() const;
    // Copies the UTF-8 form and its zero byte into buffer; length is the
    // capacity on entry and the number of bytes copied (without the zero) on
    // return. Returns 0 when done, 1 when refused (null buffer, zero length or
    // a buffer too small for the text and its zero byte).
    int GetCString(char *buffer, unsigned long &length);
    static size_type GetNPos();

    bool ContainsAny(const ZLQString &set, unsigned int start) const;
    ZLQString SubString(unsigned long start, unsigned long count) const;
    bool SubStrings(const ZLQString &delimiters, std::vector<ZLQString> &pieces) const;
    ZLQString TrimWhiteSpaces(const ZLQString &set) const;
    ZLQString &ReplaceAll(const ZLQString &find, const ZLQString &replacement);

    int AppendNumber(int value);
    int AppendNumber(int value, const ZLQString &format);
    int AppendUNumber(unsigned int value);
    int AppendNumber(long long value);
    int AppendNumber(long long value, const ZLQString &format);
    int AppendUNumber(unsigned long long value);

    int GetIntValue(std::ios_base &(*base)(std::ios_base &)) const;
    double GetDoubleValue() const;

    bool ContainsSpecialCharacters() const;
    bool IsPermissableFileName() const;
};

ZLQ_API bool operator==(const wchar_t *left, const ZLQString &right);
ZLQ_API bool operator==(const ZLQString &left, const wchar_t *right);
ZLQ_API bool operator==(const char *left, const ZLQString &right);
ZLQ_API bool operator==(const ZLQString &left, const char *right);
ZLQ_API ZLQString operator+(const wchar_t *left, const ZLQString &right);
ZLQ_API ZLQString operator+(const ZLQString &left, const wchar_t *right);
ZLQ_API ZLQString operator+(const char *left, const ZLQString &right);
ZLQ_API ZLQString operator+(const ZLQString &left, const char *right);
ZLQ_API ZLQString &operator+=(ZLQString &left, const char *right);
