// The removal of a folder tree that stays on the folder's own mount. Root
// removes folders it made (the temporary extraction folder, the payload
// folder, a private copy folder), but a device module, a rollback program
// or an administrator may have mounted a disk, an image or a bind mount of
// another folder inside one: those files are not ours. Every entry is
// reached through its folder's descriptor, a link is never followed, and
// an entry whose mount is not the folder's own (compared by mount id, which
// also tells a bind mount of the same file system) is left as it is, with
// all it holds. So is an entry that a mounted file system uses (an
// overlay's layer, a loop device's image): without it the mount breaks;
// where that cannot be told for certain, the whole folder stays. The mount
// table is read before the walk, and a mount point it names is kept by its
// name, never examined: a stat of one whose file system has stopped
// answering (a network mount whose server is gone) never returns.
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <set>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace folder_content {

namespace {

// Where an entry lies: its type and the mount it is on (not known when the
// kernel cannot tell it).
struct Placement {
    mode_t mode = 0;
    std::optional<std::uint64_t> mount_id;
};

// Only a mount id the kernel gave for both proves the same mount. The
// device number does not serve: a bind mount of the same file system has
// the folder's device, and overlayfs gives a file of a layer that layer's
// device, not the folder's.
bool same_mount(const Placement &a, const Placement &b)
{
    return a.mount_id && b.mount_id && *a.mount_id == *b.mount_id;
}

// The "mnt_id:" line of the descriptor's /proc/self/fdinfo entry.
std::optional<std::uint64_t> fdinfo_mount_id(int fd)
{
    std::string text;
    if (!read_file_content("/proc/self/fdinfo/" + std::to_string(fd), text))
        return std::nullopt;
    static const std::string kKey = "mnt_id:";
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, kKey.size(), kKey) == 0) {
            std::size_t at = start + kKey.size();
            while (at < end && (text[at] == ' ' || text[at] == '\t'))
                ++at;
            std::uint64_t id = 0;
            bool digits = false;
            for (; at < end && text[at] >= '0' && text[at] <= '9'; ++at) {
                id = id * 10 + static_cast<std::uint64_t>(text[at] - '0');
                digits = true;
            }
            return digits && at == end ? std::optional<std::uint64_t>(id) : std::nullopt;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The placement of the entry name of the folder dirfd, a link at name not
// followed; with an empty name, of dirfd itself. Nothing (errno set) when
// the entry cannot be examined.
std::optional<Placement> placement_of(int dirfd, const std::string &name, MountLookup lookup)
{
    Placement placement;
    if (lookup == MountLookup::Statx) {
        struct statx sx {};
        const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name.empty() ? AT_EMPTY_PATH : 0);
        if (::statx(dirfd, name.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &sx) != 0)
            return std::nullopt;
        if ((sx.stx_mask & STATX_MNT_ID) != 0) {
            placement.mode = sx.stx_mode;
            placement.mount_id = sx.stx_mnt_id;
            return placement;
        }
    }
    // A kernel before 5.8 gives the mount of a descriptor only.
    const UniqueFd own(name.empty() ? -1 : ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const int fd = name.empty() ? dirfd : own.get();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    placement.mode = st.st_mode;
    placement.mount_id = fdinfo_mount_id(fd);
    return placement;
}

// The names in an open folder, "." and ".." left out, read before anything
// is removed so that the removals do not disturb the reading.
bool folder_names(int fd, std::vector<std::string> &names)
{
    const int copy = ::dup(fd);
    DIR *dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const int read_error = errno;
    ::closedir(dir);
    errno = read_error;
    return read_error == 0;
}

// A path split into the folder that holds the entry and the entry's name.
struct EntryPath {
    std::string path; // without trailing "/"
    std::string folder;
    std::string name;
};

// Nothing for a path that names no entry of a folder ("/", ".", "..").
std::optional<EntryPath> split_entry_path(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.rfind('/');
    EntryPath entry{path, ".", path};
    if (slash != std::string::npos) {
        entry.folder = slash == 0 ? "/" : path.substr(0, slash);
        entry.name = path.substr(slash + 1);
    }
    if (entry.name.empty() || entry.name == "." || entry.name == "..")
        return std::nullopt;
    return entry;
}

// The path of an open folder as this mount namespace sees it (links
// resolved); empty when the system does not tell it.
std::string path_of_open_folder(int fd)
{
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    if (length <= 0 || target[0] != '/')
        return {};
    return {target, static_cast<std::size_t>(length)};
}

// Why a mount point is kept.
const char kMounted[] = "a file system is mounted there";

// Why a placement that is not on the folder's mount is kept.
std::string mount_reason(const Placement &placement, const Placement &home)
{
    return placement.mount_id && home.mount_id ? kMounted
                                               : "the system does not tell whether a file system is mounted there";
}

class TreeRemover {
public:
    TreeRemover(MountLookup lookup, const SystemTables &tables) : lookup_(lookup), tables_(tables) {}

    TreeRemoval run(const std::string &path)
    {
        if (path.empty())
            return {};
        const std::optional<EntryPath> entry = split_entry_path(path);
        if (!entry)
            return fail_with(EINVAL);
        const UniqueFd parent(::open(entry->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid())
            return errno == ENOENT ? TreeRemoval{} : fail_with(errno);
        // Everything removed is on the mount of the folder's parent.
        const std::optional<Placement> home = placement_of(parent.get(), "", lookup_);
        if (!home)
            return fail_with(errno);
        home_ = *home;
        // What mounted file systems use below the folder, by the path
        // that this namespace sees (the one the tables name).
        const std::string folder = path_of_open_folder(parent.get());
        const std::string real = folder == "/" ? "/" + entry->name : folder + "/" + entry->name;
        if (home_.mount_id) { // without it no entry is proved on the mount: all is kept
            FilesInUse in_use = files_in_use(tables_, folder.empty() ? folder : real, *home_.mount_id);
            keep_whole_ = std::move(in_use.keep_whole);
            mount_points_.insert(in_use.mount_points.begin(), in_use.mount_points.end());
            for (FileInUse &file : in_use.files)
                in_use_.emplace(std::move(file.path), std::move(file.user));
        }
        top_ = real;
        remove_entry(parent.get(), entry->name, entry->path, real);
        if (!result_.error && !result_.kept.empty())
            result_.error = std::error_code(EBUSY, std::generic_category());
        return std::move(result_);
    }

private:
    // Removes the entry name of the folder dirfd (path as the caller named
    // it, real as the mount table would); true when it is gone.
    bool remove_entry(int dirfd, const std::string &name, const std::string &path, const std::string &real)
    {
        if (mount_points_.count(real) != 0)
            return keep(path, kMounted);
        const std::optional<Placement> placement = placement_of(dirfd, name, lookup_);
        if (!placement)
            return errno == ENOENT || fail(errno);
        if (!same_mount(*placement, home_))
            return keep(path, mount_reason(*placement, home_));
        if (!keep_whole_.empty())
            return keep(path, keep_whole_);
        if (const auto used = in_use_.find(real); used != in_use_.end())
            return keep(path, used->second);
        if (!S_ISDIR(placement->mode))
            return unlink_entry(dirfd, name, 0);
        const UniqueFd folder(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) {
            if (errno == ENOTDIR || errno == ELOOP) // no longer a folder: removed as itself
                return unlink_entry(dirfd, name, 0);
            return errno == ENOENT || fail(errno);
        }
        // What was opened is what is walked: a mount placed on the name
        // meanwhile is found here.
        const std::optional<Placement> opened = placement_of(folder.get(), "", lookup_);
        if (!opened)
            return fail(errno);
        if (!same_mount(*opened, home_))
            return keep(path, mount_reason(*opened, home_));
        std::vector<std::string> names;
        if (!folder_names(folder.get(), names))
            return fail(errno);
        // The folder's overlay record goes last, once all else is gone: a
        // later removal of what stays still needs it.
        const std::string &record = tables_.overlay_record_file;
        const auto last = real == top_ && !record.empty()
                              ? std::stable_partition(names.begin(), names.end(),
                                                      [&](const std::string &entry) { return entry != record; })
                              : names.end();
        bool emptied = true;
        for (auto it = names.begin(); it != names.end(); ++it) {
            if (it == last && !emptied)
                break;
            std::string entry_path = path;
            entry_path.append("/").append(*it);
            std::string entry_real = real;
            entry_real.append("/").append(*it);
            emptied = remove_entry(folder.get(), *it, entry_path, entry_real) && emptied;
        }
        return emptied && unlink_entry(dirfd, name, AT_REMOVEDIR);
    }

    bool unlink_entry(int dirfd, const std::string &name, int flags)
    {
        return ::unlinkat(dirfd, name.c_str(), flags) == 0 || errno == ENOENT || fail(errno);
    }

    bool keep(const std::string &path, const std::string &reason)
    {
        result_.kept.push_back(path);
        log_debug("remove_folder_tree() - Kept {}: {}", path, reason);
        return false;
    }

    bool fail(int error)
    {
        if (!result_.error)
            result_.error = std::error_code(error, std::generic_category());
        return false;
    }

    TreeRemoval fail_with(int error)
    {
        fail(error);
        return std::move(result_);
    }

    MountLookup lookup_;
    const SystemTables &tables_;
    Placement home_;
    // Files and folders below the folder that mounted file systems use.
    std::map<std::string, std::string> in_use_;
    // The mount points at or below the folder that the mount table names.
    std::set<std::string> mount_points_;
    // Why the folder is kept whole, when it is.
    std::string keep_whole_;
    // The folder removed, as the mount table would name it.
    std::string top_;
    TreeRemoval result_;
};

} // namespace

TreeRemoval remove_folder_tree(const std::string &path, MountLookup lookup, const SystemTables &tables)
{
    return TreeRemover(lookup, tables).run(path);
}

std::string path_as_mounted(const std::string &path)
{
    const std::optional<EntryPath> entry = split_entry_path(path);
    const UniqueFd parent(entry ? ::open(entry->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    const std::string folder = parent.valid() ? path_of_open_folder(parent.get()) : std::string();
    if (folder.empty())
        return {};
    return folder == "/" ? "/" + entry->name : folder + "/" + entry->name;
}

bool names_mount_point(const std::string &path)
{
    const std::optional<MountPoints> mounts = MountPoints::read();
    return mounts && mounts->names(path_as_mounted(path));
}

void for_each_top_file(const std::string &folder, const std::function<bool(const std::string &name)> &wanted,
                       const std::function<void(int fd, const std::string &path)> &use, const SystemTables &tables)
{
    const std::optional<MountPoints> mounts = MountPoints::read(tables);
    const std::string real = path_as_mounted(folder);
    if (!mounts || real.empty()) {
        log_debug("for_each_top_file() - Nothing in {} is looked at: the mount table cannot be read", folder);
        return;
    }
    if (mounts->names(real)) {
        log_debug("for_each_top_file() - Nothing in {} is looked at: {}", folder, kMounted);
        return;
    }
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (!dir.valid() || !folder_names(dir.get(), names)) {
        log_debug("for_each_top_file() - cannot list {}: {}", folder, os_error_text(errno));
        return;
    }
    for (const std::string &name : names) {
        if (!wanted(name))
            continue;
        std::string path = folder;
        path.append("/").append(name);
        std::string real_path = real;
        real_path.append("/").append(name);
        if (mounts->names(real_path)) {
            log_debug("for_each_top_file() - Passed {}: {}", path, kMounted);
            continue;
        }
        // Only a regular file is opened (a device can act on an open), and
        // what was opened is checked again.
        struct stat st {};
        const bool regular = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        const UniqueFd file(
            regular ? ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                    : -1);
        if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            log_debug("for_each_top_file() - Passed {}: it is not a regular file", path);
            continue;
        }
        use(file.get(), path);
    }
}

bool is_mount_point(const std::string &path, MountLookup lookup)
{
    const std::optional<EntryPath> entry = split_entry_path(path);
    const UniqueFd parent(entry ? ::open(entry->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!parent.valid())
        return true;
    const std::optional<Placement> home = placement_of(parent.get(), "", lookup);
    const std::optional<Placement> placement = placement_of(parent.get(), entry->name, lookup);
    return !home || !placement || !same_mount(*home, *placement);
}

std::optional<MountNamed> mount_reached(const std::string &path, const SystemTables &tables, MountLookup lookup)
{
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    const std::optional<Placement> placement = fd.valid() ? placement_of(fd.get(), "", lookup) : std::nullopt;
    if (!placement || !placement->mount_id)
        return std::nullopt;
    return mount_with_id(*placement->mount_id, tables);
}

bool keep_mount_point(const std::string &path, std::string &error)
{
    if (!is_mount_point(path))
        return false;
    error = quoted_path(path) + " is a mount point";
    return true;
}

} // namespace folder_content
