/*
 * Checks how an unpacked payload tree is rearranged and given permissions, how version texts are
 * looked up, and how release notes reach a pager. The layout tests build a small tree in a
 * ScratchDir, run one operation on it and read the result back from disk. The version lookup test
 * writes real packages and opens them by descriptor. The pager test swaps in its own "less"
 * through PATH, so it changes the environment of the whole test process while it runs.
 */
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/test_util.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/zip_writer.h"
#include "cm_selfextractable/model/payload_layout.h"
#include "cm_selfextractable/model/version_texts.h"
#include "cm_selfextractable/view/release_notes_pager.h"
#include "testing/support/private_mounts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

using namespace testutil;

namespace {

// Creates every missing folder along an absolute path. The search starts one past the last slash,
// so the leading one yields no empty prefix: "/t/a" gives "/t", then "/t/a". The last round finds
// no slash, and substr up to npos makes the full path. Results of mkdir are ignored because
// existing prefixes are expected to fail.
void mkdirs(const std::string &path)
{
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        ::mkdir(cur.c_str(), 0755);
    }
}

} // namespace

TEST(PayloadLayout, L64ContentMovesUp)
{
    // The tree holds each kind of clash: a file present on both levels, a folder present on both
    // levels, and entries found only under l64.
    ScratchDir e;
    mkdirs(e / "l64/updaterollback");
    mkdirs(e / "l64/modules/sub");
    mkdirs(e / "modules");
    spit(e / "config.xml", "top");
    spit(e / "l64/config.xml", "from l64");
    // Its mode is set to 0750 below, unlike the usual mode of a new file, so a move that recreated
    // the file without copying its bits would show.
    spit(e / "l64/Runvex.bin", "engine");
    ::chmod((e / "l64/Runvex.bin").c_str(), 0750);
    spit(e / "l64/updaterollback/Rewindex", "rollback");
    spit(e / "l64/modules/sub/libfennick.so", "inv");
    spit(e / "modules/keep.txt", "kept");

    correct_dir_structure(e.path(), "l64");

    EXPECT_EQ(slurp(e / "config.xml"), "from l64") << "top-level file replaced";
    EXPECT_EQ(slurp(e / "Runvex.bin"), "engine");
    EXPECT_EQ(perms(e / "Runvex.bin"), 0750u) << "permission bits travel with the file";
    EXPECT_EQ(slurp(e / "updaterollback/Rewindex"), "rollback");
    EXPECT_EQ(slurp(e / "modules/sub/libfennick.so"), "inv") << "folders merge";
    EXPECT_EQ(slurp(e / "modules/keep.txt"), "kept");
    EXPECT_TRUE(exists(e / "l64"));
    std::vector<std::string> left;
    // rmdir succeeds only on an empty folder, so this call doubles as the check that nothing
    // stayed behind.
    EXPECT_EQ(::rmdir((e / "l64").c_str()), 0) << "l64 is left empty";
}

// A file system mounted in the folder whose content moves up (a device
// module's disk image, an administrator's bind mount of another folder of
// the same file system) stays where it is, whole: nothing is moved off it,
// also where the walk merges folders.
TEST(PayloadLayout, MountPointsStayWhereTheyAre)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    ScratchDir e;
    ScratchDir source;
    spit(source / "precious", "bound");
    mkdirs(e / "l64/mnt");
    mkdirs(e / "l64/modules/disk");
    // With modules already at the top, the walk has to merge into it and so meets the mount one
    // level down.
    mkdirs(e / "modules");
    spit(e / "l64/Runvex.bin", "engine");
    // Declared after both folders so that it is destroyed before them; the other order would run
    // their destructors first.
    testsupport::PrivateMounts mounts;
    ASSERT_TRUE(mounts.bind(source.path(), e / "l64/mnt"));
    ASSERT_TRUE(mounts.tmpfs(e / "l64/modules/disk"));
    // Written only after the tmpfs is mounted, otherwise the file would lie hidden beneath the
    // mount.
    spit(e / "l64/modules/disk/image", "mounted");

    correct_dir_structure(e.path(), "l64");

    EXPECT_EQ(slurp(e / "Runvex.bin"), "engine");
    EXPECT_EQ(slurp(source / "precious"), "bound");
    EXPECT_EQ(slurp(e / "l64/mnt/precious"), "bound");
    EXPECT_FALSE(exists(e / "mnt/precious"));
    EXPECT_EQ(slurp(e / "l64/modules/disk/image"), "mounted");
    EXPECT_FALSE(exists(e / "modules/disk/image"));
}

