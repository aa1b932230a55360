/* Preloaded into the package program by bench/silent_update_bench.py
 * --timeline (built as build/bench/libwrite_timeline.so): records, on the
 * program's own clock, when it starts running its own code (this library's
 * constructor), each write(2) with the first bytes written (every log
 * message is one write), each unlinkat(2) before and after, and when it
 * finishes (this library's destructor, after the program's own); at exit
 * it appends them to TIMELINE_FILE, one line each:
 *
 *   PID SECONDS KIND FD TEXT
 *
 * KIND is start, write, unlink, unlinked or end; TEXT is at most 60 bytes
 * with line ends shown as "|". Recording takes a clock read and a copy, so
 * that the timeline costs the program next to nothing. Children started
 * with the same environment record their own lines. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef TIMELINE_FILE
#define TIMELINE_FILE "/var/lib/corvane/bench-timeline.txt"
#endif

enum { kMaxEvents = 8192, kTextBytes = 60 };

static struct {
    double seconds;
    const char *kind;
    int fd;
    char text[kTextBytes + 1];
} events[kMaxEvents];
static int count;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void record(const char *kind, int fd, const char *bytes, size_t length)
{
    /* any thread may write: each record claims its own slot */
    const int slot = __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
    if (slot >= kMaxEvents)
        return;
    events[slot].seconds = now();
    events[slot].kind = kind;
    events[slot].fd = fd;
    const size_t n = length < kTextBytes ? length : kTextBytes;
    for (size_t i = 0; i < n; ++i)
        events[slot].text[i] = bytes[i] == '\n' ? '|' : bytes[i];
    events[slot].text[n] = '\0';
}

ssize_t write(int fd, const void *bytes, size_t length)
{
    record("write", fd, bytes, length);
    return syscall(SYS_write, fd, bytes, length);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    record("unlink", dirfd, path, strlen(path));
    const int rc = (int)syscall(SYS_unlinkat, dirfd, path, flags);
    record("unlinked", dirfd, path, strlen(path));
    return rc;
}

__attribute__((constructor)) static void started(void) { record("start", -1, "", 0); }

__attribute__((destructor)) static void finished(void)
{
    record("end", -1, "", 0);
    const int out = open(TIMELINE_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    char line[160];
    const int recorded = count < kMaxEvents ? count : kMaxEvents;
    for (int i = 0; i < recorded; ++i) {
        const int n = snprintf(line, sizeof line, "%d %.6f %s %d %s\n", (int)getpid(), events[i].seconds,
                               events[i].kind, events[i].fd, events[i].text);
        if (n > 0)
            syscall(SYS_write, out, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1));
    }
    close(out);
}
