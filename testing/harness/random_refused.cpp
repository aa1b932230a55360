// Runs a program with getrandom(2) refused, as a seccomp filter of a
// container or a service manager may refuse it: every call fails with the
// given error number (1: EPERM, 38: ENOSYS), in the program and in
// everything it starts.
//
//     random_refused ERRNO PROGRAM [ARGUMENT...]
#include "testing/support/refused_random.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: random_refused ERRNO PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (!testsupport::refuse_getrandom(static_cast<unsigned>(std::atoi(argv[1])))) {
        std::perror("random_refused: seccomp");
        return 125;
    }
    ::execv(argv[2], argv + 2);
    std::perror("random_refused: exec");
    return 126;
}
