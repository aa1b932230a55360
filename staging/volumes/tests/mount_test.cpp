#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60));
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

TEST_F(Mounting, UnmountRemovesStackedMountsThenTheFolder)
{
    host.MakeDir("/tmp/SECUPD");
    host.mounter.unmountAnswers = {0, 0, EINVAL};
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60));
    EXPECT_EQ(host.mounter.unmounts.size(), 3U);
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_TRUE(host.sleeper.sleeps.empty());
}

// A folder that stays busy: bounded retries 1 s apart, then it is left
// mounted and in place.
TEST_F(Mounting, BusyFolderIsLeftInPlaceAfterTheBound)
{
    host.MakeDir("/tmp/SECUPD");
    host.WriteFile("/tmp/SECUPD/data", "volume content");
    host.mounter.unmountDefault = EBUSY;
    EXPECT_FALSE(UnmountFolder(host.env(), "/tmp/SECUPD", 60));
    EXPECT_EQ(host.mounter.unmounts.size(), 61U);
    EXPECT_EQ(host.sleeper.Total(), 60U);
    EXPECT_TRUE(host.Exists("/tmp/SECUPD/data"));
    FakeHost once;
    once.MakeDir("/tmp/MAS022");
    once.mounter.unmountDefault = EBUSY;
    EXPECT_FALSE(UnmountFolder(once.env(), "/tmp/MAS022", 0));
    EXPECT_EQ(once.mounter.unmounts.size(), 1U);
    EXPECT_TRUE(once.Exists("/tmp/MAS022"));
}

TEST_F(Mounting, BusyThenFreeUnmounts)
{
    host.MakeDir("/tmp/SECUPD");
    host.mounter.unmountAnswers = {EBUSY, EBUSY, 0};
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60));
    EXPECT_EQ(host.sleeper.sleeps, (std::vector<unsigned>{1, 1}));
    EXPECT_TRUE(host.Logged("Umount Error Num = 16"));
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
}

TEST_F(Mounting, RemovesOnlyTheVolumeLinks)
{
    host.WriteFile("/dev/sdc1", "");
    ASSERT_EQ(::symlink("/dev/sdc1", (host.root() + "/dev/secmasupd-SECUPD").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/sdd1", (host.root() + "/dev/secmasupd-MAS022").c_str()), 0);
    host.WriteFile("/dev/secmasupd-file", "not a link");
    RemoveVolumeLinks(host.env(), "/dev/secmasupd-");
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-MAS022"));
    EXPECT_TRUE(host.Exists("/dev/secmasupd-file"));
    EXPECT_TRUE(host.Exists("/dev/sdc1"));
}

} // namespace
