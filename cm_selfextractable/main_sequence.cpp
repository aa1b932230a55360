#include "cm_selfextractable/main_sequence.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_common_utility/stop_notice.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/program_image.h"
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"
#include "cm_selfextractable/entry/command_line.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/model/guard_holders.h"
#include "cm_selfextractable/model/single_instance.h"
#include "cm_selfextractable/model/temporary_folder.h"
#include "cm_selfextractable/view/framework_cli.h"

namespace {

constexpr const char *kLogDir = "/var/log/corvane/updatepackage/log/";
constexpr const char *kSupportDir = "/var/log/corvane/updatepackage/log/support/";
// The folders that hold the logs and the lock file, outermost first.
constexpr const char *kLogFolders[] = {"/var/log/corvane/", "/var/log/corvane/updatepackage/", kLogDir, kSupportDir};
constexpr const char *kAlreadyRunning =
    "Exit code = 1 (An update package is already running. Wait until it is completed before proceeding "
    "with another update.)";
constexpr const char *kUnreadablePayload = "The payload archive could not be read: ";
constexpr const char *kOwnFileNotOpen = "The package file cannot be opened.";
// What the unpacked payload needs beyond its own size.
constexpr std::uint64_t kSpareMegabytes = 6;

void start_logger(const CommandLineOptions &options)
{
    if (options.unicode_log_given)
        init_logger(options.unicode_log_path, true, 1);
    if (options.ascii_log_given)
        init_logger(options.ascii_log_path, true, 2);
    if (!options.unicode_log_given && !options.ascii_log_given)
        init_logger("", false, 0);
    log_debug("Log initalized");
}

// Copies the ".log" files and the ".txt" files other than the package's
// own text files of a folder into the debug log, in listing order: regular
// files only, no link followed, no mount point looked at.
void copy_child_logs(const std::string &folder)
{
    static const char *const skip[] = {"HashOfHashFileList.txt", "RVXInfo.txt", "Version.txt"};
    const auto wanted = [](const std::string &name) {
        const std::string extension = std::filesystem::path(name).extension().native();
        return extension == ".log" ||
               (extension == ".txt" && std::find(std::begin(skip), std::end(skip), name) == std::end(skip));
    };
    folder_content::for_each_top_file(folder, wanted,
                                      [](int fd, const std::string &path) { copy_file_into_debug_log(fd, path); });
}

} // namespace

std::uint8_t run_front_end(const std::function<std::uint8_t()> &front_end)
{
    try {
        return front_end();
    } catch (const std::bad_alloc &) {
        // What the front end held is freed by now: the reason can be told.
        tell_reason("The package program ran out of memory; the run stops.");
        return CODE_FAILURE;
    } catch (const std::exception &e) {
        log_debug("main() - Unexpected error: {}", e.what());
    } catch (...) {
        log_debug("main() - Unexpected error");
    }
    return CODE_FAILURE;
}

