// Whether a file system answers before the run looks at a path on it. The
// mount tables here are fixtures naming plain folders of a scratch folder
// as network and FUSE mounts: only the table decides which paths are asked,
// and a stand-in for fork(2) counts the children and decides what becomes
// of them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/tests/test_support.h"

namespace fs = std::filesystem;
using folder_content::StartChild;
using folder_content::SystemTables;
using folder_content::unanswered;

namespace {

int started = 0;
pid_t last_child = -1;

pid_t counted_fork()
{
    ++started;
    return last_child = ::fork();
}

// Children that end otherwise than by their own end after their stat: a
// signal ends or stops one before its stat, another ends without a word.
template <int Signal>
pid_t signalled_before_its_stat()
{
    const pid_t pid = counted_fork();
    if (pid == 0)
        ::raise(Signal);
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

// A child that says its stat returned and then ends otherwise than by its
// own exit with status 0: by a signal, or with status 1.
template <int Signal>
pid_t said_then_ended()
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

pid_t ended_without_saying()
{
    const pid_t pid = counted_fork();
    if (pid == 0)
        ::_exit(0);
    return pid;
}

pid_t refused()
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

// Only the child's own end after its stat is an answer. One killed, one
// that ends without saying that its stat returned, one that does not end
// within the bound, and one that cannot be started are none; no child is
// left behind.
TEST(AnsweringMounts, OnlyTheChildsOwnEndAfterItsStatIsAnAnswer)
{
    MountedScratch scratch;
    const struct {
        const char *name;
        StartChild start;
        bool answers;
    } cases[] = {
        {"its own end after its stat", counted_fork, true},
        {"killed before its stat", signalled_before_its_stat<SIGKILL>, false},
        {"ended without saying its stat returned", ended_without_saying, false},
        {"killed after saying its stat returned", said_then_ended<SIGKILL>, false},
        {"status 1 after saying its stat returned", said_then_ended<0>, false},
        {"stopped past the bound", signalled_before_its_stat<SIGSTOP>, false},
        {"not started", refused, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // a path of its own: one that did not answer is not asked again
        const std::string path = scratch.base + "/net/" + std::to_string(n++);
        started = 0;
        EXPECT_EQ(unanswered(path, scratch.tables(), std::chrono::milliseconds(2000), c.start),
                  c.answers ? "" : "the file system mounted at " + scratch.base + "/net does not answer");
        EXPECT_EQ(started, 1);
        if (last_child > 0) {
            errno = 0;
            EXPECT_EQ(::waitpid(last_child, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        }
        if (!c.answers) {
            EXPECT_EQ(unanswered(path, scratch.tables(), std::chrono::milliseconds(2000), counted_fork),
                      "the file system mounted at " + scratch.base + "/net does not answer");
            EXPECT_EQ(started, 1) << "asked again";
        }
    }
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
    const std::string net = "the file system mounted at " + base + "/net does not answer";
    const std::string fuse = "the file system mounted at " + base + "/fuse does not answer";
    const std::string proc = "the file system mounted at /proc does not answer";
    const struct {
        std::string path;
        std::string reason; // when asked, and no answer comes; "" for a path never asked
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
        {base + "/local/loop/x", "the file system that holds it does not answer", scratch.tables()},
        {base + "/local/sub", "the file system that holds it does not answer",
         SystemTables{scratch.dir.file("missing"), scratch.dir.file("no-block")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        started = 0;
        EXPECT_EQ(unanswered(c.path, c.tables, folder_content::kAnswerBound, refused), c.reason);
        EXPECT_EQ(started, c.reason.empty() ? 0 : 1);
    }
}
