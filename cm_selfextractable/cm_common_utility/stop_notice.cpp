#include "cm_selfextractable/cm_common_utility/stop_notice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/signals_blocked.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/termination.h"

namespace {

// Waits until one of the descriptors can be read; false when the wait
// itself fails.
bool wait_readable(pollfd *fds, nfds_t count)
{
    for (;;) {
        if (::poll(fds, count, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

void tell_stop_notice(const std::string &line)
{
    print_line_apart(line);
    log_to(LogTarget::All, "{}", line);
}

StopNotice::StopNotice(Teller tell) : tell_(tell)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    quit_read_.reset(ends[0]);
    quit_write_.reset(ends[1]);
    const SignalsBlocked blocked;
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error &) {
        // No thread to be had (a process limit): the stop is then told as
        // the notice goes, still before the run's own account of it.
    }
}

StopNotice::~StopNotice()
{
    if (watcher_.joinable()) {
        const ssize_t ignored = ::write(quit_write_.get(), "q", 1);
        (void)ignored;
        watcher_.join();
    }
    told_now();
}

bool StopNotice::told_now()
{
    // The watcher and the run may ask at once: the line is told once, and
    // whole before either goes on.
    const std::lock_guard<std::mutex> hold(lock_);
    if (!told_ && termination_requested()) {
        told_ = true;
        tell_(stop_notice_line());
    }
    return told_;
}

void StopNotice::watch()
{
    pollfd fds[2] = {{stop_request_descriptor(), POLLIN, 0}, {quit_read_.get(), POLLIN, 0}};
    // Without the handler's descriptor only the end of the watch is waited
    // for (poll passes over a negative descriptor).
    while (!termination_requested()) {
        if (!wait_readable(fds, 2) || (fds[1].revents & POLLIN) != 0)
            break;
        char drained[64];
        while (::read(fds[0].fd, drained, sizeof drained) > 0) {
        }
    }
    told_now();
}
