// Helpers shared by the document reader tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "testing/support/scratch_folder.h"

namespace doctest_helpers {

// UTF-8 text to UTF-16 bytes with a byte-order mark.
inline std::string utf16(const std::string &utf8, bool big_endian, bool with_bom = true)
{
    std::u32string cps;
    for (std::size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::uint32_t cp;
        int n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        cps.push_back(cp);
        i += n;
    }
    std::string out;
    auto put = [&](std::uint16_t u) {
        if (big_endian) { out.push_back(char(u >> 8)); out.push_back(char(u & 0xFF)); }
        else { out.push_back(char(u & 0xFF)); out.push_back(char(u >> 8)); }
    };
    if (with_bom)
        put(0xFEFF);
    for (std::uint32_t cp : cps) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

// A fresh folder below the test's working directory, removed at the end.
class TempDir : public testsupport::ScratchFolder {
public:
    TempDir() : ScratchFolder("corvane-doc-") {}
    const std::string &path() const { return str(); }
    void write(const std::string &name, const std::string &bytes) const { testsupport::write_file(file(name), bytes); }
    std::string read(const std::string &name) const { return testsupport::read_file(file(name)); }
};

// Changes the working directory for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string &dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

inline std::string source_file(const std::string &rel)
{
    std::ifstream f(std::string(CORVANE_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace doctest_helpers
