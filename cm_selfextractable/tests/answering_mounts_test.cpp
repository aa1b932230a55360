// Whether a file system answers before the run looks at a path on it. The
// mount tables here are fixtures naming plain folders of a scratch folder
// as network and FUSE mounts: only the table decides which paths are asked,
// and stand-ins for the child's start count the children and decide what
// becomes of them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cm_CMBaseUtils/platform/SharingChild.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/refused_calls.h"

namespace fs = std::filesystem;
using folder_content::ChildTask;
using folder_content::StartChild;
using folder_content::SystemTables;
using folder_content::unanswered;

namespace {

int started = 0;
pid_t last_child = -1;

// The run's own child, counted.
pid_t counted_start(const ChildTask &task)
{
    ++started;
    return last_child = cmbase::StartSharingMemory(task.run, task.stack_top, task.question);
}

// A child of the test's own (a copy of this process), counted.
pid_t counted_fork()
{
    ++started;
    return last_child = ::fork();
}

// Children that end otherwise than by their own end after their stat: a
// signal ends or stops one before its stat, another ends without a word.
template <int Signal>
pid_t signalled_before_its_stat(const ChildTask &task)
{
    const pid_t pid = counted_fork();
    if (pid == 0) {
        ::raise(Signal);
        ::_exit(task.run(task.question));
    }
    return pid;
}

// The write end of the pipe the runner made for its child: the write-only
// end of a pipe whose read end this process holds too (a pipe handed down
// from outside has only one of its ends here); the newest such pipe.
int pipe_write_end()
{
    int found = -1;
    ino_t newest = 0;
    for (int w = 3; w < 1024; ++w) {
        struct stat ws {};
        if (::fstat(w, &ws) != 0 || !S_ISFIFO(ws.st_mode) || (::fcntl(w, F_GETFL) & O_ACCMODE) != O_WRONLY)
            continue;
        for (int r = 3; r < 1024; ++r) {
            struct stat rs {};
            if (::fstat(r, &rs) == 0 && rs.st_ino == ws.st_ino && rs.st_dev == ws.st_dev &&
                (::fcntl(r, F_GETFL) & O_ACCMODE) == O_RDONLY && (found < 0 || ws.st_ino > newest)) {
                found = w;
                newest = ws.st_ino;
            }
        }
    }
    return found;
}

// A child that says its lookups returned and then ends otherwise than by
// its own exit with status 0: by a signal, or with status 1.
template <int Signal>
pid_t said_then_ended(const ChildTask &)
{
    const pid_t pid = counted_fork();
    if (pid == 0) {
        const char done = 1;
        if (::write(pipe_write_end(), &done, 1) != 1)
            ::_exit(2);
        if (Signal != 0)
            ::raise(Signal);
        ::_exit(1);
    }
    return pid;
}

// The stack of the last child a recording start started.
void *last_stack = nullptr;

template <StartChild Start>
pid_t recorded(const ChildTask &task)
{
    last_stack = task.stack_top;
    return Start(task);
}

// A child whose pipe outlives its kill: a process of its own group holds
// the pipe's end, as the kernel holds a child waiting on a file system
// that does not answer (it may run again later, in its memory).
pid_t held_past_its_kill(const ChildTask &)
{
    const pid_t pid = counted_fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::fork() == 0) {
            ::pause();
            ::_exit(0);
        }
        ::pause();
        ::_exit(0);
    }
    ::setpgid(pid, pid);
    return pid;
}

// Whether the page below the stack's top is mapped.
bool mapped(void *stack_top)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return ::msync(static_cast<char *>(stack_top) - page, page, MS_ASYNC) == 0;
}

// Ends a test that waits for a child that never comes back, and that child.
void end_hung_test(int)
{
    static constexpr char kHung[] = "the test waited for its child past its bound\n";
    if (last_child > 0)
        ::kill(last_child, SIGKILL);
    const ssize_t written = ::write(2, kHung, sizeof kHung - 1);
    static_cast<void>(written);
    ::_exit(3);
}

pid_t ended_without_saying(const ChildTask &)
{
    const pid_t pid = counted_fork();
    if (pid == 0)
        ::_exit(0);
    return pid;
}

pid_t refused(const ChildTask &)
{
    ++started;
    last_child = -1;
    errno = EAGAIN;
    return -1;
}

