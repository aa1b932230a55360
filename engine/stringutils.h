// Text helpers of the engine.
#pragma once

#include <cstdint>
#include <string>

class CStringUtils {
public:
    // Only the 26 ASCII capitals change.
    static std::string toLowerCase(std::string text);
    // Leading and trailing white space removed; a text of white space only
    // keeps its first two bytes (or its one byte).
    static std::string trim_string(const std::string &text);
    // The text read as a hexadecimal number ("0x" prefix accepted).
    static std::uint64_t Hex2Dec(std::string text);
};
