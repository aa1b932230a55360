// Folder-content operations of the package program: recursive listing with
// total size, moving files and folder trees, removing and creating folders.
// Each operation reports failure through an error text that callers write
// to the debug log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace folder_content {

struct DirContent {
    std::vector<std::string> files;       // every non-folder path below the folder
    std::vector<std::string> directories; // every folder path below the folder
    std::uint64_t total_size = 0;         // bytes of all files
};

struct MoveOptions {
    bool overwrite = false;  // replace an existing target file
    bool skip_exist = false; // leave an existing target file alone
};

// Lists the folder recursively (symbolic links are listed, not followed).
// A path as the error texts name it: Path "<path>".
std::string quoted_path(const std::string &path);

bool list_dir_content(const std::string &path, DirContent &content, std::string &error);

// Moves a regular file to the target path (copy, then delete the source).
// With neither option an existing target makes the move fail.
bool move_file(const std::string &from, const std::string &to, const MoveOptions &options, std::string &error);

// Moves the folder into the target folder: it is recreated there under its
// own name, its files are moved with the options, then the source is removed.
bool move_dir(const std::string &from, const std::string &to_dir, const MoveOptions &options, std::string &error);

} // namespace folder_content
