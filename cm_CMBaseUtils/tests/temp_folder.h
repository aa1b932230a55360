// Scratch folder and whole-file helpers for the tests of the engine and its
// base libraries.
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
        char pattern[] = "/tmp/cmbase_test_XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            std::abort();
        path_ = pattern;
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            std::abort();
        previous_ = cwd;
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
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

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

} // namespace testsupport
