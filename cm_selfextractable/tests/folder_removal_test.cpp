// The removal of a folder tree: links are removed, never followed, and the
// walk never leaves the folder's mount. The mount cases use real mounts in
// a private mount namespace of the test program (root only), and run once
// with each way of learning an entry's mount (statx, and the fdinfo of
// kernels before 5.8).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/package_log.h"
#include "testing/support/private_mounts.h"

namespace fs = std::filesystem;
using folder_content::is_mount_point;
using folder_content::MountLookup;
using folder_content::remove_folder_tree;
using folder_content::TreeRemoval;

namespace {

constexpr MountLookup kLookups[] = {MountLookup::Statx, MountLookup::ProcFdInfo};

const char *name_of(MountLookup lookup)
{
    return lookup == MountLookup::Statx ? "statx" : "fdinfo";
}

bool present(const std::string &path)
{
    return fs::exists(fs::symlink_status(path));
}

} // namespace

TEST(FolderRemoval, RemovesEverythingAndFollowsNoLink)
{
    for (MountLookup lookup : kLookups) {
        SCOPED_TRACE(name_of(lookup));
        ScratchDir dir;
        const std::string outside = dir.file("outside");
        fs::create_directories(outside + "/inner");
        write_text(outside + "/inner/keep", "k");
        write_text(dir.file("victim"), "v");
        const std::string folder = dir.file("folder");
        fs::create_directories(folder + "/a/b/empty");
        write_text(folder + "/a/b/file", "x");
        write_text(folder + "/top", "t");
        fs::create_directory_symlink(outside, folder + "/a/to-folder");
        fs::create_symlink(dir.file("victim"), folder + "/to-file");
        fs::create_symlink(dir.file("nowhere"), folder + "/dangling");
        ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::chmod((folder + "/a/b").c_str(), 0), 0); // root removes it all the same

        const TreeRemoval removal = remove_folder_tree(folder + "/", lookup);
        EXPECT_FALSE(removal.error) << removal.error.message();
        EXPECT_TRUE(removal.kept.empty());
        EXPECT_FALSE(present(folder));
        EXPECT_EQ(read_text(outside + "/inner/keep"), "k");
        EXPECT_EQ(read_text(dir.file("victim")), "v");

        // A path that is a link is removed as a link.
        fs::create_directory_symlink(outside, dir.file("link"));
        EXPECT_FALSE(remove_folder_tree(dir.file("link"), lookup).error);
        EXPECT_FALSE(present(dir.file("link")));
        EXPECT_EQ(read_text(outside + "/inner/keep"), "k");

        // Nothing there: nothing happens.
        EXPECT_FALSE(remove_folder_tree(dir.file("missing"), lookup).error);
        EXPECT_FALSE(remove_folder_tree(dir.file("missing/deeper"), lookup).error);
        EXPECT_FALSE(remove_folder_tree("", lookup).error);
        EXPECT_EQ(remove_folder_tree(dir.file(".."), lookup).error.value(), EINVAL);
        EXPECT_TRUE(present(dir.str()));
    }
}

