#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "testing/hostvolumes/FakeHost.h"

using namespace hostvolumes;
using hostvolumes::fakes::FakeHost;

namespace {

class Mounting : public ::testing::Test {
protected:
    Mounting()
    {
        host.MakeDir("/tmp");
        host.MakeDir("/dev");
        request.label = "SECUPD";
        request.device = "/dev/sdc1";
        request.readOnly = false;
    }
    void TearDown() override { ClearStopRequest(); }
    // The volume's link, as the mount's source (rooted).
    std::string Link() const { return host.root() + "/dev/secmasupd-SECUPD"; }
    // Mounts through the volume's link are the caller's to release.
    MountOwnership Ours() const
    {
        return [link = Link()](const MountEntry &mount) { return mount.source == link; };
    }
    FakeHost host;
    MountRequest request;
    std::string mounted;
};

TEST_F(Mounting, MountsOnAPrivateFolderThroughTheLink)
{
    host.mounter.mountAnswers = {ENODEV, ENODEV, 0};
    ASSERT_TRUE(MountVolume(host.env(), request, mounted));
    EXPECT_EQ(mounted, "/dev/secmasupd-SECUPD");
    EXPECT_EQ(host.sleeper.sleeps, (std::vector<unsigned>{1, 1, 1}));
    ASSERT_EQ(host.mounter.mounts.size(), 3U);
    const auto &call = host.mounter.mounts.back();
    EXPECT_EQ(call.source, host.root() + "/dev/secmasupd-SECUPD");
    EXPECT_EQ(call.target, host.root() + "/tmp/SECUPD");
    EXPECT_EQ(call.fsType, "vfat");
    EXPECT_EQ(call.data, "shortname=mixed");
    EXPECT_EQ(call.flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV | MS_NOEXEC));
    struct stat info {};
    ASSERT_EQ(::lstat((host.root() + "/tmp/SECUPD").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    char target[256] = {};
    ASSERT_GT(::readlink((host.root() + "/dev/secmasupd-SECUPD").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), host.root() + "/dev/sdc1");
    EXPECT_EQ(host.log.back(), "Partition Mounted");
}

TEST_F(Mounting, ReadOnlyAddsTheFlag)
{
    request.readOnly = true;
    host.mounter.mountAnswers = {0};
    ASSERT_TRUE(MountVolume(host.env(), request, mounted));
    EXPECT_TRUE(host.mounter.mounts[0].flags & MS_RDONLY);
}

TEST_F(Mounting, SixtyFailedTriesRemoveWhatWasMade)
{
    EXPECT_FALSE(MountVolume(host.env(), request, mounted));
    EXPECT_EQ(host.mounter.mounts.size(), 60U);
    EXPECT_EQ(host.sleeper.Total(), 60U);
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_TRUE(host.Logged("mount failed"));
}

// Another user's link at the mount folder: nothing is mounted and the
// link's target is left as it was.
TEST_F(Mounting, PlantedSymlinkIsRefused)
{
    host.MakeDir("/etc/victim");
    ASSERT_EQ(::symlink((host.root() + "/etc/victim").c_str(), (host.root() + "/tmp/SECUPD").c_str()), 0);
    EXPECT_FALSE(MountVolume(host.env(), request, mounted));
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_TRUE(host.Logged("mkdir failed"));
    struct stat info {};
    ASSERT_EQ(::stat((host.root() + "/etc/victim").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_TRUE(host.Exists("/tmp/SECUPD"));
    // The unmount does not follow or remove it either.
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, Ours()));
    EXPECT_TRUE(host.Exists("/tmp/SECUPD"));
    EXPECT_TRUE(host.Exists("/etc/victim"));
}

TEST_F(Mounting, FoldersOthersMayWriteAreRefused)
{
    host.MakeDir("/tmp/SECUPD");
    ASSERT_EQ(::chmod((host.root() + "/tmp/SECUPD").c_str(), 0777), 0);
    EXPECT_FALSE(PrepareMountFolder(host.env(), "/tmp/SECUPD"));
    ASSERT_EQ(::chmod((host.root() + "/tmp/SECUPD").c_str(), 0700), 0);
    EXPECT_TRUE(PrepareMountFolder(host.env(), "/tmp/SECUPD"));
    host.WriteFile("/tmp/MAS022", "file");
    EXPECT_FALSE(PrepareMountFolder(host.env(), "/tmp/MAS022"));
}

// An operator's own mount on the folder: nothing is mounted over it, and it
// stays as it was.
TEST_F(Mounting, FolderWithSomebodysMountIsNotUsed)
{
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", "tmpfs", "tmpfs");
    EXPECT_FALSE(MountVolume(host.env(), request, mounted));
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_TRUE(host.Logged("/tmp/SECUPD holds a mount already; not used"));
    EXPECT_TRUE(host.Logged("mkdir failed"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_EQ(host.env().Mounter().MountsAt(host.root() + "/tmp/SECUPD").size(), 1U);
}

TEST_F(Mounting, UnmountRemovesStackedMountsThenTheFolder)
{
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", Link());
    host.Mounted("/tmp/SECUPD", Link());
    std::vector<std::string> released;
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, Ours(), &released));
    EXPECT_EQ(host.mounter.unmounts.size(), 2U);
    EXPECT_EQ(released, (std::vector<std::string>{Link(), Link()}));
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_TRUE(host.sleeper.sleeps.empty());
}

// Only the caller's mounts are taken off: somebody's tmpfs stays mounted,
// with the folder, also when it lies under one of ours.
TEST_F(Mounting, SomebodysMountIsLeftAsItIs)
{
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", "tmpfs", "tmpfs");
    EXPECT_FALSE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, Ours()));
    EXPECT_TRUE(host.mounter.unmounts.empty());
    EXPECT_TRUE(host.Logged("/tmp/SECUPD holds a mount of tmpfs (tmpfs) that is not the controller's volume; left as "
                            "it is"));
    host.Mounted("/tmp/SECUPD", Link());
    std::vector<std::string> released;
    EXPECT_FALSE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, Ours(), &released));
    EXPECT_EQ(host.mounter.unmounts.size(), 1U);
    EXPECT_EQ(released, (std::vector<std::string>{Link()}));
    EXPECT_TRUE(host.Exists("/tmp/SECUPD"));
    EXPECT_EQ(host.env().Mounter().MountsAt(host.root() + "/tmp/SECUPD").size(), 1U);
}

