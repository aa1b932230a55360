// Text helpers shared by the benchmarks that generate package documents.
#pragma once

#include <cstdio>
#include <string>

// ASCII text as UTF-16LE with the FF FE mark (package.xml as shipped).
inline std::string utf16le(const std::string &ascii)
{
    std::string out = "\xFF\xFE";
    out.reserve(2 + ascii.size() * 2);
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// A 16-bit value as four lower-case hexadecimal digits (a PCI identifier).
inline std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
    return b;
}