// A device module's image or disk mounted in its folder, an
// administrator's bind mount, or a tmpfs over the folder itself: whatever
// is mounted stays whole, with the folders above it; everything else goes.
TEST(FolderRemoval, KeepsEveryMountAndWhatIsOnIt)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    enum class Mount { BindSameFileSystem, BindOtherFileSystem, Tmpfs, FileBind };
    struct Case {
        const char *what;
        Mount mount;
        std::string at; // below the folder; "" for the folder itself
    } cases[] = {
        {"bind mount of a folder of the same file system", Mount::BindSameFileSystem, "mnt"},
        {"bind mount of a folder of another file system, deeper", Mount::BindOtherFileSystem, "a/b/mnt"},
        {"tmpfs inside", Mount::Tmpfs, "a/disk"},
        {"bind mount of a file", Mount::FileBind, "a/file"},
        {"tmpfs on the folder itself", Mount::Tmpfs, ""},
        {"bind mount on the folder itself", Mount::BindSameFileSystem, ""},
    };
    for (MountLookup lookup : kLookups) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + name_of(lookup));
            ScratchDir dir;
            testsupport::PackageLog log{dir.str(), "pkg.BIN"};
            const std::string folder = dir.file("folder");
            fs::create_directories(folder + "/a/b/mnt");
            fs::create_directories(folder + "/mnt");
            fs::create_directories(folder + "/a/disk");
            write_text(folder + "/a/file", "placeholder");
            write_text(folder + "/a/b/ours", "o");
            write_text(folder + "/ours", "o");
            const std::string source = dir.file("source");
            fs::create_directories(source);
            testsupport::PrivateMounts mounts;
            if (c.mount == Mount::BindOtherFileSystem) {
                ASSERT_TRUE(mounts.tmpfs(source));
            }
            const std::string at = c.at.empty() ? folder : folder + "/" + c.at;
            switch (c.mount) {
            case Mount::BindSameFileSystem:
            case Mount::BindOtherFileSystem:
                fs::create_directories(source + "/sub");
                write_text(source + "/sub/precious", "p");
                ASSERT_TRUE(mounts.bind(source, at));
                break;
            case Mount::Tmpfs:
                ASSERT_TRUE(mounts.tmpfs(at));
                fs::create_directories(at + "/sub");
                write_text(at + "/sub/precious", "p");
                break;
            case Mount::FileBind:
                write_text(source + "/precious", "p");
                ASSERT_TRUE(mounts.bind(source + "/precious", at));
                break;
            }
            const std::string precious = c.mount == Mount::FileBind ? at : at + "/sub/precious";

            const TreeRemoval removal = remove_folder_tree(folder, lookup);
            EXPECT_EQ(removal.error.value(), EBUSY) << removal.error.message();
            EXPECT_EQ(removal.kept, std::vector<std::string>{at});
            EXPECT_EQ(read_text(precious), "p") << "a mounted file was removed";
            if (c.mount != Mount::Tmpfs && c.mount != Mount::FileBind) {
                EXPECT_TRUE(present(source + "/sub/precious"));
            }
            if (!c.at.empty()) {
                // what is not on a mount goes, and so do folders emptied
                EXPECT_FALSE(present(folder + "/ours"));
                EXPECT_FALSE(present(folder + "/a/b/ours"));
                EXPECT_EQ(present(folder + "/a/b"), c.at.rfind("a/b/", 0) == 0);
                EXPECT_EQ(present(folder + "/mnt"), c.at == "mnt");
            }
            EXPECT_NE(log.debug().find("remove_folder_tree() - Kept " + at + ": a file system is mounted there\n"),
                      std::string::npos);
        }
    }
}

// On overlayfs (a container's root, a live system) a file reports the
// device of its layer, not the folder's: it is on the folder's mount all
// the same, and goes.
TEST(FolderRemoval, RemovesWhatIsOnAnOverlay)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    for (MountLookup lookup : kLookups) {
        SCOPED_TRACE(name_of(lookup));
        ScratchDir dir;
        for (const char *name : {"lower", "upper", "work", "merged"})
            fs::create_directories(dir.file(name));
        testsupport::PrivateMounts mounts;
        ASSERT_TRUE(mounts.tmpfs(dir.file("lower"))); // the layers on two file systems
        fs::create_directories(dir.file("lower/folder/sub"));
        write_text(dir.file("lower/folder/sub/from-lower"), "l");
        const std::string options =
            "lowerdir=" + dir.file("lower") + ",upperdir=" + dir.file("upper") + ",workdir=" + dir.file("work");
        if (!mounts.mount("overlay", dir.file("merged"), "overlay", options))
            GTEST_SKIP() << "no overlayfs here";
        const std::string folder = dir.file("merged/folder");
        write_text(folder + "/sub/from-upper", "u");

        const TreeRemoval removal = remove_folder_tree(folder, lookup);
        EXPECT_FALSE(removal.error) << removal.error.message();
        EXPECT_TRUE(removal.kept.empty());
        EXPECT_FALSE(present(folder));
    }
}

TEST(FolderRemoval, TellsMountPoints)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    for (MountLookup lookup : kLookups) {
        SCOPED_TRACE(name_of(lookup));
        ScratchDir dir;
        fs::create_directories(dir.file("plain/sub"));
        fs::create_directories(dir.file("bound"));
        fs::create_directories(dir.file("disk/sub"));
        testsupport::PrivateMounts mounts;
        ASSERT_TRUE(mounts.bind(dir.file("plain"), dir.file("bound")));
        ASSERT_TRUE(mounts.tmpfs(dir.file("disk")));
        fs::create_directories(dir.file("disk/sub"));
        fs::create_directory_symlink(dir.file("disk"), dir.file("link-to-disk"));
        EXPECT_FALSE(is_mount_point(dir.file("plain"), lookup));
        EXPECT_FALSE(is_mount_point(dir.file("plain/sub/"), lookup));
        EXPECT_TRUE(is_mount_point(dir.file("bound"), lookup)) << "same file system, another mount";
        EXPECT_TRUE(is_mount_point(dir.file("disk"), lookup));
        EXPECT_FALSE(is_mount_point(dir.file("disk/sub"), lookup));
        EXPECT_FALSE(is_mount_point(dir.file("link-to-disk"), lookup)) << "the link itself is no mount point";
        EXPECT_TRUE(is_mount_point(dir.file("missing"), lookup)) << "what cannot be examined counts as one";
    }
}
