#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/model/temporary_folder.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/package_log.h"

namespace {

class TemporaryFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(dir_.file("tmp"));
        roots_.mounts_file = dir_.file("mounts");
        roots_.tmp = dir_.file("tmp");
        roots_.fallback = dir_.file("opt/corvane");
        roots_.parent_owner = ::geteuid();
    }
    std::string debug_log() const { return log_.debug_path(); }

    ScratchDir dir_;
    testsupport::PackageLog log_{dir_.str(), "pkg.BIN"};
    TemporaryFolder::Roots roots_;
};

} // namespace

TEST_F(TemporaryFolderTest, ParentFromTheMountTable)
{
    const std::string root_line = "/dev/sda1 / ext4 rw,relatime 0 0\n";
    struct Case {
        const char *name;
        std::string mounts;
        unsigned tmp_mode;
        bool expect_tmp;
    } cases[] = {
        {"noexec tmpfs", root_line + "tmpfs /tmp tmpfs rw,nosuid,nodev,noexec 0 0\n", 01777, false},
        {"noexecx is not noexec", "tmpfs /tmp tmpfs rw,noexecx 0 0\n", 01777, true},
        {"no /tmp line", root_line, 01777, true},
        {"first /tmp line counts", "tmpfs /tmp tmpfs rw 0 0\ntmpfs /tmp tmpfs rw,noexec 0 0\n", 01777, true},
        {"other mount point", "tmpfs /tmp/sub tmpfs rw,noexec 0 0\n", 01777, true},
        {"three fields are skipped", "tmpfs /tmp rw,noexec\n", 01777, true},
        {"carriage return removed", "tmpfs /tmp tmpfs rw,noexec\r\n", 01777, false},
        {"invalid UTF-8 line skipped", "tmpfs\xFF /tmp tmpfs rw,noexec 0 0\n", 01777, true},
        {"owner execute bit only", root_line, 0700, true},
        {"no execute bit", root_line, 0666, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(roots_.mounts_file, c.mounts);
        ASSERT_EQ(::chmod(roots_.tmp.c_str(), c.tmp_mode), 0);
        EXPECT_EQ(TemporaryFolder(roots_).get_temporary_folder_path(), c.expect_tmp ? roots_.tmp : roots_.fallback);
    }
    ::chmod(roots_.tmp.c_str(), 0700);
    const std::string debug = read_text(debug_log());
    EXPECT_NE(debug.find("get_temporary_folder_path() - /tmp folder is a mount point: "
                         "[\"rw\", \"nosuid\", \"nodev\", \"noexec\"]\n\n"),
              std::string::npos);
    EXPECT_NE(debug.find("get_temporary_folder_path() - Tempory folder for extraction is: " + roots_.fallback),
              std::string::npos);
}

TEST_F(TemporaryFolderTest, MissingMountTableOrTmpFallsBack)
{
    EXPECT_EQ(TemporaryFolder(roots_).get_temporary_folder_path(), roots_.fallback);
    write_text(roots_.mounts_file, "");
    roots_.tmp = dir_.file("no-such-tmp");
    EXPECT_EQ(TemporaryFolder(roots_).get_temporary_folder_path(), roots_.fallback);
}

TEST_F(TemporaryFolderTest, CreatesAFreshPrivateFolder)
{
    write_text(roots_.mounts_file, "");
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    const mode_t old = ::umask(0);
    std::string first = "caller text";
    std::string second;
    EXPECT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(first), 0);
    EXPECT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(second), 0);
    ::umask(old);
    EXPECT_NE(first, second);
    for (const std::string &path : {first, second}) {
        EXPECT_EQ(std::filesystem::path(path).parent_path(), roots_.tmp);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    EXPECT_NE(read_text(debug_log()).find("create_temporary_folder() - Directory successfully created"),
              std::string::npos);
    EXPECT_NE(read_text(dir_.file("log/support/pkg.log")).find("<< PACKAGE LOG >>Unique Temporary Folder Path << " + first),
              std::string::npos);
}

TEST_F(TemporaryFolderTest, FallbackParentIsCreated)
{
    write_text(roots_.mounts_file, "tmpfs /tmp tmpfs rw,noexec 0 0\n");
    std::string path;
    EXPECT_EQ(TemporaryFolder(roots_).compuate_space_and_extract(path), 0);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), roots_.fallback);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(TemporaryFolderTest, RefusesExistingPathsAndUnsafeParents)
{
    const TemporaryFolder folder(roots_);
    const std::string existing = dir_.file("tmp/existing");
    std::filesystem::create_directory(existing);
    EXPECT_FALSE(folder.create_temporary_folder(existing));

    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0777), 0);
    EXPECT_FALSE(folder.create_temporary_folder(dir_.file("tmp/new1")));
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0775), 0);
    EXPECT_FALSE(folder.create_temporary_folder(dir_.file("tmp/new2")));
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 01777), 0);
    EXPECT_TRUE(folder.create_temporary_folder(dir_.file("tmp/new3")));

    TemporaryFolder::Roots other_owner = roots_;
    other_owner.parent_owner = ::geteuid() + 1;
    EXPECT_FALSE(TemporaryFolder(other_owner).create_temporary_folder(dir_.file("tmp/new4")));

    std::string path;
    write_text(roots_.mounts_file, "");
    ASSERT_EQ(::chmod(roots_.tmp.c_str(), 0777), 0);
    EXPECT_EQ(folder.compuate_space_and_extract(path), 114);
    EXPECT_FALSE(path.empty());
    ::chmod(roots_.tmp.c_str(), 0700);
    EXPECT_NE(read_text(debug_log()).find("create_temporary_folder() - Directory creation failed"), std::string::npos);
}

TEST_F(TemporaryFolderTest, DeleteRemovesLinksWithoutFollowingThem)
{
    const std::string outside = dir_.file("outside");
    std::filesystem::create_directory(outside);
    write_text(outside + "/keep", "k");
    const std::string temp = dir_.file("tmp/run");
    std::filesystem::create_directories(temp + "/sub");
    write_text(temp + "/sub/file", "x");
    std::filesystem::create_directory_symlink(outside, temp + "/link");
    delete_tmp_folder(temp);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(read_text(outside + "/keep"), "k");
    EXPECT_NE(read_text(debug_log()).find("delete_tmp_folder() - Deleting the temp path is successful"),
              std::string::npos);
}

TEST(Uuid, Version4Layout)
{
    const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = random_uuid_v4();
        EXPECT_TRUE(std::regex_match(uuid, layout)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}