// A folder that stays busy: bounded retries 1 s apart, then detached
// lazily so that nothing stays mounted, and the log says so. The static
// partitions' single try is detached lazily at once.
TEST_F(Mounting, BusyFolderIsDetachedLazilyAfterTheBound)
{
    const struct {
        unsigned retries;
        std::size_t unmounts;
        const char *text;
    } cases[] = {
        {60, 61, "/tmp/SECUPD stayed busy after 61 unmount tries; detached lazily, it goes when its last user lets go"},
        {0, 1, "/tmp/SECUPD stayed busy after 1 unmount tries; detached lazily, it goes when its last user lets go"},
    };
    for (const auto &c : cases) {
        FakeHost busy;
        busy.MakeDir("/tmp/SECUPD");
        busy.Mounted("/tmp/SECUPD", busy.root() + "/dev/secmasupd-SECUPD");
        busy.mounter.unmountDefault = EBUSY;
        EXPECT_TRUE(UnmountFolder(busy.env(), "/tmp/SECUPD", c.retries, [](const MountEntry &) { return true; }));
        EXPECT_EQ(busy.mounter.unmounts.size(), c.unmounts);
        EXPECT_EQ(busy.sleeper.Total(), c.retries);
        EXPECT_EQ(busy.mounter.lazyDetaches.size(), 1U);
        EXPECT_TRUE(busy.Logged(c.text));
        EXPECT_FALSE(busy.Exists("/tmp/SECUPD"));
    }
}

TEST_F(Mounting, BusyThenFreeUnmounts)
{
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", Link());
    host.mounter.unmountAnswers = {EBUSY, EBUSY, 0};
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, Ours()));
    EXPECT_EQ(host.sleeper.sleeps, (std::vector<unsigned>{1, 1}));
    EXPECT_TRUE(host.Logged("Umount Error Num = 16"));
    EXPECT_TRUE(host.mounter.lazyDetaches.empty());
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
}