namespace {

void change_directory(const std::string &dir)
{
    if (!dir.empty() && ::chdir(dir.c_str()) != 0)
        log_debug("delete_temp_dir - cannot change into {}", dir);
}

void create_log_folders()
{
    if (!safe_create_dir(kLogDir, DIR_MODE_LOG))
        std::cout << "Failed to create Support Directory\n" << std::flush;
    else if (!safe_create_dir(kSupportDir, DIR_MODE_LOG))
        std::cout << "Failed to create Debug Support Directory\n" << std::flush;
}

// Anyone but root who can write in one of the folders that hold the logs
// and the lock file can plant links or FIFOs at the program's file paths;
// the administrator is told, and the run goes on.
void warn_about_open_log_folders()
{
    for (const char *folder : kLogFolders) {
        if (folder_open_to_others(folder))
            std::cerr << "Warning: the log folder " << folder
                      << " is not owned by root or is writable by group or others\n"
                      << std::flush;
    }
}

// The lines that tell why the guard was refused: "already running" with
// the processes that hold it, or what keeps the lock file from being used.
std::vector<std::string> guard_refusal_lines(const SingleInstanceGuard &guard)
{
    if (!guard.held_elsewhere())
        return {fmt::format("Exit code = 1 (The update package lock {} cannot be taken: {}.)", guard.lock_file(),
                            guard.refusal_reason())};
    const std::vector<pid_t> &holders = guard.holders();
    if (holders.empty())
        return {kAlreadyRunning, "The process that holds the update package lock cannot be seen from here."};
    return {kAlreadyRunning, fmt::format("{} holding the update package lock: {}",
                                         holders.size() == 1 ? "Process" : "Processes", process_list(holders))};
}

// Root check, guard result, free-space check and the front end; the
// internal code of the run. guard_taken tells whether this run owns the
// lock file. A refused command line (refused_line) goes from the guard
// straight to the front end, which logs the refusal: nothing is removed or
// measured for it, and no file system is waited on.
std::uint8_t run_checks_and_front_end(const CommandLineOptions &options, bool refused_line,
                                      const SingleInstanceGuard &guard, std::uint8_t guard_result, bool &guard_taken)
{
    if (::geteuid() != 0) {
        std::cout << one_line_text(executable_file_name())
                  << " Error: Package execution requires 'root' user privileges.\n"
                  << std::flush;
        return CODE_NOT_ROOT;
    }
    if (guard_result == CODE_ALREADY_RUNNING) {
        for (const std::string &line : guard_refusal_lines(guard)) {
            log_debug("{}", line);
            std::cout << line << "\n";
        }
        std::cout << std::flush;
        return CODE_ALREADY_RUNNING;
    }
    guard_taken = true;
    if (refused_line)
        return run_front_end([&options] { return launch_start_screen_cli(options); });
    // With the guard held no other run lives: what a killed run left in
    // the temporary folders' parents goes before the free space is counted.
    remove_folders_of_ended_runs();
    std::string payload_problem;
    std::vector<std::string> shortage;
    if (!check_space_compatibility(&payload_problem, &shortage)) {
        if (payload_problem.empty()) {
            for (const std::string &line : shortage)
                tell_reason(line, LogTarget::PackageSupportTagged);
            log_debug("main() - Insufficent space");
        } else {
            // No size to compare: the payload itself cannot be read, and the
            // administrator is told why instead of being sent to free space.
            tell_reason(payload_problem, LogTarget::PackageSupportTagged);
            log_debug("main() - {}", payload_problem);
        }
        return CODE_FAILURE;
    }
    reach_step(RunStep::StartChecks);
    if (stop_keeps_from_starting(first_step_of_road(options)))
        return CODE_FAILURE;
    if (!options.has_arguments)
        log_debug("main() - Os type in not windows and no args present. Launching CLI mode");
    return run_front_end([&options] { return launch_start_screen_cli(options); });
}

// A stop request (SIGTERM, SIGHUP) lets the step under way finish and
// starts no further step or child. The code already tells what that left:
// work the stop prevented ended as a failure where it was prevented, work
// that was completed keeps its own result. The request is told on the
// console and in the logs: the stop report's line (the signal, the step
// the run stopped after or at, the steps it kept from starting), then the
// line operators search for.
void log_stop_request(std::uint8_t code)
{
    const std::string line = stop_report_line();
    if (line.empty())
        return;
    tell_reason(line, LogTarget::PackageSupportTagged);
    log_to(LogTarget::PackageSupportTagged, "Stop request received (signal {})", termination_signal());
    log_debug("main() - Stopped by signal {}; internal code {} stands", termination_signal(), code);
}

// The exit lines of the package and support logs; the exit status, which
// stands from here on: the process ends with the status its logs give.
std::uint8_t write_exit_lines(std::uint8_t code)
{
    log_support(true, "Error code before being mapped: {}", code);
    const std::uint8_t status = map_exit_code(code);
    const std::string message = exit_code_message(status);
    log_to(LogTarget::PackageSupportTagged, "{}", message);
    log_debug("main() - Exit Code = {}", message);
    return status;
}

// The document texts the run kept (as large as the documents), into the
// support and debug logs without a copy of their own; then they are let go.
void write_kept_texts()
{
    LoggerState *state = logger_state();
    if (state == nullptr)
        return;
    static const std::string blank = "  ";
    const bool execution = !state->execution_text.empty();
    const bool inventory = !execution && !state->inventory_text.empty();
    log_support(true, "{}", LogLines{state->package_text});
    const std::string &label = execution ? "Execution" : inventory ? "Inventory" : blank;
    const std::string &text = execution ? state->execution_text : inventory ? state->inventory_text : blank;
    // The pair is one line already (debug_pair escapes what would end or
    // lay out a line): it goes in as it is.
    log_debug("val xml string is {}", LogLines{debug_pair(label, text)});
    std::string().swap(state->execution_text);
    std::string().swap(state->inventory_text);
    std::string().swap(state->package_text);
}

// One step of the exit tail, after the exit status is written: a step that
// fails (memory that runs out while a large document's text is logged) is
// noted in the debug log where it can be, and neither changes the status
// nor keeps the later steps (the removal of the temporary folder, the
// release of the lock file) from running.
void exit_tail_step(const char *what, const std::function<void()> &step) noexcept
{
    const char *why = nullptr;
    std::string what_failed;
    try {
        step();
        return;
    } catch (const std::bad_alloc &) {
        why = "out of memory";
    } catch (const std::exception &e) {
        try {
            what_failed = e.what();
        } catch (...) {
        }
        why = what_failed.c_str();
    } catch (...) {
        why = "unexpected failure";
    }
    try {
        log_debug("main() - {} failed: {}; the exit status stands", what, why);
    } catch (...) {
    }
}

} // namespace

