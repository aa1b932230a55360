// Folder utilities of the package program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// Indexes into the folder mode table of safe_create_dir.
enum DirModeIndex : std::uint8_t {
    DIR_MODE_TEMPORARY = 0, // the temporary extraction folder: 0700
    DIR_MODE_EXTRACT = 1,   // the "--extract" destination: 01755
    DIR_MODE_LOG = 2,       // the log folders: 0755
};

// The permission bits of a table entry (before the umask).
unsigned dir_mode_for_index(std::uint8_t index);

// True when a usable folder exists at the path afterwards. An existing
// regular file ("File already exists: ") or a symbolic link to a folder
// ("Security risk; directory is a symbolic link: ") is refused with a line
// on standard output; a missing folder is created with its missing parents,
// each with the table's mode.
bool safe_create_dir(const std::string &path, std::uint8_t mode_index);

// True when the folder can be read and holds no entry.
bool is_dir_empty(const std::string &path);

// Appends the path of every non-folder entry below the folder, descending
// into sub-folders; 0, or -1 when the folder or one of its entries cannot
// be read (the entries appended so far stay).
std::int32_t list_files_recursive(const std::string &folder, std::vector<std::string> &files);

// Whether folder joined with name exists (symbolic links followed).
bool file_exists_in(std::string folder, const std::string &name);

// One read that is tried again when a signal interrupts it: the bytes read,
// 0 at the end of the file, -1 on an error (errno set).
ssize_t read_some(int fd, char *into, std::size_t size);

// Writes all the bytes to the descriptor, retrying interrupted and short
// writes; false when a write fails (errno tells why). The descriptor stays
// open.
bool write_all(int fd, std::string_view bytes);

// What writing a whole document gave.
enum class DocumentWrite {
    Written,     // the whole text is in the file
    NotCreated,  // the file could not be opened or created
    WriteFailed, // created, but writing or closing it failed
};

// Creates or truncates the file at path (a symbolic link there is never
// followed), writes all the bytes and closes it. On a failure errno tells
// why, and the file is noted as the run's unwritten file (below).
DocumentWrite write_document(const std::string &path, std::string_view bytes, unsigned mode = 0666);

// A file the run could not write: its folder and name (a relative path is
// taken from the working directory at the time) and the system's error.
struct UnwrittenFile {
    std::string folder;
    std::string name;
    int error = 0;
};

// Keeps the first file of the run that could not be written; errno is kept.
void note_unwritten_file(const std::string &path, int error);

// The first file of the run that could not be written, if any.
std::optional<UnwrittenFile> first_unwritten_file();

// Forgets the noted file, so that the next failure is the first again (for
// tests that run one after another in one process).
void forget_unwritten_file();

// Reads a descriptor to its end into out (replacing its content); false,
// out unchanged, when a read fails.
bool read_descriptor(int fd, std::string &out);

// Reads at most max_bytes from the descriptor into out (replacing its
// content): fewer only when the end comes first. False, out unchanged, when
// a read fails.
bool read_descriptor_head(int fd, std::size_t max_bytes, std::string &out);

// Reads the whole file into out (replacing its content); false when the path
// is empty, is not a regular file (symbolic links followed) or cannot be
// opened or read, out then unchanged. A FIFO or device at the path is never
// opened or waited on.
bool read_file_content(const std::string &path, std::string &out);

// Opens a regular file for reading (symbolic links followed) without ever
// blocking: a FIFO, device or socket at the path is refused (EINVAL, EISDIR
// for a folder) before it is opened, and again after the open in case the
// path changed. The descriptor (close-on-exec), or -1 with errno set.
int open_plain_file_for_reading(const std::string &path);

// Opens a file the program keeps in its log folders (logs, copy logs, the
// lock file), for reading or writing. A symbolic link at the path is never
// followed and a FIFO or device is never opened or waited on; only a
// regular file with a single name (no hard link to it elsewhere), owned by
// the user the program runs as (root), is opened. The open adds O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC to flags in case the path changes meanwhile, and
// the file is checked again once open; O_TRUNC takes effect only after that
// check, so a refused file is left as it is. The descriptor, or -1 with
// errno set (ELOOP for a link, EISDIR for a folder, EINVAL for any other
// kind of file, EMLINK for a file with more than one name, EPERM for a file
// of another owner, ENOENT for a file removed between the open and that
// check).
int open_regular_file(const std::string &path, int flags, unsigned mode = 0666);

// Why open_regular_file refused the file at path with the error number, in
// words: "it is a symbolic link", "it is a folder", "it is a FIFO" (a
// socket, a device; "it is not a regular file" for another kind), "it has
// more than one name (a hard link)", "it belongs to another user than
// root". Empty for an error that says nothing of what stands at the path
// (the system's text tells that one).
std::string refused_file_reason(const std::string &path, int error);

// A file of the log folders that the group or others can write (one an
// earlier program made under a umask of 0) is no longer writable by them:
// no one but its owner can forge a line of it.
void keep_writable_by_owner_only(int fd);

// read_file_content for a file in the log folders, opened as above.
bool read_regular_file(const std::string &path, std::string &out);

// True when the folder (or whatever is at the path) exists and is not owned
// by root or is writable by group or others.
bool folder_open_to_others(const std::string &path);

// Owns one descriptor and closes it when it goes or is replaced (errno is
// kept).
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor held and holds fd instead.
    void reset(int fd = -1);

private:
    int fd_;
};
