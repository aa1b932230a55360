/* Stands in front of the engine in bench/silent_update_bench.py (compiled
 * there with cc, statically, to keep its own start small; the benchmark
 * measures that start apart): it runs the real engine beside it
 * ("./Runvex.real") with the same arguments, environment and descriptors,
 * and appends to TIMES_FILE
 *
 *   i-start / u-start SECONDS    wall clock just before the engine starts
 *   i-cpu / u-cpu USER SYSTEM    the engine's rusage (wait4)
 *   i-end / u-end SECONDS        wall clock just after it was reaped
 *
 * ("u" for an update run, "-u" among the arguments; "i" otherwise). Before
 * the inventory run it also records the extraction's own time stamps, read
 * with statx(2): the birth time of the working folder (the extraction
 * folder, made right before the first member is written) as x-start and the
 * modification time of the last member written as x-end; and the package
 * program's CPU time so far (all its threads, from /proc/PID/stat, in
 * nanoseconds, to the clock tick) as pre-cpu. Its exit status is the engine's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef TIMES_FILE
#define TIMES_FILE "/var/lib/corvane/bench-times.txt"
#endif
#ifndef LAST_MEMBER
#define LAST_MEMBER "payload/demo_backplane_1.2.0.img"
#endif
#define ENGINE "./Runvex.real"

extern char **environ;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static double file_time(const char *path, int birth)
{
    struct statx sx;
    if (statx(AT_FDCWD, path, 0, birth ? STATX_BTIME : STATX_MTIME, &sx) != 0)
        return 0;
    const struct statx_timestamp *t = birth ? &sx.stx_btime : &sx.stx_mtime;
    return t->tv_sec + t->tv_nsec / 1e9;
}

/* The package program's CPU time so far in nanoseconds: user and system
 * time of all its threads, the ended extraction threads included
 * (/proc/PID/stat, in clock ticks). */
static unsigned long long parent_cpu_time(void)
{
    char path[64];
    char text[1024] = "";
    snprintf(path, sizeof path, "/proc/%d/stat", (int)getppid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof text - 1);
        text[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    /* the fields after the command name: state is the 3rd, utime the 14th */
    const char *p = strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (p == NULL || sscanf(p + 2, "%*c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime, &stime) != 2)
        return 0;
    return (utime + stime) * 1000000000ULL / (unsigned long long)sysconf(_SC_CLK_TCK);
}

int main(int argc, char **argv)
{
    (void)argc;
    char mode = 'i';
    for (char **a = argv + 1; *a != NULL; ++a)
        if (strcmp(*a, "-u") == 0)
            mode = 'u';
    char text[512];
    int len = 0;
    if (mode == 'i')
        len = snprintf(text, sizeof text, "x-start %.9f\nx-end %.9f\npre-cpu %llu\n", file_time(".", 1),
                       file_time(LAST_MEMBER, 0), parent_cpu_time());

    argv[0] = (char *)ENGINE;
    const double start = now();
    pid_t pid;
    int status = 0;
    struct rusage ru = {0};
    const int rc = posix_spawn(&pid, ENGINE, NULL, NULL, argv, environ);
    if (rc == 0)
        wait4(pid, &status, 0, &ru);
    const double end = now();

    len += snprintf(text + len, sizeof text - len, "%c-start %.9f\n%c-cpu %ld.%06ld %ld.%06ld\n%c-end %.9f\n", mode,
                    start, mode, (long)ru.ru_utime.tv_sec, (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec,
                    (long)ru.ru_stime.tv_usec, mode, end);
    int fd = open(TIMES_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, text, len);
        (void)w;
        close(fd);
    }
    if (rc != 0)
        return 127;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
