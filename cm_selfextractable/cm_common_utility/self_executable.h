// The process-wide handle of the package program's own file. The payload
// archive is appended to the program, so every reader of the payload locks
// this handle, reads through its descriptor (offsets count from the start
// of the whole file) and releases the lock again.
#pragma once

#include <mutex>
#include <string>

class SelfExecutable {
public:
    // Holds the handle's mutex for its lifetime.
    class Lock {
    public:
        // The program's own path as text; empty when it could not be resolved.
        const std::string &path() const { return owner_->path_; }
        // The own file opened read-only (close-on-exec); -1 when not open.
        int descriptor() const { return owner_->descriptor_; }

    private:
        friend class SelfExecutable;
        explicit Lock(SelfExecutable &owner) : owner_(&owner), guard_(owner.mutex_) {}
        SelfExecutable *owner_;
        std::unique_lock<std::mutex> guard_;
    };

    // The one handle of the process, created empty on first use.
    static SelfExecutable &instance();

    Lock lock() { return Lock(*this); }

    // Stores the path and descriptor. The entry step calls it once before
    // anything else runs; tests may call it to point readers at a fixture.
    // A descriptor stored earlier is closed.
    void fill(std::string path, int descriptor);

private:
    SelfExecutable() = default;
    std::mutex mutex_;
    std::string path_;
    int descriptor_ = -1;
};

// Resolves the running executable (the target of /proc/self/exe), opens it
// read-only and stores both in the handle. An interrupted or busy open is
// retried; any failure leaves the handle empty without a message.
void open_self_executable();
