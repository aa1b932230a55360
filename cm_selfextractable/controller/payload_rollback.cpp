// The firmware image folder "payload": listed before the update (and moved
// or copied up when RVXConfig.xml asks for it), and the rollback decision
// after a successful update.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_cmd_handler/rollback_program.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/model/payload_layout.h"
#include "identity/identity_services.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kPayloadDir = "payload";
constexpr const char *kRollbackDir = "updaterollback";
constexpr const char *kRollbackAttemptMarker = "rollback_attempt.txt";

// Moves a file to a target that must not exist yet. A mount point stays
// where it is.
bool move_file_no_overwrite(const std::string &src, const std::string &dst, std::string &error)
{
    if (folder_content::keep_mount_point(src, error))
        return false;
    // RENAME_NOREPLACE makes the check for an existing target and the rename one atomic step, so a
    // file that appears at dst in the meantime is not overwritten.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        error = "\"" + dst + "\" exists";
        return false;
    }
    // Only three errors lead on to the copy: EXDEV when src and dst lie on different file systems,
    // and EINVAL or ENOSYS when the file system or the kernel does not offer the flag. Another
    // error, such as EACCES, ends the move here.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
        error = std::strerror(errno);
        return false;
    }
    std::error_code ec;
    // copy_options::none makes copy_file report an error when dst exists, so the fallback keeps
    // the same no-overwrite rule as the rename.
    if (!fs::copy_file(src, dst, fs::copy_options::none, ec) || ec) {
        error = ec ? ec.message() : "copy failed";
        return false;
    }
    // The source goes only after a complete copy. If it cannot be removed, both files exist and
    // the move still counts as failed.
    if (::unlink(src.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// Recreates the folder src under dest_parent with its own name, moves its
// files without overwriting and removes src; false (with the first error)
// when anything could not be moved. A mount point stays where it is, with
// all it holds: nothing is moved off a file system mounted there.
bool move_dir_no_overwrite(const std::string &src, const std::string &dest_parent, std::string &error)
{
    if (folder_content::keep_mount_point(src, error))
        return false;
    const std::string target = join_path(dest_parent, fs::path(src).filename().string());
    // An existing target folder is accepted, so two folders of the same name are merged. With src
    // "payload/fw" and dest_parent "/tmp/x", files go into "/tmp/x/fw", and a clash is then
    // decided file by file.
    if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return false;
    }
    std::error_code ec;
    bool ok = true;
    for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string child = it->path().string();
        std::error_code tec;
        if (fs::is_directory(it->path(), tec)) {
            // The recursive call stands before "&& ok" so that it runs even after an earlier
            // failure: one bad entry does not keep its siblings from being moved.
            ok = move_dir_no_overwrite(child, target, error) && ok;
        } else if (!move_file_no_overwrite(child, join_path(target, it->path().filename().string()), error)) {
            ok = false;
        }
    }
    if (ec) {
        error = ec.message();
        return false;
    }
    // rmdir takes only an empty folder, so it is tried only when every child has moved; otherwise
    // src stays with what is left in it.
    if (ok && ::rmdir(src.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return ok;
}

// Entries a and b come out as one bracketed line with a comma and a space between them, and an
// empty list as [].
std::string list_notation(const std::vector<std::string> &entries)
{
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i)
            out += ", ";
        out += debug_quoted(entries[i]);
    }
    return out + "]";
}

// stat follows symbolic links, so a link with no target counts as absent, and so does a path that
// cannot be examined for another reason.
bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

bool move_payload_dir(PackageContext &context, bool move_requested)
{
    const std::string &folder = context.extraction_folder;
    // The name is relative, so the listing depends on the current directory. On -1 the list is
    // emptied, so that write_rewindex_list does not later work from a partial one.
    if (list_files_recursive(kPayloadDir, context.payload_files) == -1)
        context.payload_files.clear();
    // Without a move the files stay under "payload", so the entries keep the form in which they
    // were listed.
    if (!move_requested)
        return false;

    const std::string prefix = std::string(kPayloadDir) + "/";
    // Brings the list in line with where the files will lie after the move or copy:
    // "payload/fw/a.bin" becomes "fw/a.bin". An entry without the prefix stays as it is.
    for (auto &entry : context.payload_files) {
        if (entry.compare(0, prefix.size(), prefix) == 0)
            entry.erase(0, prefix.size());
        log_debug("vector::{}", entry);
    }

    const std::string payload = folder + "/" + kPayloadDir;
    // This road copies and returns before the removal below, so the payload folder stays in place.
    // copy_dir answers true when it failed.
    if (get_is_system_tarnex()) {
        log_debug("System is Tarnex Copying the contents of the payload directory.");
        std::string why;
        if (copy_dir(payload, folder, &why)) {
            log_debug("Copy the contents of the payload directory failed.");
            tell_reason(one_line_text("Copying the payload folder's content into " + folder + " failed: " + why));
            return true;
        }
        return false;
    }

    log_debug("move_payload_dir() - Begin");
    std::error_code ec;
    // A payload folder that is missing or cannot be opened leaves nothing to move and is not a
    // failure of the run.
    fs::directory_iterator it(payload, ec);
    if (ec) {
        log_debug("move_payload_dir() - Failed to read the subdir content");
        log_debug("move_payload_dir() - End");
        return false;
    }
    // The first entry that could not be moved, for the line that says why
    // the run stops.
    std::string first_failure;
    // Later failures are still logged one by one, but the reason shown to the user names just the
    // first, which is why an already filled text is kept.
    const auto note_failure = [&first_failure](const std::string &path, const std::string &error) {
        if (first_failure.empty())
            first_failure = path + ": " + error;
    };
    bool failed = false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string path = it->path().string();
        std::error_code tec;
        fs::file_status st = fs::status(it->path(), tec);
        // An entry whose type cannot be determined is passed over without setting failed.
        if (tec) {
            log_debug("move_payload_dir() - The path {} is not a file type.", path);
            continue;
        }
        std::string error;
        if (fs::is_directory(st)) {
            log_debug("move_payload_dir() - Moving {}", path);
            if (!move_dir_no_overwrite(path, folder, error)) {
                log_debug("move_payload_dir() - Move subdir from {} to {} failed. Error code is:{}", path, folder,
                          error);
                failed = true;
                note_failure(path, error);
            }
        } else {
            // Keeps the last path component only: "/tmp/x/payload/a.bin" goes to "/tmp/x/a.bin".
            const std::string target = folder + "/" + path.substr(path.rfind('/') + 1);
            if (!move_file_no_overwrite(path, target, error)) {
                log_debug("move_payload_dir() - Move file from {} to {} failed. Error code is:{}", path, target,
                          error);
                failed = true;
                note_failure(path, error);
            }
        }
    }
    // The removal is tried after failed moves too, and its own error is only logged: the answer of
    // the method depends on failed alone.
    if (const std::error_code removal = folder_content::remove_folder_tree(payload).error)
        log_debug("move_payload_dir() - Remove dir {} Failed. Error code is:{}", payload, removal.message());
    log_debug("move_payload_dir() - End");
    if (failed) {
        log_debug("Moving the contents of the payload directory failed.");
        tell_reason(one_line_text("Moving the payload folder's content into " + folder + " failed: " + first_failure));
        return true;
    }
    return false;
}