std::uint8_t write_exit_lines_and_kept_texts(std::uint8_t code)
{
    const std::uint8_t status = write_exit_lines(code);
    exit_tail_step("Logging the kept document texts", write_kept_texts);
    return status;
}

namespace {

// Every log that could not be written (a full or read-only log folder) is
// named on the console with why and, where it can still be written, in the
// package log; the exit status stays.
void tell_unwritten_log()
{
    for (const std::string &line : log_write_failure_lines())
        tell_reason(line, LogTarget::Package);
}

// The run's last step: the lock file goes. A lock file that stays for a
// reason found only now is told in the support log, where the debug log
// has just been folded: the guard is still held then.
void let_go_of_lock_file(const SingleInstanceGuard &guard)
{
    const std::string why_kept = guard.remove_lock_file();
    if (!why_kept.empty())
        log_support(false, "{}", why_kept);
}

} // namespace

bool zip_uncompressed_total(int fd, std::uint64_t &bytes, std::string *reason)
{
    std::string error;
    std::unique_ptr<PayloadArchive> archive = PayloadArchive::open(fd, error);
    std::uint64_t total = 0;
    bool ok = archive != nullptr;
    for (bool first = true; ok; first = false) {
        PayloadMember member;
        const int r = archive->next(member, error);
        if (r == 0)
            break;
        if (r < 0) {
            // The central directory is read with the first header: an archive
            // whose directory cannot be read is not an archive at all.
            ok = !first;
            break;
        }
        total += member.size;
    }
    if (ok)
        bytes = total;
    else if (reason != nullptr)
        *reason = error;
    return ok;
}

bool get_zelp_size(std::uint64_t &megabytes, std::string *unavailable)
{
    log_debug("get_zelp_size() - Begin");
    megabytes = 0;
    bool available = false;
    std::string why_unavailable;
    {
        SelfExecutable::Lock self = SelfExecutable::instance().lock();
        std::uint64_t bytes = 0;
        std::string reason;
        if (self.descriptor() == -1) {
            log_debug("get_zelp_size() - failed to get the executable name");
            why_unavailable = kOwnFileNotOpen;
        } else if (!zip_uncompressed_total(self.descriptor(), bytes, &reason)) {
            log_debug("get_zelp_size() - failed to create new instance of ZipArhcive");
            log_debug("get_zelp_size() - {}{}", kUnreadablePayload, reason);
            log_support(true, "{}{}", kUnreadablePayload, reason);
            why_unavailable = unreadable_payload_line(self.descriptor(), reason);
        } else {
            megabytes = bytes >> 20;
            available = true;
        }
        log_debug("get_zelp_size() - ZELP size is: {}", megabytes);
        log_debug("get_zelp_size() - End");
    }
    if (unavailable != nullptr)
        *unavailable = why_unavailable;
    return available;
}