// A scratch folder whose fixture mount table names its folder "net" an NFS
// mount and "fuse" a FUSE one ("/" and the folder itself are local).
struct MountedScratch {
    MountedScratch()
    {
        fs::create_directories(base + "/local/sub");
        fs::create_directories(base + "/net/sub");
        fs::create_directories(base + "/fuse");
        write_text(dir.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
                                          "22 21 0:20 / /proc rw - proc proc rw\n"
                                          "40 21 0:50 / " +
                                              base +
                                              "/net rw - nfs4 srv:/x rw\n"
                                              "41 21 0:51 / " +
                                              base + "/fuse rw - fuse.sshfs host: rw\n");
    }
    SystemTables tables() const { return SystemTables{dir.file("mountinfo"), dir.file("no-block")}; }

    ScratchDir dir;
    const std::string base = fs::canonical(dir.path()).native(); // as the mount table names it
};

} // namespace

// The reason when no child could be started to ask (refused).
std::string not_asked(const std::string &file_system)
{
    return file_system + " cannot be asked whether it answers: no process can be started: " + std::strerror(EAGAIN) +
           " (os error " + std::to_string(EAGAIN) + ")";
}

// Each case's path asks the file system the case names, by starting one
// child (refused here, so that the reason names it), or none where it names
// none.
template <typename Cases>
void expect_asked(const Cases &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        started = 0;
        EXPECT_EQ(unanswered(c.path, c.tables, folder_content::kAnswerBound, refused),
                  c.asked.empty() ? "" : not_asked(c.asked));
        EXPECT_EQ(started, c.asked.empty() ? 0 : 1);
    }
}

// Only the child's own end after its lookups is an answer. One killed, one
// that ends without saying that its lookups returned, and one that does not
// end within the bound are none; no child is left behind. A mount that did
// not answer is not asked again, for any path on it. One that cannot be
// started is no answer either, and the reason says so: the file system is
// asked again.
TEST(AnsweringMounts, OnlyTheChildsOwnEndAfterItsLookupsIsAnAnswer)
{
    const struct {
        const char *name;
        StartChild start;
        bool answers;
    } cases[] = {
        {"its own end after its lookups", counted_start, true},
        {"killed before its lookups", signalled_before_its_stat<SIGKILL>, false},
        {"ended without saying its lookups returned", ended_without_saying, false},
        {"killed after saying its lookups returned", said_then_ended<SIGKILL>, false},
        {"status 1 after saying its lookups returned", said_then_ended<0>, false},
        {"stopped past the bound", signalled_before_its_stat<SIGSTOP>, false},
        // (its byte read, the run waits for its end within the bound: a
        // stopped child never ends by itself)
        {"stopped after saying its lookups returned", said_then_ended<SIGSTOP>, false},
        {"not started", refused, false},
    };
    // A wait for a child that never comes back holds the test no longer
    // than this: it ends failed, and that child with it.
    const auto previous = std::signal(SIGALRM, end_hung_test);
    ::alarm(120);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MountedScratch scratch; // mounts of its own: one that did not answer is not asked again
        const std::string net = "the file system mounted at " + scratch.base + "/net";
        const bool started_none = c.start == refused;
        started = 0;
        EXPECT_EQ(unanswered(scratch.base + "/net/x", scratch.tables(), std::chrono::milliseconds(2000), c.start),
                  c.answers      ? ""
                  : started_none ? not_asked(net)
                                 : net + " does not answer");
        EXPECT_EQ(started, 1);
        if (last_child > 0) {
            errno = 0;
            EXPECT_EQ(::waitpid(last_child, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        }
        if (!c.answers) {
            for (const std::string path : {"/net/x", "/net/sub/other.log", "/net"})
                EXPECT_EQ(
                    unanswered(scratch.base + path, scratch.tables(), std::chrono::milliseconds(2000), counted_start),
                    started_none ? "" : net + " does not answer")
                    << path;
            EXPECT_EQ(started, started_none ? 4 : 1) << "asked again";
        }
    }
    ::alarm(0);
    std::signal(SIGALRM, previous);
}

// The child runs in memory of its own (its stack, its question), mapped
// apart from the run's: one that has not ended a while after its kill (held
// in the kernel by a file system that does not answer) may run there again
// once the kernel lets it go, so that memory stays mapped for the rest of
// the run, never handed to anything else; a child that ended gives it back.
TEST(AnsweringMounts, AKilledChildsMemoryIsKeptWhileItMayStillRun)
{
    MountedScratch scratch;
    const std::string net = "the file system mounted at " + scratch.base + "/net";
    EXPECT_EQ(unanswered(scratch.base + "/net/x", scratch.tables(), std::chrono::milliseconds(300),
                         recorded<held_past_its_kill>),
              net + " does not answer");
    const pid_t held = last_child;
    EXPECT_TRUE(mapped(last_stack)) << "the memory of a child that may still run was given back";
    ::kill(-held, SIGKILL);
    ::waitpid(held, nullptr, 0);

    MountedScratch other;
    EXPECT_EQ(unanswered(other.base + "/net/x", other.tables(), std::chrono::milliseconds(300),
                         recorded<signalled_before_its_stat<SIGSTOP>>),
              "the file system mounted at " + other.base + "/net does not answer");
    EXPECT_FALSE(mapped(last_stack)) << "the memory of a child that ended was kept";
}

// The run waits for the child's word with poll(2): it wakes when the word
// comes or the bound passes, never in rounds of sleeps, so that a wait to
// the bound for a child that never answers costs a few wake-ups however
// long the bound.
TEST(AnsweringMounts, TheWaitWakesWhenTheChildSpeaksOrTheBoundPasses)
{
    MountedScratch scratch;
    rusage before{};
    ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
    EXPECT_EQ(unanswered(scratch.base + "/net/stopped", scratch.tables(), std::chrono::milliseconds(500),
                         signalled_before_its_stat<SIGSTOP>),
              "the file system mounted at " + scratch.base + "/net does not answer");
    rusage after{};
    ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 10) << "voluntary context switches";
}

