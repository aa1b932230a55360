#include "cm_selfextractable/model/temporary_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/random_source.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/model/process_identity.h"

namespace {

std::string list_form(const std::vector<std::string> &pieces)
{
    std::string out = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i != 0)
            out += ", ";
        out += "\"";
        for (char c : pieces[i]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += "\"";
    }
    return out + "]";
}

// Whether /tmp is mounted noexec, as the kernel says of the path itself
// (statvfs): that of the mount a lookup of /tmp reaches, whether /tmp is a
// link to another mount's folder, or a mount is stacked on /tmp or moved
// beneath the one on top (the mount table lists that one last). Asked only
// once /tmp answers. False (errno set) when the kernel does not say.
// said: the debug log names that mount and its options when it is noexec.
bool tmp_mounted_noexec(const TemporaryFolder::Roots &roots, bool &noexec, bool said)
{
    struct statvfs fs {};
    if (::statvfs(roots.tmp.c_str(), &fs) != 0)
        return false;
    noexec = (fs.f_flag & ST_NOEXEC) != 0;
    if (!noexec || !said)
        return true;
    const std::optional<folder_content::MountNamed> mount =
        folder_content::mount_reached(roots.tmp, folder_content::SystemTables(roots.mount_info));
    if (!mount)
        log_debug("get_temporary_folder_path() - {} is on a noexec mount that the mount table does not name",
                  roots.tmp);
    else if (mount->mount_point == roots.tmp)
        log_debug("get_temporary_folder_path() - {} folder is a mount point: {}", roots.tmp, list_form(mount->options));
    else
        log_debug("get_temporary_folder_path() - {} folder is on the mount at {}: {}", roots.tmp, mount->mount_point,
                  list_form(mount->options));
    return true;
}

