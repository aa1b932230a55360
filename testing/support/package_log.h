// The package program's logger started afresh for a test, with its log
// folders inside a folder the test owns. Header only: just the test programs
// that link the package program's support library include it.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>

#include "cm_selfextractable/cm_logger/logger_internal.h"
#include "testing/support/scratch_folder.h"

namespace testsupport {

class PackageLog {
public:
    // Creates "<folder>/log/support/" and starts the logger for a program at
    // "<folder>/<program>" (no copy log).
    explicit PackageLog(const std::string &folder, const std::string &program = "pkg_1.2.BIN")
        : support_dir_(folder + "/log/support/"), base_name_(std::filesystem::path(program).stem().string())
    {
        std::filesystem::create_directories(support_dir_);
        logger_detail::LoggerSetup setup;
        setup.log_dir = folder + "/log/";
        setup.support_dir = support_dir_;
        setup.exe_path = folder + "/" + program;
        logger_detail::restart_logger_for_tests(setup, "", false, 0);
    }

    std::string debug_path() const
    {
        return support_dir_ + base_name_ + std::to_string(::getpid()) + "_debug_log.txt";
    }
    std::string support_path() const { return support_dir_ + base_name_ + ".log"; }

    // The logs' text so far.
    std::string debug() const { return read_file(debug_path()); }
    std::string support() const { return read_file(support_path()); }

private:
    std::string support_dir_;
    std::string base_name_;
};

} // namespace testsupport
