// A process's own resident memory, for tests that bound what one piece of
// work adds to it. The rusage a parent reads of a child (ru_maxrss) counts
// what the child inherited at fork as well, which depends on what ran
// before in the test program; these read the process's own figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

// A "Vm..." field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when
// it cannot be read.
inline long status_kib(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return -1;
}

// Makes the peak resident size (VmHWM) the present one; false where the
// kernel does not allow it. Only system calls: safe in a forked child.
inline bool reset_peak_memory()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool reset = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return reset;
}

} // namespace testsupport
