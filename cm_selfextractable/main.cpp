// Entry of the package program.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cm_selfextractable/entry/main_sequence.h"

namespace {

// Any of the standard descriptors that is not open is opened on /dev/null,
// so that no file the program opens later takes its place.
void open_missing_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    open_missing_standard_descriptors();
    std::vector<std::string> args(argv, argv + argc);
    return run_package_program(args);
}