// Goes through the reasons not to run the rewindex program and returns at the first that holds. On
// a Tarnex system RVXConfig.xml decides and the package is not consulted; elsewhere the attempt
// marker, the category and the rollback flag of package.xml decide, in that order. Both roads
// write the list file before they call run_rewindex.
void isRollbackSupported(PackageContext &context)
{
    static const std::string F = "Rewindex through framework: ";
    static const std::string FW = "Rewindex through Framework: ";
    const std::string folder = context.extraction_folder;
    // A command of the run (its post-install command) may have mounted a
    // file system on the folder: what is there now is not the run's, and it
    // is never looked at (its file system may not answer).
    if (folder_content::names_mount_point(folder)) {
        log_debug("{}{} is not looked at: a file system is mounted there", F, folder);
        return;
    }

    if (exists(folder + "/" + kRollbackDir))
        correct_dir_structure(folder, kRollbackDir);

    if (get_is_system_tarnex()) {
        const bool found = exists(folder + "/RVXConfig.xml");
        // The defaults stand in when the file is there but cannot be read, and their
        // redfish_rollback_required then decides. When the file is absent, found rules the
        // rollback out whatever the defaults say.
        RvxConfigInfo config = default_rvx_config_info();
        if (found) {
            if (auto read = read_rvx_config(folder)) {
                config = *read;
                log_debug("Parsing RVXConfig.xml Success");
            } else {
                log_debug("Parsing RVXConfig.xml Failed with error {}", "RVXConfig.xml could not be read");
            }
        }
        if (found && config.redfish_rollback_required) {
            log_debug("{}Tarnex Redfish Rewindex is supported, framework need to do rollback.", F);
            // The list is written first, and the program is not started without it; the user is
            // told which file could not be written.
            if (write_rewindex_list(folder, context.payload_files) != 0) {
                log_debug("{}Rewindex.lst file could not be created.", F);
                static_cast<void>(tell_unwritten_file());
                return;
            }
            run_rewindex(folder);
            return;
        }
        log_debug("{}Tarnex Redfish Rewindex is not supported, framework need not rollback.", F);
        return;
    }

    // The presence of the marker is enough; its content is not read.
    if (exists(folder + "/" + kRollbackAttemptMarker)) {
        log_debug("{}Rewindex done by IE module, framework need not rollback.", F);
        return;
    }
    const std::string package_path = folder + "/package.xml";
    if (!exists(package_path)) {
        log_debug("{} Package.xml is absent.", FW);
        return;
    }
    // The manifest is read again from the extraction folder instead of being taken from
    // context.packageInfo. The result is a variant, and get_if gives null when it holds something
    // other than a PackageInfo.
    auto read = read_package_xml(package_path);
    auto *package = std::get_if<PackageInfo>(&read);
    if (package == nullptr) {
        log_debug("{}isRollbackSupported(): XML parsing error.", FW);
        return;
    }
    // The match is exact, including case and spaces: "Network" goes on to the next check, while
    // "network" or an empty category ends here.
    if (package->luCategory != "Fibre Channel" && package->luCategory != "Network") {
        log_debug("{} Module is NOT-NIC, hence framework not attempting rollback.", FW);
        return;
    }
    if (!package->fmpWrapper.updateRollback) {
        log_debug("{} Rollback is not supported, hence not needed by framework.", FW);
        return;
    }
    log_debug("{}Module is NIC and rollback supported but not attempted by IE.", F);
    if (write_rewindex_list(folder, context.payload_files) != 0) {
        log_debug("{}Rewindex.lst file could not be created.", F);
        static_cast<void>(tell_unwritten_file());
        return;
    }
    log_debug("{}containt of lst file : {}", F, list_notation(context.payload_files));
    run_rewindex(folder);
}
