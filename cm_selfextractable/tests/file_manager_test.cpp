/*
 * Runs the helpers of file_manager.h on real files, links, FIFOs and folders in a scratch folder,
 * and compares return values, errno, mode bits and the content left behind. The checks after a
 * refused call matter as much as its result: a link's target, a hard-linked file or an output
 * string has to be unchanged. Where ownership decides the outcome, the expectation is chosen from
 * the effective user id, so the tests hold for root and for an ordinary user. The umask, the
 * working folder and the record of unwritten files belong to the process, so tests that touch them
 * set or restore them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/tests/test_support.h"

namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits: a folder with
// st_mode 041755 gives 01755. A failed stat is recorded with EXPECT, since ASSERT cannot be used
// in a function that returns a value.
unsigned mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Pins the umask to 022 so that the modes expected below do not depend on the caller's, and puts
// the old one back, as it would otherwise leak into later tests in the same process. dir_ is built
// before SetUp, thus still under the caller's umask.
class SafeCreateDir : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    ScratchDir dir_;
    mode_t old_umask_ = 0;
};

} // namespace

TEST_F(SafeCreateDir, CreatesMissingParentsWithTheTableMode)
{
    const std::string deep = dir_.file("a/b/c");
    EXPECT_TRUE(safe_create_dir(deep, DIR_MODE_LOG));
    // The parents get the table's mode as well, not just the last folder.
    EXPECT_EQ(mode_of(dir_.file("a")), 0755u);
    EXPECT_EQ(mode_of(dir_.file("a/b")), 0755u);
    EXPECT_EQ(mode_of(deep), 0755u);

    // A trailing slash is accepted, and the sticky bit reaches every level created.
    EXPECT_TRUE(safe_create_dir(dir_.file("x/y/"), DIR_MODE_EXTRACT));
    EXPECT_EQ(mode_of(dir_.file("x")), 01755u);
    EXPECT_EQ(mode_of(dir_.file("x/y")), 01755u);

    EXPECT_TRUE(safe_create_dir(dir_.file("t"), DIR_MODE_TEMPORARY));
    EXPECT_EQ(mode_of(dir_.file("t")), 0700u);
}

TEST_F(SafeCreateDir, ExistingFolderIsKeptAsItIs)
{
    const std::string existing = dir_.file("keep");
    ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
    // 0711 is none of the modes the test above expects from the table (0755, 01755, 0700), so
    // applying one to an existing folder would show.
    ASSERT_EQ(::chmod(existing.c_str(), 0711), 0);
    EXPECT_TRUE(safe_create_dir(existing, DIR_MODE_LOG));
    EXPECT_EQ(mode_of(existing), 0711u);
}

TEST_F(SafeCreateDir, RefusesFilesAndLinkedFolders)
{
    write_text(dir_.file("file"), "x");
    std::filesystem::create_directory(dir_.file("real"));
    std::filesystem::create_directory_symlink(dir_.file("real"), dir_.file("dirlink"));
    std::filesystem::create_symlink(dir_.file("file"), dir_.file("filelink"));
    std::filesystem::create_symlink(dir_.file("nowhere"), dir_.file("dangling"));

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(safe_create_dir(dir_.file("file"), DIR_MODE_LOG));
    EXPECT_FALSE(safe_create_dir(dir_.file("dirlink"), DIR_MODE_LOG));
    EXPECT_FALSE(safe_create_dir(dir_.file("filelink"), DIR_MODE_LOG));
    EXPECT_FALSE(safe_create_dir(dir_.file("dangling"), DIR_MODE_LOG));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Four refusals give three messages: the dangling link is refused without a word on stdout,
    // and a link to a file is reported like a file. The text is compared whole, so the order of
    // the calls above matters.
    EXPECT_EQ(out, "File already exists: " + dir_.file("file") + "\n" +
                       "Security risk; directory is a symbolic link: " + dir_.file("dirlink") + "\n" +
                       "File already exists: " + dir_.file("filelink") + "\n");
    // Creating the folder through the dangling link would have made its target.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
}

TEST(FolderUtilities, EmptinessListingAndLookup)
{
    ScratchDir dir;
    EXPECT_TRUE(is_dir_empty(dir.str()));
    // A missing folder is not reported as empty, so false does not prove that there are entries.
    EXPECT_FALSE(is_dir_empty(dir.file("missing")));

    std::filesystem::create_directories(dir.file("e1/e2"));
    std::vector<std::string> files;
    // Folders are not listed themselves: e1/e2 yields no entry, yet makes the scratch folder
    // non-empty.
    EXPECT_EQ(list_files_recursive(dir.str(), files), 0);
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(is_dir_empty(dir.str()));

    write_text(dir.file("top.txt"), "1");
    std::filesystem::create_directories(dir.file("sub/deeper"));
    write_text(dir.file("sub/deeper/fw.bin"), "2");
    EXPECT_EQ(list_files_recursive(dir.str(), files), 0);
    // Directory order is not defined, so the list is sorted before the comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir.file("sub/deeper/fw.bin"), dir.file("top.txt")}));

    std::vector<std::string> none;
    EXPECT_EQ(list_files_recursive(dir.file("missing"), none), -1);

    EXPECT_TRUE(file_exists_in(dir.str(), "top.txt"));
    // A folder counts as found too, and a slash at the end of the first argument does no harm.
    EXPECT_TRUE(file_exists_in(dir.str() + "/", "sub"));
    EXPECT_FALSE(file_exists_in(dir.str(), "other.txt"));
}

// Files in the log folders: a link is never followed, a FIFO never waited
// on, anything but a regular file with one name and our owner refused, and
// truncation reaches only such a file.
TEST(OpenRegularFile, RefusesLinksFifosAndFolders)
{
    ScratchDir dir;
    write_text(dir.file("victim"), "precious");
    write_text(dir.file("regular"), "old content");
    std::filesystem::create_symlink(dir.file("victim"), dir.file("link"));
    std::filesystem::create_symlink(dir.file("absent"), dir.file("dangling"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    std::filesystem::create_hard_link(dir.file("victim"), dir.file("hardlink"));
    write_text(dir.file("foreign"), "not ours");
    // Only root can give a file away. For other users "foreign" stays their own file, and opening
    // it is expected to succeed.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(dir.file("foreign").c_str(), 65534, 65534), 0);
    }
    // Several refused cases carry O_TRUNC, so the content checks after the loop also show that
    // nothing was emptied before the refusal. "victim" and "hardlink" are one file with two names,
    // hence EMLINK. A plain read-only open of the FIFO would block here, as it has no writer.
    struct Case {
        const char *name;
        int flags;
        int expected_errno;  // 0: opens
    } cases[] = {
        {"regular", O_WRONLY | O_TRUNC, 0},
        {"link", O_WRONLY | O_TRUNC, ELOOP},
        {"link", O_RDONLY, ELOOP},
        {"dangling", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
        {"fifo", O_RDONLY, EINVAL},
        {"fifo", O_WRONLY | O_APPEND, EINVAL},
        {"fifo", O_WRONLY | O_CREAT | O_TRUNC, EINVAL},
        {"folder", O_RDONLY, EISDIR},
        {"hardlink", O_WRONLY | O_CREAT | O_TRUNC, EMLINK},
        {"hardlink", O_WRONLY | O_APPEND, EMLINK},
        {"hardlink", O_RDONLY, EMLINK},
        {"foreign", O_WRONLY | O_APPEND, root ? EPERM : 0},
        {"foreign", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
        {"new", O_WRONLY | O_CREAT | O_TRUNC, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        // Cleared so that an error left by the previous case cannot pass for this one's.
        errno = 0;
        const int fd = open_regular_file(dir.file(c.name), c.flags);
        if (c.expected_errno == 0) {
            EXPECT_GE(fd, 0);
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            ::close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.expected_errno) << std::strerror(errno);
        }
    }
    EXPECT_EQ(read_text(dir.file("regular")), "");
    // The same file was tried through both the symbolic and the hard link with O_TRUNC.
    EXPECT_EQ(read_text(dir.file("victim")), "precious");
    EXPECT_EQ(read_text(dir.file("foreign")), "not ours");
    EXPECT_FALSE(std::filesystem::exists(dir.file("absent")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo")));

    // A refused read must leave the caller's string alone, which the preset text makes visible.
    std::string text = "unchanged";
    EXPECT_FALSE(read_regular_file(dir.file("link"), text));
    EXPECT_FALSE(read_regular_file(dir.file("fifo"), text));
    EXPECT_FALSE(read_regular_file(dir.file("hardlink"), text));
    EXPECT_EQ(text, "unchanged");
    write_text(dir.file("regular"), "ours");
    EXPECT_TRUE(read_regular_file(dir.file("regular"), text));
    EXPECT_EQ(text, "ours");
}

// Reading a system or working-folder file follows links but never opens a
// FIFO or device, which could hang the program.
TEST(ReadFileContent, RegularFilesOnlyWithoutWaiting)
{
    ScratchDir dir;
    write_text(dir.file("text"), "release");
    std::filesystem::create_symlink(dir.file("text"), dir.file("link"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("folder"));
    // /dev/zero never reaches an end, so reading it would not finish. Both readable paths lead to
    // the same file, which is why one expected text serves them.
    struct Case {
        std::string path;
        bool read;
    } cases[] = {
        {dir.file("text"), true},
        {dir.file("link"), true},
        {dir.file("fifo"), false},
        {dir.file("folder"), false},
        {"/dev/zero", false},
        {dir.file("absent"), false},
        {"", false},
    };
    for (const Case &c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(read_file_content(c.path, out), c.read) << c.path;
        EXPECT_EQ(out, c.read ? "release" : "unchanged") << c.path;
    }
}

TEST(OpenRegularFile, FoldersOpenToOthers)
{
    ScratchDir dir;
    const bool root = ::geteuid() == 0;
    // Mode 0755 counts as open when the owner is an ordinary user, and as closed when it is root.
    // Write permission for group or others opens the folder whoever owns it, and the sticky bit
    // does not change that.
    struct Case {
        const char *name;
        unsigned mode;
        bool expected;
    } cases[] = {
        {"private", 0755, !root},  // owned by whoever runs the test
        {"group-writable", 0775, true},
        {"world-writable", 0777, true},
        {"sticky-world-writable", 01777, true},
    };
    for (const Case &c : cases) {
        std::filesystem::create_directory(dir.file(c.name));
        // Set by chmod because the umask cuts the mode at creation: under 022 a requested 0777
        // becomes 0755.
        ASSERT_EQ(::chmod(dir.file(c.name).c_str(), c.mode), 0);
        EXPECT_EQ(folder_open_to_others(dir.file(c.name)), c.expected) << c.name;
    }
    EXPECT_FALSE(folder_open_to_others(dir.file("missing")));
}

// The record of the run's first unwritten file is the process's: each test
// below empties it first, as the tests may run one after another in one
// process. The kernel's full device refuses every write with ENOSPC, as a
// full file system does.
TEST(DocumentWrite, TheFirstFileThatCannotBeWrittenIsKept)
{
    forget_unwritten_file();
    ScratchDir dir;
    const std::string written = (dir.path() / "ok.xml").string();
    EXPECT_EQ(write_document(written, "<a/>"), DocumentWrite::Written);
    EXPECT_EQ(read_text(written), "<a/>");
    EXPECT_FALSE(first_unwritten_file());

    ASSERT_EQ(::access("/dev/full", W_OK), 0) << "the test needs /dev/full";
    EXPECT_EQ(write_document("/dev/full", "<a/>"), DocumentWrite::WriteFailed);
    // errno is part of the result: it still holds the write's error after write_document returns,
    // and is read before any other call can change it.
    EXPECT_EQ(errno, ENOSPC);
    // a later failure leaves the first one named
    EXPECT_EQ(write_document((dir.path() / "no" / "such.xml").string(), "x"), DocumentWrite::NotCreated);
    EXPECT_EQ(errno, ENOENT);
    const std::optional<UnwrittenFile> first = first_unwritten_file();
    ASSERT_TRUE(first);
    // The path is kept in two parts, "/dev/full" as "/dev" and "full", with the errno of that
    // first failure rather than the later ENOENT.
    EXPECT_EQ(first->folder, "/dev");
    EXPECT_EQ(first->name, "full");
    EXPECT_EQ(first->error, ENOSPC);
}

TEST(DocumentWrite, ARelativeNameIsNamedWithTheWorkingFolder)
{
    forget_unwritten_file();
    ScratchDir dir;
    const std::string cwd = std::filesystem::current_path().string();
    // The working folder is the process's, so it has to be restored before the scratch folder goes
    // away and other tests run.
    ASSERT_EQ(::chdir(dir.str().c_str()), 0);
    // a link at the name is never followed
    ASSERT_EQ(::symlink("/dev/null", "validation.xml"), 0);
    EXPECT_EQ(write_document("validation.xml", "<a/>"), DocumentWrite::NotCreated);
    EXPECT_EQ(errno, ELOOP);
    // Restored before the record is read: the expected folder is the scratch folder, so it must
    // have been noted when the write failed, not worked out on reading.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    const std::optional<UnwrittenFile> first = first_unwritten_file();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->folder, dir.str());
    EXPECT_EQ(first->name, "validation.xml");
    EXPECT_EQ(first->error, ELOOP);
}
