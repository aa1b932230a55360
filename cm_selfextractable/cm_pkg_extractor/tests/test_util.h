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

inline bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t perms(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0xFFFF;
    return st.st_mode & 07777;
}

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
    for (std::size_t i = 0; i < n; ++i)
        s[i] = (i / 4096) % 2 == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + (i % 23));
    return s;
}

} // namespace testutil

#include "cm_selfextractable/cm_logger/logger_internal.h"

namespace testutil {

// Starts the package logger in a scratch folder; debug() returns the debug
// log's text so far.
class CapturedLog {
public:
    CapturedLog()
    {
        ::mkdir((dir_ / "log").c_str(), 0755);
        ::mkdir((dir_ / "log/support").c_str(), 0755);
        logger_detail::LoggerSetup setup;
        setup.log_dir = dir_ / "log/";
        setup.support_dir = dir_ / "log/support/";
        setup.exe_path = dir_ / "pkg_1.2.BIN";
        logger_detail::restart_logger_for_tests(setup, "", false, 0);
    }
    std::string debug() const
    {
        return slurp(dir_ / ("log/support/pkg_1.2" + std::to_string(::getpid()) + "_debug_log.txt"));
    }
    std::string support() const { return slurp(dir_ / "log/support/pkg_1.2.log"); }

private:
    ScratchDir dir_;
};

} // namespace testutil
