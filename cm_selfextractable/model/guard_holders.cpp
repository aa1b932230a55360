#include "cm_selfextractable/model/guard_holders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>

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

// Matches a descriptor of the file whose open file description holds a
// flock lock.
std::function<bool(const std::string &, const std::string &)> file_lock_descriptor(dev_t device, ino_t inode)
{
    return [device, inode](const std::string &fd, const std::string &info) {
        struct stat st {};
        if (::stat(fd.c_str(), &st) != 0 || st.st_dev != device || st.st_ino != inode)
            return false;
        // fdinfo lists the locks that belong to this open file description.
        std::string text;
        if (!read_file_content(info, text))
            return false;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos)
                return true;
        return false;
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

std::vector<pid_t> processes_holding_file_lock(dev_t device, ino_t inode)
{
    return processes_with_descriptor(file_lock_descriptor(device, inode));
}

bool process_holds_socket_name(pid_t pid, const std::string &name)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    unsigned long inode = 0;
    return socket_inode_of(dir + "net/unix", name, inode) && has_descriptor(dir, socket_descriptor(inode));
}

bool process_holds_file_lock(pid_t pid, dev_t device, ino_t inode)
{
    return has_descriptor("/proc/" + std::to_string(pid) + "/", file_lock_descriptor(device, inode));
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
