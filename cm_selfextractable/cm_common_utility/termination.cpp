#include "cm_selfextractable/cm_common_utility/termination.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

volatile std::sig_atomic_t g_signal = 0;
std::atomic<unsigned> g_children_kept{0};
// The pipe by which a stop request wakes whoever waits for one: the
// recording handler writes a byte into it (a write is safe in a handler;
// neither end blocks, and a full pipe already tells the request). Made once
// and kept for the life of the process, closed in every child.
volatile std::sig_atomic_t g_wake_write = -1;
volatile std::sig_atomic_t g_wake_read = -1;

void make_wake_pipe()
{
    if (g_wake_read >= 0)
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_wake_write = ends[1];
    g_wake_read = ends[0];
}

// Whether fd is a terminal that has hung up: a terminal (a hung-up one
// answers the terminal's questions with EIO) whose reader the kernel tells
// of the hang-up (POLLHUP: the line dropped, or the other end of the
// pseudo-terminal closed). A pipe at its end is no terminal; a live
// terminal's end of input (Ctrl-D) is no hang-up.
bool terminal_hung_up(int fd)
{
    errno = 0;
    const bool terminal = ::isatty(fd) == 1 || errno == EIO;
    pollfd asked{fd, POLLIN, 0};
    return terminal && ::poll(&asked, 1, 0) == 1 && (asked.revents & POLLHUP) != 0;
}

} // namespace

void install_termination_handlers()
{
    make_wake_pipe();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = request_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (const int sig : {SIGTERM, SIGHUP})
        if (cmbase::TakesOverStopSignal(sig))
            ::sigaction(sig, &action, nullptr);
}

void request_termination(int signal_number)
{
    g_signal = signal_number;
    if (const int wake = g_wake_write; wake >= 0) {
        const int saved_errno = errno;
        const ssize_t ignored = ::write(wake, "!", 1);
        (void)ignored;
        errno = saved_errno;
    }
}

int stop_request_descriptor()
{
    return g_wake_read;
}

bool termination_requested()
{
    return g_signal != 0;
}

int termination_signal()
{
    return g_signal;
}

bool stop_signal_taken(int signal_number)
{
    struct sigaction current;
    std::memset(&current, 0, sizeof current);
    return ::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == request_termination;
}

bool record_hang_up_of_terminal(int fd)
{
    if (!stop_signal_taken(SIGHUP) || !terminal_hung_up(fd))
        return false;
    request_termination(SIGHUP);
    return true;
}

void count_child_kept_from_starting()
{
    ++g_children_kept;
}

unsigned children_kept_from_starting()
{
    return g_children_kept.load();
}

void clear_termination_request()
{
    g_signal = 0;
    char drained[64];
    if (const int wake = g_wake_read; wake >= 0)
        while (::read(wake, drained, sizeof drained) > 0) {
        }
}