TEST(PayloadLayout, MissingSubFolderChangesNothing)
{
    ScratchDir e;
    spit(e / "a.txt", "a");
    correct_dir_structure(e.path(), "updaterollback");
    EXPECT_EQ(slurp(e / "a.txt"), "a");
    EXPECT_FALSE(exists(e / "updaterollback"));
}

// Execute permission is added for owner, group and others on files and folders alike, as mode |
// 0111: 0644 becomes 0755, while 0600 and 0700 both become 0711. A result of true reports failure,
// as the missing path shows.
TEST(PayloadLayout, ExecuteBitsAndMarker)
{
    ScratchDir e;
    mkdirs(e / "payload");
    spit(e / "payload/fw.img", "fw");
    spit(e / "Runvex.bin", "x");
    ::chmod((e / "payload/fw.img").c_str(), 0644);
    ::chmod((e / "Runvex.bin").c_str(), 0600);
    ::chmod((e / "payload").c_str(), 0700);
    // The link points outside the tree, so following it would touch a file that is not part of the
    // payload.
    ASSERT_EQ(::symlink("/etc/hostname", (e / "link").c_str()), 0);
    struct stat before {};
    ::stat("/etc/hostname", &before);

    EXPECT_FALSE(add_execute_permission(e.path()));
    EXPECT_EQ(perms(e / "payload/fw.img"), 0755u);
    EXPECT_EQ(perms(e / "Runvex.bin"), 0711u);
    EXPECT_EQ(perms(e / "payload"), 0711u);
    struct stat after {};
    ::stat("/etc/hostname", &after);
    EXPECT_EQ(before.st_mode, after.st_mode) << "links are not followed";
    EXPECT_TRUE(add_execute_permission(e / "missing"));

    create_debug_marker(e.path(), kDebugMarkerName);
    EXPECT_TRUE(exists(e / "zelpdebuglog"));
    // Old content is planted first, so that the second create has something to empty.
    spit(e / "zelpdebuglog", "stale");
    create_debug_marker(e.path(), kDebugMarkerName);
    EXPECT_EQ(slurp(e / "zelpdebuglog"), "") << "an existing marker is emptied";
    remove_debug_marker(e.path(), kDebugMarkerName);
    EXPECT_FALSE(exists(e / "zelpdebuglog"));
    remove_debug_marker(e.path(), kDebugMarkerName);  // a missing marker is no error
}

TEST(VersionTexts, FixedTexts)
{
    EXPECT_EQ(framework_version_text(), "Update Package version : 25.05.00.764");
    EXPECT_EQ(installer_version_text(), "Zelp Installer version : Not Available");
}

TEST(VersionTexts, VersionFileIsFoundByExactName)
{
    ScratchDir d;
    std::string path = d / "pkg.BIN";
    // The nested and lower-case names come before the right one, so a search that ignored folder
    // or case would stop at the wrong member. The right one is bzip2-compressed, so reading it
    // also covers decompression.
    testzip::write_package(path, "ELF", {testzip::file("l64/Version.txt", "nested"), testzip::file("version.txt", "lower"),
                                         testzip::file("Version.txt", "Release 1.2\n", testzip::Bzip2)});
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    auto ar = PayloadArchive::open(fd, error);
    ASSERT_NE(ar, nullptr);
    PayloadMember m;
    // A result of 1 means found, and the archive is then positioned on that member; read_all takes
    // no member argument and depends on this call coming first.
    ASSERT_EQ(read_version_file(*ar, m, error), 1);
    std::string text;
    ASSERT_TRUE(ar->read_all(text, error));
    EXPECT_EQ(text, "Release 1.2\n");

    std::string path2 = d / "pkg2.BIN";
    testzip::write_package(path2, "ELF", {testzip::file("VERSION.TXT", "x")});
    int fd2 = ::open(path2.c_str(), O_RDONLY | O_CLOEXEC);
    auto ar2 = PayloadArchive::open(fd2, error);
    ASSERT_NE(ar2, nullptr);
    // No match gives 0 with the error text set, so callers can tell it from the 1 of a hit.
    EXPECT_EQ(read_version_file(*ar2, m, error), 0);
    EXPECT_EQ(error, kZipFileNotFound);
    ::close(fd);
    ::close(fd2);
}

