// The removal of a folder tree: links are removed, never followed, and the
// walk never leaves the folder's mount. The mount cases use real mounts in
// a private mount namespace of the test program (root only), and run once
// with each way of learning an entry's mount (statx, and the fdinfo of
// kernels before 5.8).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/package_log.h"
#include "testing/support/private_mounts.h"

namespace fs = std::filesystem;
using folder_content::FileInUse;
using folder_content::files_in_use;
using folder_content::FilesInUse;
using folder_content::is_mount_point;
using folder_content::MountLookup;
using folder_content::MountPoints;
using folder_content::path_as_mounted;
using folder_content::remove_folder_tree;
using folder_content::SystemTables;
using folder_content::TreeRemoval;
using folder_content::unanswered;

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

// The extended attribute in which the tests' folders keep their record of
// the overlays mounted before them.
constexpr const char kRecord[] = "user.test.overlays";

// Tables for folders that keep a record naming no overlay (all were
// mounted later): every overlay counts, by the rules for those.
SystemTables recorded_tables(const ScratchDir &dir, const std::vector<std::string> &folders)
{
    for (const std::string &folder : folders)
        EXPECT_EQ(::lsetxattr(folder.c_str(), kRecord, "", 0, 0), 0) << "user extended attributes on " << folder;
    return SystemTables{dir.file("mountinfo"), dir.file("no-block"), kRecord};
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
// name it, at or below a folder: the layers of overlays (the escapes of the
// table and of the lowerdir list undone; a relative path, which the table
// cannot place, keeps the folder whole, wherever the overlay is mounted),
// the parts of a file system that bind mounts show (where the folder's own
// mount shows them), the backing files of bound loop devices.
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
    const std::string overlay = "the overlay file system mounted at /merged one uses it as a layer";
    const std::string overlay2 = "the overlay file system mounted at /m2 uses it as a layer";
    const std::string data = "the file system mounted at /mnt/data shows it";
    const struct {
        std::string folder;
        std::uint64_t mount_id; // the mount the folder is on
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"/s",
         21,
         {
             {"/s/data", overlay},
             {"/s/disk.img", "the loop device /dev/loop0 uses it as its backing file"},
             {"/s/dplus", overlay2},
             {"/s/lo:w2", overlay},
             {"/s/low1", overlay},
             {"/s/plus", overlay2},
             {"/s/up per", overlay},
             {"/s/w2", overlay2},
             {"/s/work", overlay},
         }},
        {"/s/work", 21, {{"/s/work", overlay}}},
        {"/srv", 21, {{"/srv", "the file system mounted at /x shows it"}, {"/srv/data", data}}},
        {"/x", 31, {{"/x/data", data}}},
        {"/srv/data", 40, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        const FilesInUse found = files_in_use(tables, c.folder, c.mount_id);
        EXPECT_EQ(found.keep_whole,
                  "the overlay file system mounted at /merged one uses a layer that cannot be placed for certain "
                  "(lowerdir=rel)");
        EXPECT_EQ(sorted_pairs(found.files), c.expected);
    }

    // Without the mount table, or without the folder's mount in it, nothing
    // can be told: the folder stays whole.
    const std::string unread = "the system does not tell which files its mounted file systems use";
    EXPECT_EQ(files_in_use(tables, "/s", 99).keep_whole, unread);
    EXPECT_EQ(files_in_use({dir.file("missing"), dir.file("block")}, "/s", 21).keep_whole, unread);
    testsupport::PackageLog log{dir.str(), "pkg.BIN"};
    const std::string folder = dir.file("folder");
    fs::create_directories(folder + "/sub");
    write_text(folder + "/sub/file", "f");
    const TreeRemoval removal =
        remove_folder_tree(folder, MountLookup::Statx, {dir.file("missing"), dir.file("block")});
    EXPECT_EQ(removal.error.value(), EBUSY);
    EXPECT_EQ(removal.kept, std::vector<std::string>{folder});
    EXPECT_EQ(read_text(folder + "/sub/file"), "f");
    EXPECT_NE(log.debug().find("remove_folder_tree() - Kept " + folder + ": " + unread + "\n"), std::string::npos);
}

