// Runs a program with a system call refused by a seccomp filter, as a
// container's or a service manager's filter (or a process limit) may
// refuse it: every call fails with the given error number, in the program
// and in everything it starts. Built as two programs:
//
//     random_refused ERRNO PROGRAM [ARGUMENT...]     getrandom(2) (1: EPERM, 38: ENOSYS)
//     processes_refused ERRNO PROGRAM [ARGUMENT...]  every new process (11: EAGAIN, 1: EPERM)
#include "testing/support/refused_calls.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#if defined(REFUSE_PROCESSES)
#define REFUSING "processes_refused"
#define REFUSE testsupport::refuse_process_creation
#else
#define REFUSING "random_refused"
#define REFUSE testsupport::refuse_getrandom
#endif

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: " REFUSING " ERRNO PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    if (!REFUSE(static_cast<unsigned>(std::atoi(argv[1])))) {
        std::perror(REFUSING ": seccomp");
        return 125;
    }
    ::execv(argv[2], argv + 2);
    std::perror(REFUSING ": exec");
    return 126;
}