TEST(ReleaseNotesPager, FeedsTextToLessWithItsSettings)
{
    ScratchDir bin;
    std::string record = bin / "record";
    spit(bin / "less", "#!/bin/sh\ncat > '" + record + ".in'\nprintf '%s' \"$LESS\" > '" + record +
                           ".less'\nprintf '%s' \"$LESSSECURE\" > '" + record + ".secure'\necho \"$#\" > '" + record +
                           ".argc'\n");
    ::chmod((bin / "less").c_str(), 0755);
    const char *old_path = std::getenv("PATH");
    std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("LESSSECURE");

    // 14 + 204800 = 204814 bytes, above the 131072 that Linux allows for one argument with 4 KiB
    // pages.
    std::string notes = "Release notes\n" + std::string(200 * 1024, 'n');  // longer than one argument may be
    show_release_notes(notes);

    EXPECT_EQ(slurp(record + ".in"), notes + "\n");
    EXPECT_EQ(slurp(record + ".less"), kReleaseNotesLessValue);
    // The value is spelled out so that an edit to the constant fails here. In LESS a dollar sign
    // ends a string option, so this holds three prompts: the default one, the one for waiting
    // (-Pw) and the one for the = command (-P=).
    EXPECT_EQ(std::string(kReleaseNotesLessValue),
              "-PPage notes with 'less', press 'q' to continue Zelp exec; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) "
              ":?pB%pB\\%..%t$-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines %lt-%lb?L/%L. ?e\\(END\\) "
              ":?pB%pB\\%..%t");
    EXPECT_EQ(slurp(record + ".secure"), "1");
    // No arguments at all: text goes in by standard input and settings by environment.
    EXPECT_EQ(slurp(record + ".argc"), "0\n");
    ASSERT_NE(std::getenv("LESSSECURE"), nullptr);
    EXPECT_STREQ(std::getenv("LESSSECURE"), "1") << "kept in the program's own environment";

    // A pager that quits at once returns quietly; where "less" cannot be
    // started (not on the search path, not runnable, or its child ends with
    // the status of a program that could not be run) the text goes to
    // standard output, escaped as everything the program prints.
    struct Case {
        const char *name;
        const char *less_script; // nullptr: no "less" on the search path
        mode_t mode;
        bool printed;
    };
    // Mode 0644 makes the exec itself fail, while 127 is the status shells use for a command not
    // found, so the failure shows only once the child has ended.
    const Case cases[] = {
        {"a pager that quits at once", "#!/bin/sh\nexit 0\n", 0755, false},
        {"no pager on the search path", nullptr, 0, true},
        {"a pager that cannot be run", "#!/bin/sh\nexit 0\n", 0644, true},
        {"a pager whose program could not be run", "#!/bin/sh\nexit 127\n", 0755, true},
    };
    // The escape character makes raw output differ from escaped output.
    const std::string shown = "Notes \x1b[31m\n";
    // Each round deletes the previous script, and PATH names only this folder, so an installed
    // "less" cannot stand in when the script is null.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((bin / "less").c_str());
        if (c.less_script != nullptr) {
            spit(bin / "less", c.less_script);
            ::chmod((bin / "less").c_str(), c.mode);
        }
        ::setenv("PATH", bin.path().c_str(), 1);
        testing::internal::CaptureStdout();
        show_release_notes(shown);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.printed ? log_text(shown) + "\n" : "");
    }
    ::setenv("PATH", saved.c_str(), 1);
}
