/*
 * Turns paths into text and answers a few questions about the file system and the running program.
 * Failures show as an empty text, not as an exception from the filesystem calls, which take an
 * error code. path_into_text is strict and gives up on invalid UTF-8; the lossy variant keeps a
 * readable text that may no longer name the same file.
 */
#include "cm_selfextractable/cm_common_utility/path_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"

std::string path_into_text(std::filesystem::path path)
{
    const std::string &bytes = path.native();
    if (!textcodec::is_valid_utf8(bytes))
        return {};
    return bytes;
}

std::string utf8_path_text_lossy(const std::filesystem::path &path)
{
    return textcodec::lossy_utf8(path.native());
}

std::string join_path(std::string base, std::string component)
{
    std::filesystem::path joined(std::move(base));
    joined /= std::filesystem::path(std::move(component));
    return path_into_text(std::move(joined));
}

std::string executable_file_name()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return path_into_text(exe.filename());
}

std::string current_directory_text()
{
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec)
        return {};
    return utf8_path_text_lossy(cwd);
}

bool path_not_exists(const std::string &path)
{
    if (path.empty())
        return true;
    // A mount point exists, and is never examined: a stat of one whose file
    // system has stopped answering (a network mount whose server is gone)
    // never returns. The mount table is read first.
    if (folder_content::names_mount_point(path))
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0;
}

void trim_line_end(std::string &text)
{
    // "a\r\n" becomes "a", while "a\r" stays as it is.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
    }
}

bool is_release_build()
{
#if defined(CORVANE_DEBUG_PACKAGE)
    return false;
#else
    // If the program's name cannot be read, the empty text differs from the debug name and the
    // build counts as a release.
    return executable_file_name() != "SelfExtractable_deb";
#endif
}
