/*
 * Opens the running program's own file and keeps its path and descriptor in one handle per
 * process, guarded by a mutex. The handle owns the descriptor given to fill, and readers find -1
 * until open_self_executable has succeeded.
 */
#include "cm_selfextractable/cm_common_utility/self_executable.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "cm_selfextractable/cm_common_utility/path_utils.h"

SelfExecutable &SelfExecutable::instance()
{
    static SelfExecutable handle;
    return handle;
}

void SelfExecutable::fill(std::string path, int descriptor)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Storing the same descriptor again must not close it, or the handle would keep a dead number.
    if (descriptor_ >= 0 && descriptor_ != descriptor)
        ::close(descriptor_);
    path_ = std::move(path);
    descriptor_ = descriptor;
}

namespace {

void sleep_half_second()
{
    timespec remaining{0, 500'000'000};
    // nanosleep writes the time left into remaining, so an interrupted sleep goes on with the
    // rest.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

void open_self_executable()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return;
    int fd = -1;
    for (int attempt = 0; attempt < 20; ++attempt) {
        fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            break;
        if (errno != EPIPE)
            return;
        sleep_half_second();
    }
    if (fd < 0)
        return;
    SelfExecutable::instance().fill(utf8_path_text_lossy(exe), fd);
}
