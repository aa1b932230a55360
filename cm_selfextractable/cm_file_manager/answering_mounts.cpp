// Whether a file system answers before the run looks at a path on it. A
// stat of a path on a file system that has stopped answering (a network
// mount whose server is gone, a FUSE file system whose daemon is stopped)
// never returns; a run that made one would hold the single-instance guard
// for ever, and no package could run on the server any more. A path on
// file systems that answer alone (the mount table tells their types) is
// used as it is. Any other path is asked by a child process that makes the
// stat and says so on a pipe; the run waits for that, a bounded time, with
// poll(2), and learns of the child's end when it comes.
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace folder_content {

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child is given to end before it is left to end with
// this process (one held in the kernel by a file system that does not
// answer may never end).
constexpr std::chrono::milliseconds kEndAfterKill{100};

// The descriptor the child says its stat ended on.
constexpr int kSaidFd = 3;

// The child's whole life: only system calls, as the parent may have other
// threads. It keeps no descriptor of the run (the guard's lock, the
// caller's output among them: a child held in the kernel may outlive the
// run), only the pipe's end, moved to kSaidFd.
[[noreturn]] void stat_and_say(const char *path, int said)
{
    if (said != kSaidFd && ::dup2(said, kSaidFd) != kSaidFd)
        ::_exit(1);
    for (const auto &[first, last] : {std::pair<unsigned, unsigned>{0U, kSaidFd - 1U}, {kSaidFd + 1U, ~0U}})
        if (::syscall(SYS_close_range, first, last, 0U) != 0)
            for (long fd = first, open_max = ::sysconf(_SC_OPEN_MAX); fd <= last && fd < open_max && fd < 65536; ++fd)
                ::close(static_cast<int>(fd));
    struct stat st {};
    ::stat(path, &st);
    const char done = 1;
    ::_exit(::write(kSaidFd, &done, 1) == 1 ? 0 : 1);
}

// Whether the descriptor has something to read (or its last writer is
// gone) before the deadline.
bool readable_before(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd wanted{fd, POLLIN, 0};
        const int ready =
            ::poll(&wanted, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// The child that makes the stat: it writes one byte on its pipe once its
// stat returned, then ends. When its holder goes before it was reaped, it
// is killed and reaped where it ends at once.
class StatChild {
public:
    StatChild(const std::string &path, StartChild start)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        UniqueFd read_end(ends[0]);
        const UniqueFd write_end(ends[1]);
        pid_ = start != nullptr ? start() : ::fork();
        if (pid_ == 0)
            stat_and_say(path.c_str(), write_end.get());
        if (pid_ > 0)
            said_ = std::move(read_end);
    }
    StatChild(const StatChild &) = delete;
    StatChild &operator=(const StatChild &) = delete;
    ~StatChild()
    {
        if (pid_ <= 0 || reaped_)
            return;
        ::kill(pid_, SIGKILL);
        if (ended_before(Clock::now() + kEndAfterKill))
            reap();
    }

    // Whether the child said that its stat returned and then ended by
    // itself before the deadline. No child, a child killed or ended
    // without saying so, or one not ended by then, is no answer.
    bool answered_before(Clock::time_point deadline)
    {
        char said = 0;
        if (pid_ <= 0 || !readable_before(said_.get(), deadline) || ::read(said_.get(), &said, 1) != 1 ||
            !ended_before(deadline))
            return false;
        const int status = reap();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // Whether the pipe's write end is gone before the deadline: the child
    // has closed its descriptors, on its way out, past any stop.
    bool ended_before(Clock::time_point deadline)
    {
        char rest = 0;
        for (;;) {
            if (!readable_before(said_.get(), deadline))
                return false;
            const ssize_t got = ::read(said_.get(), &rest, 1);
            if (got == 0)
                return true;
            if (got < 0 && errno != EINTR)
                return false;
        }
    }

    // Reaps the child past its descriptors (ended_before): its wait
    // status.
    int reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }

    pid_t pid_ = -1;
    UniqueFd said_;
    bool reaped_ = false;
};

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

// Where the path's way first meets a file system that may not answer
// alone: the mount point it meets there, "/" where the way cannot be told
// (the mount table cannot be read, a link cannot be read); nothing when
// every file system on the way answers alone. The path as written is
// placed first (a folder made on the way is made there), then with its
// links followed.
std::optional<std::string> first_unsure_mount(const std::string &absolute, const SystemTables &tables)
{
    const std::optional<MountPoints> mounts = MountPoints::read(tables);
    if (!mounts || absolute.empty())
        return std::string("/");
    if (!mounts->answers_alone(absolute))
        return mounts->holding(absolute);
    const FollowedPath way =
        follow_links(absolute, [&](const std::string &next) { return mounts->answers_alone(next); });
    switch (way.end) {
    case FollowedPath::End::There:
    case FollowedPath::End::Nowhere:
        return std::nullopt;
    case FollowedPath::End::Refused:
        return mounts->holding(way.resolved);
    case FollowedPath::End::Uncertain:
        break;
    }
    return mounts->holding(absolute);
}

} // namespace

std::string unanswered(const std::string &path, const SystemTables &tables, std::chrono::milliseconds bound,
                       StartChild start_child)
{
    const std::string absolute = absolute_text(path);
    const std::optional<std::string> mount = first_unsure_mount(absolute, tables);
    if (!mount)
        return {};
    bool silent;
    {
        const std::lock_guard<std::mutex> hold(silent_paths_lock());
        silent = silent_paths().count(absolute) != 0;
    }
    if (!silent && StatChild(path, start_child).answered_before(Clock::now() + bound))
        return {};
    {
        const std::lock_guard<std::mutex> hold(silent_paths_lock());
        silent_paths().insert(absolute);
    }
    if (mount->empty() || *mount == "/")
        return "the file system that holds it does not answer";
    return "the file system mounted at " + *mount + " does not answer";
}

} // namespace folder_content
