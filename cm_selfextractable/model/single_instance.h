// Single-instance guard of the package program: a lock file that records the
// running process id and an abstract local socket name that only one
// process can hold at a time (binding it decides).
#pragma once

#include <cstdint>
#include <string>

class SingleInstanceGuard {
public:
    static constexpr const char *kLockFile = "/var/log/corvane/updatepackage/.lock";
    static constexpr const char *kSocketName = "Global\\CM_ZELP_43654888-901F-4DA1-BAF0-5F3CA4EAB806";

    explicit SingleInstanceGuard(std::string lock_file = kLockFile, std::string socket_name = kSocketName);

    // 0 when this process may go on, 176 when another package program runs.
    // Writes only to the debug log. The bound socket is kept open (and
    // close-on-exec) until the process ends.
    std::uint8_t acquire();

    // Removes the lock file (the caller decides whether it owns it); a
    // failure is written to the debug log.
    void release_lock_file() const;

    const std::string &lock_file() const { return lock_file_; }

private:
    // True when the process id belongs to a running package program.
    bool is_running_package_program(std::uint32_t pid) const;

    std::string lock_file_;
    std::string socket_name_;
};

// Opens the lock file with the given open flags; a link at its path is never
// followed, a FIFO never waited on, and anything but a regular file is
// refused like a file that cannot be opened. The descriptor, or -1 with
// errno set.
int open_lock_file(const std::string &path, int flags);
