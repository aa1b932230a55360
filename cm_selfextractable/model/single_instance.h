// Single-instance guard of the package program: a lock file that records the
// running process id and an abstract local socket name that only one
// process can hold at a time (binding it decides).
//
// The guard covers the whole run, the plug-in commands included: the lock
// file stays open with an advisory lock on it, and both that descriptor and
// the bound socket are handed down to every plug-in command the program
// starts (the engine, install-phase commands, the rollback program). So
// while any of them still runs, also after the package program itself was
// killed, the name stays bound and the lock stays taken, and a second
// package program is refused; the next run takes over only when no holder
// is left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cm_selfextractable/cm_file_manager/file_manager.h"

class SingleInstanceGuard {
public:
    static constexpr const char *kLockFile = "/var/log/corvane/updatepackage/.lock";
    static constexpr const char *kSocketName = "Global\\CM_ZELP_43654888-901F-4DA1-BAF0-5F3CA4EAB806";

    explicit SingleInstanceGuard(std::string lock_file = kLockFile, std::string socket_name = kSocketName);

    // 0 when this process may go on, 176 when another package program (or a
    // plug-in command it left running) holds the guard. Writes only to the
    // debug log. What holds the guard stays open (close-on-exec) as long as
    // this object lives.
    std::uint8_t acquire();

    // Removes the lock file (the caller decides whether it owns it); a
    // failure is written to the debug log.
    void release_lock_file() const;

    // The open descriptors that hold the guard (the locked lock file when it
    // could be opened, the bound socket); empty before a successful acquire.
    std::vector<int> held_descriptors() const;

    const std::string &lock_file() const { return lock_file_; }

private:
    // Steps on the lock file; false when another run holds the guard.
    bool take_lock_file();
    // True when the process id belongs to a running package program.
    bool is_running_package_program(std::uint32_t pid) const;
    // Binds the abstract name; 0 or 176.
    std::uint8_t bind_socket_name();

    std::string lock_file_;
    std::string socket_name_;
    UniqueFd lock_;
    UniqueFd socket_;
};

// Opens the lock file with the given open flags; a link at its path is never
// followed, a FIFO never waited on, and anything but a regular file with one
// name owned by root is refused like a file that cannot be opened. The
// descriptor, or -1 with errno set.
int open_lock_file(const std::string &path, int flags);
