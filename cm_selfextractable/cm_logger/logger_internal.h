// Start-up details of the package logger that tests reach directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cm_selfextractable/cm_logger/logger.h"

namespace logger_detail {

// Where the logger keeps its files and which program it names itself after.
struct LoggerSetup {
    std::string log_dir = "/var/log/corvane/updatepackage/log/";
    std::string support_dir = "/var/log/corvane/updatepackage/log/support/";
    // Path of the running program; empty means the target of exe_link.
    std::string exe_path;
    std::string exe_link = "/proc/self/exe";
};

// Size from which a log file is started afresh at start-up.
constexpr std::uint64_t kLogRestartSize = 500001;

// Prepares one log file. For the run that holds the guard: appended to when
// it is a regular file under the restart size, otherwise (re)created. For
// a refused run: appended to as it stands, created only where nothing
// stands. False when that fails.
bool prepare_log_file(const std::string &path, LogFilesStart how);

// Drops any started logger and starts a new one with the given setup, and
// its files as files says (none when it is empty: the test starts them).
// For tests only; the program itself starts its logger once with
// init_logger and start_log_files.
void restart_logger_for_tests(const LoggerSetup &setup, const std::string &copy_log_path, bool copy_log_requested,
                              std::uint8_t copy_log_kind,
                              std::optional<LogFilesStart> files = LogFilesStart::GuardHeld);

// Appends bytes to an existing file without following a symbolic link;
// true when every byte was written. A failure is kept as the run's first
// log write that failed, when it is the first.
bool append_bytes(const std::string &path, std::string_view bytes);

} // namespace logger_detail
