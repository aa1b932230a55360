#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_selfextractable/model/guard_holders.h"
#include "cm_selfextractable/model/single_instance.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/peak_memory.h"

extern char **environ;

namespace {

// A socket name of its own for every guard, so tests can run in parallel.
std::string unique_name()
{
    static std::atomic<int> counter{0};
    return "corvane-guard-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// A child process running this same program: it does what it is given,
// tells whether that worked and waits until destroyed.
class WaitingChild {
public:
    explicit WaitingChild(const std::function<bool()> &setup = [] { return true; })
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            const char done = setup() ? 1 : 0;
            (void)!::write(ready[1], &done, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char done = 0;
        ready_ = ::read(ready[0], &done, 1) == 1 && done == 1;
        ::close(ready[0]);
    }
    ~WaitingChild()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }

private:
    pid_t pid_;
    bool ready_ = false;
};

// Binds the abstract name in a network namespace of its own (needs root);
// the descriptor stays open.
bool bind_in_own_network_namespace(const std::string &name)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address),
                             static_cast<socklen_t>(sizeof(address.sun_family) + 1 + name.size())) == 0;
}

// Opens the file anew and takes the flock lock on it; the descriptor stays
// open.
bool lock_file_apart(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Whether another open of the file can take the flock lock now (it is let
// go at once).
bool lockable_apart(const std::string &path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// A file bound read-only over another path, in a mount namespace of this
// test process's own (needs root); unbound when destroyed.
class ReadOnlyFileBound {
public:
    ReadOnlyFileBound(const std::string &source, const std::string &target) : target_(target)
    {
        bound_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        read_only_ =
            bound_ && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFileBound()
    {
        if (bound_)
            ::umount2(target_.c_str(), MNT_DETACH);
    }
    ReadOnlyFileBound(const ReadOnlyFileBound &) = delete;
    ReadOnlyFileBound &operator=(const ReadOnlyFileBound &) = delete;
    bool ok() const { return read_only_; }

private:
    std::string target_;
    bool bound_ = false;
    bool read_only_ = false;
};

// Inode flags (immutable, append-only) set on a file; cleared when
// destroyed. Needs root and a file system that keeps such flags.
class InodeFlags {
public:
    InodeFlags(const std::string &path, int flags) : path_(path), flags_(flags) { set_ = change(true); }
    ~InodeFlags()
    {
        if (set_)
            change(false);
    }
    InodeFlags(const InodeFlags &) = delete;
    InodeFlags &operator=(const InodeFlags &) = delete;
    bool ok() const { return set_; }

private:
    bool change(bool on) const
    {
        const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        int current = 0;
        if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &current) != 0)
            return false;
        current = on ? current | flags_ : current & ~flags_;
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &current) == 0;
    }

    std::string path_;
    int flags_;
    bool set_ = false;
};

// A child process running another program.
class OtherProgramChild {
public:
    OtherProgramChild()
    {
        char arg0[] = "sleep";
        char arg1[] = "60";
        char *argv[] = {arg0, arg1, nullptr};
        EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ), 0);
        // Wait until the child has replaced its image.
        for (int i = 0; i < 200; ++i) {
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
            if (!ec && exe.filename() != "cm_selfextractable_tests")
                break;
            ::usleep(10000);
        }
    }
    ~OtherProgramChild()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Lets go of the guard the way a run's exit tail does; the line that tells
// why the lock file is still there, empty when none.
std::string release(SingleInstanceGuard &guard)
{
    guard.settle_lock_file();
    return guard.remove_lock_file();
}

