/*
 * Starts programs from argument vectors and waits for them. CommandRunner::Run reports just the
 * wait status, and SetCommandRunner can swap the runner that GetCommandRunner hands out.
 * RunCapturingOutput starts its child directly, so a swapped runner does not affect it, and
 * collects the output through a pipe.
 */
#include "zlq/zlq_process.h"

#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const zlq::CommandRunner kSystemRunner;
std::atomic<const zlq::CommandRunner *> gRunner{nullptr};

// A child started as every child is (cmbase::SpawnChild): standard input
// on /dev/null, standard output on outputFd (or /dev/null when it is -1),
// standard error on /dev/null when quiet, else inherited. Returns its pid,
// or -1.
pid_t Spawn(const std::vector<std::string> &argv, int outputFd, bool quiet)
{
    cmbase::ChildLaunch launch;
    launch.input = cmbase::ChildStream::Null();
    launch.output = outputFd >= 0 ? cmbase::ChildStream::From(outputFd) : cmbase::ChildStream::Null();
    if (quiet)
        launch.error = cmbase::ChildStream::Null();
    return cmbase::SpawnChild(argv, launch);
}

// The two ends of a pipe, closed when they go.
class Pipe {
public:
    Pipe()
    {
        // Close-on-exec keeps unrelated children from holding the write end, which would delay end
        // of file. On failure both ends become -1 and ok() is false.
        if (pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~Pipe()
    {
        CloseWriteEnd();
        if (fds_[0] >= 0)
            close(fds_[0]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void CloseWriteEnd()
    {
        if (fds_[1] >= 0)
            close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

} // namespace

int zlq::CommandRunner::Run(const std::vector<std::string> &argv) const
{
    const pid_t pid = Spawn(argv, -1, false);
    return pid < 0 ? -1 : cmbase::WaitForChild(pid);
}

int zlq::RunCapturingOutput(const std::vector<std::string> &argv, std::string &output, std::size_t limit)
{
    output.clear();
    Pipe channel;
    if (!channel.ok())
        return -1;
    const pid_t pid = Spawn(argv, channel.writeEnd(), true);
    // The parent's write end must go before reading, or read would never see end of file.
    channel.CloseWriteEnd();
    if (pid < 0)
        return -1;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(channel.readEnd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The kept size never passes limit, so the subtraction cannot wrap: with limit 10 and 8
        // bytes held, a read of 5 adds 2. Reading continues past the limit so that the child does
        // not block on a full pipe.
        output.append(buffer, std::min(limit - output.size(), static_cast<std::size_t>(n)));
    }
    return cmbase::WaitForChild(pid);
}

void zlq::SetCommandRunner(const CommandRunner *runner)
{
    // Stores just the pointer, so the runner must outlive its use.
    gRunner.store(runner);
}

const zlq::CommandRunner &zlq::GetCommandRunner()
{
    const CommandRunner *runner = gRunner.load();
    return runner != nullptr ? *runner : kSystemRunner;
}

bool zlq::ExitedSuccessfully(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
