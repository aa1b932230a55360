// Helpers shared by the record, reader and writer tests.
#pragma once

#include <string>

#include "cm_CMBaseUtils/tests/temp_folder.h"

namespace testsupport {

// UTF-16 with a byte-order mark from an ASCII/UTF-8 template (the templates
// hold ASCII only).
inline std::string utf16(const std::string &text, bool bigEndian)
{
    std::string bytes = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (unsigned char c : text) {
        if (bigEndian) {
            bytes.push_back('\0');
            bytes.push_back(static_cast<char>(c));
        } else {
            bytes.push_back(static_cast<char>(c));
            bytes.push_back('\0');
        }
    }
    return bytes;
}

} // namespace testsupport