bool free_megabytes(const std::string &path, std::uint64_t &megabytes)
{
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) {
        megabytes = 0;
        return false;
    }
    megabytes = (static_cast<std::uint64_t>(fs.f_bsize) * static_cast<std::uint64_t>(fs.f_bfree)) >> 20;
    return true;
}

bool enough_free_space(std::uint64_t size_mb, std::uint64_t free_mb)
{
    return free_mb > size_mb + kSpareMegabytes;
}

std::vector<std::string> not_enough_space_lines(const std::string &folder, std::uint64_t size_mb, std::uint64_t free_mb)
{
    return {kNotEnoughSpace,
            fmt::format("The file system of {} has {} MB free; the unpacked payload ({} MB) needs more than {} MB.",
                        folder, free_mb, size_mb, size_mb + kSpareMegabytes)};
}

std::vector<std::string> write_failure_lines(const std::string &what, const std::string &folder, int os_error)
{
    std::vector<std::string> lines;
    if (os_error == ENOSPC || os_error == EDQUOT)
        lines.emplace_back(kNotEnoughSpace);
    lines.push_back(fmt::format("Writing {} into {} failed: {}", what, folder, os_error_text(os_error)));
    return lines;
}

std::vector<std::string> extraction_failure_lines(const std::string &folder, std::string reason, int os_error,
                                                  const std::string &member)
{
    std::vector<std::string> lines;
    if (os_error == ENOMEM) {
        // A fault of the machine, in the words of every road that runs out
        // of memory.
        lines.push_back("The package program ran out of memory during the extraction of the payload into " +
                        one_line_text(folder) + ".");
    } else if (os_error != 0) {
        // The folder may be the one the command line named: one line.
        lines = write_failure_lines(member.empty() ? "the payload" : "the payload member " + quoted_name(member),
                                    one_line_text(folder), os_error);
    } else {
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        if (!reason.empty())
            lines.push_back(std::move(reason));
    }
    return lines;
}

bool folder_has_room(const std::string &folder, std::vector<std::string> &shortage)
{
    std::uint64_t size = 0;
    std::uint64_t free = 0;
    if (!get_zelp_size(size) || !free_megabytes(folder, free)) {
        // The extraction itself then tells what it could not write.
        log_debug("folder_has_room() - The free space of {} cannot be compared with the payload", folder);
        return true;
    }
    log_support(true, "The present free space for {} is {} MB", folder, free);
    if (enough_free_space(size, free))
        return true;
    log_debug("folder_has_room() - Free space of {} is less than the ZELP size", folder);
    shortage = not_enough_space_lines(folder, size, free);
    return false;
}

bool check_space_compatibility(std::string *payload_problem, std::vector<std::string> *shortage)
{
    log_debug("check_space_compatibility() - Begin");
    std::uint64_t size = 0;
    std::uint64_t free = 0;
    std::string size_unavailable;
    const bool size_known = get_zelp_size(size, &size_unavailable);
    const bool free_known = free_megabytes("/", free);
    bool passed = false;
    if (is_release_build()) {
        if (size_known && free_known) {
            passed = enough_free_space(size, free);
            if (!passed) {
                log_debug("check_space_compatibility() - Free space is less than the ZELP size");
                if (shortage != nullptr)
                    *shortage = not_enough_space_lines("/", size, free);
            }
        } else if (size_known) {
            if (shortage != nullptr)
                *shortage = {kNotEnoughSpace};
        } else if (payload_problem != nullptr) {
            *payload_problem = size_unavailable;
        }
    } else if (free_known) {
        log_debug("check_space_compatibility() - In debug mode. Free disk space is calculated successfully.");
        passed = true;
    } else {
        log_debug("check_space_compatibility() - Failed to get zelp size or free disk space");
    }
    log_support(true, "For update need atleast {} MB", size);
    log_support(true, "The present free space on disk is {} MB", free);
    log_debug("check_space_compatibility() - End");
    return passed;
}

