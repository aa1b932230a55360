// The production mounter for real: bind mounts in a private mount
// namespace stand in for the controller's volume (root only; the test is
// skipped elsewhere). umount2, the busy bound, rmdir and the link rules run
// against the kernel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testing/hostvolumes/FakeHost.h"
#include "testing/support/scratch_folder.h"

using namespace hostvolumes;

namespace {

class RealMounts : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "bind mounts need root";
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no private mount namespace here";
        host.env().mounter = nullptr; // mount(2) and umount2(2)
        host.MakeDir("/tmp");
        host.MakeDir("/dev");
        host.WriteFile("/backing/update.xml", "controller copy");
    }
    // Mounts a test leaves live only in this process's namespace, but the
    // folders under them are on the machine's /tmp: take them off, the
    // newest first, so the scratch folder can go as a whole.
    void TearDown() override
    {
        std::vector<std::string> points = MountPointsUnder(std::filesystem::weakly_canonical(host.root()).string());
        std::reverse(points.begin(), points.end());
        for (const std::string &point : points)
            ::umount2(point.c_str(), MNT_DETACH);
    }
    void Bind(const std::string &hostPath)
    {
        ASSERT_EQ(0, ::mount((host.root() + "/backing").c_str(), (host.root() + hostPath).c_str(), nullptr, MS_BIND,
                             nullptr));
    }
    // The mount points of this namespace at or below a folder, in the
    // order they were mounted (field 5 of /proc/self/mountinfo).
    static std::vector<std::string> MountPointsUnder(const std::string &folder)
    {
        std::vector<std::string> points;
        std::ifstream info("/proc/self/mountinfo");
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 5 && fields >> field; ++i) {
            }
            if (field == folder || field.rfind(folder + "/", 0) == 0)
                points.push_back(field);
        }
        return points;
    }
    bool Mounted(const std::string &hostPath) const
    {
        std::string wanted = std::filesystem::weakly_canonical(host.root() + hostPath).string();
        std::vector<std::string> points = MountPointsUnder(wanted);
        return std::find(points.begin(), points.end(), wanted) != points.end();
    }
    fakes::FakeHost host;
};

// What the kernel lists as mounted on the folder, with the source a mount
// was asked for.
TEST_F(RealMounts, MountsOnAFolderAreListedWithTheirSource)
{
    ASSERT_TRUE(PrepareMountFolder(host.env(), "/tmp/SECUPD"));
    const std::string folder = host.root() + "/tmp/SECUPD";
    ASSERT_EQ(0, ::mount("/dev/secmasupd-SECUPD", folder.c_str(), "tmpfs", 0, "size=64k"));
    Bind("/tmp/SECUPD");
    std::vector<MountEntry> mounts = host.env().Mounter().MountsAt(folder);
    ASSERT_EQ(mounts.size(), 2U);
    EXPECT_EQ(mounts[0].source, "/dev/secmasupd-SECUPD");
    EXPECT_EQ(mounts[0].fsType, "tmpfs");
    EXPECT_FALSE(PrepareMountFolder(host.env(), "/tmp/SECUPD")) << "a folder with a mount is not used";
    EXPECT_TRUE(host.env().Mounter().MountsAt(host.root() + "/tmp").empty());
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, [](const MountEntry &) { return true; }));
    EXPECT_TRUE(host.env().Mounter().MountsAt(folder).empty());
}

TEST_F(RealMounts, StackedMountsAreAllRemovedThenTheFolder)
{
    ASSERT_TRUE(PrepareMountFolder(host.env(), "/tmp/SECUPD"));
    Bind("/tmp/SECUPD");
    Bind("/tmp/SECUPD");
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, [](const MountEntry &) { return true; }));
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_TRUE(host.Exists("/backing/update.xml"));
    EXPECT_TRUE(host.sleeper.sleeps.empty());
}

// Somebody's own mount on the folder (a tmpfs holding a file) is neither
// taken off nor written through.
TEST_F(RealMounts, SomebodysMountStays)
{
    ASSERT_TRUE(PrepareMountFolder(host.env(), "/tmp/SECUPD"));
    const std::string folder = host.root() + "/tmp/SECUPD";
    ASSERT_EQ(0, ::mount("operator", folder.c_str(), "tmpfs", 0, "size=64k"));
    testsupport::write_file(folder + "/notes.txt", "keep me");
    EXPECT_FALSE(
        UnmountFolder(host.env(), "/tmp/SECUPD", 60, [](const MountEntry &m) { return m.source != "operator"; }));
    EXPECT_TRUE(Mounted("/tmp/SECUPD"));
    EXPECT_EQ(testsupport::read_file(folder + "/notes.txt"), "keep me");
}

// A folder that stays busy is detached lazily after the bound: nothing is
// mounted there any more, the folder goes, and the user that held it
// still reads its file.
TEST_F(RealMounts, BusyFolderIsDetachedLazilyAfterTheBound)
{
    ASSERT_TRUE(PrepareMountFolder(host.env(), "/tmp/SECUPD"));
    Bind("/tmp/SECUPD");
    int fd = ::open((host.root() + "/tmp/SECUPD/update.xml").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 3, [](const MountEntry &) { return true; }));
    EXPECT_EQ((std::vector<unsigned>{1, 1, 1}), host.sleeper.sleeps);
    EXPECT_FALSE(Mounted("/tmp/SECUPD"));
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_TRUE(host.LoggedPart("detached lazily"));
    char bytes[16] = {};
    EXPECT_EQ(::read(fd, bytes, sizeof bytes), 15) << "the holder still reads the volume";
    ::close(fd);
}

// A link planted at the mount folder leads to a mounted folder: the
// unmount does not follow it, and neither the link's target nor its mount
// is touched.
TEST_F(RealMounts, PlantedLinkIsNeitherFollowedNorRemovedThrough)
{
    host.MakeDir("/etc/victim");
    Bind("/etc/victim");
    ASSERT_EQ(0, ::symlink((host.root() + "/etc/victim").c_str(), (host.root() + "/tmp/SECUPD").c_str()));
    MountRequest request;
    request.label = "SECUPD";
    request.device = "/dev/sdc1";
    std::string mounted;
    EXPECT_FALSE(MountVolume(host.env(), request, mounted));
    EXPECT_TRUE(UnmountFolder(host.env(), "/tmp/SECUPD", 60, [](const MountEntry &) { return true; }));
    EXPECT_TRUE(Mounted("/etc/victim"));
    EXPECT_TRUE(host.Exists("/etc/victim/update.xml"));
    EXPECT_TRUE(host.Exists("/tmp/SECUPD"));
}

// Without a FAT block device the production mount fails every try and
// leaves neither folder nor link behind.
TEST_F(RealMounts, FailedMountLeavesNothingBehind)
{
    host.WriteFile("/dev/sdc1", "not a block device");
    MountRequest request;
    request.label = "SECUPD";
    request.device = "/dev/sdc1";
    request.tries = 3;
    std::string mounted;
    EXPECT_FALSE(MountVolume(host.env(), request, mounted));
    EXPECT_EQ(3u, host.sleeper.sleeps.size());
    EXPECT_FALSE(host.Exists("/tmp/SECUPD"));
    EXPECT_FALSE(host.Exists("/dev/secmasupd-SECUPD"));
    EXPECT_TRUE(host.Exists("/dev/sdc1"));
}

} // namespace
