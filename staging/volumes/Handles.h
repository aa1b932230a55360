// Small holders of C resources used inside the host-volume layer.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace hostvolumes {

// A descriptor closed when the holder goes.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A directory listing closed when the holder goes.
class DirectoryHandle {
public:
    explicit DirectoryHandle(const std::string &path) : dir_(::opendir(path.c_str())) {}
    ~DirectoryHandle()
    {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    DirectoryHandle(const DirectoryHandle &) = delete;
    DirectoryHandle &operator=(const DirectoryHandle &) = delete;
    DIR *get() const { return dir_; }

private:
    DIR *dir_;
};

} // namespace hostvolumes
