// Placeholder until the package logger lands: every message is dropped, as
// before init_logger.
#include "cm_selfextractable/cm_logger/logger.h"

#include <fcntl.h>

// Lets callers of the logger interface run with no state and no log files: writers return at once,
// text getters give empty strings and the file checks report failure. The exception is open_read,
// which really opens its file. Nothing assigns this pointer, so it stays null.
static LoggerState *g_state = nullptr;
void init_logger(const std::string &, bool, std::uint8_t) {}
void init_log_paths() {}
void write_log_headers() {}
std::uint8_t write_package_log_banner(const std::string &, const std::string &) { return 3; }
// Null even after init_logger has run, so a caller must test the result before touching a field.
LoggerState *logger_state() { return g_state; }
bool is_appendable_log_file(const std::string &) { return false; }
bool create_log_file(const std::string &) { return false; }
bool open_log_file_append(const std::string &) { return false; }
std::string local_timestamp() { return {}; }
std::vector<std::string> collect_args() { return {}; }
void log_debug_text(const std::string &) {}
void log_support_text(const std::string &, bool) {}
void log_package_text(const std::string &) {}
void log_to_text(const std::string &, LogTarget) {}
void log_update_result(std::uint8_t) {}
void log_device_results() {}
void append_file_to_file(const std::string &, const std::string &) {}
void copy_file_into_debug_log(const std::string &) {}
void finish_logs(std::uint8_t) {}
std::string get_exe_name() { return {}; }
std::string get_package_base_name() { return {}; }
std::string get_start_dir() { return {}; }
std::string get_support_log_dir() { return {}; }
std::string get_temp_dir() { return {}; }
void set_temp_dir(const std::string &) {}
void append_validation_xml(const std::string &) {}
// The caller owns the descriptor and must close it; after a failure errno holds the reason.
// O_CLOEXEC keeps the descriptor from passing to a program started by exec.
int open_read(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
