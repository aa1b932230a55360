/*
 * Lists a folder tree with its total size and moves single files, each call handing back true or
 * an error text. A listing is one recursive walk that fills the caller's DirContent; a move first
 * checks source and target, then passes both to one helper that renames or, across file systems,
 * copies and deletes. No state is kept between calls.
 */
#include "cm_selfextractable/cm_file_manager/folder_content.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cm_CMBaseUtils/text/TextDecoder.h"

namespace fs = std::filesystem;

namespace folder_content {

namespace {

constexpr const char *kIoError = "Io error. Look inside err_kind for more details.";

bool fail(std::string &error, std::string text)
{
    error = std::move(text);
    return false;
}

bool copy_then_remove(const std::string &from, const std::string &to, std::string &error)
{
    // Within one file system the rename is the copy and the removal at once;
    // it also replaces a link at the target instead of writing through it.
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    // Only EXDEV, source and target on different file systems, leads to the copy below; any other
    // rename error ends the move with the source untouched.
    if (errno != EXDEV)
        return fail(error, kIoError);
    std::error_code ec;
    // copy_file would follow a link at the target and overwrite what it points to, so the link
    // goes first.
    if (fs::is_symlink(fs::symlink_status(to, ec)))
        fs::remove(to, ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // The source is removed only after a complete copy; if that removal fails, both files remain
    // and the move reports failure.
    if (ec || !fs::remove(from, ec) || ec)
        return fail(error, kIoError);
    return true;
}

} // namespace

std::string quoted_path(const std::string &path)
{
    return "Path \"" + path + "\"";
}

// Results are appended to content, never cleared first, and a failure midway leaves the entries
// found so far.
bool list_dir_content(const std::string &path, DirContent &content, std::string &error)
{
    if (!textcodec::is_valid_utf8(path))
        return fail(error, "Invalid path");
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status))
        return fail(error, quoted_path(path) + " does not exist");
    if (!fs::is_directory(status))
        return fail(error, quoted_path(path) + " is not a directory or you don't have access!");
    fs::recursive_directory_iterator it(path, ec);
    if (ec)
        return fail(error, kIoError);
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return fail(error, kIoError);
        // The link itself is examined, so a link to a folder lands in files and adds nothing to
        // total_size.
        const fs::file_status entry_status = it->symlink_status(ec);
        if (ec)
            return fail(error, kIoError);
        const std::string entry = it->path().native();
        if (fs::is_directory(entry_status)) {
            content.directories.push_back(entry);
        } else {
            content.files.push_back(entry);
            if (fs::is_regular_file(entry_status)) {
                // A file whose size cannot be read stays listed and counts as 0 bytes.
                const std::uintmax_t size = it->file_size(ec);
                if (!ec)
                    content.total_size += size;
            }
        }
    }
    // A failed increment turns the iterator into the end one, so only this check tells a broken
    // walk from a finished one.
    if (ec)
        return fail(error, kIoError);
    return true;
}

bool move_file(const std::string &from, const std::string &to, const MoveOptions &options, std::string &error)
{
    // A source name that is not valid UTF-8 can still be moved; it is just not quoted in these
    // error texts.
    const bool printable = textcodec::is_valid_utf8(from);
    std::error_code ec;
    const fs::file_status status = fs::status(from, ec);
    if (!fs::exists(status))
        return fail(error, printable ? quoted_path(from) + " does not exist or you don't have access!"
                                     : "Path does not exist or you don't have access!");
    if (!fs::is_regular_file(status))
        return fail(error, printable ? quoted_path(from) + " is not a file!" : "Path is not a file!");
    // A dangling link at the target counts as existing too. With both options set overwrite wins;
    // skip_exist alone reports success and leaves the source in place.
    if (fs::exists(fs::symlink_status(to, ec)) && !options.overwrite) {
        if (options.skip_exist)
            return true;
        return fail(error, quoted_path(to) + " exists");
    }
    return copy_then_remove(from, to, error);
}

} // namespace folder_content
