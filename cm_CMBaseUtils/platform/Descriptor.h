// A descriptor of this process, closed with its holder unless released.
#pragma once

#include <unistd.h>

#include <utility>

namespace cmbase {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) { Descriptor old(std::exchange(fd_, fd)); }

private:
    int fd_;
};

} // namespace cmbase
