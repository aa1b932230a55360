/*
 * Runs the directory listing and the file move of folder_content on real files and pins the exact
 * error text of each refusal. Both return a bool and give the reason through a string, whose text
 * is checked after a false result.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/tests/test_support.h"

using namespace folder_content;

TEST(FolderContent, ListsFilesFoldersAndSize)
{
    ScratchDir dir;
    std::filesystem::create_directories(dir.file("a/b"));
    write_text(dir.file("top"), "12345");
    write_text(dir.file("a/b/deep"), "123");
    // A link to a folder is listed among the files and not entered, so nothing of /etc appears.
    std::filesystem::create_symlink("/etc", dir.file("link"));
    DirContent content;
    std::string error;
    ASSERT_TRUE(list_dir_content(dir.str(), content, error)) << error;
    std::sort(content.files.begin(), content.files.end());
    std::sort(content.directories.begin(), content.directories.end());
    EXPECT_EQ(content.files, (std::vector<std::string>{dir.file("a/b/deep"), dir.file("link"), dir.file("top")}));
    EXPECT_EQ(content.directories, (std::vector<std::string>{dir.file("a"), dir.file("a/b")}));
    // 5 bytes of "top" and 3 of "a/b/deep"; the link adds nothing.
    EXPECT_EQ(content.total_size, 8u);

    DirContent none;
    EXPECT_FALSE(list_dir_content(dir.file("missing"), none, error));
    EXPECT_EQ(error, "Path \"" + dir.file("missing") + "\" does not exist");
    EXPECT_FALSE(list_dir_content(dir.file("top"), none, error));
    EXPECT_EQ(error, "Path \"" + dir.file("top") + "\" is not a directory or you don't have access!");
    // The byte 0xFF never occurs in valid UTF-8; such a path gets its own message, without the
    // path in it.
    EXPECT_FALSE(list_dir_content(dir.file("\xFF"), none, error));
    EXPECT_EQ(error, "Invalid path");
}

TEST(FolderContent, MoveFileOptions)
{
    ScratchDir dir;
    std::string error;
    write_text(dir.file("src"), "new");
    write_text(dir.file("dst"), "old");
    EXPECT_FALSE(move_file(dir.file("src"), dir.file("dst"), {}, error));
    EXPECT_EQ(error, "Path \"" + dir.file("dst") + "\" exists");
    // With the second option an existing target counts as success, but nothing moves and the
    // source stays.
    EXPECT_TRUE(move_file(dir.file("src"), dir.file("dst"), {false, true}, error));
    EXPECT_EQ(read_text(dir.file("dst")), "old");
    EXPECT_TRUE(std::filesystem::exists(dir.file("src")));
    // The first option replaces the target.
    EXPECT_TRUE(move_file(dir.file("src"), dir.file("dst"), {true, false}, error));
    EXPECT_EQ(read_text(dir.file("dst")), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.file("src")));

    // The source is missing because the move above took it away.
    EXPECT_FALSE(move_file(dir.file("src"), dir.file("x"), {}, error));
    EXPECT_EQ(error, "Path \"" + dir.file("src") + "\" does not exist or you don't have access!");
    EXPECT_FALSE(move_file(dir.str(), dir.file("x"), {}, error));
    EXPECT_EQ(error, "Path \"" + dir.str() + "\" is not a file!");
    EXPECT_FALSE(move_file(dir.file("\xFF"), dir.file("x"), {}, error));
    EXPECT_EQ(error, "Path does not exist or you don't have access!");
}
