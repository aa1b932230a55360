/*
 * Stateless text helpers that fold case, strip blanks and read hexadecimal numbers, each returning
 * a new value and leaving the caller's text alone.
 */
#include "engine/stringutils.h"

#include <cctype>
#include <sstream>

std::string CStringUtils::toLowerCase(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string CStringUtils::trim_string(const std::string &text)
{
    if (text.empty())
        return text;
    // isspace is undefined for a negative char, hence the cast.
    auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length && isBlank(text[static_cast<std::size_t>(start)]))
        ++start;
    // Signed, since end reaches -1 on blank text.
    std::int32_t end = length - 1;
    while (end >= 0 && isBlank(text[static_cast<std::size_t>(end)]))
        --end;
    if (start == length) {
        start = 0;
        end = 1;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
}

// Reading stops where the number ends: "1Fz" gives 31, and text without digits gives 0.
std::uint64_t CStringUtils::Hex2Dec(std::string text)
{
    std::istringstream stream(text);
    unsigned long long value = 0;
    stream >> std::hex >> value;
    return value;
}