// The child shares the run's memory, so no handler of the run may run in
// it: a signal sent to it at once, before its lookups (as a terminal's
// Ctrl-C reaches the whole process group), stays blocked there and runs no
// handler; the run's own signals are as they were once the child started.
volatile std::sig_atomic_t handled = 0;

pid_t signalled_at_once(const ChildTask &task)
{
    const pid_t pid = counted_start(task);
    if (pid > 0)
        ::kill(pid, SIGUSR1);
    return pid;
}

TEST(AnsweringMounts, TheChildRunsNoHandlerOfTheRun)
{
    MountedScratch scratch;
    struct sigaction count {};
    struct sigaction before {};
    count.sa_handler = [](int) { handled = handled + 1; };
    ASSERT_EQ(::sigaction(SIGUSR1, &count, &before), 0);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        started = 0;
        EXPECT_EQ(unanswered(scratch.base + "/net/x" + std::to_string(i), scratch.tables(),
                             std::chrono::milliseconds(2000), signalled_at_once),
                  "");
        EXPECT_EQ(started, 1);
        EXPECT_EQ(handled, 0);
    }
    ::raise(SIGUSR1);
    EXPECT_EQ(handled, 1) << "the run's own signals are blocked";
    ::sigaction(SIGUSR1, &before, nullptr);
}

// A path is asked only where its way crosses a file system that may not
// answer, as the mount table places it and with its links followed; none
// of those is ever examined on the way. A path whose way the table cannot
// tell is asked.
TEST(AnsweringMounts, OnlyPathsOnFileSystemsThatMayNotAnswerAreAsked)
{
    MountedScratch scratch;
    const std::string &base = scratch.base;
    fs::create_directory_symlink(base + "/local/sub", base + "/local/to-local");
    fs::create_directory_symlink("../net/sub", base + "/local/to-net");
    fs::create_directory_symlink(base + "/fuse", base + "/local/to-fuse");
    fs::create_directory_symlink("to-net", base + "/local/chain");
    fs::create_symlink("loop", base + "/local/loop");
    const std::string net = "the file system mounted at " + base + "/net";
    const std::string fuse = "the file system mounted at " + base + "/fuse";
    const std::string proc = "the file system mounted at /proc";
    const struct {
        std::string path;
        std::string asked; // the file system asked, as the reason names it; "" for a path never asked
        SystemTables tables;
    } cases[] = {
        {base + "/local/sub", "", scratch.tables()},
        {base + "/local/sub/new.log", "", scratch.tables()},
        {base + "/local/missing/new", "", scratch.tables()},
        {base + "/local/to-local/new.log", "", scratch.tables()},
        {base + "/local/sub/../sub/", "", scratch.tables()},
        {base + "/net", net, scratch.tables()},
        {base + "/net/sub/new.log", net, scratch.tables()},
        {base + "/fuse/x", fuse, scratch.tables()},
        {base + "/local/to-net/x", net, scratch.tables()},
        {base + "/local/chain/x", net, scratch.tables()},
        {base + "/local/to-fuse", fuse, scratch.tables()},
        {base + "/local/missing/../../net/x", net, scratch.tables()},
        {"/proc/self/root" + base + "/local/sub", proc, scratch.tables()},
        {base + "/local/loop/x", "the file system that holds it", scratch.tables()},
        {base + "/local/sub", "the file system that holds it",
         SystemTables{scratch.dir.file("missing"), scratch.dir.file("no-block")}},
    };
    expect_asked(cases);
}

