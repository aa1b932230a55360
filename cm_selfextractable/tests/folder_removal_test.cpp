// The removal of a folder tree: links are removed, never followed, and the
// walk never leaves the folder's mount. The mount cases use real mounts in
// a private mount namespace of the test program (root only), and run once
// with each way of learning an entry's mount (statx, and the fdinfo of
// kernels before 5.8).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/package_log.h"
#include "testing/support/private_mounts.h"

namespace fs = std::filesystem;
using folder_content::FileInUse;
using folder_content::files_in_use;
using folder_content::is_mount_point;
using folder_content::MountLookup;
using folder_content::remove_folder_tree;
using folder_content::SystemTables;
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

// A loop device table with one device bound to the file (and one bound to
// none), as /sys/block shows them.
std::string loop_devices(const ScratchDir &dir, const std::string &backing_file)
{
    std::string block = dir.file("block");
    fs::create_directories(block + "/loop0/loop");
    fs::create_directories(block + "/loop1");
    fs::create_directories(block + "/vda");
    write_text(block + "/loop0/loop/backing_file", backing_file + "\n");
    return block;
}

std::vector<std::pair<std::string, std::string>> sorted_pairs(const std::vector<FileInUse> &files)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(files.size());
    for (const FileInUse &file : files)
        pairs.emplace_back(file.path, file.user);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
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

// What mounted file systems use, as the mount table and the loop devices
// name it: the layers of overlays (the escapes of the table and of the
// lowerdir list undone; relative paths, which the table cannot place, left
// out), the parts of a file system that bind mounts show (by every mount
// that shows the whole), the backing files of bound loop devices.
TEST(FolderRemoval, FilesInUseAreReadFromTheMountTableAndTheLoopDevices)
{
    ScratchDir dir;
    write_text(
        dir.file("mountinfo"),
        "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "30 21 8:1 /srv/data /mnt/data rw,relatime - ext4 /dev/vda1 rw\n"
        "31 21 8:1 /srv /x rw,relatime - ext4 /dev/vda1 rw\n"
        "40 21 0:50 / /tmp rw - tmpfs tmpfs rw,size=1024k\n"
        "41 21 0:51 / /merged\\040one rw,relatime - overlay overlay "
        "rw,lowerdir=/s/low1:/s/lo\\134:w2::/s/data:rel,upperdir=/s/up\\040per,workdir=/s/work/,uuid=on\n"
        "42 21 0:52 / /m2 rw - overlay overlay rw,lowerdir+=/s/plus,datadir+=/s/dplus,upperdir=up,workdir=/s/w2\n"
        "not a mount line\n");
    const SystemTables tables{dir.file("mountinfo"), loop_devices(dir, "/s/disk.img")};
    std::vector<FileInUse> found;
    ASSERT_TRUE(files_in_use(tables, found));
    const std::string overlay = "the overlay file system mounted at /merged one uses it as a layer";
    const std::string overlay2 = "the overlay file system mounted at /m2 uses it as a layer";
    const std::string data = "the file system mounted at /mnt/data shows it";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/s/data", overlay},   {"/s/disk.img", "the loop device /dev/loop0 uses it as its backing file"},
        {"/s/dplus", overlay2}, {"/s/lo:w2", overlay},
        {"/s/low1", overlay},   {"/s/plus", overlay2},
        {"/s/up per", overlay}, {"/s/w2", overlay2},
        {"/s/work", overlay},   {"/srv", "the file system mounted at /x shows it"},
        {"/srv/data", data},    {"/x/data", data},
    };
    EXPECT_EQ(sorted_pairs(found), expected);

    // Without the mount table nothing can be told: the folder stays whole.
    testsupport::PackageLog log{dir.str(), "pkg.BIN"};
    const std::string folder = dir.file("folder");
    fs::create_directories(folder + "/sub");
    write_text(folder + "/sub/file", "f");
    EXPECT_FALSE(files_in_use({dir.file("missing"), dir.file("block")}, found));
    const TreeRemoval removal =
        remove_folder_tree(folder, MountLookup::Statx, {dir.file("missing"), dir.file("block")});
    EXPECT_EQ(removal.error.value(), EBUSY);
    EXPECT_EQ(removal.kept, std::vector<std::string>{folder});
    EXPECT_EQ(read_text(folder + "/sub/file"), "f");
    EXPECT_NE(log.debug().find("remove_folder_tree() - Kept " + folder +
                               ": the system does not tell which files its mounted file systems use\n"),
              std::string::npos);
}

