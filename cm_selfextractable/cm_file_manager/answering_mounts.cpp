// Whether a file system answers before the run looks at a path on it. A
// stat of a path on a file system that has stopped answering (a network
// mount whose server is gone, a FUSE file system whose daemon is stopped)
// never returns; a run that made one would hold the single-instance guard
// for ever, and no package could run on the server any more. The stat is
// made by a child process instead, and the run waits for it a bounded time.
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace folder_content {

namespace {

// The child that makes the stat. When its holder goes before it ended, it
// is killed and reaped where it goes at once; one held in the kernel by a
// file system that does not answer is left to end with this process.
class StatChild {
public:
    explicit StatChild(const std::string &path) : pid_(::fork())
    {
        if (pid_ != 0)
            return;
        // Only system calls here: the parent may have other threads. No
        // descriptor of the run (the guard's lock among them) stays open
        // in a child that may outlive a wait.
        if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
            for (long fd = 3, last = ::sysconf(_SC_OPEN_MAX); fd < last && fd < 65536; ++fd)
                ::close(static_cast<int>(fd));
        struct stat st {};
        ::stat(path.c_str(), &st);
        ::_exit(0);
    }
    StatChild(const StatChild &) = delete;
    StatChild &operator=(const StatChild &) = delete;
    ~StatChild()
    {
        if (pid_ <= 0 || ended_)
            return;
        ::kill(pid_, SIGKILL);
        for (int i = 0; i < 20 && !ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    bool started() const { return pid_ > 0; }

    // Whether the child has ended (and is reaped).
    bool ended()
    {
        int status = 0;
        if (!ended_)
            ended_ = ::waitpid(pid_, &status, WNOHANG) != 0;
        return ended_;
    }

private:
    pid_t pid_;
    bool ended_ = false;
};

// Whether a stat of the path ends within the bound. A child that cannot be
// started leaves the question open: the path is taken as answering, as it
// was before this check.
bool stat_ends_within(const std::string &path, std::chrono::milliseconds bound)
{
    StatChild child(path);
    if (!child.started())
        return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::microseconds(200);
    while (!child.ended()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

// The paths that did not answer in this process.
std::set<std::string> &silent_paths()
{
    static std::set<std::string> paths;
    return paths;
}

std::mutex &silent_paths_lock()
{
    static std::mutex lock;
    return lock;
}

std::string absolute_text(const std::string &path)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string text = ec ? std::string() : absolute.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

std::string unanswered(const std::string &path, const SystemTables &tables, std::chrono::milliseconds bound)
{
    const std::string absolute = absolute_text(path);
    bool silent;
    {
        const std::lock_guard<std::mutex> hold(silent_paths_lock());
        silent = silent_paths().count(absolute) != 0;
    }
    if (!silent && stat_ends_within(path, bound))
        return {};
    {
        const std::lock_guard<std::mutex> hold(silent_paths_lock());
        silent_paths().insert(absolute);
    }
    const std::optional<MountPoints> mounts = MountPoints::read(tables);
    const std::string mount = mounts ? mounts->holding(absolute) : std::string();
    if (mount.empty() || mount == "/")
        return "the file system that holds it does not answer";
    return "the file system mounted at " + mount + " does not answer";
}

std::string named_path_refusal(const std::string &path, const SystemTables &tables, std::chrono::milliseconds bound)
{
    return unanswered(path, tables, bound);
}

} // namespace folder_content
