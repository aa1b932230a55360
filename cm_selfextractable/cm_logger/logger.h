// Package logger of the package program: package log, support log, debug log
// and the optional copy logs. Every message opens its file anew, appends and
// closes it; only start-up creates or truncates files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cm_selfextractable/cm_common_utility/text_utils.h"

// The eight routings of one message. Combined targets write in the order
// package, support, debug.
enum class LogTarget : std::uint8_t {
    Debug = 0,
    Support = 1,
    SupportTagged = 2,
    Package = 3,
    All = 4,
    PackageSupport = 5,
    PackageSupportTagged = 6,
    PackageDebug = 7,
};

struct DeviceResult {
    std::string device;
    std::string application;
    std::string new_version;
    std::string previous_version;
};

struct LoggerState {
    std::string exe_name;
    std::string base_name;
    std::string start_dir;
    std::string support_dir;
    std::string support_log;
    std::string debug_log;
    std::string ascii_log;
    std::string unicode_log;
    std::string package_log;
    std::string execution_text;
    std::string inventory_text;
    std::string package_text;
    std::string temp_dir;
    std::vector<DeviceResult> device_results;
    bool unicode_log_enabled = false;
    bool ascii_log_enabled = false;
    bool discard_child_logs = true;
};

// How a run starts its log files. Only the run that holds the
// single-instance guard starts a log afresh (the size rule, a link at its
// name) or folds the debug log a killed run left: no live run writes them
// then. A run refused beside a live run appends to the logs as they stand
// and takes a debug log name at which nothing stands.
enum class LogFilesStart { GuardHeld, GuardRefused };

// Start-up in two steps. init_logger (runs once per process; later calls
// return at once) names the logs and touches no file: the debug log's
// entries wait in memory. start_log_files (once the guard's result is
// known; later calls return at once) prepares the files, writes their
// banners and the debug log's header, and then the entries that waited.
void init_logger(const std::string &copy_log_path, bool copy_log_requested, std::uint8_t copy_log_kind);
void start_log_files(LogFilesStart how);
void init_log_paths();
std::uint8_t write_package_log_banner(const std::string &base_name, const std::string &path);

// The process-wide state; null until init_logger created it. Owners of the
// document texts, device results and discard flag change them through it.
LoggerState *logger_state();

bool is_appendable_log_file(const std::string &path);
bool create_log_file(const std::string &path);
bool open_log_file_append(const std::string &path);
std::string local_timestamp();
std::vector<std::string> collect_args();

// Single-message writers (already formatted text).
void log_debug_text(const std::string &message);
void log_support_text(const std::string &message, bool tagged);
void log_package_text(const std::string &message);
void log_to_text(const std::string &message, LogTarget target);

// A text of several lines that a message holds with its line ends: a
// document, the output of a module, a text of the program's own that spans
// lines. log_debug("upd xml data is {}", LogLines{document}).
struct LogLines {
    std::string_view text;
};

template <>
struct fmt::formatter<LogLines> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const LogLines &lines, Context &ctx) const
    {
        return fmt::formatter<std::string_view>::format(lines.text, ctx);
    }
};

namespace logger_detail {

// A text argument of a message is one line (a name, a version, a path, an
// argument of the command line) and goes in by the rule of one_line_text,
// so that no line of a log can be forged by what it names; a LogLines
// keeps its lines. Other arguments (numbers) go in as they are.
template <typename T>
auto message_argument(const T &arg)
{
    if constexpr (std::is_convertible_v<const T &, std::string_view>)
        return one_line_text(std::string_view(arg));
    else
        return arg;
}

template <typename... Args>
std::string format_message(fmt::string_view format, const Args &...args)
{
    const auto arguments = std::make_tuple(message_argument(args)...);
    return std::apply([format](const auto &...a) { return fmt::vformat(format, fmt::make_format_args(a...)); },
                      arguments);
}

} // namespace logger_detail

// Formatting front ends: log_debug("get_versions() - Inv xml path is: {}",
// path). The whole message then reaches its logs by the rule of log_text.
template <typename... Args>
void log_debug(fmt::format_string<Args...> f, Args &&...args)
{
    log_debug_text(logger_detail::format_message(f, args...));
}
template <typename... Args>
void log_support(bool tagged, fmt::format_string<Args...> f, Args &&...args)
{
    log_support_text(logger_detail::format_message(f, args...), tagged);
}
template <typename... Args>
void log_package(fmt::format_string<Args...> f, Args &&...args)
{
    log_package_text(logger_detail::format_message(f, args...));
}
template <typename... Args>
void log_to(LogTarget target, fmt::format_string<Args...> f, Args &&...args)
{
    log_to_text(logger_detail::format_message(f, args...), target);
}

void log_update_result(std::uint8_t exit_status);
void log_device_results();
void append_file_to_file(const std::string &path, const std::string &text);
void copy_file_into_debug_log(const std::string &path);
// The same for a file already open (fd stays open), named by path.
void copy_file_into_debug_log(int fd, const std::string &path);
// The end of the logs: the closing lines, then the debug log folded into
// the support log and removed. finish_logs does both; a run that holds
// something until its logs are complete does what comes between.
void write_closing_lines(std::uint8_t exit_status);
void fold_debug_log();
void finish_logs(std::uint8_t exit_status);

// The first write into a log of the run that failed (a full or read-only
// log folder, a file that is not a log at the path): the log's path and
// the system's error.
struct LogWriteFailure {
    // Empty when the logs could not be named at all (reason says why).
    std::string path;
    int error = 0;
    // No debug log could be started: each of its names is held by another
    // live run or taken by something else. path is the first name.
    bool no_free_name = false;
    // What stood at the path when that kept the log from being written ("it
    // is a FIFO"); empty when the system's error tells why.
    std::string reason;
};
// Each log of the run that could not be written, with its first failure,
// in the order the logs failed.
std::vector<LogWriteFailure> log_write_failures();
// One line for each of them that names the log and why it could not be
// written, "The support log <path> could not be written: <error>" (or what
// stands at the path: "it is a FIFO"; "No debug log could be started: its
// names <first> to <last> are all taken"; "No log could be written: " and
// why the logs have no names); none when every write went through.
std::vector<std::string> log_write_failure_lines();

// Accessors return the empty text before the logger has started.
std::string get_exe_name();
std::string get_package_base_name();
std::string get_start_dir();
std::string get_support_log_dir();
std::string get_temp_dir();

// Mutators do nothing before the logger has started.
void set_temp_dir(const std::string &dir);
void append_validation_xml(const std::string &text);

// Opens a file read-only for the document readers; -1 on failure.
int open_read(const std::string &path);
