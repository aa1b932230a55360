// Scratch folders and file helpers for the payload tests.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "testing/support/scratch_folder.h"

namespace testutil {

class ScratchDir : public testsupport::ScratchFolder {
public:
    ScratchDir() : ScratchFolder("payload-test-") {}
    const std::string &path() const { return str(); }
    std::string operator/(const std::string &name) const { return file(name); }
};

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
inline bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t perms(const std::string &path)
{
    struct stat st {};
    // No real result can equal this value, since the mask below keeps results within 07777.
    if (::lstat(path.c_str(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Half random, half repetitive bytes.
inline std::string mixed_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Blocks of 4096 bytes alternate, starting with a random one: bytes 0 to 4095 come from rng,
    // 4096 to 8191 cycle through 'a' to 'w', beginning at 'c' because 4096 % 23 is 2. The same
    // seed and n give the same bytes.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = (i / 4096) % 2 == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + (i % 23));
    return s;
}

} // namespace testutil

#include "testing/support/package_log.h"

namespace testutil {

// Starts the package logger in a scratch folder; debug() returns the debug
// log's text so far.
class CapturedLog {
public:
    std::string debug() const { return log_.debug(); }
    std::string support() const { return log_.support(); }

private:
    ScratchDir dir_;
    // Must stay declared after dir_, whose path it takes: members are built in this order and
    // destroyed in reverse.
    testsupport::PackageLog log_{dir_.str()};
};

} // namespace testutil