// Whether the folder goes under /tmp: /tmp answers, and is on a mount
// that is not noexec, and has an execute bit. Nothing at /tmp is looked
// at before it answered. said: the debug log tells why it does not serve.
bool tmp_serves(const TemporaryFolder::Roots &roots, bool said)
{
    if (const std::string silent =
            folder_content::unanswered(roots.tmp, folder_content::SystemTables(roots.mount_info));
        !silent.empty()) {
        if (said)
            log_debug("get_temporary_folder_path() - {} is not used: {}", roots.tmp, silent);
        return false;
    }
    bool noexec = false;
    if (!tmp_mounted_noexec(roots, noexec, said)) {
        if (said)
            log_debug("get_temporary_folder_path() - {} cannot be examined: {}", roots.tmp, os_error_text(errno));
        return false;
    }
    if (noexec)
        return false;
    struct stat st {};
    return ::stat(roots.tmp.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

// Whether nobody but the owner can change what is in the folder: it has
// that owner and nobody else may write in it, or only with the sticky bit.
bool only_owner_can_change(const struct stat &st, uid_t owner)
{
    return st.st_uid == owner && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// A version-4 UUID in the hyphenated lower-case form of random_uuid_v4.
bool is_uuid_v4_text(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Records this run on its new folder. A folder without the record is only
// never taken for the folder of an ended run (so a file system without
// such attributes keeps the folders of killed runs).
void record_owner(const std::string &folder)
{
    const std::optional<ProcessIdentity> self = this_process_identity();
    const std::string text = self ? identity_text(*self) : std::string();
    if (!self)
        log_debug("create_temporary_folder() - The run could not be recorded on {}: this process cannot be told "
                  "apart from others",
                  folder);
    else if (::lsetxattr(folder.c_str(), TemporaryFolder::kOwnerAttribute, text.data(), text.size(), XATTR_CREATE) != 0)
        log_debug("create_temporary_folder() - The run could not be recorded on {}: {}", folder, os_error_text(errno));
}

// The records of the overlays mounted before each folder this process
// made, by the folder's path (none where the mount table could not be
// read): its own removal of the folder reads them.
std::map<std::string, std::optional<std::string>> &overlays_noted_here()
{
    static std::map<std::string, std::optional<std::string>> noted;
    return noted;
}

// Writes the record as the record file beside the folder, created afresh
// and 0600 whatever the umask; false with errno set when it cannot be. A
// file cut short by a failed write names fewer overlays, and more of them
// count.
bool write_overlays_file(const std::string &folder, const std::string &overlays)
{
    const UniqueFd fd(open_regular_file(folder + TemporaryFolder::kOverlaysSuffix, O_WRONLY | O_CREAT | O_EXCL, 0600));
    return fd.valid() && ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), overlays);
}

// Records the overlays mounted before the new folder was made (noted
// before the folder was), so that its removal, by this run or by a later
// one after this run was killed, counts only the overlays mounted after
// it: in this process's memory and in the record file beside the folder,
// which holds it whatever the number of overlays. Without the record every
// overlay counts; where it cannot be written the debug log says why.
void record_overlays(const std::string &folder, const std::optional<std::string> &overlays)
{
    overlays_noted_here()[folder] = overlays;
    if (!overlays) {
        log_debug("create_temporary_folder() - The overlays mounted before {} could not be recorded on it: the mount "
                  "table cannot be read",
                  folder);
        return;
    }
    if (!write_overlays_file(folder, *overlays))
        log_debug("create_temporary_folder() - The overlays mounted before {} could not be recorded on it: {}", folder,
                  os_error_text(errno));
}

// The tables the removal of a temporary folder reads: the roots' mount
// table, and the folder's record of the overlays mounted before it (beside
// it, or where earlier versions kept it).
folder_content::SystemTables removal_tables(const TemporaryFolder::Roots &roots)
{
    folder_content::SystemTables tables;
    tables.mount_info = roots.mount_info;
    tables.overlay_record_beside = TemporaryFolder::kOverlaysSuffix;
    tables.overlay_record_file = TemporaryFolder::kEarlierOverlaysFile;
    tables.overlay_record_attribute = TemporaryFolder::kOverlaysAttribute;
    return tables;
}

// Removes the record file beside a folder that is gone: it is needed no
// more. Only a regular file of the program's user is removed (in a shared
// parent such as /tmp another user may have put something at its name).
void remove_record_beside(const std::string &folder, const folder_content::SystemTables &tables)
{
    struct stat st {};
    if (tables.overlay_record_beside.empty() || ::lstat(folder.c_str(), &st) == 0 || errno != ENOENT)
        return;
    const std::string record = folder + tables.overlay_record_beside;
    if (::lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::unlink(record.c_str()) != 0 && errno != ENOENT)
        log_debug("delete_tmp_folder() - The overlay record {} stays: {}", record, os_error_text(errno));
}

// The run that made the folder at the path, when it is one of our
// temporary folders (a folder, not a link, of the owner and writable by
// nobody else, with our owner attribute) and that run has ended.
std::optional<ProcessIdentity> ended_run_of(const std::string &path, uid_t owner, const ProcessIdentity &self)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    char text[256];
    const ssize_t size = ::lgetxattr(path.c_str(), TemporaryFolder::kOwnerAttribute, text, sizeof text);
    if (size <= 0)
        return std::nullopt;
    std::optional<ProcessIdentity> run = parse_identity_text(std::string_view(text, static_cast<std::size_t>(size)));
    if (!run || recorded_process_state(*run, self) != RecordedProcess::Ended)
        return std::nullopt;
    return run;
}

// The parents in which this run looks for the folders of killed runs:
// /tmp, and the fallback parent where this run may use it (/tmp does not
// serve now) or where the mount table places it on a file system that this
// run uses anyway (that of "/" or of /tmp). A fallback parent on a mount of
// its own that this run does not use (/opt on a network file system whose
// server may be gone) is not looked at: a killed run's folder there waits
// for a run that uses it.
std::vector<std::string> parents_to_scan(const TemporaryFolder::Roots &roots, const folder_content::MountPoints &mounts)
{
    std::vector<std::string> parents{roots.tmp};
    const std::string fallback_mount = mounts.holding(roots.fallback);
    if (fallback_mount == "/" || fallback_mount == mounts.holding(roots.tmp) || !tmp_serves(roots, false))
        parents.push_back(roots.fallback);
    else
        log_debug("remove_folders_of_ended_runs() - Passed {}: this run does not use it, and it is on the file system "
                  "mounted at {}",
                  roots.fallback, fallback_mount);
    return parents;
}

} // namespace

