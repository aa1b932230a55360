/*
 * Answers the requests that need no update run: printing the usage, listing the payload, showing
 * version texts and unpacking the payload into a folder. Listing and release notes hold the
 * SelfExecutable lock while a PayloadArchive reads through its descriptor, gather what they need
 * into locals and settle the result code after the lock is gone. Extraction first judges the
 * destination, then creates and fills it, and takes back the folders it made when it fails.
 * Outcomes found along the way become a single CODE_ value at the end of each handler.
 */
#include "cm_selfextractable/view/one_shot_options.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/main_sequence.h"
#include "cm_selfextractable/model/payload_layout.h"
#include "cm_selfextractable/model/version_texts.h"
#include "cm_selfextractable/view/release_notes_pager.h"
#include "identity/identity_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

// The extern declaration in the header gives this constant external linkage; without it, a const
// pointer at namespace scope would be private to this translation unit and other users would not
// link.
const char *const kVersionNoticeLine = "Copyright (C) 2026 Corvane, Inc. All rights reserved.";

namespace {

constexpr const char *kBannerProduct = "Update Package";
constexpr const char *kBannerVersionParts[] = {"25", "05", "00"};
constexpr const char *kBannerBuild = "764";
// Printed for every reason unusable_existing_folder returns, so also for a symbolic link or a
// foreign owner; the exact reason follows through tell_reason.
constexpr const char *kFolderExists = "Folder exists , retry with new folder name";
// Sub-folder whose content is moved up after extraction.
constexpr const char *kProgramFolder = "l64";

// Joins the parts with dots, giving "Update Package 25.05.00 (BLD_764) " with its trailing space,
// then the notice line. The text ends in a line feed, so get_is_version can append the release
// notes directly.
std::string version_banner()
{
    std::string banner = kBannerProduct;
    banner += " ";
    bool first = true;
    for (const char *p : kBannerVersionParts) {
        if (!first)
            banner += ".";
        banner += p;
        first = false;
    }
    banner += std::string(" (BLD_") + kBannerBuild + ") \n" + kVersionNoticeLine + "\n";
    return banner;
}

const char *extract_failure_line(ExtractStatus status)
{
    // There is no default, so a compiler that warns about unhandled enumerators can point at a
    // status added later; such a status, like Success, yields an empty line.
    switch (status) {
    case ExtractStatus::EexcPathFailed: return "Failed to get the Executable Path";
    case ExtractStatus::FailToOpenFile: return "Failed to Open the Zelp File";
    case ExtractStatus::FailToOpenArchive: return "Failed to Open the Archived File";
    case ExtractStatus::NotADirectory: return "Destination is not a Directory";
    case ExtractStatus::FailToExtract: return "Failed to Extract the Zelp";
    case ExtractStatus::FileNotFOund: return "File not found inside the Zelp";
    case ExtractStatus::Success: break;
    }
    return "";
}

// An existing destination is used only when it is an empty folder, not a
// symbolic link, owned by the running user and not writable by others (so
// that nobody else can plant entries in it while it is filled). Why it
// cannot be used; empty when it can.
std::string unusable_existing_folder(const std::string &dir, const struct stat &lst)
{
    const std::string shown = one_line_text(dir);
    // lst has to come from lstat: stat follows links, and this test would then never be true. It
    // goes before the folder test so that a link gets its own reason, not the "cannot be made"
    // one.
    if (S_ISLNK(lst.st_mode))
        return "The extraction folder " + shown + " cannot be used: it is a symbolic link";
    if (!S_ISDIR(lst.st_mode))
        return "The extraction folder " + shown + " cannot be made: " + os_error_text(EEXIST);
    // The owner is compared with the effective user, so even a root run refuses another user's
    // folder. Mode 0755 passes, 0775 fails on the group's write bit and 0757 on the others' bit.
    if (lst.st_uid != ::geteuid() || (lst.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "The extraction folder " + shown +
               " cannot be used: it belongs to another user or others can write in it";
    if (!is_dir_empty(dir))
        return "The extraction folder " + shown + " cannot be used: it is not empty";
    return {};
}

// Asks the same about type, owner and mode as unusable_existing_folder, but of the folder as it
// stands after creation. Emptiness is not tested again.
bool owned_plain_folder(const std::string &dir)
{
    struct stat lst {};
    return ::lstat(dir.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode) && lst.st_uid == ::geteuid() &&
           (lst.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder and those of its parents that do not exist yet, deepest
// first.
std::vector<std::string> missing_folders(std::string dir)
{
    std::vector<std::string> missing;
    struct stat st {};
    // Climbs until something exists: with only /opt present, "/opt/a/b/" yields "/opt/a/b" and
    // then "/opt/a". An lstat error other than ENOENT also ends the climb, since the folder is
    // then not known to be missing.
    while (!dir.empty() && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        // Without this cut, rfind would find the trailing slash, the erase would remove only that,
        // and the same folder would be listed twice. The size test keeps a lone "/" from becoming
        // empty.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        missing.push_back(dir);
        const std::size_t slash = dir.rfind('/');
        // No slash means a relative path of one part, and a slash at position 0 means the parent
        // is the root; the climb ends at either.
        if (slash == std::string::npos || slash == 0)
            break;
        dir.erase(slash);
    }
    return missing;
}

// Relies on the deepest-first order of missing_folders, as a parent can go only after its child.
// rmdir refuses a folder with content, so whatever else was put there stays, and the parents above
// it too.
void remove_empty_folders(const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders)
        ::rmdir(folder.c_str());
}

// A refusal's reason on the console, as the logs have it, on lines of its
// own.
void print_reason(std::string line)
{
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    print_text(line + "\n");
}

// Creates the folder and extracts the payload into it; a failed extraction
// removes the members it wrote. A refusal prints its reason as well as
// logging it.
std::uint8_t extract_into_folder(const std::string &dir)
{
    // Cleared so that a non-zero value afterwards stems from safe_create_dir, and copied at once
    // because the lstat and the log calls below may change it. A failure that leaves it 0 gets the
    // general ownership text.
    errno = 0;
    const bool created = safe_create_dir(dir, 1);
    const int create_errno = errno;
    if (!created || !owned_plain_folder(dir)) {
        log_support(true, "RecursiveCreateDirectory Directory Failed");
        log_support(true, "Unable to create/access the extraction path directory");
        log_debug("Unable to create/access the extraction path directory");
        log_debug("RecursiveCreateDirectory Directory Failed");
        print_reason("Unable to create/access the extraction path directory");
        const std::string why = !created && create_errno != 0
                                    ? os_error_text(create_errno)
                                    : "it is not a folder of this user that only this user can change";
        tell_reason("The extraction folder " + one_line_text(dir) + " cannot be made: " + why);
        return CODE_FAILURE;
    }
    std::string reason;
    int os_error = 0;
    std::string member;
    ExtractOptions options;
    options.on_failure = OnFailure::RemoveWritten;
    options.executable = true; // made executable below
    // extract_payload reports through these pointers, so the three locals must outlive the call;
    // extraction_failure_lines builds the reason lines from them.
    options.reason = &reason;
    options.os_error = &os_error;
    options.member = &member;
    ExtractStatus status = extract_payload(dir, options);
    if (status != ExtractStatus::Success) {
        log_debug("{}", extract_failure_line(status));
        log_debug("Zelp extraction Failed");
        log_support(true, "Extraction Failed");
        for (const std::string &line : extraction_failure_lines(dir, reason, os_error, member))
            tell_reason(line);
        print_reason("Extraction Failed");
        return CODE_FAILURE;
    }
    log_debug("Zelp extraction Successfull");
    // Marked only once the payload is unpacked; both failure returns above leave this step
    // unreached.
    reach_step(RunStep::Extraction);
    // The move comes before the permissions, so that add_execute_permission works on the final
    // layout.
    correct_dir_structure(dir, kProgramFolder);
    add_execute_permission(dir);
    print_text("Successfully extracted to " + one_line_text(dir) + "\n");
    return CODE_SUCCESS;
}

} // namespace

std::uint8_t handle_help_cmd()
{
    print_usage();
    log_debug("handle_cmd_args() - handle_help_cmd return code: {}", 0);
    return CODE_SUCCESS;
}

std::uint8_t handle_list_cmd(const CommandLineOptions &options)
{
    ExtractStatus status = ExtractStatus::Success;
    // Kept apart from status: a listing that fails after the archive opened leaves status at
    // Success. That is why failed is tested first below; otherwise the names read so far would
    // pass as a full list.
    bool failed = false;
    std::vector<std::string> names;
    {
        // The lock lasts to the end of this block and outlives the archive that reads through its
        // descriptor. The names are kept in a vector outside, so they are printed without holding
        // it.
        SelfExecutable::Lock self = SelfExecutable::instance().lock();
        if (self.descriptor() < 0) {
            log_debug("Failed to get current exe path");
            status = ExtractStatus::EexcPathFailed;
        } else {
            log_debug("Path of this executable is: {}", self.path());
            std::string error;
            std::unique_ptr<PayloadArchive> archive = PayloadArchive::open(self.descriptor(), error);
            if (!archive) {
                log_debug("Failed to open {}", error);
                status = ExtractStatus::FailToOpenArchive;
            } else if (!archive->list(names, error)) {
                failed = true;
            }
        }
    }

    std::uint8_t result = CODE_SUCCESS;
    if (failed) {
        log_debug("Failed to get list of files in executable!");
        result = CODE_FAILURE;
    } else if (status != ExtractStatus::Success) {
        log_debug("Failed to list files : {}", extract_status_name(status));
        result = CODE_FAILURE;
    } else {
        // Names as the archive stores them, escaped and cut as every member
        // name is shown.
        for (const std::string &name : names) {
            if (options.silent)
                log_debug("{}", shown_name(name));
            else
                print_text(shown_name(name) + "\n");
        }
    }
    // Reached after a failed listing too, so the logs carry the framework version either way.
    log_to(LogTarget::All, "{}", framework_version_text());
    log_debug("handle_cmd_args() - handle_list_cmd return code: {}", result);
    return result;
}

// Takes no options, so the text is printed even in a silent run, whereas handle_installer_version
// then writes to the logs only.
std::uint8_t get_is_framework_version()
{
    std::string text = framework_version_text();
    print_text(text + "\n");
    log_to(LogTarget::All, "{}", text);
    log_debug("handle_cmd_args() - get_is_framework_version return code: {}", 0);
    return CODE_SUCCESS;
}

std::uint8_t handle_installer_version(const CommandLineOptions &options)
{
    std::string text = installer_version_text();
    log_debug("Installer version will not be available for other than windows");
    if (options.silent) {
        log_debug("{}", text);
        log_support(true, "Installer Version {}", text);
    } else {
        print_text(text + "\n");
        log_support(true, "Version Info {}", text);
    }
    log_debug("handle_cmd_args() - get_is_framework_version return code: {}", 0);
    return CODE_SUCCESS;
}

namespace {

// Reads the release notes member the archive stands at (found: the result
// of read_version_file) into text: UTF-8 or UTF-16 by the byte-order mark.
// Empty when they were read; else the line that says why they cannot be
// shown (a read error, a member too large to be read whole, text that is
// not well formed).
std::string release_notes_failure(PayloadArchive &archive, int found, std::string &text)
{
    const std::string name = kVersionFileName;
    std::string error;
    if (found < 0 || !archive.read_all(text, error))
        return "The release notes " + name + " cannot be read: " + error + ".";
    bool wellFormed = false;
    // Replaces the raw bytes even when they are not well formed, so the caller may use text only
    // when the returned line is empty.
    text = textcodec::decode_document(text, &wellFormed);
    if (!wellFormed)
        return "The release notes " + name + " are not UTF-8 or UTF-16 text.";
    return {};
}

} // namespace

std::uint8_t get_is_version(const CommandLineOptions &options)
{
    std::string banner = version_banner();
    ExtractStatus status = ExtractStatus::Success;
    bool failed = false;
    std::string failure;
    std::string content;
    {
        SelfExecutable::Lock self = SelfExecutable::instance().lock();
        if (self.descriptor() < 0) {
            log_debug("Failed to get current exe path");
            status = ExtractStatus::EexcPathFailed;
        } else {
            std::string error;
            std::unique_ptr<PayloadArchive> archive = PayloadArchive::open(self.descriptor(), error);
            if (!archive) {
                print_text("failed to open " + one_line_text(self.path()) + " : err " + error + "\n");
                status = ExtractStatus::FailToOpenArchive;
            } else {
                PayloadMember member;
                // Zero means the archive has no such member; a negative value is a failed read,
                // which release_notes_failure turns into a line for the user.
                int found = read_version_file(*archive, member, error);
                if (found == 0) {
                    print_text(std::string(kVersionFileName) + " File not found in archive " +
                               one_line_text(self.path()) + "\n");
                    status = ExtractStatus::FileNotFOund;
                } else {
                    failure = release_notes_failure(*archive, found, content);
                    failed = !failure.empty();
                }
            }
        }
    }

    // Starts as a failure; only the last branch below, reached with failed unset and status still
    // Success, changes it.
    std::uint8_t result = CODE_FAILURE;
    if (failed) {
        log_debug("Failed to get the executable version!");
        tell_reason(failure);
    } else if (status == ExtractStatus::EexcPathFailed) {
        log_debug("Failed to get the Executable Path");
    } else if (status == ExtractStatus::FailToOpenArchive) {
        log_debug("Failed to Open the Archived File");
    } else if (status == ExtractStatus::FileNotFOund) {
        log_debug("Version File not found inside the Zelp");
    } else {
        // Banner and notes are joined before apply_sebrand_details, so it is given both, and the
        // console and the log start from the same text.
        std::string text = banner + content;
        apply_sebrand_details(text);
        // A silent run prints the text directly, because a pager on a terminal would wait for a
        // key.
        if (options.silent)
            print_text(text + "\n");
        else
            show_release_notes(text);
        log_to(LogTarget::PackageDebug, "Version info fetched Successfully: {}", LogLines{text});
        result = CODE_SUCCESS;
    }
    log_debug("handle_cmd_args() - get_is_version return code: {}", result);
    return result;
}

std::uint8_t get_is_extract_path_set(const CommandLineOptions &options)
{
    const std::string &dir = options.extract_dir;
    std::uint8_t result = CODE_SUCCESS;
    // A folder whose file system does not answer is never looked at: a
    // stat of it would hold the run for ever.
    const std::string out_of_reach = dir.empty() ? std::string() : folder_content::unanswered(dir);
    struct stat lst {};
    // A path that lstat cannot reach, whatever the error, counts as not existing;
    // extract_into_folder then tries to create it and reports what went wrong.
    const bool exists = out_of_reach.empty() && !dir.empty() && ::lstat(dir.c_str(), &lst) == 0;
    const std::string unusable = exists ? unusable_existing_folder(dir, lst) : std::string();
    // Has to be the first test: an empty name leaves both out_of_reach and unusable empty, and
    // would otherwise fall through to the extraction.
    if (dir.empty()) {
        std::string text =
            one_line_text(executable_file_name()) + " Error: Please provide a directory name for extraction.";
        print_text(text + "\n");
        log_debug("{}", text);
        log_support(true, "{}", text);
        result = CODE_INVALID_COMMAND_LINE;
    } else if (!out_of_reach.empty()) {
        tell_reason("The extraction folder " + one_line_text(dir) + " cannot be used: " + out_of_reach);
        result = CODE_INVALID_COMMAND_LINE;
    } else if (!unusable.empty()) {
        log_debug("{}", kFolderExists);
        print_text(std::string(kFolderExists) + "\n");
        tell_reason(unusable);
        result = CODE_INVALID_COMMAND_LINE;
    } else {
        if (exists)
            log_debug("Empty folder present");
        // A failed run leaves the disk as it found it: what the extraction
        // wrote is removed by it, and the folders made here are removed
        // again (only when empty).
        const std::vector<std::string> made = missing_folders(dir);
        // The list above must be taken before this call, since afterwards the folders exist and
        // none would be found missing. A destination that was already there is not in it and so
        // stays after a failure.
        result = extract_into_folder(dir);
        if (result != CODE_SUCCESS)
            remove_empty_folders(made);
    }
    log_debug("handle_cmd_args() - get_is_extract_path_set return code: {}", result);
    return result;
}