// An overlay is asked, whatever its layers: the mount table's text cannot
// tell where they lie now (a link, a detached mount, a renamed folder). A
// path whose way meets one asks it at its mount point (refused here, so
// that the reason names it), an overlay below a network mount included;
// a container's root (an overlay at "/" whose layers are relative paths)
// as well.
TEST(AnsweringMounts, AnOverlayIsAsked)
{
    MountedScratch scratch;
    const std::string &base = scratch.base;
    fs::create_directories(base + "/local/sub");
    const std::string local = base + "/local/";
    const auto overlay = [&](int id, const std::string &at, const std::string &options) {
        return std::to_string(id) + " 21 0:" + std::to_string(id) + " / " + base + at + " rw - overlay overlay rw," +
               options + "\n";
    };
    const std::string writable = ",upperdir=" + local + "up,workdir=" + local + "work";
    write_text(scratch.dir.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
                                              "40 21 0:50 / " +
                                                  base + "/net rw - nfs4 srv:/x rw\n" +
                                                  overlay(60, "/on-local", "lowerdir=" + local + "a" + writable) +
                                                  overlay(61, "/relative", "lowerdir=l/A:l/B" + writable) +
                                                  overlay(62, "/net/covered", "lowerdir=" + local + "a" + writable));
    fs::create_directories(base + "/on-local");
    fs::create_directory_symlink(base + "/on-local", base + "/local/to-overlay");
    ScratchDir container_dir;
    write_text(container_dir.file("mountinfo"), "21 1 0:40 / / rw - overlay overlay rw,lowerdir=l/A:l/B,upperdir=" +
                                                    base + "/c1/diff,workdir=" + base + "/c1/work\n");
    const SystemTables container{container_dir.file("mountinfo"), container_dir.file("no-block")};
    const auto at = [&](const std::string &mount) { return "the file system mounted at " + base + mount; };
    const struct {
        std::string path;
        std::string asked; // "" for a path never asked
        SystemTables tables;
    } cases[] = {
        {base + "/local/sub", "", scratch.tables()},
        {base + "/on-local/x", at("/on-local"), scratch.tables()},
        {base + "/on-local", at("/on-local"), scratch.tables()},
        {base + "/local/to-overlay/x", at("/on-local"), scratch.tables()},
        {base + "/relative/x", at("/relative"), scratch.tables()},
        {base + "/net/covered/x", at("/net/covered"), scratch.tables()},
        {base + "/net/x", at("/net"), scratch.tables()},
        {base + "/local/sub", "the file system that holds it", container},
        {"/tmp", "the file system that holds it", container},
    };
    expect_asked(cases);
}