// A stop request (SIGTERM) ends the mount tries and the busy waiting, not
// the clean-up: the busy mount is detached lazily at once.
TEST_F(Mounting, StopRequestCutsTheWaitingShort)
{
    ::signal(SIGTERM, SIG_DFL); // whatever the test runner was started with
    InstallStopHandlers();
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(StopRequested(), SIGTERM);
    EXPECT_FALSE(MountVolume(host.env(), request, mounted));
    EXPECT_TRUE(host.mounter.mounts.empty());
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    host.MakeDir("/tmp/SECUPD");
    host.Mounted("/tmp/SECUPD", Link());
    host.mounter.unmountDefault = EBUSY;
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, Ours()));
    EXPECT_EQ(host.mounter.unmounts.size(), 1U);
    EXPECT_EQ(host.mounter.lazyDetaches.size(), 1U);
    EXPECT_TRUE(host.sleeper.sleeps.empty());
    ClearStopRequest();
    RestoreStopHandlers();
}

TEST_F(Mounting, RemovesOnlyTheGivenLink)
{
    host.WriteFile("/dev/sdc1", "");
    ASSERT_EQ(::symlink("/dev/sdc1", (host.root() + "/dev/secmasupd-SECUPD").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/sdd1", (host.root() + "/dev/secmasupd-MAS022").c_str()), 0);
    host.WriteFile("/dev/secmasupd-file", "not a link");
    RemoveVolumeLink(host.env(), "/dev/secmasupd-SECUPD");
    RemoveVolumeLink(host.env(), "/dev/secmasupd-file");
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_TRUE(host.Exists("/dev/secmasupd-MAS022"));
    EXPECT_TRUE(host.Exists("/dev/secmasupd-file"));
    EXPECT_TRUE(host.Exists("/dev/sdc1"));
}

// A stop request is recorded once; a second one goes to the handling from
// before (by default the process ends at once); restoring hands a recorded
// stop on to the earlier handler.
TEST(StopRequests, SecondSignalGoesToTheEarlierHandling)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL); // whatever the test runner was started with (nohup)
        InstallStopHandlers();
        ::raise(SIGTERM);
        if (StopRequested() != SIGTERM)
            ::_exit(3);
        ::raise(SIGHUP); // the second request, another signal: the default ends the process
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGHUP);

    static volatile std::sig_atomic_t handed = 0;
    struct sigaction earlier {};
    struct sigaction before {};
    earlier.sa_handler = [](int signalNumber) { handed = signalNumber; };
    sigemptyset(&earlier.sa_mask);
    ASSERT_EQ(::sigaction(SIGHUP, &earlier, &before), 0);
    {
        StopHandlerScope scope;
        ::raise(SIGHUP);
        EXPECT_EQ(StopRequested(), SIGHUP);
        EXPECT_EQ(handed, 0);
    }
    EXPECT_EQ(handed, SIGHUP);
    ClearStopRequest();
    ASSERT_EQ(::sigaction(SIGHUP, &before, nullptr), 0);
}

// A stop signal the process ignores (SIGHUP in a run started by nohup;
// both in an engine started by the package program) is not taken over: it
// stays ignored and is no stop request; the other one still is one.
TEST(StopRequests, IgnoredStopSignalStaysIgnored)
{
    for (const int ignored : {SIGHUP, SIGTERM}) {
        const int other = ignored == SIGHUP ? SIGTERM : SIGHUP;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        struct sigaction before {};
        struct sigaction other_before {};
        ASSERT_EQ(::sigaction(ignored, &ignore, &before), 0);
        // whatever the test runner was started with
        ASSERT_EQ(::sigaction(other, &defaults, &other_before), 0);
        {
            StopHandlerScope scope;
            ::raise(ignored);
            EXPECT_EQ(StopRequested(), 0) << ignored;
            ::raise(other);
            EXPECT_EQ(StopRequested(), other);
            ClearStopRequest();
        }
        struct sigaction after {};
        ASSERT_EQ(::sigaction(ignored, &before, &after), 0);
        EXPECT_EQ(after.sa_handler, SIG_IGN) << ignored;
        ASSERT_EQ(::sigaction(other, &other_before, nullptr), 0);
    }
}

} // namespace
