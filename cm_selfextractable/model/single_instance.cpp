#include "cm_selfextractable/model/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/model/guard_holders.h"

namespace {

// The most digits a process id in the lock file can have (an unsigned 32-bit
// number).
constexpr std::size_t kMaxPidDigits = 10;

// Content of the lock file as an unsigned 32-bit decimal number; 0 when it
// is anything else.
std::uint32_t parse_pid(const std::string &text)
{
    if (text.empty() || text.size() > kMaxPidDigits)
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

// True when another open of the lock file (a package program, or a plug-in
// command that inherited its descriptor) holds the advisory lock.
bool lock_held_elsewhere(int fd)
{
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// The process id the lock file names, 0 when it names none. Only the
// bytes a process id can have, and one more, are read: a longer file (a
// large or sparse one) is not a process id whatever its size.
std::uint32_t read_pid(int fd)
{
    std::string head;
    return read_descriptor_head(fd, kMaxPidDigits + 1, head) ? parse_pid(head) : 0;
}

// Takes the advisory lock for this run without waiting: 0, or the error
// number (EWOULDBLOCK when another holder has it).
int take_file_lock(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// The processes that hold the flock lock on the open file (the topmost of
// each family that shares it).
std::vector<pid_t> lock_holders(int fd)
{
    return topmost_processes(processes_holding_file_lock(file_lock_identity(fd)));
}

// What an error number of open_lock_file says about the file at the lock
// path; the operating system's text for any other error.
std::string lock_file_problem(const std::string &path, int error)
{
    const std::string reason = refused_file_reason(path, error);
    return reason.empty() ? "it cannot be opened: " + os_error_text(error) : reason;
}

// The lock file opened to hold the lock: for reading and writing, or, when
// it cannot be written (immutable, append-only, a read-only file bound over
// it), for reading only, since the lock needs no write access. Invalid,
// errno set, when it cannot be opened at all.
UniqueFd open_for_locking(const std::string &path, bool &writable)
{
    UniqueFd lock(open_lock_file(path, O_RDWR));
    writable = lock.valid();
    if (!writable) {
        log_debug("failed to open a file in write mode : {}", os_error_text(errno));
        lock = UniqueFd(open_lock_file(path, O_RDONLY));
    }
    return lock;
}

// Whether the path still names the open file (a link at the path not
// followed): the same device and inode.
bool names_open_file(const std::string &path, int fd)
{
    struct stat at_path {};
    struct stat open_file {};
    return ::fstatat(AT_FDCWD, path.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open_file) == 0 &&
           at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

// How often the lock file is looked at anew when it was replaced between
// its open and its lock.
constexpr int kLockAttempts = 10;

// Replaces the lock file's content with this process's id.
void record_pid(int fd)
{
    log_debug("open file .lock is success");
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(fd, 0) == 0 && write_all(fd, pid))
        log_debug(".lock is updated with PID: {}", pid);
    else
        log_debug("Error : {}", os_error_text(errno));
}

} // namespace

int open_lock_file(const std::string &path, int flags)
{
    // Only root writes the process id: whatever the umask, the group and
    // others can read the file but never write it. A file this open made is
    // given that mode itself, the umask having taken from it.
    const int fd = open_regular_file(path, flags, 0644);
    if (fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && ::fchmod(fd, 0644) != 0)
        log_debug("The mode of the lock file {} cannot be set: {}", path, os_error_text(errno));
    return fd;
}

SingleInstanceGuard::SingleInstanceGuard(std::string lock_file, std::string socket_name)
    : lock_file_(std::move(lock_file)), socket_name_(std::move(socket_name))
{
}

bool SingleInstanceGuard::holds_guard(pid_t pid, int lock_fd) const
{
    // This process holds neither yet (its bound name aside): a file that
    // names it is left from an earlier life of the number.
    if (pid == ::getpid())
        return false;
    // A live process counts only when it holds the lock on this file or the
    // instance name (in its own network namespace). A number reused after
    // the run that wrote it was killed, by whatever program, leaves a stale
    // lock file behind.
    return process_holds_file_lock(pid, file_lock_identity(lock_fd)) || process_holds_socket_name(pid, socket_name_);
}

std::uint8_t SingleInstanceGuard::acquire()
{
    held_elsewhere_ = false;
    holders_.clear();
    refusal_reason_.clear();
    if (!bind_socket_name())
        return 176;
    if (!take_lock_file()) {
        socket_.reset(); // refused: the name is not this run's to keep
        return 176;
    }
    return 0;
}

void SingleInstanceGuard::refuse_as_held(std::vector<pid_t> holders)
{
    held_elsewhere_ = true;
    holders_ = std::move(holders);
    log_debug("ZELP is already running and its PID is [{}]", holders_.empty() ? "0" : process_list(holders_));
}

void SingleInstanceGuard::refuse_for(std::string reason)
{
    refusal_reason_ = std::move(reason);
    log_debug("The lock file {} cannot be taken: {}", lock_file_, refusal_reason_);
}

bool SingleInstanceGuard::take_lock_file()
{
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        switch (try_lock_file()) {
        case LockStep::Taken:
            return true;
        case LockStep::Refused:
            return false;
        case LockStep::Replaced:
            log_debug("The lock file {} was replaced while it was being locked; it is looked at again", lock_file_);
            break;
        }
    }
    refuse_for("it was replaced each time it was locked");
    return false;
}

SingleInstanceGuard::LockStep SingleInstanceGuard::try_lock_file()
{
    int fd = open_lock_file(lock_file_, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) {
        ::close(fd);
    } else {
        const int create_error = errno;
        log_debug("Info : {}", os_error_text(create_error));
        const UniqueFd existing(open_lock_file(lock_file_, O_RDONLY));
        if (!existing.valid()) {
            const int open_error = errno;
            // Removed since the create found it: looked at again.
            if (open_error == ENOENT && create_error == EEXIST)
                return LockStep::Replaced;
            log_debug("Error issue with open lock file : {}", os_error_text(open_error));
            // Nothing at the path: creating the file failed for its own reason.
            refuse_for(open_error == ENOENT ? "it cannot be created: " + os_error_text(create_error)
                                            : lock_file_problem(lock_file_, open_error));
            return LockStep::Refused;
        }
        const std::uint32_t pid = read_pid(existing.get());
        if (pid != 0 && holds_guard(static_cast<pid_t>(pid), existing.get())) {
            refuse_as_held({static_cast<pid_t>(pid)});
            return LockStep::Refused;
        }
        // The process named in the file may be gone (killed) while a plug-in
        // command it started still runs and holds the lock.
        if (lock_held_elsewhere(existing.get())) {
            refuse_as_held(lock_holders(existing.get()));
            return LockStep::Refused;
        }
    }

    // No run goes on without the lock: the instance name is private to a
    // network namespace, so a run from another one (a container that shares
    // the log folder) would not see this one by its name.
    bool writable = false;
    UniqueFd lock = open_for_locking(lock_file_, writable);
    if (!lock.valid()) {
        if (errno == ENOENT)
            return LockStep::Replaced;
        refuse_for(lock_file_problem(lock_file_, errno));
        return LockStep::Refused;
    }
    if (before_lock_)
        before_lock_();
    // The lock is taken before the file is changed: a run that finds it
    // held leaves the file as the holder wrote it.
    if (const int lock_error = take_file_lock(lock.get()); lock_error != 0) {
        if (lock_error == EWOULDBLOCK)
            refuse_as_held(lock_holders(lock.get()));
        else
            refuse_for("it cannot be locked: " + os_error_text(lock_error));
        return LockStep::Refused;
    }
    // A file removed or replaced since it was opened (by a run that ended
    // meanwhile, or by hand) is no lock for anyone: the lock on it goes with
    // the descriptor, and the path is looked at again.
    if (!names_open_file(lock_file_, lock.get()))
        return LockStep::Replaced;
    // A file that cannot be written keeps whatever id it holds: the next run
    // still finds the lock held, and names from /proc the run that holds it.
    if (writable) {
        keep_writable_by_owner_only(lock.get());
        record_pid(lock.get());
    } else {
        log_debug("The lock file {} is locked for this run but keeps its content: it cannot be written", lock_file_);
    }
    lock_ = std::move(lock);
    lock_writable_ = writable;
    return LockStep::Taken;
}

bool SingleInstanceGuard::bind_socket_name()
{
    sockaddr_un address {};
    if (socket_name_.size() >= sizeof(address.sun_path)) {
        refuse_for("its instance name does not fit a socket address");
        return false;
    }
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        refuse_for("no socket can be made for its instance name: " + os_error_text(errno));
        return false;
    }
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, socket_name_.data(), socket_name_.size());
    const auto length = static_cast<socklen_t>(sizeof(address.sun_family) + 1 + socket_name_.size());
    if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        if (errno == EADDRINUSE)
            refuse_as_held(topmost_processes(processes_holding_socket_name(socket_name_)));
        else
            refuse_for("its instance name cannot be bound: " + os_error_text(errno));
        return false;
    }
    // The socket stays open: it holds the name until the process (and every
    // plug-in command that inherited it) has ended.
    socket_ = std::move(sock);
    return true;
}

