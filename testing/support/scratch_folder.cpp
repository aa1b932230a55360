/*
 * Gives tests a private folder that goes away with its object, plus whole-file reading and
 * writing. A ScratchFolder makes the folder in its constructor and removes the tree in its
 * destructor. WorkingFolder adds a change of directory, which its own destructor reverts before
 * the base class removes the folder.
 */
#include "testing/support/scratch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Gives the owner full access to every folder below root again, so that
// the tree can be removed.
void open_up(const fs::path &root)
{
    ::chmod(root.c_str(), 0700);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        // The mode changes before the iterator's next step descends into the folder, so a closed
        // one can be entered. Links are skipped because chmod follows them and would change their
        // target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
}

} // namespace

ScratchFolder::ScratchFolder(const std::string &prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort(); // no test can run without its folder
    path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    open_up(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

WorkingFolder::WorkingFolder(const std::string &prefix) : ScratchFolder(prefix), previous_(fs::current_path())
{
    fs::current_path(str());
}

WorkingFolder::~WorkingFolder()
{
    std::error_code ec;
    fs::current_path(previous_, ec);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace testsupport
