// Shared equipment of the activation-rule tests: a private working folder
// and file writers.
#pragma once

#include "testing/support/scratch_folder.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A private working folder for the test's files.
using TempCwd = testsupport::WorkingFolder;

inline void write_bytes(const std::string &name, const std::string &bytes)
{
    std::ofstream(name, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// UTF-8 text as UTF-16LE with the FF FE mark.
inline std::string utf16le(const std::string &utf8)
{
    std::string out = "\xFF\xFE";
    std::u32string cps;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        int n;
        if (c < 0x80) { cp = c; n = 1; }
        else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
        else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        cps.push_back(cp);
    }
    auto unit = [&](char16_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (char32_t cp : cps) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
            unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(cp));
        }
    }
    return out;
}
