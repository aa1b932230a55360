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
// is left. The run itself holds it to its very end: the lock file goes
// after its temporary folder is removed and its last line written.
//
// The name is bound before the lock file is looked at: a run that finds the
// guard held never creates or writes the lock file, which keeps naming the
// run that holds it.
//
// No run goes on without the lock on the lock file: the name is private to
// a network namespace. A lock file that cannot be written is locked through
// a descriptor opened for reading and keeps its content; one that cannot be
// opened or locked at all refuses the run.
//
// The lock is only worth something while the file locked is the one the
// path names: a run never goes on with a lock on a file that lost that
// name (one removed or replaced between its open and its lock), and a run
// leaves the file in place while another process still holds its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "cm_selfextractable/cm_file_manager/file_manager.h"

class SingleInstanceGuard {
public:
    static constexpr const char *kLockFile = "/var/log/corvane/updatepackage/.lock";
    static constexpr const char *kSocketName = "Global\\CM_ZELP_43654888-901F-4DA1-BAF0-5F3CA4EAB806";

    explicit SingleInstanceGuard(std::string lock_file = kLockFile, std::string socket_name = kSocketName);

    // 0 when this process may go on, 176 when the guard cannot be taken:
    // another package program (or a plug-in command it left running) holds
    // it, or the lock file cannot be used. Writes only to the debug log.
    // What holds the guard stays open (close-on-exec) as long as this object
    // lives.
    std::uint8_t acquire();

    // After a refused acquire: true when another process holds the guard,
    // false when it could not be taken for another reason.
    bool held_elsewhere() const { return held_elsewhere_; }
    // The processes that hold it (those that inherited it from a holder
    // count with that holder), ascending; empty when none can be seen from
    // here.
    const std::vector<pid_t> &holders() const { return holders_; }
    // Why it could not be taken when no other process holds it ("it is a
    // symbolic link", "it cannot be created: Read-only file system (os
    // error 30)", "it cannot be locked: ...").
    const std::string &refusal_reason() const { return refusal_reason_; }

    // At exit, for the run that took the guard (the caller decides whether
    // it owns it), in two steps, so that the guard is held until the run's
    // last line is written: settle_lock_file looks whether another process
    // still holds the lock (a daemon a plug-in command left running, which
    // inherited it) or it cannot be told that none does; the file then
    // stays, its content cleared, so that a run from another network
    // namespace still finds the lock held. What it finds is written to the
    // debug log. remove_lock_file, the run's very last step, then removes
    // the file unless it stays or the path no longer names the file this
    // run locked; it returns the line that tells why the file is still
    // there, empty when it went or was to stay (the debug log is gone by
    // then).
    void settle_lock_file();
    std::string remove_lock_file() const;

    // The open descriptors that hold the guard (the locked lock file when it
    // could be opened, the bound socket); empty before a successful acquire.
    std::vector<int> held_descriptors() const;

    const std::string &lock_file() const { return lock_file_; }

    // Runs between the open of the lock file and the taking of its lock
    // (tests replace the file there).
    void set_before_lock(std::function<void()> hook) { before_lock_ = std::move(hook); }

private:
    enum class LockStep { Taken, Refused, Replaced };

    // Steps on the lock file, tried again while the file is replaced under
    // them; false when another run holds the guard or the file cannot be
    // used.
    bool take_lock_file();
    LockStep try_lock_file();
    // True when the process named in the lock file holds the guard: the
    // lock on the open lock file or the instance name.
    bool holds_guard(pid_t pid, int lock_fd) const;
    // Binds the abstract name; false when it cannot be bound.
    bool bind_socket_name();
    // Records the refusals.
    void refuse_as_held(std::vector<pid_t> holders);
    void refuse_for(std::string reason);

    std::string lock_file_;
    std::string socket_name_;
    UniqueFd lock_;
    bool lock_writable_ = false;
    bool remove_at_end_ = false;
    UniqueFd socket_;
    std::function<void()> before_lock_;
    bool held_elsewhere_ = false;
    std::vector<pid_t> holders_;
    std::string refusal_reason_;
};

// Opens the lock file with the given open flags; a link at its path is never
// followed, a FIFO never waited on, and anything but a regular file with one
// name owned by root is refused like a file that cannot be opened. A file
// it creates (O_CREAT | O_EXCL) is 0644 whatever the umask. The
// descriptor, or -1 with errno set.
int open_lock_file(const std::string &path, int flags);
