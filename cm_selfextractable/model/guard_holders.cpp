#include "cm_selfextractable/model/guard_holders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/model/process_identity.h"

namespace {

// The number a whole text spells in decimal; false for anything else.
bool parse_number(std::string_view text, unsigned long &value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Whether the process under /proc (its folder, ending in "/") has a
// descriptor for which wanted(descriptor path under /proc, its fdinfo path)
// is true. A process that ends or cannot be read meanwhile has none.
bool has_descriptor(const std::string &process_dir,
                    const std::function<bool(const std::string &, const std::string &)> &wanted)
{
    const std::string fd_dir = process_dir + "fd/";
    const std::string info_dir = process_dir + "fdinfo/";
    std::error_code ec;
    std::filesystem::directory_iterator fds(fd_dir, ec);
    for (const std::filesystem::directory_iterator end; !ec && fds != end; fds.increment(ec)) {
        const std::string fd = fds->path().filename().native();
        if (wanted(fd_dir + fd, info_dir + fd))
            return true;
    }
    return false;
}

// Every process (other than this one) that has a descriptor for which
// wanted is true, ascending.
std::vector<pid_t>
processes_with_descriptor(const std::function<bool(const std::string &, const std::string &)> &wanted)
{
    std::vector<pid_t> found;
    std::error_code ec;
    std::filesystem::directory_iterator procs("/proc", ec);
    for (const std::filesystem::directory_iterator end; !ec && procs != end; procs.increment(ec)) {
        unsigned long pid = 0;
        if (!parse_number(procs->path().filename().native(), pid) || static_cast<pid_t>(pid) == ::getpid())
            continue;
        if (has_descriptor(procs->path().native() + "/", wanted))
            found.push_back(static_cast<pid_t>(pid));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The inode of the socket bound to the abstract name, from a network
// namespace's table of local sockets (/proc/net/unix; its lines end with
// the bound path, an abstract one starting with "@").
bool socket_inode_of(const std::string &table_path, const std::string &name, unsigned long &inode)
{
    std::ifstream table(table_path);
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string skip, inode_text;
        for (int i = 0; i < 6; ++i)
            fields >> skip;
        fields >> inode_text;
        std::string path;
        std::getline(fields >> std::ws, path);
        if (path == "@" + name && parse_number(inode_text, inode))
            return true;
    }
    return false;
}

// Matches a descriptor of the socket with that inode.
std::function<bool(const std::string &, const std::string &)> socket_descriptor(unsigned long inode)
{
    return [target = "socket:[" + std::to_string(inode) + "]"](const std::string &fd, const std::string &) {
        std::error_code ec;
        return std::filesystem::read_symlink(fd, ec).native() == target && !ec;
    };
}

// The value of a "name:" line of a /proc text ("mnt_id:\t27"); empty when
// there is none.
std::string field_value(const std::string &text, const std::string &name)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream value(line.substr(name.size() + 1));
            std::string word;
            value >> word;
            return word;
        }
    }
    return {};
}

// The device ("254:0") of the file system mounted as that mount of this
// process's mount table; false when it is not listed.
bool mount_device(const std::string &mount_id, unsigned long &device_major, unsigned long &device_minor)
{
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // mount id, parent id, major:minor, ...
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        const std::size_t colon = device.find(':');
        if (id != mount_id || colon == std::string::npos)
            continue;
        return parse_number(std::string_view(device).substr(0, colon), device_major) &&
               parse_number(std::string_view(device).substr(colon + 1), device_minor);
    }
    return false;
}

// Whether a descriptor's fdinfo text holds a flock lock on the file:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953554 0 EOF" (fdinfo
// lists the locks that belong to its open file description).
bool holds_flock_on(const std::string &info, const std::string &identity)
{
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("lock:", 0) != 0)
            continue;
        std::istringstream fields(line);
        std::string skip, kind, file;
        fields >> skip >> skip >> kind >> skip >> skip >> skip >> file;
        if (kind == "FLOCK" && file == identity)
            return true;
    }
    return false;
}

// Matches a descriptor of the file whose open file description holds a
// flock lock. Only its fdinfo is read: the file it names is never looked
// at.
std::function<bool(const std::string &, const std::string &)> file_lock_descriptor(const std::string &identity)
{
    return [identity](const std::string &, const std::string &info) {
        std::string text;
        return !identity.empty() && read_file_content(info, text) && holds_flock_on(text, identity);
    };
}

// The parent of a process (field 4 of its stat), 0 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    const std::vector<std::string> fields = process_stat_fields(pid);
    unsigned long parent = 0;
    return fields.size() > 1 && parse_number(fields[1], parent) ? static_cast<pid_t>(parent) : 0;
}

// Whether the process is still there (its /proc folder; a zombie counts
// until it is reaped).
bool process_exists(pid_t pid)
{
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

} // namespace

std::vector<pid_t> processes_holding_socket_name(const std::string &name)
{
    unsigned long inode = 0;
    if (!socket_inode_of("/proc/net/unix", name, inode))
        return {};
    return processes_with_descriptor(socket_descriptor(inode));
}

std::string file_lock_identity(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    unsigned long device_major = major(st.st_dev);
    unsigned long device_minor = minor(st.st_dev);
    unsigned long inode = st.st_ino;
    // The kernel's own numbers where it tells them: the inode it locks
    // (fdinfo of newer kernels), and the device of the mount's file system,
    // which its lock lines name (a file on a btrfs subvolume reports
    // another one).
    std::string info;
    if (read_file_content("/proc/self/fdinfo/" + std::to_string(fd), info)) {
        unsigned long value = 0;
        if (parse_number(field_value(info, "ino"), value))
            inode = value;
        unsigned long mount_major = 0;
        unsigned long mount_minor = 0;
        if (mount_device(field_value(info, "mnt_id"), mount_major, mount_minor)) {
            device_major = mount_major;
            device_minor = mount_minor;
        }
    }
    return fmt::format("{:02x}:{:02x}:{}", device_major, device_minor, inode);
}

std::vector<pid_t> processes_holding_file_lock(const std::string &identity)
{
    return processes_with_descriptor(file_lock_descriptor(identity));
}

bool process_holds_socket_name(pid_t pid, const std::string &name)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    unsigned long inode = 0;
    return socket_inode_of(dir + "net/unix", name, inode) && has_descriptor(dir, socket_descriptor(inode));
}

bool process_holds_file_lock(pid_t pid, const std::string &identity)
{
    return has_descriptor("/proc/" + std::to_string(pid) + "/", file_lock_descriptor(identity));
}

std::vector<pid_t> topmost_processes(const std::vector<pid_t> &pids)
{
    const std::set<pid_t> all(pids.begin(), pids.end());
    std::vector<pid_t> top;
    for (pid_t pid : all) {
        const pid_t parent = parent_of(pid);
        // A process that ended since it was found (a short-lived child of a
        // holder, such as a "sleep" of a plug-in's shell) holds nothing now.
        if (parent == 0 && !process_exists(pid))
            continue;
        if (all.count(parent) == 0)
            top.push_back(pid);
    }
    return top;
}

std::string process_list(const std::vector<pid_t> &pids)
{
    std::string text;
    for (pid_t pid : pids)
        text += (text.empty() ? "" : ", ") + std::to_string(pid);
    return text;
}