std::vector<int> SingleInstanceGuard::held_descriptors() const
{
    std::vector<int> fds;
    for (const UniqueFd *fd : {&lock_, &socket_})
        if (fd->valid())
            fds.push_back(fd->get());
    return fds;
}

void SingleInstanceGuard::settle_lock_file()
{
    remove_at_end_ = false;
    if (!lock_.valid())
        return;
    // A process that still holds the lock shares this run's open of the
    // file: removing the file would leave that lock on a file without a
    // name, and a run that creates the file anew would not see it. Only
    // this run's own family can hold it, so none that is gone now comes
    // back before the file is removed.
    const std::string identity = file_lock_identity(lock_.get());
    const std::vector<pid_t> holders = topmost_processes(processes_holding_file_lock(identity));
    const bool told = process_holds_file_lock(::getpid(), identity);
    if (holders.empty() && told) {
        remove_at_end_ = true;
        return;
    }
    if (!holders.empty())
        log_debug("The lock file {} stays: its lock is still held by {}", lock_file_, process_list(holders));
    else
        log_debug("The lock file {} stays: /proc does not tell which processes hold its lock", lock_file_);
    if (!lock_writable_ || ::ftruncate(lock_.get(), 0) != 0)
        log_debug("The lock file {} keeps its content: it cannot be written", lock_file_);
}

std::string SingleInstanceGuard::remove_lock_file() const
{
    if (!remove_at_end_)
        return {};
    if (!names_open_file(lock_file_, lock_.get()))
        return fmt::format("The lock file {} is left as it is: it is no longer the file this run locked", lock_file_);
    if (::unlink(lock_file_.c_str()) != 0)
        return fmt::format("Failed to delete lock file with error : {}", os_error_text(errno));
    return {};
}
