/*
 * Lifts what lies in a subfolder of an extraction folder up into that folder, gives the tree its
 * execute bits, and creates or removes an empty marker file. correct_dir_structure hands each
 * listed entry to move_dir or move_file; move_dir renames a whole folder where it can and
 * otherwise merges it child by child, calling itself and move_file. The helpers pass a failure up
 * as false with its text in error, and correct_dir_structure logs it and goes on with the next
 * entry.
 */
#include "cm_selfextractable/model/payload_layout.h"

#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_file_manager/folder_content.h"
#include "cm_selfextractable/cm_logger/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Trailing slashes are dropped first, so "/a/b//" gives "b"; "/" gives an empty name, which the
// callers refuse.
std::string base_name(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gathers the names before the caller moves anything, so no entry is renamed away while readdir is
// still walking the folder. On false, errno is still that of opendir, and move_dir reports it.
bool list_names(const std::string &dir, std::vector<std::string> &names)
{
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return true;
}

// Copies src (symbolic link followed) to dst, replacing dst, keeping the
// source's permission bits.
bool copy_file_content(const std::string &src, const std::string &dst, mode_t mode, std::string &error)
{
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::unlink(dst.c_str());
    // O_EXCL demands a new file: if the unlink above did not clear the name, the open fails
    // instead of writing into, or through a link at, what is there.
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        error = std::strerror(errno);
        ::close(in);
        return false;
    }
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0) {
                error = std::strerror(errno);
                ok = false;
            }
            break;
        }
        // A write may take fewer bytes than asked: with n = 8192 and 5000 written, the next round
        // asks for the remaining 3192 from offset 5000.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                error = std::strerror(errno);
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok)
            break;
    }
    // The mode given to open is cut by the umask (0777 under 022 creates 0755), so the full bits
    // are set again here, after the content is written.
    if (ok && ::fchmod(out, mode & 07777) != 0) {
        error = std::strerror(errno);
        ok = false;
    }
    ::close(in);
    // close can be the first to report a failed write; an earlier error keeps its own text.
    if (::close(out) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

// Moves one file to dst (overwriting). A plain file is renamed; a symbolic
// link to a file is replaced by a copy of the file it names. A mount point
// stays where it is.
bool move_file(const std::string &src, const std::string &dst, std::string &error)
{
    if (folder_content::keep_mount_point(src, error))
        return false;
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
        error = folder_content::quoted_path(src) + " does not exist or you don't have access!";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = folder_content::quoted_path(src) + " is not a file!";
        return false;
    }
    if (base_name(dst).empty()) {
        error = "Invalid file name";
        return false;
    }
    struct stat lst {};
    // Only a plain file may be renamed: renaming a symbolic link would move the link itself, and a
    // relative target would then resolve from another folder.
    if (::lstat(src.c_str(), &lst) == 0 && S_ISREG(lst.st_mode)) {
        if (::rename(src.c_str(), dst.c_str()) == 0)
            return true;
        // EXDEV means that dst is on another file system, where only a copy works; any other error
        // is final.
        if (errno != EXDEV) {
            error = std::strerror(errno);
            return false;
        }
    }
    if (!copy_file_content(src, dst, st.st_mode, error))
        return false;
    // The source goes only after a complete copy. For a link this removes the link, not the file
    // it names.
    if (::unlink(src.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// Moves the folder src into dest_parent under its own name, merging with a
// folder of that name already there. A mount point stays where it is, with
// all it holds: nothing is moved off a file system mounted there.
bool move_dir(const std::string &src, const std::string &dest_parent, std::string &error)
{
    if (folder_content::keep_mount_point(src, error))
        return false;
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
        error = folder_content::quoted_path(src) + " does not exist";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = folder_content::quoted_path(src) + " is not a directory or you don't have access!";
        return false;
    }
    std::string name = base_name(src);
    if (name.empty() || name == "/" || name == "." || name == "..") {
        error = "Invalid folder from";
        return false;
    }
    std::string target = join_path(dest_parent, name);
    struct stat lsrc {};
    struct stat ltgt {};
    bool src_is_link = ::lstat(src.c_str(), &lsrc) == 0 && S_ISLNK(lsrc.st_mode);
    // The quick way, taken only when nothing has the target's name. A failed rename is not
    // reported but falls through to the merge below, which also works across file systems.
    if (!src_is_link && ::lstat(target.c_str(), &ltgt) != 0 && errno == ENOENT) {
        if (::rename(src.c_str(), target.c_str()) == 0)
            return true;
    }
    // EEXIST is accepted because an existing folder is merged into.
    if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    if (!list_names(src, names)) {
        error = std::strerror(errno);
        return false;
    }
    // move_dir appends the child's name itself, so it gets the parent, while move_file needs the
    // full path. The first failure stops the loop, and children already moved stay in target.
    for (const std::string &n : names) {
        std::string child = join_path(src, n);
        struct stat cst {};
        bool is_dir = ::stat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        bool ok = is_dir ? move_dir(child, target, error) : move_file(child, join_path(target, n), error);
        if (!ok)
            return false;
    }
    // rmdir takes only an empty folder, so anything left in the source shows up as an error.
    int r = src_is_link ? ::unlink(src.c_str()) : ::rmdir(src.c_str());
    if (r != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// Adds the execute bits where they are missing (the extraction sets them
// itself with each member's mode).
int add_x_bits(const char *path, const struct stat *st, int type, struct FTW *)
{
    // With FTW_PHYS a symbolic link arrives as FTW_SL and is passed over. A file of mode 0644
    // becomes 0755; one of 0755 is left alone.
    if ((type == FTW_F || type == FTW_D) && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) &&
        (st->st_mode & 0111) != 0111) {
        // Best effort, as before: a file that keeps its mode fails where it is run.
        [[maybe_unused]] const int changed = ::fchmodat(AT_FDCWD, path, (st->st_mode & 07777) | 0111, 0);
    }
    // Any other value would end the walk and make add_execute_permission report failure.
    return 0;
}

} // namespace

// With folder "/t/x" and sub "p", "/t/x/p/bin" becomes "/t/x/bin". The emptied subfolder itself
// stays, and the caller learns of failures only through the debug log.
void correct_dir_structure(std::string folder, std::string sub)
{
    log_debug("correct_dir_structure() - Begin");
    std::string source = folder + "/" + sub;
    std::vector<std::string> names;
    bool listed = list_names(source, names);
    log_debug("correct_dir_structure() - Inside the subdir: {}", source);
    if (!listed) {
        log_debug("correct_dir_structure() - Failed to read the subdir content");
    } else {
        log_debug("correct_dir_structure() - Extraction Path is: {}", folder);
        std::string destination = folder + "/";
        for (const std::string &name : names) {
            std::string entry = join_path(source, name);
            struct stat lst {};
            if (::lstat(entry.c_str(), &lst) != 0) {
                log_debug("correct_dir_structure() - The path {} is not a file type.", entry);
                continue;
            }
            struct stat st {};
            // stat follows links, so a link to a folder goes to move_dir; a dangling one goes to
            // move_file, which refuses it.
            bool is_dir = ::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            std::string error;
            bool ok = is_dir ? move_dir(entry, destination, error)
                             : move_file(entry, destination + name, error);
            if (ok)
                log_debug("correct_dir_structure() - Copying of file from {} to {} success", entry, destination);
            else
                log_debug("correct_dir_structure() - copying of file from {} to {} failed. Error code is:{}",
                          entry, destination, error);
        }
    }
    log_debug("correct_dir_structure() - End");
}

// Returns true on failure. A path that does not exist counts as one, but a mode that could not be
// changed does not, since the callback ignores it.
bool add_execute_permission(std::string path)
{
    log_debug("add_execute_permission() - Begin");
    struct stat st {};
    bool failed = ::lstat(path.c_str(), &st) != 0 ||
                  ::nftw(path.c_str(), add_x_bits, 32, FTW_PHYS) != 0;
    if (!failed)
        log_debug("add_execute_permission() - Successfully changed the permission of the extraction folder");
    log_debug("add_execute_permission() - End");
    return failed;
}

// O_TRUNC empties a marker already there, and O_NOFOLLOW makes the open fail when the name is a
// symbolic link.
void create_debug_marker(std::string folder, const std::string &name)
{
    std::string path = join_path(folder, name);
    // Without the marker the engine only writes no debug log: not a fault
    // that stops the run, but said in the debug log.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0)
        ::close(fd);
    else
        log_debug("create_debug_marker() - Failed to create {} : {}", path, std::strerror(errno));
}

void remove_debug_marker(std::string folder, const std::string &name)
{
    std::string path = join_path(folder, name);
    // A marker that was never created is no failure, so ENOENT is not logged.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log_debug("remove_debug_marker() - Failed to remove {} : {}", path, std::strerror(errno));
}
