// What a module does when it starts its tools, as a shared object that a
// host loads as the engine loads a module (bench/child_start_bench.cpp):
// rounds of system(), popen() and pclose(), posix_spawn(), fork() and
// execv(), and the disposition calls around a tool that must not be cut.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int RunRounds(int rounds)
{
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char command[] = "exit 0";
    char *argv[] = {shell, option, command, nullptr};
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        // a tool shielded from SIGTERM by the module, then the old
        // disposition back
        const sighandler_t old = ::signal(SIGTERM, SIG_IGN);
        failures += std::system(command) != 0;
        ::signal(SIGTERM, old);
        if (FILE *stream = ::popen(command, "r"))
            failures += ::pclose(stream) != 0;
        else
            ++failures;
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) == 0)
            failures += ::waitpid(pid, &status, 0) != pid || status != 0;
        else
            ++failures;
        pid = ::fork();
        if (pid == 0) {
            ::execv(shell, argv);
            ::_exit(127);
        }
        failures += pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0;
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
    }
    return failures;
}