void delete_temp_dir(std::uint8_t internal_code)
{
    log_debug("delete_temp_dir -begin");
    const LoggerState *state = logger_state();
    const bool copy_logs = internal_code == 1 || internal_code == 5 || internal_code == 12 ||
                           (state != nullptr && !state->discard_child_logs);
    if (is_release_build()) {
        const std::string temp = get_temp_dir();
        if (path_not_exists(temp)) {
            log_debug("Temp dir does not exist");
            return;
        }
        log_debug("Temp dir exist");
        if (copy_logs)
            copy_child_logs(temp);
        change_directory(get_start_dir());
        delete_tmp_folder(temp);
    } else {
        const std::string start = get_start_dir();
        if (copy_logs && !path_not_exists(start)) {
            copy_child_logs(start);
            change_directory(start);
        }
    }
}

std::string debug_pair(const std::string &label, const std::string &text)
{
    return "(" + debug_quoted(label) + ", " + debug_quoted(text) + ")";
}

std::uint8_t run_package_program(const std::vector<std::string> &args)
{
    open_self_executable();
    create_log_folders();
    warn_about_open_log_folders();

    CommandLineOptions options = parse_command_line(args);
    // A refused command line is said first: the copy logs' file systems,
    // the guard, the killed runs' folders and the file systems the run
    // would wait on come later.
    bool refused_line = print_command_line_refusal(options);
    examine_log_files(options);
    if (!refused_line)
        refused_line = print_command_line_refusal(options);
    start_logger(options);

    SingleInstanceGuard guard;
    const std::uint8_t guard_result = guard.acquire();
    // The logs are shared with a run that may be live: only with the guard
    // held may this run start one afresh or fold what a killed run left.
    start_log_files(guard_result == 0 ? LogFilesStart::GuardHeld : LogFilesStart::GuardRefused);
    for (int fd : guard.held_descriptors())
        hand_down_to_plugin_commands(fd);

    bool guard_taken = false;
    // A stop request is told as it arrives, up to the run's closing lines.
    // The run's account of a stop (the report line, the exit line) tells
    // the one the notice told, after it: a request that comes as the last
    // step ends is told whole, and one that comes after the account, while
    // the run clears up, by the notice alone.
    std::optional<StopNotice> notice(std::in_place);
    const std::uint8_t code = run_checks_and_front_end(options, refused_line, guard, guard_result, guard_taken);
    if (notice->told_now())
        log_stop_request(code);

    // Exit tail: every run ends here. The guard is held to the end: the
    // lock file goes only once the temporary folder is removed and the
    // run's last line is written, so that no run starts while this one's
    // lines still come (they would land in that run's sections of the
    // logs).
    const std::uint8_t status = write_exit_lines_and_kept_texts(code);
    // The release step: a run that holds the guard lets its lock file go
    // only at its very end, after its debug log is folded, and its debug
    // log says so; a refused run has nothing to release.
    exit_tail_step("Settling the lock file", [&] {
        if (guard_taken) {
            guard.settle_lock_file();
            log_debug("release_resource - the lock file goes once the logs are complete");
        } else {
            log_debug("release_resource completed");
        }
    });

    exit_tail_step("Removing the temporary folder", [code] {
        delete_temp_dir(code);
        set_temp_dir("");
    });
    notice.reset();
    exit_tail_step("Writing the closing lines", [status] { write_closing_lines(status); });
    exit_tail_step("Folding the debug log", fold_debug_log);
    exit_tail_step("Telling an unwritten log", tell_unwritten_log);
    if (guard_taken)
        exit_tail_step("Letting go of the lock file", [&guard] { let_go_of_lock_file(guard); });
    return status;
}
