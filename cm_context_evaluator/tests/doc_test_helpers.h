// Helpers shared by the document reader tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "testing/support/encoded_text.h"
#include "testing/support/scratch_folder.h"

namespace doctest_helpers {

// UTF-8 text to UTF-16 bytes with a byte-order mark.
inline std::string utf16(const std::string &utf8, bool big_endian, bool with_bom = true)
{
    const std::string mark = !with_bom ? "" : big_endian ? "\xFE\xFF" : "\xFF\xFE";
    return mark + testsupport::utf16_bytes(utf8, big_endian);
}

// ASCII text to UTF-32 bytes, with a byte-order mark unless told.
inline std::string utf32(const std::string &ascii, bool big_endian, bool with_bom = true)
{
    std::string bytes = !with_bom ? "" : big_endian ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4);
    for (const char c : ascii)
        bytes += big_endian ? std::string(3, '\0') + c : c + std::string(3, '\0');
    return bytes;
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
