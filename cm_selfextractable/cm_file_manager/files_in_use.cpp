// The files and folders that mounted file systems use, as this mount
// namespace sees them. A mount point is told by its mount id, but what
// backs a mount is elsewhere: an overlay's layer folders, the folder or
// file a bind mount shows, the image file behind a loop device. Removing
// them breaks the mount (an overlay then shows nothing and refuses writes),
// so the removal keeps them; the mount table and the loop devices tell
// where they are. Where the table does not tell it for certain (an overlay,
// wherever it is mounted, names a layer by a relative path), the removal
// keeps the whole folder. The table also names the mount points in the
// folder: the removal passes them by name, since even a stat of one whose
// file system has stopped answering never returns.
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace folder_content {

namespace {

// Whether the character is an octal digit.
bool octal(char c)
{
    return c >= '0' && c <= '7';
}

// Undoes the escaping of the mount table: "\" and three octal digits stand
// for one byte (a blank, a tab, a line feed, a backslash, a comma).
std::string unescape_octal(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            out.push_back(
                static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// An absolute path in its plain form ("." and ".." resolved by their
// names, no trailing "/"); empty for a relative path, which the mount
// table cannot place (it was relative to the mounting process's folder).
std::string plain_absolute(const std::string &path)
{
    if (path.empty() || path.front() != '/')
        return {};
    std::string plain = std::filesystem::path(path).lexically_normal().native();
    while (plain.size() > 1 && plain.back() == '/')
        plain.pop_back();
    return plain;
}

// Whether the path is the folder or lies below it (both in their plain
// form).
bool at_or_below(const std::string &path, const std::string &folder)
{
    if (folder == "/")
        return true;
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

// What of root lies below (or at) top, both roots of a file system as the
// mount table names them: "" for top itself, "/sub" for a folder below it.
std::optional<std::string> part_below(const std::string &root, const std::string &top)
{
    if (top == "/")
        return root == "/" ? std::string() : root;
    if (!at_or_below(root, top))
        return std::nullopt;
    return root.substr(top.size());
}

// One line of the mount table.
struct MountLine {
    std::string id;
    std::string device; // "major:minor"
    std::string root;   // what of its file system the mount shows
    std::string mount_point;
    std::string type;
    std::string super_options;
    // What tells the mount apart from another with the same id: its line
    // without the fields that change while it stays mounted (its parent,
    // its own options, its propagation), as the table writes it.
    std::string identity;
};

// The fields of a line, split at each single blank: an empty field (an
// empty source, as a mount made with "" as its source shows) stays a field.
// They are views of the line, kept in fields (reused from line to line).
void blank_separated(std::string_view line, std::vector<std::string_view> &fields)
{
    fields.clear();
    for (std::size_t start = 0;;) {
        const std::size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
        if (blank == std::string_view::npos)
            return;
        start = blank + 1;
    }
}

// id parent major:minor root mount-point options [optional fields] - type
// source super-options: where the "-" is among the fields, or nothing for a
// line that is not of that form.
std::optional<std::size_t> type_separator(const std::vector<std::string_view> &fields)
{
    constexpr std::size_t kBeforeOptional = 6;
    if (fields.size() < kBeforeOptional + 4 || fields[0].empty())
        return std::nullopt;
    const auto dash = std::find(fields.begin() + kBeforeOptional, fields.end(), "-");
    if (fields.end() - dash != 4)
        return std::nullopt;
    return static_cast<std::size_t>(dash - fields.begin());
}

bool parse_mount_line(std::string_view line, MountLine &mount, std::vector<std::string_view> &fields)
{
    blank_separated(line, fields);
    const std::optional<std::size_t> dash = type_separator(fields);
    if (!dash)
        return false;
    mount.id = fields[0];
    mount.device = fields[2];
    mount.root = unescape_octal(std::string(fields[3]));
    mount.mount_point = unescape_octal(std::string(fields[4]));
    mount.type = fields[*dash + 1];
    mount.super_options = fields[*dash + 3];
    mount.identity = fields[2];
    for (const std::string_view field : {fields[3], fields[4], fields[*dash + 1], fields[*dash + 2], fields[*dash + 3]})
        mount.identity.append(" ").append(field);
    return true;
}

// Hands each line of the mount table to use, as a view of the table.
template <typename Use>
void for_each_line(const std::string &table, Use use)
{
    const std::string_view text(table);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        use(text.substr(start, end - start));
        start = end + 1;
    }
}

// Every line of the mount table that can be read as one.
std::vector<MountLine> parse_mount_table(const std::string &table)
{
    std::vector<MountLine> mounts;
    std::vector<std::string_view> fields;
    for_each_line(table, [&](std::string_view line) {
        MountLine mount;
        if (parse_mount_line(line, mount, fields))
            mounts.push_back(std::move(mount));
    });
    return mounts;
}

// An overlay as a folder's record of the overlays mounted before it names
// it: its mount id and a digest (64-bit FNV-1a) of its identity. The id
// alone does not serve: the kernel gives a freed id to a later mount.
std::string overlay_key(const MountLine &mount)
{
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (const char c : mount.identity) {
        digest ^= static_cast<unsigned char>(c);
        digest *= 0x100000001b3ULL;
    }
    return fmt::format("{} {:016x}", mount.id, digest);
}

// The options of a mount, split at the commas that separate them (a comma
// inside double quotes, as in a security context "s0:c1,c2", is part of
// its option).
std::vector<std::string> split_options(const std::string &options)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (const char c : options) {
        if (c == '"')
            quoted = !quoted;
        if (c == ',' && !quoted)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// The layer paths of an overlay's "lowerdir" option: separated by ":"
// ("::" before the data-only layers), a "\" taking the next character as
// it is.
std::vector<std::string> split_layers(const std::string &value)
{
    std::vector<std::string> layers(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            layers.back().push_back(value[++i]);
        else if (value[i] == ':')
            layers.emplace_back();
        else
            layers.back().push_back(value[i]);
    }
    return layers;
}

// A "\" in a path option takes the next character as it is.
std::string unescape_backslash(const std::string &value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        out.push_back(value[i]);
    }
    return out;
}

// The options an overlay's line in the mount table may carry that name no
// file: the superblock's own flags, the security modules' labels, and
// overlayfs's settings. Any other option may name a layer (as "lowerdir+"
// and "datadir+" do) in a way this reader does not place.
constexpr std::string_view kSuperblockFlags[] = {"rw", "ro", "sync", "dirsync", "mand", "lazytime"};
constexpr std::string_view kSecurityLabels[] = {"seclabel",    "context",         "fscontext",    "defcontext",
                                                "rootcontext", "smackfsdef",      "smackfsfloor", "smackfshat",
                                                "smackfsroot", "smackfstransmute"};
constexpr std::string_view kOverlaySettings[] = {"default_permissions", "redirect_dir", "index",    "uuid",
                                                 "nfs_export",          "xino",         "metacopy", "volatile",
                                                 "userxattr",           "verity"};

template <std::size_t N>
bool listed(const std::string_view (&keys)[N], const std::string &key)
{
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

bool names_no_layer(const std::string &key)
{
    return listed(kSuperblockFlags, key) || listed(kSecurityLabels, key) || listed(kOverlaySettings, key);
}

// An option as the debug log names it: "key=value".
std::string named(const std::string &key, const std::string &value)
{
    std::string option = key;
    option.append("=").append(value);
    return option;
}

// One option of an overlay's line that may name layers: the layers it
// names, or, where they cannot be told (an option this reader does not
// know; a '"' in a layer's name, which the table's reader takes for the
// start of a quoted label, so that where the option ends is not known),
// none and the option as the debug log names it.
struct LayerOption {
    std::string key;
    std::vector<std::string> layers; // "" for the "::" before the data-only layers
    std::string unplaced;
};

// The options of an overlay's line that may name layers: "lowerdir",
// "upperdir", "workdir", and "lowerdir+" and "datadir+", which name one
// layer each, as they were given (the table escapes no ":" or "\\" in
// them).
std::vector<LayerOption> layer_options(const std::string &super_options)
{
    std::vector<LayerOption> found;
    for (const std::string &option : split_options(super_options)) {
        if (option.empty())
            continue;
        const std::size_t equals = option.find('=');
        LayerOption layer_option;
        layer_option.key = option.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : unescape_octal(option.substr(equals + 1));
        const std::string &key = layer_option.key;
        if (key == "lowerdir")
            layer_option.layers = split_layers(value);
        else if (key == "upperdir" || key == "workdir")
            layer_option.layers.push_back(unescape_backslash(value));
        else if (key == "lowerdir+" || key == "datadir+")
            layer_option.layers.push_back(value);
        else if (names_no_layer(key))
            continue;
        if (layer_option.layers.empty() || value.find('"') != std::string::npos) {
            layer_option.layers.clear();
            layer_option.unplaced = equals == std::string::npos ? key : named(key, value);
        }
        found.push_back(std::move(layer_option));
    }
    return found;
}

// The reason the whole folder is kept when the mount table cannot be read
// or does not show the mount the folder is on.
const char kTablesUnread[] = "the system does not tell which files its mounted file systems use";

// Collects what mounted file systems use at or below one folder.
class UsersBelow {
public:
    // counted_only: the folder's record tells the overlays mounted before
    // it, and only the others are read.
    UsersBelow(const std::string &folder, FilesInUse &found, bool counted_only)
        : folder_(folder), found_(found), counted_only_(counted_only)
    {
    }

    // Every mount point of the table; those at or below the folder are
    // named in what is found.
    void mount_points(const std::vector<MountLine> &mounts)
    {
        for (const MountLine &mount : mounts) {
            const std::string plain = plain_absolute(mount.mount_point);
            if (plain.empty())
                continue;
            mount_points_.push_back(plain);
            if (at_or_below(plain, folder_))
                found_.mount_points.push_back(plain);
        }
        std::sort(mount_points_.begin(), mount_points_.end());
        in_folder_ = found_.mount_points;
        std::sort(in_folder_.begin(), in_folder_.end());
    }

    void add(const std::string &path, const std::string &user)
    {
        const std::string plain = plain_absolute(path);
        if (!plain.empty() && at_or_below(plain, folder_))
            found_.files.push_back({plain, user});
    }

    // The layers an overlay names in its options, wherever it is mounted
    // (its layers may lie in the folder all the same): each must be placed
    // for certain, or the folder stays whole. A relative path was relative
    // to the working folder of the process that mounted it, which is not
    // known, and a path through a link (or ".." behind one) is followed to
    // where it leads now.
    void overlay_layers(const MountLine &mount)
    {
        const bool inside = at_or_below(mount.mount_point, folder_);
        const std::string user = "the overlay file system mounted at " + mount.mount_point + " uses it as a layer";
        for (const LayerOption &option : layer_options(mount.super_options)) {
            if (!option.unplaced.empty()) {
                uncertain(mount, option.unplaced);
                continue;
            }
            for (const std::string &layer : option.layers) {
                if (layer.empty()) // the "::" before the data-only layers
                    continue;
                add(layer, user);
                add_resolved(mount, named(option.key, layer), layer, user, inside);
            }
        }
    }

    // A mount that shows part of its file system (a bind mount of a folder
    // or a file) uses that part. The removal walks only the mount the
    // folder is on (home): the part is met there when home shows it.
    void bind_sources(const std::vector<MountLine> &mounts, const MountLine &home)
    {
        for (const MountLine &bind : mounts) {
            if (&bind == &home || bind.device != home.device || bind.root.empty() || bind.root.front() != '/' ||
                bind.root == "/")
                continue;
            if (const std::optional<std::string> rest = part_below(bind.root, home.root); rest && !rest->empty())
                add((home.mount_point == "/" ? "" : home.mount_point) + *rest,
                    "the file system mounted at " + bind.mount_point + " shows it");
        }
    }

    // The backing file of every loop device bound to one.
    void loop_backing_files(const std::string &block_devices)
    {
        std::error_code ec;
        std::filesystem::directory_iterator devices(block_devices, ec);
        for (const std::filesystem::directory_iterator end; !ec && devices != end; devices.increment(ec)) {
            const std::string name = devices->path().filename().native();
            std::string backing;
            if (name.rfind("loop", 0) != 0 ||
                !read_file_content(devices->path().native() + "/loop/backing_file", backing))
                continue;
            if (!backing.empty() && backing.back() == '\n')
                backing.pop_back();
            add(backing, "the loop device /dev/" + name + " uses it as its backing file");
        }
    }

private:
    // A layer, where its path leads now (links followed). The folder stays
    // whole when the path is relative, reaches a mount point in the folder
    // (its file system may not answer), goes on through a file system the
    // folder's path does not cross (a link there, a bind mount of the
    // folder's file system, /proc's links to a process's folders or
    // descriptors may lead into the folder, and that file system is never
    // looked at; the root of such a mount lies there), or cannot
    // be followed (a loop of links, an entry that cannot be examined), and
    // when an overlay mounted in the folder names a layer that leads
    // nowhere. The layer of an overlay mounted elsewhere whose path leads
    // nowhere is in no folder of this namespace (a container's root overlay
    // names the paths of its host).
    void add_resolved(const MountLine &mount, const std::string &option, const std::string &layer,
                      const std::string &user, bool inside)
    {
        std::string resolved;
        switch (layer.front() == '/' ? follow(layer, resolved) : Lead::Uncertain) {
        case Lead::There:
            return add(resolved, user);
        case Lead::Nowhere:
            return inside ? uncertain(mount, option) : void();
        case Lead::Uncertain:
            return uncertain(mount, option);
        }
    }

    enum class Lead { There, Nowhere, Uncertain };

    // Follows an absolute path as follow_links does. Only the file systems
    // the folder's own path crosses are examined: a path that goes on
    // through another one (a file system the run does not use, which may
    // not answer) or reaches a mount point in the folder is not followed.
    Lead follow(const std::string &path, std::string &resolved) const
    {
        const auto in_folder = [&](const std::string &next) {
            return std::binary_search(in_folder_.begin(), in_folder_.end(), next);
        };
        FollowedPath way =
            follow_links(path, [&](const std::string &next) { return !in_folder(next) && on_used_mount(next); });
        switch (way.end) {
        case FollowedPath::End::There:
            break;
        case FollowedPath::End::Nowhere:
            return Lead::Nowhere;
        case FollowedPath::End::Uncertain:
            return Lead::Uncertain;
        case FollowedPath::End::Refused:
            if (in_folder(way.resolved))
                return Lead::Uncertain;
            if (counted_only_ && !way.rest.empty()) // on through a file system never looked at
                return Lead::Uncertain;
            // the root of a mount elsewhere; without the folder's record, a
            // path on through it is taken to lie there as well
            if (!way.rest.empty())
                way.resolved.append("/").append(way.rest);
            break;
        }
        resolved = std::move(way.resolved);
        return Lead::There;
    }

    // Whether the path (no link in it) lies on a mount that the folder's
    // own path crosses: its nearest mount point at or above it is one at or
    // above the folder.
    bool on_used_mount(const std::string &path) const
    {
        for (std::string at = path;; at.erase(at.rfind('/'))) {
            const std::string point = at.empty() ? "/" : at;
            if (std::binary_search(mount_points_.begin(), mount_points_.end(), point))
                return at_or_below(folder_, point);
            if (at.empty())
                return false;
        }
    }

    void uncertain(const MountLine &mount, const std::string &option)
    {
        if (found_.keep_whole.empty())
            found_.keep_whole = "the overlay file system mounted at " + mount.mount_point +
                                " uses a layer that cannot be placed for certain (" + option + ")";
    }

    const std::string &folder_;
    FilesInUse &found_;
    bool counted_only_;
    // The mount points of the table, and those at or below the folder,
    // sorted.
    std::vector<std::string> mount_points_;
    std::vector<std::string> in_folder_;
};

} // namespace

namespace {

// The names of a path pushed onto the names still to follow, the first
// name last (taken first).
std::vector<std::string> names_of(const std::string &path, std::vector<std::string> rest)
{
    std::vector<std::string> names;
    for (const std::filesystem::path &name : std::filesystem::path(path).relative_path())
        if (!name.empty()) // after a trailing "/"
            names.push_back(name.native());
    rest.insert(rest.end(), names.rbegin(), names.rend());
    return rest;
}

bool read_link(const std::string &path, std::string &target)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof buffer)
        return false;
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

} // namespace

FollowedPath follow_links(const std::string &path, const std::function<bool(const std::string &path)> &may_examine)
{
    constexpr int kMaxLinks = 40; // as the kernel's own bound
    FollowedPath way;
    std::vector<std::string> names = names_of(path, {});
    std::string done; // the path followed so far, "" for "/"
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            done.erase(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        std::string next = done;
        next += "/";
        next += name;
        if (!may_examine(next)) {
            way.end = FollowedPath::End::Refused;
            way.resolved = std::move(next);
            for (; !names.empty(); names.pop_back())
                way.rest.append(way.rest.empty() ? "" : "/").append(names.back());
            return way;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            way.end = errno == ENOENT || errno == ENOTDIR ? FollowedPath::End::Nowhere : FollowedPath::End::Uncertain;
            return way;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target;
            if (++links > kMaxLinks || !read_link(next, target)) {
                way.end = FollowedPath::End::Uncertain;
                return way;
            }
            names = names_of(target, std::move(names));
            if (target.front() == '/')
                done.clear();
            continue;
        }
        done = next;
    }
    way.resolved = done.empty() ? "/" : done;
    return way;
}

namespace {

// The record file beside the folder or at its top, as its removal reads it: a
// regular file of the program's user with a single name, never followed
// or waited on, of at most kMaxOverlayRecordBytes. Nothing when there is
// none or it is not such a file.
std::optional<std::string> record_file_text(const std::string &path)
{
    const UniqueFd fd(open_regular_file(path, O_RDONLY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxOverlayRecordBytes)
        return std::nullopt;
    std::string text;
    // One byte more than the file held when examined shows that it grew.
    if (!read_descriptor_head(fd.get(), static_cast<std::size_t>(st.st_size) + 1, text) ||
        text.size() > static_cast<std::size_t>(st.st_size))
        return std::nullopt;
    return text;
}

// The record in the folder's extended attribute (as earlier versions kept
// it).
std::optional<std::string> record_attribute_text(const std::string &folder, const std::string &attribute)
{
    if (attribute.empty())
        return std::nullopt;
    std::string record(XATTR_SIZE_MAX, '\0');
    const ssize_t size = ::lgetxattr(folder.c_str(), attribute.c_str(), record.data(), record.size());
    if (size < 0)
        return std::nullopt;
    record.resize(static_cast<std::size_t>(size));
    return record;
}

// The overlays a folder's record names as mounted before the folder was
// made (overlays_record): none of them can use it. The record is looked
// for where the tables say, in their order, and in a file only where the
// mount table names neither the folder nor that file as a mount point.
// Nothing where no record is found: every overlay counts then.
std::optional<std::set<std::string>> overlays_noted_on(const std::string &folder, const SystemTables &tables,
                                                       const std::vector<MountLine> &mounts)
{
    const auto mounted = [&](const std::string &path) {
        return std::any_of(mounts.begin(), mounts.end(),
                           [&](const MountLine &m) { return plain_absolute(m.mount_point) == path; });
    };
    if (mounted(folder))
        return std::nullopt;
    std::optional<std::string> record = tables.overlay_record;
    const auto read_unless_mounted = [&](const std::string &file) {
        if (!record && !mounted(file))
            record = record_file_text(file);
    };
    if (!tables.overlay_record_beside.empty())
        read_unless_mounted(folder + tables.overlay_record_beside);
    if (!tables.overlay_record_file.empty())
        read_unless_mounted(folder + "/" + tables.overlay_record_file);
    if (!record)
        record = record_attribute_text(folder, tables.overlay_record_attribute);
    if (!record)
        return std::nullopt;
    std::set<std::string> noted;
    std::istringstream lines(*record);
    for (std::string line; std::getline(lines, line);)
        noted.insert(line);
    return noted;
}

} // namespace

std::optional<std::string> overlays_record(const SystemTables &tables)
{
    std::string table;
    if (!read_file_content(tables.mount_info, table))
        return std::nullopt;
    std::string record;
    for (const MountLine &mount : parse_mount_table(table))
        if (mount.type == "overlay")
            record.append(overlay_key(mount)).append("\n");
    return record;
}

namespace {

// The file systems whose answers may never come: network file systems
// (their server may go), FUSE (its daemon may stop; "fuse.sshfs" and the
// like name the daemon), and the automounter, which mounts one on first use.
constexpr std::string_view kMayNotAnswer[] = {
    "9p",   "afs",    "autofs", "beegfs", "ceph", "cifs",  "coda",  "fuse", "fuseblk", "gfs2",   "glusterfs",
    "gpfs", "lustre", "ncpfs",  "nfs",    "nfs4", "ocfs2", "pvfs2", "smb3", "smbfs",   "vboxsf", "virtiofs"};

// Whether looks at a mount of the type are answered by this machine alone,
// and its links say where they lead (MountPoints::answers_alone).
bool answered_alone(const std::string &type)
{
    const std::string base = type.substr(0, type.find('.')); // "fuse.sshfs": "fuse"
    return !listed(kMayNotAnswer, base) && type != "proc";
}

} // namespace

std::optional<MountPoints> MountPoints::read(const SystemTables &tables)
{
    std::string table;
    if (!read_file_content(tables.mount_info, table))
        return std::nullopt;
    // Only the mount point, the type and an overlay's id and options of
    // each line are taken (a table may have 100,000 lines, read at each check).
    MountPoints points;
    std::vector<std::string_view> fields;
    for_each_line(table, [&](std::string_view line) {
        blank_separated(line, fields);
        const std::optional<std::size_t> dash = type_separator(fields);
        if (!dash)
            return;
        std::string plain = plain_absolute(unescape_octal(std::string(fields[4])));
        if (plain.empty())
            return;
        const std::string type(fields[*dash + 1]);
        if (!answered_alone(type))
            points.not_alone_.push_back(plain);
        else if (type == "overlay")
            points.overlays_.emplace_back(plain, std::string(fields[0]) + " " + std::string(fields[*dash + 3]));
        points.sorted_.push_back(std::move(plain));
    });
    std::sort(points.sorted_.begin(), points.sorted_.end());
    std::sort(points.not_alone_.begin(), points.not_alone_.end());
    std::sort(points.overlays_.begin(), points.overlays_.end());
    return points;
}

bool MountPoints::answers_alone(const std::string &path, const std::set<std::string> &answered) const
{
    const std::string mount = holding(path);
    if (!only_overlays_unsure(mount))
        return false;
    const std::vector<std::string> overlays = overlays_at(mount);
    return std::all_of(overlays.begin(), overlays.end(),
                       [&](const std::string &overlay) { return answered.count(overlay) != 0; });
}

bool MountPoints::only_overlays_unsure(const std::string &mount) const
{
    return !mount.empty() && !std::binary_search(not_alone_.begin(), not_alone_.end(), mount);
}

std::vector<std::string> MountPoints::overlays_at(const std::string &mount) const
{
    std::vector<std::string> keys;
    for (auto overlay = std::lower_bound(overlays_.begin(), overlays_.end(), mount,
                                         [](const auto &o, const std::string &m) { return o.first < m; });
         overlay != overlays_.end() && overlay->first == mount; ++overlay)
        keys.push_back(overlay->second);
    return keys;
}

bool MountPoints::names(const std::string &path) const
{
    const std::string plain = plain_absolute(path);
    return !plain.empty() && std::binary_search(sorted_.begin(), sorted_.end(), plain);
}

std::string MountPoints::holding(const std::string &path) const
{
    std::string plain = plain_absolute(path);
    while (plain.size() > 1 && !std::binary_search(sorted_.begin(), sorted_.end(), plain))
        plain.erase(std::max<std::size_t>(plain.rfind('/'), 1));
    return plain;
}

std::optional<MountNamed> mount_with_id(std::uint64_t id, const SystemTables &tables)
{
    std::string table;
    if (!read_file_content(tables.mount_info, table))
        return std::nullopt;
    const std::string wanted = std::to_string(id);
    std::optional<MountNamed> found;
    std::vector<std::string_view> fields;
    for_each_line(table, [&](std::string_view line) {
        blank_separated(line, fields);
        const std::optional<std::size_t> dash = type_separator(fields);
        if (found || !dash || fields[0] != wanted)
            return;
        // The file system's options after its "rw" or "ro", which the
        // mount's own options tell.
        std::vector<std::string> options = split_options(std::string(fields[5]));
        const std::vector<std::string> file_system = split_options(std::string(fields[*dash + 3]));
        options.insert(options.end(), file_system.begin() + 1, file_system.end());
        found = MountNamed{unescape_octal(std::string(fields[4])), std::move(options)};
    });
    return found;
}

FilesInUse files_in_use(const SystemTables &tables, const std::string &folder, std::uint64_t mount_id)
{
    FilesInUse found;
    std::string table;
    if (!read_file_content(tables.mount_info, table)) {
        found.keep_whole = kTablesUnread;
        return found;
    }
    const std::vector<MountLine> mounts = parse_mount_table(table);
    const std::string id = std::to_string(mount_id);
    const auto home = std::find_if(mounts.begin(), mounts.end(), [&](const MountLine &m) { return m.id == id; });
    if (home == mounts.end()) {
        found.keep_whole = kTablesUnread;
        return found;
    }
    const std::string plain_folder = plain_absolute(folder);
    if (plain_folder.empty()) {
        found.keep_whole = kTablesUnread;
        return found;
    }
    const std::optional<std::set<std::string>> before = overlays_noted_on(plain_folder, tables, mounts);
    UsersBelow users(plain_folder, found, before.has_value());
    users.mount_points(mounts);
    for (const MountLine &mount : mounts)
        if (mount.type == "overlay" && (!before || before->count(overlay_key(mount)) == 0))
            users.overlay_layers(mount);
    users.bind_sources(mounts, *home);
    users.loop_backing_files(tables.block_devices);
    return found;
}

} // namespace folder_content
