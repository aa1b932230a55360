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

namespace {

// The number a whole text spells in decimal; false for anything else.
bool parse_number(std::string_view text, unsigned long &value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Every process (other than this one) that has a descriptor for which
// wanted(descriptor path under /proc, its fdinfo path) is true, ascending.
// Processes that end or cannot be read meanwhile are passed over.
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
        const std::string fd_dir = procs->path().native() + "/fd/";
        const std::string info_dir = procs->path().native() + "/fdinfo/";
        std::error_code fd_ec;
        std::filesystem::directory_iterator fds(fd_dir, fd_ec);
        for (const std::filesystem::directory_iterator fd_end; !fd_ec && fds != fd_end; fds.increment(fd_ec)) {
            const std::string fd = fds->path().filename().native();
            if (wanted(fd_dir + fd, info_dir + fd)) {
                found.push_back(static_cast<pid_t>(pid));
                break;
            }
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The inode of the socket bound to the abstract name, from /proc/net/unix
// (its lines end with the bound path, an abstract one starting with "@").
bool socket_inode_of(const std::string &name, unsigned long &inode)
{
    std::ifstream table("/proc/net/unix");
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

// The parent of a process, 0 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    std::string stat;
    if (!read_file_content("/proc/" + std::to_string(pid) + "/stat", stat))
        return 0;
    // "pid (comm) state ppid ...": the command name may hold anything, so
    // the fields are counted from its closing parenthesis.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return fields ? static_cast<pid_t>(parent) : 0;
}

} // namespace

std::vector<pid_t> processes_holding_socket_name(const std::string &name)
{
    unsigned long inode = 0;
    if (!socket_inode_of(name, inode))
        return {};
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    return processes_with_descriptor([&](const std::string &fd, const std::string &) {
        std::error_code ec;
        return std::filesystem::read_symlink(fd, ec).native() == target && !ec;
    });
}

std::vector<pid_t> processes_holding_file_lock(dev_t device, ino_t inode)
{
    return processes_with_descriptor([&](const std::string &fd, const std::string &info) {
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
    });
}

std::vector<pid_t> topmost_processes(const std::vector<pid_t> &pids)
{
    const std::set<pid_t> all(pids.begin(), pids.end());
    std::vector<pid_t> top;
    for (pid_t pid : all)
        if (all.count(parent_of(pid)) == 0)
            top.push_back(pid);
    return top;
}

std::string process_list(const std::vector<pid_t> &pids)
{
    std::string text;
    for (pid_t pid : pids)
        text += (text.empty() ? "" : ", ") + std::to_string(pid);
    return text;
}
