// Helpers shared by the record, reader and writer tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// A fresh folder that is the working directory while the object lives.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/records_test_XXXXXX";
        path_ = ::mkdtemp(pattern);
        char cwd[4096];
        previous_ = ::getcwd(cwd, sizeof cwd);
        if (::chdir(path_.c_str()) != 0)
            std::abort();
    }
    ~TempFolder()
    {
        if (::chdir(previous_.c_str()) != 0)
            std::abort();
        std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0)
            std::abort();
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

inline std::string readFile(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string &name, const std::string &bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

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