// The fresh name a question looks up comes from the kernel's random
// source. Where the system refuses it (a seccomp filter), no child asks
// with a name another run could have asked before: the file system counts
// as not asked, and the reason says why.
TEST(AnsweringMountsDeathTest, ARandomSourceTheSystemRefusesIsNamed)
{
    MountedScratch scratch;
    const std::string expected = "the file system mounted at " + scratch.base +
                                 "/net cannot be asked whether it answers: the system refused its random source "
                                 "(getrandom): " +
                                 std::strerror(EPERM) + " (os error 1)";
    EXPECT_EXIT(
        {
            if (!testsupport::refuse_getrandom(EPERM))
                std::_Exit(2);
            started = 0;
            const std::string said =
                unanswered(scratch.base + "/net/sub", scratch.tables(), folder_content::kAnswerBound, counted_start);
            std::fprintf(stderr, "said: %s; children: %d\n", said.c_str(), started);
            std::_Exit(said == expected && started == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An overlay that answered is known by its mount id, as the table gives it:
// one mounted later at the same mount point with the same options (a new
// mount, whose layers may lie elsewhere by now), in its place or on top of
// it, is asked again.
TEST(AnsweringMounts, AnOverlayMountedAgainIsAskedAgain)
{
    MountedScratch scratch;
    const std::string &base = scratch.base;
    const std::string local = base + "/local/";
    fs::create_directories(base + "/ov");
    const auto overlay = [&](int id, int parent) {
        return std::to_string(id) + " " + std::to_string(parent) + " 0:" + std::to_string(id) + " / " + base +
               "/ov rw - overlay overlay rw,lowerdir=" + local + "a,upperdir=" + local + "up,workdir=" + local + "w\n";
    };
    const auto mounted = [&](const std::string &overlays) {
        write_text(scratch.dir.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n" + overlays);
    };
    const auto asked = [&](const std::string &path, StartChild start) {
        return unanswered(base + path, scratch.tables(), std::chrono::milliseconds(2000), start);
    };
    const std::string not_asked_ov = not_asked("the file system mounted at " + base + "/ov");
    mounted(overlay(60, 21));
    started = 0;
    EXPECT_EQ(asked("/ov/x", counted_start), "");
    EXPECT_EQ(asked("/ov/y", counted_start), "");
    EXPECT_EQ(started, 1);
    mounted(overlay(75, 21));
    EXPECT_EQ(asked("/ov/x", refused), not_asked_ov) << "mounted again in its place";
    EXPECT_EQ(started, 2);
    mounted(overlay(60, 21) + overlay(76, 60));
    EXPECT_EQ(asked("/ov/x", refused), not_asked_ov) << "mounted again on top of it";
    EXPECT_EQ(started, 3);
}

// An overlay that answered counts as answering for the rest of the run:
// one child for a container's root however many paths the run looks at,
// and one for each overlay a way meets; a mount on the way beyond an
// overlay is still asked for the path. One that did not answer is not
// asked again, for any path on it.
TEST(AnsweringMounts, AnOverlayIsAskedOnceARun)
{
    MountedScratch scratch;
    const std::string &base = scratch.base;
    const std::string local = base + "/local/";
    for (const char *folder : {"/ov", "/silent", "/local/sub"})
        fs::create_directories(base + folder);
    fs::create_directory_symlink(base + "/net/sub", base + "/ov/to-net");
    fs::create_directory_symlink(base + "/ov", base + "/local/to-ov");
    write_text(scratch.dir.file("mountinfo"),
               "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
               "40 21 0:50 / " +
                   base + "/net rw - nfs4 srv:/x rw\n" + "60 21 0:60 / " + base +
                   "/ov rw - overlay overlay rw,lowerdir=" + local + "a,upperdir=" + local + "up,workdir=" + local +
                   "w\n" + "61 21 0:61 / " + base + "/silent rw - overlay overlay rw,lowerdir=" + local + "b\n");
    const auto asked = [&](const std::string &path, const SystemTables &tables, StartChild start) {
        return unanswered(path, tables, std::chrono::milliseconds(2000), start);
    };
    started = 0;
    EXPECT_EQ(asked(base + "/ov/x", scratch.tables(), counted_start), "");
    EXPECT_EQ(asked(base + "/ov", scratch.tables(), counted_start), "");
    EXPECT_EQ(asked(base + "/local/to-ov/y.log", scratch.tables(), counted_start), "");
    EXPECT_EQ(started, 1);
    // beyond the overlay, a network mount: the path is asked
    EXPECT_EQ(asked(base + "/ov/to-net/z", scratch.tables(), refused),
              not_asked("the file system mounted at " + base + "/net"));
    EXPECT_EQ(started, 2);

    started = 0;
    const std::string silent = "the file system mounted at " + base + "/silent does not answer";
    EXPECT_EQ(asked(base + "/silent/x", scratch.tables(), signalled_before_its_stat<SIGSTOP>), silent);
    EXPECT_EQ(asked(base + "/silent/y", scratch.tables(), counted_start), silent);
    EXPECT_EQ(started, 1);

    ScratchDir container_dir;
    write_text(container_dir.file("mountinfo"), "21 1 0:40 / / rw - overlay overlay rw,lowerdir=l/A:l/B,upperdir=" +
                                                    base + "/c2/diff,workdir=" + base + "/c2/work\n");
    const SystemTables container{container_dir.file("mountinfo"), container_dir.file("no-block")};
    started = 0;
    for (const std::string &path : {std::string("/tmp"), base + "/local/sub", base + "/local/sub/new.log",
                                    std::string("/opt/corvane"), std::string("/tmp")})
        EXPECT_EQ(asked(path, container, counted_start), "") << path;
    EXPECT_EQ(started, 1);
}
