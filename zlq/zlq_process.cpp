#include "zlq/zlq_process.h"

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

} // namespace

int zlq::CommandRunner::Run(const std::vector<std::string> &argv) const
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
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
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