// An overlay mounted in the folder must have every layer placed for
// certain, or the folder stays whole: a relative layer (relative to the
// working folder of whoever mounted it, also with an empty source field),
// an option the reader does not know, a '"' in a layer's name, a layer path
// that leads nowhere, or through a file system the folder's path does not
// cross (a link there, a bind mount of the folder's own file system,
// /proc's links to a process's folders and descriptors). A layer named
// through a link is placed where the link leads; an absolute "lowerdir+"
// or "datadir+" as "lowerdir" is. Options that name no layer change
// nothing.
TEST(FolderRemoval, AnOverlayInTheFolderNamesEveryLayerForCertainOrKeepsTheFolder)
{
    ScratchDir dir;
    const std::string base = fs::canonical(dir.path()).native(); // as the mount table names it
    const std::string f = base + "/f";
    for (const char *name : {"l", "u", "w", "m"})
        fs::create_directories(f + "/" + name);
    const std::string link = base + "/link";
    fs::create_directory_symlink(f, link);
    fs::create_directories(base + "/other");
    fs::create_directory_symlink(f, base + "/other/link");
    const std::string layers = "lowerdir=" + f + "/l,upperdir=" + f + "/u,workdir=" + f + "/w";
    const std::string upper_work = ",upperdir=" + f + "/u,workdir=" + f + "/w";
    const std::string overlay = "the overlay file system mounted at " + f + "/m uses it as a layer";
    const std::vector<std::pair<std::string, std::string>> all_layers = {
        {f + "/l", overlay}, {f + "/u", overlay}, {f + "/w", overlay}};
    const struct {
        const char *what;
        std::string options;
        std::string uncertain; // the option named in the reason, "" when the layers are placed
        std::string source = "x";
    } cases[] = {
        {"absolute",
         "rw,seclabel," + layers +
             ",redirect_dir=on,index=off,uuid=on,xino=off,metacopy=off,volatile,"
             "userxattr,default_permissions,nfs_export=off,verity=off,context=\"u:r:t:s0:c1,c2\"",
         ""},
        {"through a link", "rw,lowerdir=" + link + "/l,upperdir=" + link + "/u,workdir=" + link + "/w", ""},
        {"relative lower", "rw,lowerdir=l,upperdir=" + f + "/u,workdir=" + f + "/w", "lowerdir=l"},
        {"relative work", "rw,lowerdir=" + f + "/l,upperdir=" + f + "/u,workdir=../w", "workdir=../w"},
        {"lowerdir+", "rw,lowerdir+=" + f + "/l" + upper_work, ""},
        {"lowerdir+ through a link", "rw,lowerdir+=" + link + "/l" + upper_work, ""},
        {"relative lowerdir+", "rw,lowerdir+=l" + upper_work, "lowerdir+=l"},
        {"datadir+", "rw," + layers + ",datadir+=" + f + "/u", ""},
        {"relative datadir+", "rw," + layers + ",datadir+=u", "datadir+=u"},
        {"empty source", "rw,lowerdir=l" + upper_work, "lowerdir=l", ""},
        {"quote in a name", "rw,upperdir=" + f + "/u,workdir=" + f + "/w,lowerdir=" + f + "/l\"q",
         "lowerdir=" + f + "/l\"q"},
        {"through a link on another file system", "rw,lowerdir=" + base + "/other/link/l" + upper_work,
         "lowerdir=" + base + "/other/link/l"},
        {"through a bind mount of the folder's file system", "rw,lowerdir=" + base + "/bound" + f + "/l" + upper_work,
         "lowerdir=" + base + "/bound" + f + "/l"},
        {"through /proc/self/cwd", "rw,lowerdir=/proc/self/cwd/l" + upper_work, "lowerdir=/proc/self/cwd/l"},
        {"through /dev/fd", "rw,lowerdir=/dev/fd/3" + upper_work, "lowerdir=/dev/fd/3"},
        {"unknown option", "rw," + layers + ",newdir=/elsewhere", "newdir=/elsewhere"},
        {"unknown flag", "rw," + layers + ",newflag", "newflag"},
        {"leads nowhere", "rw,lowerdir=" + f + "/gone:" + f + "/l,upperdir=" + f + "/u,workdir=" + f + "/w",
         "lowerdir=" + f + "/gone"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string table = "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n50 21 0:60 / ";
        table.append(f).append("/m rw - overlay ").append(c.source).append(" ").append(c.options);
        table.append("\n51 21 0:61 / ").append(base).append("/other rw - nfs srv:/x rw\n");
        table.append("52 21 8:1 / ").append(base).append("/bound rw - ext4 /dev/vda1 rw\n");
        table.append("53 21 0:5 / /proc rw - proc proc rw\n54 21 0:6 / /dev rw - devtmpfs udev rw\n");
        write_text(dir.file("mountinfo"), table);
        const SystemTables tables = recorded_tables(dir, {f, f + "/l"});
        const FilesInUse found = files_in_use(tables, f, 21);
        if (c.uncertain.empty()) {
            EXPECT_EQ(found.keep_whole, "");
        } else {
            EXPECT_EQ(found.keep_whole, "the overlay file system mounted at " + f +
                                            "/m uses a layer that cannot be placed for certain (" + c.uncertain + ")");
        }
        std::vector<std::pair<std::string, std::string>> placed = sorted_pairs(found.files);
        placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
        if (c.uncertain.empty()) {
            EXPECT_EQ(placed, all_layers);
        }
        // the same overlay mounted outside the folder: each layer placed
        // as well, the folder whole where one cannot be (a layer that leads
        // nowhere is in no folder of this namespace)
        const bool elsewhere_placed = c.uncertain.empty() || std::string(c.what) == "leads nowhere";
        EXPECT_EQ(files_in_use(tables, f + "/l", 21).keep_whole.empty(), elsewhere_placed);
    }
}

// An overlay mounted outside the folder may have its layers in it all the
// same, named by a relative path, through a link, or by ".." behind a
// link: each is placed where it leads, or the folder stays whole. A layer
// that leads through a mount point in the folder is never followed there
// (its file system may not answer): the folder stays whole. One whose path
// reaches a file system the folder's path does not cross is not followed
// either (the run does not use it), and may lead into the folder (here a
// link on it does): the folder stays whole as well.
TEST(FolderRemoval, AnOverlayMountedElsewherePlacesItsLayersInTheFolderOrKeepsIt)
{
    ScratchDir dir;
    const std::string base = fs::canonical(dir.path()).native(); // as the mount table names it
    const std::string f = base + "/f";
    for (const char *name : {"ov/l", "ov/u", "ov/w", "sub", "mnt"})
        fs::create_directories(f + "/" + name);
    fs::create_directory_symlink(f + "/ov", base + "/link");
    fs::create_directory_symlink(f + "/sub", base + "/to-sub");
    fs::create_directories(base + "/other");
    fs::create_directory_symlink(f + "/ov/l", base + "/other/l");
    const std::string overlay = "the overlay file system mounted at /merged uses it as a layer";
    const std::vector<std::pair<std::string, std::string>> all_layers = {
        {f + "/ov/l", overlay}, {f + "/ov/u", overlay}, {f + "/ov/w", overlay}};
    const auto layers = [](const std::string &lower, const std::string &upper, const std::string &work) {
        return "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    };
    const std::string u = f + "/ov/u", w = f + "/ov/w";
    const struct {
        const char *what;
        std::string options;
        std::string uncertain; // the option named in the reason, "" when the layers are placed
        std::string source = "x";
    } cases[] = {
        {"absolute", layers(f + "/ov/l", u, w), ""},
        {"through a link", layers(base + "/link/l", base + "/link/u", base + "/link/w"), ""},
        {"dot-dot behind a link", layers(base + "/to-sub/../ov/l", u, w), ""},
        {"relative", layers("f/ov/l", u, w), "lowerdir=f/ov/l"},
        {"through a mount point", layers(f + "/mnt/../ov/l", u, w), "lowerdir=" + f + "/mnt/../ov/l"},
        {"on another file system", layers(base + "/other/l", u, w), "lowerdir=" + base + "/other/l"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
                                          "50 21 0:60 / /merged rw - overlay x rw," +
                                              c.options + "\n51 21 0:61 / " + f + "/mnt rw - fuse stuckfs rw\n" +
                                              "52 21 0:62 / " + base + "/other rw - nfs srv:/x rw\n");
        const SystemTables tables = recorded_tables(dir, {f});
        const FilesInUse found = files_in_use(tables, f, 21);
        EXPECT_EQ(found.mount_points, std::vector<std::string>{f + "/mnt"});
        // a folder without the record (made by an earlier version) counts
        // every overlay, and takes a path on through another file system
        // to lie there
        const bool certain_without = c.uncertain.empty() || std::string(c.what) == "on another file system";
        EXPECT_EQ(files_in_use(SystemTables{tables.mount_info, tables.block_devices}, f, 21).keep_whole.empty(),
                  certain_without);
        if (c.uncertain.empty()) {
            EXPECT_EQ(found.keep_whole, "");
            std::vector<std::pair<std::string, std::string>> placed = sorted_pairs(found.files);
            placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
            EXPECT_EQ(placed, all_layers);
        } else {
            EXPECT_EQ(found.keep_whole, "the overlay file system mounted at /merged uses a layer that cannot be "
                                        "placed for certain (" +
                                            c.uncertain + ")");
        }
    }
}

// The mount points at or below a folder, as the mount table names them
// (its escapes undone), and only those.
TEST(FolderRemoval, MountPointsInTheFolderAreReadFromTheMountTable)
{
    ScratchDir dir;
    write_text(dir.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
                                      "40 21 0:50 / /tmp rw - tmpfs tmpfs rw\n"
                                      "41 40 0:51 / /tmp/run rw - tmpfs t rw\n"
                                      "42 41 0:52 / /tmp/run/a\\040b/mnt rw - fuse stuckfs rw\n"
                                      "43 41 0:53 / /tmp/run/c\\134d rw - fuse stuckfs rw\n"
                                      "44 40 0:54 / /tmp/runner rw - tmpfs t rw\n"
                                      "45 21 0:55 / /srv rw - tmpfs t rw\n");
    const SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    const struct {
        std::string folder;
        std::uint64_t mount_id;
        std::vector<std::string> expected;
    } cases[] = {
        {"/tmp/run", 40, {"/tmp/run", "/tmp/run/a b/mnt", "/tmp/run/c\\d"}},
        {"/tmp/run/a b", 41, {"/tmp/run/a b/mnt"}},
        {"/srv", 21, {"/srv"}},
        {"/var", 21, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(files_in_use(tables, c.folder, c.mount_id).mount_points, c.expected);
    }
}

// The mount point a path lies on, as the table places it (links not
// resolved): the mount points here are plain folders in truth. A path
// named for the run to write whose file system answers is used, a mount
// point among them.
TEST(FolderRemoval, TheMountTablePlacesPaths)
{
    ScratchDir dir;
    const std::string base = fs::canonical(dir.path()).native(); // as the mount table names it
    fs::create_directories(base + "/real/mnt");
    fs::create_directory_symlink(base + "/real", base + "/link");
    write_text(dir.file("mountinfo"), "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
                                      "40 21 0:50 / /opt rw - fuse stuckfs rw\n"
                                      "41 21 0:51 / /var/lib\\040x rw - nfs4 srv:/x rw\n"
                                      "42 21 0:52 / " +
                                          base + "/real/mnt rw - fuse stuckfs rw\n");
    const SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    const std::optional<MountPoints> mounts = MountPoints::read(tables);
    ASSERT_TRUE(mounts);
    const struct {
        const char *path;
        const char *mount;
    } placed[] = {
        {"/opt", "/opt"},
        {"/opt/corvane", "/opt"},
        {"/opt//corvane/./x/", "/opt"},
        {"/optx/corvane", "/"},
        {"/var/lib x/y", "/var/lib x"},
        {"/var/lib", "/"},
        {"/", "/"},
        {"relative/path", ""},
    };
    for (const auto &c : placed)
        EXPECT_EQ(mounts->holding(c.path), c.mount) << c.path;

    const struct {
        std::string path;
        std::string refusal;
    } named[] = {
        {base + "/real/mnt", ""},
        {base + "/link/mnt", ""},
        {base + "/real/mnt/new.log", ""},
        {base + "/real", ""},
        {base + "/real/missing/new.log", ""},
    };
    for (const auto &c : named)
        EXPECT_EQ(unanswered(c.path, tables), c.refusal) << c.path;
}

// The path of an entry as the mount table would name it: the links of the
// folder that holds it resolved, the entry itself not looked at.
TEST(FolderRemoval, PathAsMountedResolvesTheParentsLinks)
{
    ScratchDir dir;
    const std::string base = fs::canonical(dir.path()).native();
    fs::create_directories(base + "/real/sub");
    fs::create_directory_symlink(base + "/real", base + "/link");
    fs::create_directory_symlink("link/sub", base + "/chain");
    fs::create_symlink(base + "/nowhere", base + "/real/entry-link");
    const struct {
        std::string path;
        std::string as_mounted;
    } cases[] = {
        {base + "/link/sub", base + "/real/sub"},
        {base + "/chain/x", base + "/real/sub/x"},
        {base + "/link/../link/sub/", base + "/real/sub"},
        {base + "/link/entry-link", base + "/real/entry-link"}, // the entry itself is not followed
        {base + "/link", base + "/link"},
        {"/", ""},
        {base + "/missing/x", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_as_mounted(c.path), c.as_mounted) << c.path;
}

// A mount point the mount table names is kept by its name, never examined
// (a stat of one whose file system has stopped answering never returns),
// with the folders that lead to it; everything else goes. The table here
// names a plain folder: kept all the same, since only the table was asked.
TEST(FolderRemoval, KeepsTheMountPointsTheMountTableNamesWithoutExaminingThem)
{
    ScratchDir dir;
    testsupport::PackageLog log{dir.str(), "pkg.BIN"};
    const std::string base = fs::canonical(dir.path()).native(); // as the mount table names it
    const std::string folder = base + "/folder";
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, base.c_str(), 0, STATX_MNT_ID, &sx), 0);
    ASSERT_NE(sx.stx_mask & STATX_MNT_ID, 0U) << "the kernel does not tell the mount";
    // the mount the folder is on, and a mount point in it that is a plain
    // folder in truth
    write_text(dir.file("mountinfo"), std::to_string(sx.stx_mnt_id) + " 1 8:1 / / rw - ext4 /dev/vda1 rw\n" +
                                          "9999 1 0:61 / " + folder + "/a/mnt rw - fuse stuckfs rw\n");
    const SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    for (const MountLookup lookup : kLookups) {
        SCOPED_TRACE(name_of(lookup));
        for (const char *name : {"a/mnt/inside", "a/ours", "b"})
            fs::create_directories(folder + "/" + name);
        for (const char *name : {"a/file", "b/file", "a/mnt/inside/file"})
            write_text(folder + "/" + name, "o");
        const TreeRemoval removal = remove_folder_tree(folder, lookup, tables);
        EXPECT_EQ(removal.error.value(), EBUSY) << removal.error.message();
        EXPECT_EQ(removal.kept, std::vector<std::string>{folder + "/a/mnt"});
        EXPECT_EQ(read_text(folder + "/a/mnt/inside/file"), "o");
        for (const char *name : {"a/file", "a/ours", "b"})
            EXPECT_FALSE(present(folder + "/" + name)) << name;
        EXPECT_NE(
            log.debug().find("remove_folder_tree() - Kept " + folder + "/a/mnt: a file system is mounted there\n"),
            std::string::npos);
    }
}

// A module mounts an overlay in its working folder with its layers beside
// the mount point, named by relative paths, through a link, or by an
// option the reader does not place: after the removal the overlay still
// shows its files and takes writes.
TEST(FolderRemoval, AnOverlayMountedInTheFolderKeepsWorking)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    const struct {
        const char *what;
        bool whole; // the whole folder kept
    } cases[] = {{"relative", true},
                 {"through a link", false},
                 {"lowerdir+", false},
                 {"relative lowerdir+", true},
                 {"moved since", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        testsupport::PackageLog log{dir.str(), "pkg.BIN"};
        const std::string folder = dir.file("folder");
        const std::string ov = folder + "/ov";
        for (const char *name : {"lower", "upper", "work", "merged"})
            fs::create_directories(ov + "/" + name);
        write_text(ov + "/lower/from-lower", "l");
        write_text(folder + "/ours", "o");
        fs::create_directory_symlink(ov, dir.file("link"));
        const std::string what = c.what;
        std::string at = ov + "/"; // where the layers are named from
        std::string lower = "lowerdir=";
        if (what == "relative" || what == "relative lowerdir+")
            at = "";
        else if (what == "through a link")
            at = dir.file("link") + "/";
        if (what == "lowerdir+" || what == "relative lowerdir+")
            lower = "lowerdir+=";
        std::string options = lower;
        options.append(at).append("lower,upperdir=").append(at).append("upper,workdir=").append(at).append("work");
        const std::string previous = fs::current_path();
        fs::current_path(ov); // a relative layer is taken from here by the mount
        testsupport::PrivateMounts mounts;
        const bool mounted = mounts.mount("overlay", ov + "/merged", "overlay", options);
        fs::current_path(previous);
        if (!mounted)
            GTEST_SKIP() << "no overlayfs here (or no " << lower << ")";
        write_text(ov + "/merged/from-upper", "u");
        if (what == "moved since") // the table still names the old path
            fs::rename(ov + "/lower", ov + "/lower-moved");

        const TreeRemoval removal = remove_folder_tree(folder);
        EXPECT_EQ(removal.error.value(), EBUSY) << removal.error.message();
        std::vector<std::string> kept = removal.kept;
        std::sort(kept.begin(), kept.end());
        const std::vector<std::string> expected =
            c.whole ? std::vector<std::string>{folder}
                    : std::vector<std::string>{ov + "/lower", ov + "/merged", ov + "/upper", ov + "/work"};
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(present(folder + "/ours"), c.whole);
        EXPECT_EQ(read_text(ov + "/merged/from-lower"), "l");
        EXPECT_EQ(read_text(ov + "/merged/from-upper"), "u");
        write_text(ov + "/merged/written", "w");
        EXPECT_EQ(read_text(ov + "/merged/written"), "w");
        EXPECT_EQ(read_text(ov + "/upper/written"), "w") << "the write did not reach the upper layer";
        if (c.whole) {
            std::string line = "remove_folder_tree() - Kept " + folder;
            line.append(": the overlay file system mounted at ").append(ov);
            line.append("/merged uses a layer that cannot be placed for certain (");
            EXPECT_NE(log.debug().find(line), std::string::npos);
        }
    }
}

// One file system mounted many times whole and many of its folders bound
// elsewhere: only what the folder's own mount shows is placed, one entry a
// bind mount, not one for each pair of mounts.
TEST(FolderRemoval, FilesInUseGrowWithTheMountsOnly)
{
    ScratchDir dir;
    constexpr int kMounts = 1000;
    std::string table = "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n";
    for (int i = 0; i < kMounts; ++i) {
        const std::string n = std::to_string(i);
        table.append(std::to_string(100 + i)).append(" 21 0:40 / /fs/r").append(n).append(" rw - tmpfs t rw\n");
        table.append(std::to_string(2000 + i)).append(" 21 0:40 /d").append(n).append(" /fs/b").append(n);
        table.append(" rw - tmpfs t rw\n");
    }
    write_text(dir.file("mountinfo"), table);
    const SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    const FilesInUse found = files_in_use(tables, "/fs", 100);
    EXPECT_EQ(found.keep_whole, "");
    ASSERT_EQ(found.files.size(), static_cast<std::size_t>(kMounts));
    EXPECT_EQ(sorted_pairs(found.files).front(),
              std::make_pair(std::string("/fs/r0/d0"), std::string("the file system mounted at /fs/b0 shows it")));
    EXPECT_TRUE(files_in_use(tables, "/fs/r1", 100).files.empty());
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

// The overlays mounted when a folder was made cannot use it: the folder
// records them (each by its mount id and a digest of its line), and only
// the overlays mounted later count. A later overlay that was given a freed
// id is told apart by its line; one whose propagation changed since is
// the same. Without the record every overlay counts.
TEST(FolderRemoval, OnlyTheOverlaysMountedAfterTheFolderWasMadeCount)
{
    ScratchDir dir;
    const std::string f = fs::canonical(dir.path()).native() + "/f";
    fs::create_directories(f);
    const std::string root = "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n";
    // a container engine's overlay and a composefs root: layers this run
    // cannot place
    const std::string container = "60 21 0:70 / /var/lib/c/merged rw,relatime shared:5 - overlay overlay "
                                  "rw,lowerdir=l/A:l/B,upperdir=u,workdir=w\n";
    const std::string composefs = "61 21 0:71 / /sysroot ro - overlay composefs ro,lowerdir+=meta,datadir+=objects\n";
    SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    write_text(tables.mount_info, root + container + composefs);
    const std::optional<std::string> record = folder_content::overlays_record(tables);
    ASSERT_TRUE(record);
    EXPECT_TRUE(std::regex_match(*record, std::regex("60 [0-9a-f]{16}\n61 [0-9a-f]{16}\n")));
    EXPECT_EQ(folder_content::overlays_record({dir.file("missing"), ""}), std::nullopt);
    tables.overlay_record_attribute = "user.test.overlays";
    if (::lsetxattr(f.c_str(), tables.overlay_record_attribute.c_str(), record->data(), record->size(), 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";

    const std::string later = "62 21 0:72 / /mnt rw - overlay x rw,lowerdir=rel,upperdir=/x/u,workdir=/x/w\n";
    const std::string reused = "60 21 0:73 / /mnt rw - overlay x rw,lowerdir=again,upperdir=/x/u,workdir=/x/w\n";
    const auto uncertain = [](const std::string &mount_point, const std::string &option) {
        return "the overlay file system mounted at " + mount_point +
               " uses a layer that cannot be placed for certain (" + option + ")";
    };
    const struct {
        const char *what;
        std::string table;
        std::string attribute;
        std::string keep_whole;
    } cases[] = {
        {"the overlays mounted before", root + container + composefs, tables.overlay_record_attribute, ""},
        {"their propagation changed since", root + std::regex_replace(container, std::regex("shared:5"), "master:9"),
         tables.overlay_record_attribute, ""},
        {"an overlay mounted later", root + container + later, tables.overlay_record_attribute,
         uncertain("/mnt", "lowerdir=rel")},
        {"a freed id given to a later overlay", root + reused + composefs, tables.overlay_record_attribute,
         uncertain("/mnt", "lowerdir=again")},
        {"no record", root + container, "user.test.none", uncertain("/var/lib/c/merged", "lowerdir=l/A")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(tables.mount_info, c.table);
        SystemTables with = tables;
        with.overlay_record_attribute = c.attribute;
        EXPECT_EQ(files_in_use(with, f, 21).keep_whole, c.keep_whole);
    }
}

// A container host has more overlays than an extended attribute holds
// (ext4 keeps all of a file's attributes in one 4 KiB block, tmpfs takes
// 64 KiB a value). The record is found in the run's own memory first, then
// in the folder's record file, then in the attribute earlier versions
// wrote; a record file that is not a regular file of ours with one name,
// is a mount point, or is larger than any record is none.
TEST(FolderRemoval, TheRecordOfTheOverlaysBeforeTheFolderHoldsThemAll)
{
    ScratchDir dir;
    const std::string f = fs::canonical(dir.path()).native() + "/f";
    const std::string file = f + "/.record";
    std::string table = "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n";
    for (int n = 0; n < 5000; ++n)
        table += std::to_string(100 + n) + " 21 0:" + std::to_string(70 + n) + " / /var/lib/c/" + std::to_string(n) +
                 "/merged rw - overlay overlay rw,lowerdir=l/A:l/B,upperdir=" + std::to_string(n) +
                 "/diff,workdir=" + std::to_string(n) + "/work\n";
    SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    write_text(tables.mount_info, table);
    const std::optional<std::string> record = folder_content::overlays_record(tables);
    ASSERT_TRUE(record);
    ASSERT_GT(record->size(), std::size_t{64} << 10);
    const std::string uncertain = "the overlay file system mounted at /var/lib/c/0/merged uses a layer that cannot be "
                                  "placed for certain (lowerdir=l/A)";
    enum class Place { File, Link, Fifo, Large, MountPoint, None };
    const struct {
        const char *what;
        Place place;
        std::optional<std::string> in_memory;
        std::string keep_whole;
    } cases[] = {
        {"in the record file", Place::File, std::nullopt, ""},
        {"in memory, the file gone", Place::None, record, ""},
        {"in memory, over the record file", Place::File, std::string(), uncertain},
        {"the record file a link", Place::Link, std::nullopt, uncertain},
        {"the record file a FIFO", Place::Fifo, std::nullopt, uncertain},
        {"the record file too large", Place::Large, std::nullopt, uncertain},
        {"the record file a mount point", Place::MountPoint, std::nullopt, uncertain},
        {"no record", Place::None, std::nullopt, uncertain},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(f);
        fs::create_directories(f);
        write_text(tables.mount_info, table);
        switch (c.place) {
        case Place::File:
            write_text(file, *record);
            break;
        case Place::Link:
            write_text(dir.file("elsewhere"), *record);
            fs::create_symlink(dir.file("elsewhere"), file);
            break;
        case Place::Fifo:
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            break;
        case Place::Large:
            write_text(file, *record);
            fs::resize_file(file, folder_content::kMaxOverlayRecordBytes + 1);
            break;
        case Place::MountPoint:
            write_text(file, *record);
            write_text(tables.mount_info,
                       std::string(table).append("9999 21 0:9 / ").append(file).append(" rw - fuse stuckfs rw\n"));
            break;
        case Place::None:
            break;
        }
        SystemTables with = tables;
        with.overlay_record_file = ".record";
        with.overlay_record = c.in_memory;
        EXPECT_EQ(files_in_use(with, f, 21).keep_whole, c.keep_whole);
    }
}

// The removal takes the folder's record file last, once all else in the
// folder is gone: while a mount point in it stays, so does the record, and
// the next removal still passes the overlays mounted before the folder.
TEST(FolderRemoval, TheRecordFileGoesLast)
{
    ScratchDir dir;
    testsupport::PackageLog log{dir.str(), "pkg.BIN"};
    const std::string base = fs::canonical(dir.path()).native();
    const std::string folder = base + "/folder";
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, base.c_str(), 0, STATX_MNT_ID, &sx), 0);
    ASSERT_NE(sx.stx_mask & STATX_MNT_ID, 0U) << "the kernel does not tell the mount";
    const std::string home = std::to_string(sx.stx_mnt_id) + " 1 8:1 / / rw - ext4 /dev/vda1 rw\n";
    SystemTables tables{dir.file("mountinfo"), dir.file("no-block")};
    tables.overlay_record_file = ".record";
    for (const char *name : {"mnt/inside", "sub"})
        fs::create_directories(folder + "/" + name);
    for (const char *name : {".record", "a", "sub/b", "z"})
        write_text(folder + "/" + name, "o");
    write_text(tables.mount_info, home + "9999 1 0:61 / " + folder + "/mnt rw - fuse stuckfs rw\n");
    const TreeRemoval kept = remove_folder_tree(folder, MountLookup::Statx, tables);
    EXPECT_EQ(kept.kept, std::vector<std::string>{folder + "/mnt"});
    EXPECT_EQ(read_text(folder + "/.record"), "o");
    for (const char *name : {"a", "sub", "z"})
        EXPECT_FALSE(present(folder + "/" + name)) << name;

    write_text(tables.mount_info, home);
    const TreeRemoval removed = remove_folder_tree(folder, MountLookup::Statx, tables);
    EXPECT_FALSE(removed.error) << removed.error.message();
    EXPECT_FALSE(present(folder));
}

// The module logs copied at a run's end: regular files at the top of the
// folder only. A link (to a root-only file, say) is never followed, a FIFO
// never opened, and a name the mount table gives a file system is passed
// by its name, never examined; nothing in a folder that is itself a mount
// point is looked at. Each is named in the debug log.
TEST(FolderRemoval, TopFilesAreRegularFilesNeitherLinksNorMountPoints)
{
    ScratchDir dir;
    testsupport::PackageLog log{dir.str(), "pkg.BIN"};
    const std::string folder = fs::canonical(dir.path()).native() + "/folder";
    fs::create_directories(folder + "/sub.log");
    for (const char *name : {"a.log", "b.txt", "other.dat", "mnt.log"})
        write_text(folder + "/" + name, name);
    write_text(dir.file("secret"), "secret");
    ::chmod(dir.file("secret").c_str(), 0600);
    fs::create_symlink(dir.file("secret"), folder + "/link.log");
    ASSERT_EQ(::mkfifo((folder + "/fifo.log").c_str(), 0600), 0);
    const auto wanted = [](const std::string &name) { return name != "other.dat"; };
    const SystemTables tables{dir.file("mountinfo"), ""};
    const struct {
        const char *what;
        std::string mounted; // the mount point the table names
        std::vector<std::string> handed;
        std::vector<std::string> passed; // debug-log lines
    } cases[] = {
        {"files in the folder",
         folder + "/mnt.log",
         {"a.log", "b.txt"},
         {"Passed " + folder + "/mnt.log: a file system is mounted there",
          "Passed " + folder + "/link.log: it is not a regular file",
          "Passed " + folder + "/fifo.log: it is not a regular file",
          "Passed " + folder + "/sub.log: it is not a regular file"}},
        {"the folder itself", folder, {}, {"Nothing in " + folder + " is looked at: a file system is mounted there"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_text(tables.mount_info,
                   "21 1 8:1 / / rw - ext4 /dev/vda1 rw\n9999 21 0:61 / " + c.mounted + " rw - fuse stuckfs rw\n");
        std::vector<std::string> handed;
        folder_content::for_each_top_file(
            folder, wanted,
            [&](int fd, const std::string &path) {
                std::string content;
                EXPECT_TRUE(read_descriptor(fd, content));
                EXPECT_EQ(fs::path(path), fs::path(folder) / content);
                handed.push_back(content);
            },
            tables);
        std::sort(handed.begin(), handed.end());
        EXPECT_EQ(handed, c.handed);
        for (const std::string &line : c.passed)
            EXPECT_NE(log.debug().find("for_each_top_file() - " + line + "\n"), std::string::npos) << line;
    }
}
