#include "cm_selfextractable/model/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace {

std::string error_text(int err)
{
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Content of the lock file as an unsigned 32-bit decimal number; 0 when it
// is anything else.
std::uint32_t parse_pid(const std::string &text)
{
    if (text.empty() || text.size() > 10)
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

} // namespace

int open_lock_file(const std::string &path, int flags)
{
    return open_regular_file(path, flags, 0666);
}

SingleInstanceGuard::SingleInstanceGuard(std::string lock_file, std::string socket_name)
    : lock_file_(std::move(lock_file)), socket_name_(std::move(socket_name))
{
}

bool SingleInstanceGuard::is_running_package_program(std::uint32_t pid) const
{
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0)
        return false;
    // A live process id counts only when it runs a package program: its
    // executable is our own file or carries our file name. A number reused
    // by another program leaves a stale lock file behind.
    std::error_code ec;
    const std::filesystem::path theirs = std::filesystem::read_symlink(proc + "/exe", ec);
    if (ec)
        return false;
    const std::filesystem::path ours = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return false;
    if (theirs.filename() == ours.filename())
        return true;
    struct stat a {}, b {};
    return ::stat((proc + "/exe").c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::uint8_t SingleInstanceGuard::acquire()
{
    int fd = open_lock_file(lock_file_, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) {
        ::close(fd);
    } else {
        log_debug("Info : {}", error_text(errno));
        fd = open_lock_file(lock_file_, O_RDONLY);
        if (fd < 0) {
            log_debug("Error issue with open lock file : {}", error_text(errno));
            return 176;
        }
        std::string content;
        const bool read_ok = read_descriptor(fd, content);
        ::close(fd);
        const std::uint32_t pid = read_ok ? parse_pid(content) : 0;
        if (pid != 0 && is_running_package_program(pid)) {
            log_debug("ZELP is already running and its PID is [{}]", pid);
            return 176;
        }
    }

    fd = open_lock_file(lock_file_, O_WRONLY | O_TRUNC);
    if (fd < 0) {
        log_debug("failed to open a file in write mode : {}", error_text(errno));
    } else {
        log_debug("open file .lock is success");
        const std::string pid = std::to_string(::getpid());
        std::size_t done = 0;
        int write_error = 0;
        while (done < pid.size()) {
            const ssize_t n = ::write(fd, pid.data() + done, pid.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                write_error = errno;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (write_error == 0)
            log_debug(".lock is updated with PID: {}", pid);
        else
            log_debug("Error : {}", error_text(write_error));
        ::close(fd);
    }

    sockaddr_un address {};
    if (socket_name_.size() >= sizeof(address.sun_path))
        return 176;
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return 176;
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, socket_name_.data(), socket_name_.size());
    const auto length = static_cast<socklen_t>(sizeof(address.sun_family) + 1 + socket_name_.size());
    if (::bind(sock, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        ::close(sock);
        return 176;
    }
    // The socket stays open: it holds the name until the process ends.
    return 0;
}

void SingleInstanceGuard::release_lock_file() const
{
    if (::unlink(lock_file_.c_str()) != 0)
        log_debug("Failed to delete lock file with error : {}", error_text(errno));
}
