// Shared equipment of the activation-rule tests: a private working folder
// and file writers.
#pragma once

#include "testing/support/encoded_text.h"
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
inline std::string utf16le(const std::string &utf8) { return "\xFF\xFE" + testsupport::utf16_bytes(utf8, false); }
