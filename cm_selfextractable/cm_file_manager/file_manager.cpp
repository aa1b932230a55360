#include "cm_selfextractable/cm_file_manager/file_manager.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"

ssize_t read_some(int fd, char *into, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

namespace {

// Creates every missing folder of the path, each with the given mode.
bool create_dir_all(const std::string &path, unsigned mode)
{
    if (path.empty())
        return false;
    std::string prefix;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        prefix = path.substr(0, slash);
        pos = slash + 1;
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
            if (errno != EEXIST)
                return false;
            struct stat st {};
            if (::stat(prefix.c_str(), &st) != 0)
                return false;
            if (!S_ISDIR(st.st_mode)) {
                // A folder below it cannot be made: the error mkdir gives
                // for a path through a file.
                errno = slash < path.size() ? ENOTDIR : EEXIST;
                return false;
            }
        }
    }
    return true;
}

// The user the program runs as, asked once: every log message checks its
// file's owner, and each question is a system call.
uid_t program_user()
{
    static const uid_t user = ::geteuid();
    return user;
}

// The error number for a path that is not a regular file.
int not_regular_error(mode_t mode)
{
    if (S_ISLNK(mode))
        return ELOOP;
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// 0 when the file may be used as one of the program's own files in its log
// folders: a regular file with one name, owned by the user the program runs
// as (root); otherwise the error number that refuses it. A second name (a
// hard link) would let the program write into a file that belongs
// elsewhere, and a file of another owner was not made by the program.
int own_file_error(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return not_regular_error(st.st_mode);
    // An open file without a name was removed since its path was opened:
    // the path names nothing (or another file) now.
    if (st.st_nlink == 0)
        return ENOENT;
    if (st.st_nlink != 1)
        return EMLINK;
    if (st.st_uid != program_user())
        return EPERM;
    return 0;
}

} // namespace

unsigned dir_mode_for_index(std::uint8_t index)
{
    static const unsigned table[3] = {0700, 01755, 0755};
    return index < 3 ? table[index] : 0700;
}

bool safe_create_dir(const std::string &path, std::uint8_t mode_index)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            std::cout << "File already exists: " << one_line_text(path) << "\n" << std::flush;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            struct stat lst {};
            if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
                std::cout << "Security risk; directory is a symbolic link: " << one_line_text(path) << "\n"
                          << std::flush;
                return false;
            }
            return true;
        }
    }
    return create_dir_all(path, dir_mode_for_index(mode_index));
}

bool is_dir_empty(const std::string &path)
{
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return false;
    bool empty = true;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        empty = false;
        break;
    }
    ::closedir(dir);
    return empty;
}

std::int32_t list_files_recursive(const std::string &folder, std::vector<std::string> &files)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return -1;
    bool failed = false;
    const std::filesystem::directory_iterator end;
    while (it != end) {
        const std::filesystem::path entry_path = it->path();
        std::error_code type_ec;
        if (std::filesystem::is_directory(entry_path, type_ec)) {
            list_files_recursive(entry_path.native(), files);
        } else {
            files.push_back(utf8_path_text_lossy(entry_path));
        }
        it.increment(ec);
        if (ec) {
            failed = true;
            break;
        }
    }
    return failed ? -1 : 0;
}

bool file_exists_in(std::string folder, const std::string &name)
{
    std::filesystem::path joined(std::move(folder));
    joined /= name;
    struct stat st {};
    return ::stat(joined.c_str(), &st) == 0;
}

bool write_all(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_descriptor_head(int fd, std::size_t max_bytes, std::string &out)
{
    std::string data(max_bytes, '\0');
    std::size_t have = 0;
    while (have < max_bytes) {
        const ssize_t n = read_some(fd, data.data() + have, max_bytes - have);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    data.resize(have);
    out = std::move(data);
    return true;
}

DocumentWrite write_document(const std::string &path, std::string_view bytes, unsigned mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        note_unwritten_file(path, errno);
        return DocumentWrite::NotCreated;
    }
    bool written = write_all(fd, bytes);
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written)
        return DocumentWrite::Written;
    note_unwritten_file(path, error);
    errno = error;
    return DocumentWrite::WriteFailed;
}