TemporaryFolder::TemporaryFolder() = default;

TemporaryFolder::TemporaryFolder(Roots roots) : roots_(std::move(roots)) {}

std::string TemporaryFolder::get_temporary_folder_path() const
{
    log_debug("get_temporary_folder_path() - Begin");
    std::string parent = tmp_serves(roots_, true) ? roots_.tmp : roots_.fallback;
    log_debug("get_temporary_folder_path() - Tempory folder for extraction is: {}", parent);
    log_debug("get_temporary_folder_path() - End");
    return parent;
}

bool TemporaryFolder::create_temporary_folder(const std::string &path, std::string *why) const
{
    log_debug("create_temporary_folder() - Begin");
    bool created = false;
    const std::string parent = std::filesystem::path(path).parent_path().native();
    // Nothing at the parent is looked at before its file system has
    // answered: one that has stopped answering would hold the run for ever.
    std::string reason = parent.empty() ? std::string() : folder_content::unanswered(parent, removal_tables(roots_));
    if (!reason.empty()) {
        reason = fmt::format("its parent folder {} cannot be examined: {}", parent, reason);
    } else if (parent == roots_.fallback && path_not_exists(parent)) {
        errno = 0;
        if (!safe_create_dir(parent, DIR_MODE_LOG)) {
            const int err = errno;
            reason = fmt::format("its parent folder {} cannot be made", parent);
            if (err != 0 && err != EEXIST)
                reason += ": " + os_error_text(err);
        }
    }
    struct stat st {};
    if (!reason.empty()) {
        log_debug("create_temporary_folder() - Parent folder {} is not usable: {}", parent, reason);
    } else if (::stat(parent.c_str(), &st) != 0) { // an empty path gives ENOENT
        reason = fmt::format("its parent folder {} cannot be examined: {}", parent, os_error_text(errno));
        log_debug("create_temporary_folder() - Parent folder {} is not usable", parent);
    } else if (!S_ISDIR(st.st_mode)) {
        reason = fmt::format("its parent {} is not a folder", parent);
        log_debug("create_temporary_folder() - Parent folder {} is not usable", parent);
    } else if (!only_owner_can_change(st, roots_.parent_owner)) {
        // A folder whose programs root runs is never made where another user
        // could swap its content.
        log_debug("create_temporary_folder() - Parent folder {} is not owned by root or is writable by others", parent);
        reason = fmt::format("its parent folder {} is not owned by root or is writable by others", parent);
    } else if (const std::optional<std::string> overlays = folder_content::overlays_record(removal_tables(roots_));
               ::mkdir(path.c_str(), 0700) != 0) {
        reason = os_error_text(errno);
        log_debug("create_temporary_folder() - mkdir {} failed: {}", path, reason);
    } else {
        created = true;
        record_owner(path);
        record_overlays(path, overlays);
    }
    if (why != nullptr)
        *why = reason;
    log_debug("{}", created ? "create_temporary_folder() - Directory successfully created"
                            : "create_temporary_folder() - Directory creation failed");
    log_debug("create_temporary_folder() - End");
    return created;
}

std::string TemporaryFolder::parent_without_a_name() const
{
    if (folder_content::needs_asking(roots_.tmp, folder_content::SystemTables(roots_.mount_info))) {
        log_debug("compuate_space_and_extract() - {} cannot be asked whether it answers without the random source",
                  roots_.tmp);
        return roots_.tmp;
    }
    return get_temporary_folder_path();
}

std::uint8_t TemporaryFolder::compuate_space_and_extract(std::string &temp_dir) const
{
    log_debug("compuate_space_and_extract() - Begin");
    int refusal = 0;
    const std::optional<std::string> name = random_uuid_v4(&refusal);
    if (!name) {
        // No name only this run can know: no folder, the administrator is
        // told why.
        temp_dir.clear();
        tell_reason(fmt::format("No name can be made for the temporary folder in {}: the system refused its random "
                                "source (getrandom): {}",
                                parent_without_a_name(), os_error_text(refusal)));
        log_debug("compuate_space_and_extract() - End");
        return 114;
    }
    const std::string parent = get_temporary_folder_path();
    temp_dir = join_path(parent, *name);
    std::string why;
    const bool created = create_temporary_folder(temp_dir, &why);
    log_support(true, "Unique Temporary Folder Path << {}", temp_dir);
    // Every road that needs the folder ends here when it was not made: the
    // administrator is told why.
    if (!created)
        tell_reason(fmt::format("The temporary folder {} cannot be made: {}", temp_dir, why));
    log_debug("compuate_space_and_extract() - End");
    return created ? 0 : 114;
}

