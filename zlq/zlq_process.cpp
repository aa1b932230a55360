#include "zlq/zlq_process.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const zlq::CommandRunner kSystemRunner;
std::atomic<const zlq::CommandRunner *> gRunner{nullptr};

// A child started with posix_spawnp: standard input on /dev/null, standard
// output on outputFd (or /dev/null when it is -1), standard error on
// /dev/null when quiet, else inherited. Returns its pid, or -1.
pid_t Spawn(const std::vector<std::string> &argv, int outputFd, bool quiet)
{
    if (argv.empty())
        return -1;
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, cmbase::DefaultSignalsSpawnAttr().get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The two ends of a pipe, closed when they go.
class Pipe {
public:
    Pipe()
    {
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
    return pid < 0 ? -1 : WaitFor(pid);
}

int zlq::RunCapturingOutput(const std::vector<std::string> &argv, std::string &output, std::size_t limit)
{
    output.clear();
    Pipe channel;
    if (!channel.ok())
        return -1;
    const pid_t pid = Spawn(argv, channel.writeEnd(), true);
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
        output.append(buffer, std::min(limit - output.size(), static_cast<std::size_t>(n)));
    }
    return WaitFor(pid);
}

void zlq::SetCommandRunner(const CommandRunner *runner)
{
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