// Removes the file when it is opened for the nth time (a holder that ends
// and removes it just as a run opens it); the open itself goes through,
// on a file that has no name left. Needs root (fanotify permission
// events).
class RemovedWhenOpened {
public:
    RemovedWhenOpened(const std::string &path, int nth) : path_(path), nth_(nth)
    {
        watch_ = UniqueFd(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
        watching_ =
            watch_.valid() && ::fanotify_mark(watch_.get(), FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) == 0;
        if (watching_)
            answerer_ = std::thread([this] { answer(); });
    }
    ~RemovedWhenOpened()
    {
        stop_ = true;
        if (answerer_.joinable())
            answerer_.join();
    }
    RemovedWhenOpened(const RemovedWhenOpened &) = delete;
    RemovedWhenOpened &operator=(const RemovedWhenOpened &) = delete;
    bool ok() const { return watching_; }

private:
    void answer()
    {
        int opens = 0;
        while (!stop_) {
            pollfd ready{watch_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            fanotify_event_metadata event{};
            if (::read(watch_.get(), &event, sizeof event) != static_cast<ssize_t>(sizeof event))
                return;
            if (++opens == nth_)
                ::unlink(path_.c_str());
            const fanotify_response allow{event.fd, FAN_ALLOW};
            (void)!::write(watch_.get(), &allow, sizeof allow);
            ::close(event.fd);
        }
    }

    std::string path_;
    int nth_;
    UniqueFd watch_;
    bool watching_ = false;
    std::atomic<bool> stop_{false};
    std::thread answerer_;
};

} // namespace

TEST(SingleInstance, FreshStartWritesOurPidAndReleaseRemovesIt)
{
    ScratchDir dir;
    SingleInstanceGuard guard(dir.file(".lock"), unique_name());
    EXPECT_EQ(guard.acquire(), 0);
    EXPECT_EQ(read_text(dir.file(".lock")), std::to_string(::getpid()));
    release(guard);
    EXPECT_FALSE(std::filesystem::exists(dir.file(".lock")));
}

// Under the umask 0 the lock file is made 0644, and one an earlier program
// left writable by everyone is no longer so while the run holds it: no one
// but root can put another process id in it.
TEST(SingleInstance, LockFileIsNeverWritableByOthers)
{
    struct Umask {
        mode_t before = ::umask(0);
        ~Umask() { ::umask(before); }
    } umask_zero;
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "left with mode 0666" : "new");
        ScratchDir dir;
        const std::string lock = dir.file(".lock");
        if (existing) {
            write_text(lock, "4000000000");
            ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
        }
        SingleInstanceGuard guard(lock, unique_name());
        ASSERT_EQ(guard.acquire(), 0);
        struct stat st {};
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

TEST(SingleInstance, LockFileCases)
{
    struct Case {
        const char *name;
        std::string content;
        int expected;
    } cases[] = {
        {"dead process with a longer id", "4000000000", 0},
        {"not a number", "abc", 0},
        {"number with line end", std::to_string(::getpid()) + "\n", 0},
        {"empty", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_text(dir.file(".lock"), c.content);
        SingleInstanceGuard guard(dir.file(".lock"), unique_name());
        EXPECT_EQ(guard.acquire(), c.expected);
        EXPECT_EQ(read_text(dir.file(".lock")), std::to_string(::getpid()));
    }
}

// The live process the lock file names counts only while it holds the
// lock or the instance name; any other (a number reused after the run that
// wrote it was killed, even by a program with the package's file name) has
// left a stale lock file, and the run goes on.
TEST(SingleInstance, TheNamedProcessCountsOnlyWhileItHoldsTheGuard)
{
    struct Case {
        const char *name;
        std::function<bool(const std::string &lock, const std::string &name)> setup;
        bool holds;
    } cases[] = {
        {"this program, holding nothing", [](const std::string &, const std::string &) { return true; }, false},
        {"another program, holding nothing", nullptr, false},
        {"holding the lock on the lock file",
         [](const std::string &lock, const std::string &) { return lock_file_apart(lock); }, true},
        {"holding the instance name in another network namespace",
         [](const std::string &, const std::string &name) { return bind_in_own_network_namespace(name); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string lock = dir.file(".lock");
        const std::string name = unique_name();
        write_text(lock, "");
        std::unique_ptr<WaitingChild> child;
        std::unique_ptr<OtherProgramChild> other;
        pid_t pid = 0;
        if (c.setup) {
            child = std::make_unique<WaitingChild>([&] { return c.setup(lock, name); });
            if (!child->ready() && ::geteuid() != 0)
                continue; // a network namespace of its own needs root
            ASSERT_TRUE(child->ready());
            pid = child->pid();
        } else {
            other = std::make_unique<OtherProgramChild>();
            pid = other->pid();
        }
        write_text(lock, std::to_string(pid));
        SingleInstanceGuard guard(lock, name);
        EXPECT_EQ(guard.acquire(), c.holds ? 176 : 0);
        if (c.holds) {
            EXPECT_EQ(read_text(lock), std::to_string(pid)) << "a refused guard must not touch the lock file";
            EXPECT_TRUE(guard.held_elsewhere());
            EXPECT_EQ(guard.holders(), std::vector<pid_t>{pid});
        } else {
            EXPECT_EQ(read_text(lock), std::to_string(::getpid()));
        }
    }
}

// A process that holds the guard of that name and lock file until it is
// destroyed.
class GuardHolder {
public:
    GuardHolder(const std::string &lock, const std::string &name)
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            SingleInstanceGuard guard(lock, name);
            const char result = static_cast<char>(guard.acquire());
            (void)!::write(ready[1], &result, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char result = 1;
        EXPECT_EQ(::read(ready[0], &result, 1), 1);
        EXPECT_EQ(result, 0) << "the holder did not get the guard";
        ::close(ready[0]);
    }
    ~GuardHolder()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A lock file that can be read but not written (a read-only file bound over
// it, an immutable or an append-only file): the run still holds the lock on
// it, so a run that does not see its instance name (another network
// namespace, here another name) is refused and names it, and the file keeps
// its content.
TEST(SingleInstance, LockFileThatCannotBeWrittenIsStillLocked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding a file over the lock file and setting inode flags need root";
    // Each case makes the lock file (holding "4000000000") unwritable until
    // what it returns is destroyed; null when it cannot.
    using Unwritable = std::shared_ptr<void>;
    struct Case {
        const char *name;
        std::function<Unwritable(const ScratchDir &, const std::string &)> make;
    } cases[] = {
        {"read-only file bound over it",
         [](const ScratchDir &d, const std::string &lock) -> Unwritable {
             write_text(d.file("read-only"), "4000000000");
             auto bound = std::make_shared<ReadOnlyFileBound>(d.file("read-only"), lock);
             return bound->ok() ? bound : nullptr;
         }},
        {"immutable file",
         [](const ScratchDir &, const std::string &lock) -> Unwritable {
             write_text(lock, "4000000000");
             auto flags = std::make_shared<InodeFlags>(lock, FS_IMMUTABLE_FL);
             return flags->ok() ? flags : nullptr;
         }},
        {"append-only file",
         [](const ScratchDir &, const std::string &lock) -> Unwritable {
             write_text(lock, "4000000000");
             auto flags = std::make_shared<InodeFlags>(lock, FS_APPEND_FL);
             return flags->ok() ? flags : nullptr;
         }},
    };
    for (const auto &[name, make] : cases) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string lock = dir.file(".lock");
        write_text(lock, "");
        const Unwritable unwritable = make(dir, lock);
        ASSERT_TRUE(unwritable) << "the lock file could not be made unwritable";
        ASSERT_FALSE(UniqueFd(::open(lock.c_str(), O_RDWR | O_CLOEXEC)).valid());

        GuardHolder first(lock, unique_name());
        EXPECT_FALSE(lockable_apart(lock)) << "the run that got the guard must hold the lock";
        SingleInstanceGuard second(lock, unique_name());
        EXPECT_EQ(second.acquire(), 176);
        EXPECT_TRUE(second.held_elsewhere());
        EXPECT_EQ(second.holders(), std::vector<pid_t>{first.pid()});
        EXPECT_EQ(read_text(lock), "4000000000");
    }
}

// A large stale lock file (4 GiB, sparse) is not a process id: only its
// first bytes are read, so the run takes the guard with the memory of a
// small one (a whole read would make the peak several GiB).
TEST(SingleInstance, LargeStaleLockFileIsNotReadWhole)
{
    ScratchDir dir;
    const std::string lock = dir.file(".lock");
    write_text(lock, "4000000000");
    ASSERT_EQ(::truncate(lock.c_str(), off_t{4} << 30), 0);
    // The child measures what taking the guard adds to its own memory: what
    // it inherited at fork is whatever the program's earlier cases left
    // resident, hundreds of MiB under the sanitizers.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long growth_kib = -1;
        int result = 0;
        if (testsupport::reset_peak_memory()) {
            const long before = testsupport::status_kib("VmRSS:");
            SingleInstanceGuard guard(lock, unique_name());
            result = guard.acquire();
            growth_kib = testsupport::status_kib("VmHWM:") - before;
        }
        const std::string text = std::to_string(growth_kib);
        [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
        ::_exit(result);
    }
    ::close(report[1]);
    char text[32] = {};
    const ssize_t got = ::read(report[0], text, sizeof text - 1);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_GT(got, 0);
    const long growth_kib = std::stol(text);
    if (growth_kib < 0)
        GTEST_SKIP() << "the peak memory of a process cannot be reset here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(lock), std::to_string(child));
    EXPECT_LT(growth_kib, 64L << 10) << "KiB more at the peak while the guard was taken";
}

TEST(SingleInstance, TheSocketNameDecidesAndNamesItsHolder)
{
    ScratchDir dir;
    const std::string name = unique_name();
    GuardHolder first(dir.file("first.lock"), name);
    // A stale lock file of its own does not help a second instance while the
    // name is held, and a refused instance writes no lock file.
    const std::pair<const char *, const char *> cases[] = {{"stale lock file", "4000000000"},
                                                           {"no lock file", nullptr}};
    for (const auto &[what, content] : cases) {
        SCOPED_TRACE(what);
        const std::string lock = dir.file("second.lock");
        std::filesystem::remove(lock);
        if (content != nullptr)
            write_text(lock, content);
        SingleInstanceGuard second(lock, name);
        EXPECT_EQ(second.acquire(), 176);
        EXPECT_TRUE(second.held_elsewhere());
        EXPECT_EQ(second.holders(), std::vector<pid_t>{first.pid()});
        if (content != nullptr)
            EXPECT_EQ(read_text(lock), content);
        else
            EXPECT_FALSE(std::filesystem::exists(lock));
    }
}

// The package program killed while a plug-in command it started still runs:
// the command holds the lock and the name, so the next run is refused and
// leaves the lock file as it is; once the command has ended the next run
// takes over.
TEST(SingleInstance, PluginCommandsKeepTheGuardAfterTheProgramIsKilled)
{
    ScratchDir dir;
    const std::string lock = dir.file(".lock");
    const std::string name = unique_name();
    write_text(dir.file("holder"),
               "#!/bin/sh\necho $$ > holder.pid.tmp && mv holder.pid.tmp holder.pid\nexec sleep 60\n");
    ASSERT_EQ(::chmod(dir.file("holder").c_str(), 0755), 0);

    const pid_t program = ::fork();
    if (program == 0) {
        SingleInstanceGuard guard(lock, name);
        if (guard.acquire() != 0)
            ::_exit(1);
        for (int fd : guard.held_descriptors())
            hand_down_to_plugin_commands(fd);
        execute_command("holder", dir.str(), 120);
        ::_exit(0);
    }
    ASSERT_GT(program, 0);
    pid_t holder = 0;
    for (int i = 0; i < 1000 && holder == 0; ++i) {
        if (std::filesystem::exists(dir.file("holder.pid")))
            holder = std::stoi(read_text(dir.file("holder.pid")));
        else
            ::usleep(10000);
    }
    ASSERT_GT(holder, 0) << "the plug-in command did not start";
    // While the program runs, it is the holder that is named (the plug-in
    // command holds the guard through it).
    SingleInstanceGuard while_running(dir.file("probe.lock"), name);
    EXPECT_EQ(while_running.acquire(), 176);
    EXPECT_EQ(while_running.holders(), std::vector<pid_t>{program});
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);

    const std::string written = read_text(lock);
    EXPECT_EQ(written, std::to_string(program));
    SingleInstanceGuard by_lock(lock, unique_name());
    EXPECT_EQ(by_lock.acquire(), 176) << "the lock file's lock must outlive the program";
    SingleInstanceGuard by_name(dir.file("other.lock"), name);
    EXPECT_EQ(by_name.acquire(), 176) << "the name must outlive the program";
    EXPECT_EQ(read_text(lock), written);
    // The lock file still names the killed program: the command that holds
    // the guard is named instead.
    EXPECT_EQ(by_lock.holders(), std::vector<pid_t>{holder});
    EXPECT_EQ(by_name.holders(), std::vector<pid_t>{holder});

    ::kill(holder, SIGKILL);
    std::uint8_t result = 176;
    for (int i = 0; i < 500 && result != 0; ++i) {
        SingleInstanceGuard next(lock, name);
        result = next.acquire();
        if (result != 0)
            ::usleep(10000);
    }
    EXPECT_EQ(result, 0) << "the next run takes over once no holder is left";
}

// At exit the lock file stays while another process holds its lock (a
// daemon that inherited it from a plug-in command), naming no process: a
// run from another network namespace (here another instance name) still
// finds it locked and names the daemon. Once nothing else holds it the
// file goes; a file that is no longer the one this run locked is left as
// it is.
TEST(SingleInstance, ReleaseLeavesTheLockFileWhileItsLockIsHeldElsewhere)
{
    ScratchDir dir;
    const std::string lock = dir.file(".lock");
    SingleInstanceGuard guard(lock, unique_name());
    ASSERT_EQ(guard.acquire(), 0);
    {
        WaitingChild daemon; // shares this run's open of the lock file
        ASSERT_TRUE(daemon.ready());
        release(guard);
        ASSERT_TRUE(std::filesystem::exists(lock)) << "the lock file went while the daemon holds its lock";
        EXPECT_EQ(read_text(lock), "");
        SingleInstanceGuard next(lock, unique_name());
        EXPECT_EQ(next.acquire(), 176);
        EXPECT_TRUE(next.held_elsewhere());
        EXPECT_EQ(next.holders(), std::vector<pid_t>{daemon.pid()});
    }
    release(guard);
    EXPECT_FALSE(std::filesystem::exists(lock));

    SingleInstanceGuard replaced(lock, unique_name());
    ASSERT_EQ(replaced.acquire(), 0);
    write_text(dir.file("newer"), "4000000000");
    std::filesystem::rename(dir.file("newer"), lock);
    release(replaced);
    EXPECT_EQ(read_text(lock), "4000000000") << "another file at the lock path was removed";
}

// A lock file removed or replaced between the run's open and its lock (a
// run that ends meanwhile removes it): the run does not go on with the
// lock on a file that lost the name, but takes the lock on the file the
// path names.
TEST(SingleInstance, LockFileReplacedBetweenOpenAndLockIsLookedAtAgain)
{
    struct Case {
        const char *name;
        std::function<void(const ScratchDir &, const std::string &)> change;
    } cases[] = {
        {"removed", [](const ScratchDir &, const std::string &lock) { std::filesystem::remove(lock); }},
        {"replaced by another file",
         [](const ScratchDir &d, const std::string &lock) {
             write_text(d.file("newer"), "4000000000");
             std::filesystem::rename(d.file("newer"), lock);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string lock = dir.file(".lock");
        SingleInstanceGuard guard(lock, unique_name());
        int opens = 0;
        guard.set_before_lock([&] {
            if (opens++ == 0)
                c.change(dir, lock);
        });
        ASSERT_EQ(guard.acquire(), 0);
        EXPECT_EQ(opens, 2);
        EXPECT_EQ(read_text(lock), std::to_string(::getpid()));
        EXPECT_FALSE(lockable_apart(lock)) << "the file the path names must be the one locked";
    }
}

// The holders found are named by the topmost of each family; one that has
// ended by then (a plug-in shell's short "sleep" between the scan and the
// naming) is named neither as its own family nor at all.
TEST(SingleInstance, OnlyLiveTopmostHoldersAreNamed)
{
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(live, 0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    EXPECT_EQ(topmost_processes({live, ::getpid(), ended}), std::vector<pid_t>{::getpid()});
    EXPECT_EQ(topmost_processes({live, ended}), std::vector<pid_t>{live});

    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}

TEST(SingleInstance, SocketIsCloseOnExecAndNameLengthIsChecked)
{
    ScratchDir dir;
    SingleInstanceGuard too_long(dir.file("long.lock"), std::string(108, 'n'));
    EXPECT_EQ(too_long.acquire(), 176);

    const std::string name = unique_name();
    SingleInstanceGuard guard(dir.file(".lock"), name);
    ASSERT_EQ(guard.acquire(), 0);
    // Every descriptor this process holds is close-on-exec, the guard's too.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target.native().rfind("socket:", 0) != 0)
            continue;
        const int fd = std::stoi(entry.path().filename().native());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
}

TEST(SingleInstance, LockFileThatCannotBeMadeRefusesWithTheReason)
{
    ScratchDir dir;
    SingleInstanceGuard guard(dir.file("missing/.lock"), unique_name());
    EXPECT_EQ(guard.acquire(), 176);
    EXPECT_FALSE(guard.held_elsewhere());
    EXPECT_EQ(guard.refusal_reason(), "it cannot be created: No such file or directory (os error 2)");
}

TEST(SingleInstance, LockFileOfAnotherUserRefusesWithTheReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    ScratchDir dir;
    write_text(dir.file(".lock"), "4000000000");
    ASSERT_EQ(::chown(dir.file(".lock").c_str(), 65534, 65534), 0);
    SingleInstanceGuard guard(dir.file(".lock"), unique_name());
    EXPECT_EQ(guard.acquire(), 176);
    EXPECT_FALSE(guard.held_elsewhere());
    EXPECT_EQ(guard.refusal_reason(), "it belongs to another user than root");
    EXPECT_EQ(read_text(dir.file(".lock")), "4000000000");
}

// Whoever can write the log folder must never make the guard write through
// a link (symbolic or hard) or wait on a FIFO: such a lock path refuses the
// run with what is wrong with it, and nothing it points at is touched.
TEST(SingleInstance, PlantedLinkOrFifoAtTheLockPathIsRefusedUntouched)
{
    ScratchDir dir;
    write_text(dir.file("victim"), "precious");
    const std::string lock = dir.file(".lock");
    using Plant = void (*)(const ScratchDir &, const std::string &);
    struct Case {
        const char *name;
        Plant plant;
        const char *reason;
    } cases[] = {
        {"link to a file",
         [](const ScratchDir &d, const std::string &at) { std::filesystem::create_symlink(d.file("victim"), at); },
         "it is a symbolic link"},
        {"dangling link",
         [](const ScratchDir &d, const std::string &at) { std::filesystem::create_symlink(d.file("absent"), at); },
         "it is a symbolic link"},
        {"hard link to a file",
         [](const ScratchDir &d, const std::string &at) { std::filesystem::create_hard_link(d.file("victim"), at); },
         "it has more than one name (a hard link)"},
        {"fifo", [](const ScratchDir &, const std::string &at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "it is a FIFO"},
        {"folder", [](const ScratchDir &, const std::string &at) { std::filesystem::create_directory(at); },
         "it is a folder"},
    };
    for (const auto &[name, plant, reason] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(lock);
        plant(dir, lock);
        SingleInstanceGuard guard(lock, unique_name());
        EXPECT_EQ(guard.acquire(), 176);
        EXPECT_FALSE(guard.held_elsewhere());
        EXPECT_EQ(guard.refusal_reason(), reason);
        EXPECT_EQ(read_text(dir.file("victim")), "precious");
        EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(lock))) << "the plant stays";
    }
}

// A lock file that its holder removes just as this run opens it (the run
// that held it ended meanwhile) has no name left once open: the run looks
// at the lock path again, as for a replaced file, and takes the guard on
// the file it creates there, instead of refusing the nameless file as a
// hard link.
TEST(SingleInstance, LockFileRemovedWhileItIsOpenedIsLookedAtAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify permission events need root";
    struct Case {
        const char *name;
        int nth_open; // 1: the look at its content, 2: the open for locking
    } cases[] = {{"removed as its content is read", 1}, {"removed as it is opened for locking", 2}};
    for (const auto &[name, nth_open] : cases) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string lock = dir.file(".lock");
        write_text(lock, "4000000000"); // left by a run that has ended
        RemovedWhenOpened removed(lock, nth_open);
        ASSERT_TRUE(removed.ok()) << "the lock file cannot be watched";
        SingleInstanceGuard guard(lock, unique_name());
        ASSERT_EQ(guard.acquire(), 0) << guard.refusal_reason();
        EXPECT_EQ(read_text(lock), std::to_string(::getpid()));
        EXPECT_FALSE(lockable_apart(lock)) << "the file the path names must be the one locked";
    }
}

// The holders of the lock are told by the kernel's lock lines alone: the
// name the guard gives the lock file is the one those lines use.
TEST(SingleInstance, LockIdentityIsTheOneOfTheKernelsLockLines)
{
    ScratchDir dir;
    write_text(dir.file("locked"), "");
    const UniqueFd fd(::open(dir.file("locked").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    const std::string identity = file_lock_identity(fd.get());
    ASSERT_FALSE(identity.empty());
    const std::string info = read_text("/proc/self/fdinfo/" + std::to_string(fd.get()));
    EXPECT_NE(info.find(" FLOCK "), std::string::npos) << info;
    EXPECT_NE(info.find(" " + identity + " "), std::string::npos) << identity << "\n" << info;
    EXPECT_TRUE(process_holds_file_lock(::getpid(), identity));
    WaitingChild sharer; // shares the open file description, and its lock
    ASSERT_TRUE(sharer.ready());
    EXPECT_EQ(processes_holding_file_lock(identity), std::vector<pid_t>{sharer.pid()});
}