void TemporaryFolder::remove_folders_of_ended_runs() const
{
    const std::optional<ProcessIdentity> self = this_process_identity();
    if (!self) {
        log_debug("remove_folders_of_ended_runs() - This process cannot be told apart from others; nothing removed");
        return;
    }
    // The mount table first: a folder with a file system mounted on it is
    // passed by its name, never examined (a stat of one whose file system
    // has stopped answering never returns).
    const folder_content::SystemTables tables = removal_tables(roots_);
    const std::optional<folder_content::MountPoints> mounts = folder_content::MountPoints::read(tables);
    if (!mounts) {
        log_debug("remove_folders_of_ended_runs() - The mount table cannot be read; nothing removed");
        return;
    }
    for (const std::string &parent : parents_to_scan(roots_, *mounts)) {
        if (const std::string silent = folder_content::unanswered(parent, tables); !silent.empty()) {
            log_debug("remove_folders_of_ended_runs() - Passed {}: {}", parent, silent);
            continue;
        }
        struct stat st {};
        if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !only_owner_can_change(st, roots_.parent_owner))
            continue;
        // Listed first, removed afterwards: the listing is not changed while
        // it is read.
        std::vector<std::pair<std::string, ProcessIdentity>> ended;
        std::error_code ec;
        std::filesystem::directory_iterator it(parent, ec);
        for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string &path = it->path().native();
            if (!is_uuid_v4_text(it->path().filename().native()))
                continue;
            if (mounts->names(folder_content::path_as_mounted(path)))
                log_debug("remove_folders_of_ended_runs() - Kept {}: a file system is mounted there", path);
            else if (std::optional<ProcessIdentity> run = ended_run_of(path, roots_.parent_owner, *self))
                ended.emplace_back(path, *run);
        }
        for (const auto &[path, run] : ended) {
            log_debug("remove_folders_of_ended_runs() - Removing {}, the temporary folder of the ended process {}",
                      path, run.pid);
            remove_temporary_folder(path, tables);
        }
    }
}

void remove_folders_of_ended_runs()
{
    TemporaryFolder().remove_folders_of_ended_runs();
}

std::uint8_t compuate_space_and_extract(std::string &temp_dir)
{
    return TemporaryFolder().compuate_space_and_extract(temp_dir);
}

void delete_tmp_folder(const std::string &path)
{
    folder_content::SystemTables tables = removal_tables(TemporaryFolder::Roots{});
    if (const auto noted = overlays_noted_here().find(path); noted != overlays_noted_here().end()) {
        // A folder of this process keeps its record only in memory and
        // beside it: a file of the payload at the top of the folder is
        // never taken for one.
        tables.overlay_record = noted->second;
        tables.overlay_record_file.clear();
        tables.overlay_record_attribute.clear();
    }
    remove_temporary_folder(path, tables);
}

void remove_temporary_folder(const std::string &path, const folder_content::SystemTables &tables)
{
    log_debug("delete_tmp_folder() - Begin");
    const folder_content::TreeRemoval removal =
        folder_content::remove_folder_tree(path, folder_content::MountLookup::Statx, tables);
    if (!removal.error) {
        remove_record_beside(path, tables);
        log_debug("delete_tmp_folder() - Deleting the temp path is successful");
    } else {
        log_debug("delete_tmp_folder() - Failed to delete temp folder. Error type is: {}",
                  os_error_text(removal.error.value()));
    }
    log_debug("delete_tmp_folder() - End");
}

std::optional<std::string> random_uuid_v4(int *refusal)
{
    unsigned char bytes[16];
    if (const int err = fill_random(bytes, sizeof bytes); err != 0) {
        if (refusal != nullptr)
            *refusal = err;
        return std::nullopt;
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}