namespace {

std::mutex g_unwritten_mutex;
std::optional<UnwrittenFile> g_unwritten;

} // namespace

void note_unwritten_file(const std::string &path, int error)
{
    const int saved = errno;
    std::filesystem::path full(path);
    if (full.is_relative())
        full = std::filesystem::path(current_directory_text()) / full;
    {
        const std::lock_guard<std::mutex> lock(g_unwritten_mutex);
        if (!g_unwritten)
            g_unwritten = UnwrittenFile{full.parent_path().string(), full.filename().string(), error};
    }
    errno = saved;
}

std::optional<UnwrittenFile> first_unwritten_file()
{
    const std::lock_guard<std::mutex> lock(g_unwritten_mutex);
    return g_unwritten;
}

void forget_unwritten_file()
{
    const std::lock_guard<std::mutex> lock(g_unwritten_mutex);
    g_unwritten.reset();
}

bool read_descriptor(int fd, std::string &out)
{
    std::string data;
    // A regular file goes straight into a text of its size: growing the text
    // as the pieces arrive would copy the content again at every step and
    // touch about twice its memory. What follows (a file that grew meanwhile,
    // or anything that is not a regular file) is appended piece by piece.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        if (!read_descriptor_head(fd, size, data))
            return false;
        if (data.size() < size) {
            out = std::move(data);
            return true;
        }
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read_some(fd, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    out = std::move(data);
    return true;
}

bool read_file_content(const std::string &path, std::string &out)
{
    const UniqueFd fd(open_plain_file_for_reading(path));
    return fd.valid() && read_descriptor(fd.get(), out);
}

bool read_regular_file(const std::string &path, std::string &out)
{
    const UniqueFd fd(open_regular_file(path, O_RDONLY));
    return fd.valid() && read_descriptor(fd.get(), out);
}

int open_regular_file(const std::string &path, int flags, unsigned mode)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Whatever is not one of our own regular files is refused before it is
    // opened (opening a device can act on it); the check after the open
    // closes the race. An exclusive create opens nothing that exists.
    struct stat st {};
    const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    if (!exclusive && ::lstat(path.c_str(), &st) == 0) {
        if (const int refused = own_file_error(st)) {
            errno = refused;
            return -1;
        }
    }
    // Truncation waits until the file is known to be one of ours.
    const bool truncate = (flags & O_TRUNC) != 0;
    const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(::open(path.c_str(), open_flags, static_cast<mode_t>(mode)));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return -1;
    if (const int refused = own_file_error(st)) {
        errno = refused;
        return -1;
    }
    if (truncate && ::ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
}

int open_plain_file_for_reading(const std::string &path)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Links are followed (system files such as the release file often are
    // links), but only a regular file is opened: a FIFO or a device at the
    // path is refused before it could be opened or waited on.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = not_regular_error(st.st_mode);
        return -1;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = not_regular_error(st.st_mode);
        return -1;
    }
    return fd.release();
}

std::string refused_file_reason(const std::string &path, int error)
{
    switch (error) {
    case ELOOP:
        return "it is a symbolic link";
    case EMLINK:
        return "it has more than one name (a hard link)";
    case EISDIR:
        return "it is a folder";
    case EPERM:
    case EINVAL:
        break;
    default:
        return {};
    }
    // These two numbers also come from the system for other reasons (an
    // immutable file refuses a write with EPERM): the file decides.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    if (error == EPERM)
        return S_ISREG(st.st_mode) && st.st_uid != program_user() ? "it belongs to another user than root" : "";
    if (S_ISFIFO(st.st_mode))
        return "it is a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "it is a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "it is a device";
    return S_ISREG(st.st_mode) ? "" : "it is not a regular file";
}

void keep_writable_by_owner_only(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        ::fchmod(fd, st.st_mode & 07755);
}

bool folder_open_to_others(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    return st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int UniqueFd::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}
