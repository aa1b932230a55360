#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/tests/test_support.h"

namespace {

unsigned mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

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
    EXPECT_EQ(mode_of(dir_.file("a")), 0755u);
    EXPECT_EQ(mode_of(dir_.file("a/b")), 0755u);
    EXPECT_EQ(mode_of(deep), 0755u);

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
    EXPECT_EQ(out, "File already exists: " + dir_.file("file") + "\n" +
                       "Security risk; directory is a symbolic link: " + dir_.file("dirlink") + "\n" +
                       "File already exists: " + dir_.file("filelink") + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
}

TEST(FolderUtilities, EmptinessListingAndLookup)
{
    ScratchDir dir;
    EXPECT_TRUE(is_dir_empty(dir.str()));
    EXPECT_FALSE(is_dir_empty(dir.file("missing")));

    std::filesystem::create_directories(dir.file("e1/e2"));
    std::vector<std::string> files;
    EXPECT_EQ(list_files_recursive(dir.str(), files), 0);
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(is_dir_empty(dir.str()));

    write_text(dir.file("top.txt"), "1");
    std::filesystem::create_directories(dir.file("sub/deeper"));
    write_text(dir.file("sub/deeper/fw.bin"), "2");
    EXPECT_EQ(list_files_recursive(dir.str(), files), 0);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{dir.file("sub/deeper/fw.bin"), dir.file("top.txt")}));

    std::vector<std::string> none;
    EXPECT_EQ(list_files_recursive(dir.file("missing"), none), -1);

    EXPECT_TRUE(file_exists_in(dir.str(), "top.txt"));
    EXPECT_TRUE(file_exists_in(dir.str() + "/", "sub"));
    EXPECT_FALSE(file_exists_in(dir.str(), "other.txt"));
}
