/* Times one program for bench/extract_bench.py, as /usr/bin/time -f
 * "LABEL %e %M %U %S" -a -o TIMES does, but to the microsecond (GNU time
 * prints in steps of 10 ms, 5 to 10 % of a run the benchmark compares):
 *
 *   run_timer TIMES LABEL PROGRAM [ARGUMENT...]
 *
 * runs PROGRAM (looked up on PATH) with the arguments, and appends
 * "LABEL WALL KIB USER SYSTEM" to TIMES: wall seconds on the monotonic
 * clock, the peak resident set size in KiB, user and system seconds (the
 * program's rusage from wait4). Linked statically, so that its own start
 * and its memory, which the program's peak starts from, stay small. Its
 * exit status is the program's (128 + the signal that ended it; 127 when
 * it cannot be started). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: run_timer TIMES LABEL PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    pid_t pid;
    int status = 0;
    struct rusage ru = {0};
    const double start = now();
    const int rc = posix_spawnp(&pid, argv[3], NULL, NULL, argv + 3, environ);
    if (rc == 0)
        while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
        }
    const double wall = now() - start;
    if (rc != 0) {
        fprintf(stderr, "run_timer: %s cannot be started\n", argv[3]);
        return 127;
    }
    char text[512];
    const int len = snprintf(text, sizeof text, "%s %.6f %ld %ld.%06ld %ld.%06ld\n", argv[2], wall, ru.ru_maxrss,
                             (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec,
                             (long)ru.ru_stime.tv_usec);
    const int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text, len) != len) {
        perror(argv[1]);
        return 127;
    }
    close(fd);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