// An overlay whose layers lie in the folder (its mount point too), a
// folder of it that a bind mount shows elsewhere, and a loop device's image
// in it: each stays whole, with the reason in the debug log; everything
// else goes.
TEST(FolderRemoval, KeepsWhatAMountedFileSystemUses)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    ScratchDir dir;
    testsupport::PackageLog log{dir.str(), "pkg.BIN"};
    const std::string folder = dir.file("folder");
    for (const char *name : {"ov/lower", "ov/upper", "ov/work", "ov/merged", "shown", "ours/sub"})
        fs::create_directories(folder + "/" + name);
    write_text(folder + "/ov/lower/from-lower", "l");
    write_text(folder + "/shown/precious", "p");
    write_text(folder + "/disk.img", "image");
    write_text(folder + "/ours/sub/file", "o");
    write_text(folder + "/ov/ours", "o");
    fs::create_directories(dir.file("elsewhere"));
    testsupport::PrivateMounts mounts;
    ASSERT_TRUE(mounts.bind(folder + "/shown", dir.file("elsewhere")));
    const std::string options =
        "lowerdir=" + folder + "/ov/lower,upperdir=" + folder + "/ov/upper,workdir=" + folder + "/ov/work";
    if (!mounts.mount("overlay", folder + "/ov/merged", "overlay", options))
        GTEST_SKIP() << "no overlayfs here";
    write_text(folder + "/ov/merged/from-upper", "u");

    const SystemTables tables{"/proc/self/mountinfo", loop_devices(dir, folder + "/disk.img")};
    const TreeRemoval removal = remove_folder_tree(folder, MountLookup::Statx, tables);
    EXPECT_EQ(removal.error.value(), EBUSY) << removal.error.message();
    std::vector<std::string> kept = removal.kept;
    std::sort(kept.begin(), kept.end());
    const std::vector<std::string> expected = {folder + "/disk.img", folder + "/ov/lower", folder + "/ov/merged",
                                               folder + "/ov/upper", folder + "/ov/work",  folder + "/shown"};
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(read_text(folder + "/ov/merged/from-lower"), "l");
    EXPECT_EQ(read_text(folder + "/ov/merged/from-upper"), "u");
    EXPECT_EQ(read_text(folder + "/ov/upper/from-upper"), "u");
    EXPECT_EQ(read_text(dir.file("elsewhere/precious")), "p");
    EXPECT_EQ(read_text(folder + "/disk.img"), "image");
    EXPECT_FALSE(present(folder + "/ours"));
    EXPECT_FALSE(present(folder + "/ov/ours"));

    const std::string debug = log.debug();
    const std::string overlay = ": the overlay file system mounted at " + folder + "/ov/merged uses it as a layer\n";
    for (const std::string layer : {"lower", "upper", "work"}) {
        std::string line = "remove_folder_tree() - Kept " + folder;
        line.append("/ov/").append(layer).append(overlay);
        EXPECT_NE(debug.find(line), std::string::npos) << layer;
    }
    EXPECT_NE(debug.find("remove_folder_tree() - Kept " + folder + "/shown: the file system mounted at " +
                         dir.file("elsewhere") + " shows it\n"),
              std::string::npos);
    EXPECT_NE(debug.find("remove_folder_tree() - Kept " + folder +
                         "/disk.img: the loop device /dev/loop0 uses it as its backing file\n"),
              std::string::npos);
}
