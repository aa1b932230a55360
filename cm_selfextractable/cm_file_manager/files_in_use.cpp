// The files and folders that mounted file systems use, as this mount
// namespace sees them. A mount point is told by its mount id, but what
// backs a mount is elsewhere: an overlay's layer folders, the folder or
// file a bind mount shows, the image file behind a loop device. Removing
// them breaks the mount (an overlay then shows nothing and refuses writes),
// so the removal keeps them; the mount table and the loop devices tell
// where they are.
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>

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

// One line of the mount table.
struct MountLine {
    std::string device; // "major:minor"
    std::string root;   // what of its file system the mount shows
    std::string mount_point;
    std::string type;
    std::string super_options;
};

// id parent major:minor root mount-point options [optional fields] - type
// source super-options
bool parse_mount_line(const std::string &line, MountLine &mount)
{
    std::istringstream fields(line);
    std::string id, parent, options, field;
    if (!(fields >> id >> parent >> mount.device >> mount.root >> mount.mount_point >> options))
        return false;
    while (fields >> field && field != "-") {
    }
    std::string source;
    if (field != "-" || !(fields >> mount.type >> source))
        return false;
    fields >> mount.super_options;
    mount.root = unescape_octal(mount.root);
    mount.mount_point = unescape_octal(mount.mount_point);
    return true;
}

// The layer paths of an overlay's legacy "lowerdir" option: separated by
// ":" ("::" before the data-only layers), a "\" taking the next character
// as it is.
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

class UsersFound {
public:
    explicit UsersFound(std::vector<FileInUse> &found) : found_(found) {}

    void add(const std::string &path, const std::string &user)
    {
        const std::string plain = plain_absolute(path);
        if (!plain.empty())
            found_.push_back({plain, user});
    }

    // The layers an overlay names in its options.
    void overlay_layers(const MountLine &mount)
    {
        const std::string user = "the overlay file system mounted at " + mount.mount_point + " uses it as a layer";
        std::istringstream options(mount.super_options);
        for (std::string option; std::getline(options, option, ',');) {
            const std::size_t equals = option.find('=');
            if (equals == std::string::npos)
                continue;
            const std::string key = option.substr(0, equals);
            const std::string value = unescape_octal(option.substr(equals + 1));
            if (key == "lowerdir") {
                for (const std::string &layer : split_layers(value))
                    add(layer, user);
            } else if (key == "upperdir" || key == "workdir") {
                add(unescape_backslash(value), user);
            } else if (key == "lowerdir+" || key == "datadir+") {
                add(value, user);
            }
        }
    }

    // A mount that shows part of its file system (a bind mount of a folder
    // or a file) uses that part: where another mount of the same file
    // system shows it as well, it has a path here.
    void bind_sources(const std::vector<MountLine> &mounts)
    {
        std::map<std::string, std::vector<const MountLine *>> by_device;
        for (const MountLine &mount : mounts)
            if (!mount.root.empty() && mount.root.front() == '/')
                by_device[mount.device].push_back(&mount);
        for (const auto &[device, same_device] : by_device) {
            for (const MountLine *bind : same_device) {
                if (bind->root == "/")
                    continue;
                for (const MountLine *view : same_device) {
                    if (view != bind)
                        shown_through(*bind, *view);
                }
            }
        }
    }

    // The path at which view shows the root of bind, when it does.
    void shown_through(const MountLine &bind, const MountLine &view)
    {
        std::string rest;
        if (view.root == "/")
            rest = bind.root;
        else if (bind.root.size() > view.root.size() && bind.root.compare(0, view.root.size(), view.root) == 0 &&
                 bind.root[view.root.size()] == '/')
            rest = bind.root.substr(view.root.size());
        else
            return;
        add((view.mount_point == "/" ? "" : view.mount_point) + rest,
            "the file system mounted at " + bind.mount_point + " shows it");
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
    std::vector<FileInUse> &found_;
};

} // namespace

bool files_in_use(const SystemTables &tables, std::vector<FileInUse> &found)
{
    std::string table;
    if (!read_file_content(tables.mount_info, table))
        return false;
    std::vector<MountLine> mounts;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        MountLine mount;
        if (parse_mount_line(line, mount))
            mounts.push_back(std::move(mount));
    }
    UsersFound users(found);
    for (const MountLine &mount : mounts)
        if (mount.type == "overlay")
            users.overlay_layers(mount);
    users.bind_sources(mounts);
    users.loop_backing_files(tables.block_devices);
    return true;
}

} // namespace folder_content
