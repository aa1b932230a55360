// Ctrl-C of a silent run while it waits for a shell command: the package
// program passes it on to the command's process group (out of the
// terminal's foreground group, the command would not see it) and, as
// std::system would, is not ended by it itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"

namespace {

// Exit statuses of the program below.
constexpr int kCommandEndedByCtrlC = 0;
constexpr int kCommandNotEndedByIt = 1;

// The program: Ctrl-C at its default, passed on to its children as the
// package program's silent run does; runs a shell command that tells its
// process id on the pipe and then waits (bounded, should Ctrl-C never
// reach it); ends by how the command ended.
[[noreturn]] void RunProgram(int toldOn)
{
    ::signal(SIGINT, SIG_DFL);
    cmbase::PassInterruptsToChildren();
    if (::dup2(toldOn, STDOUT_FILENO) < 0)
        ::_exit(2);
    ::close(toldOn);
    const int status = cmbase::RunShellCommand("echo $$; exec sleep 20");
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT ? kCommandEndedByCtrlC : kCommandNotEndedByIt);
}

} // namespace

TEST(InterruptRules, CtrlCDuringAShellCommandIsPassedOnToIt)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0)
        RunProgram(fds[1]);
    ::close(fds[1]);
    char line[32] = {};
    const ssize_t n = ::read(fds[0], line, sizeof line - 1);
    ::close(fds[0]);
    ASSERT_GT(n, 0) << "the shell command never started";
    // the Ctrl-C a terminal sends the run's group reaches the program alone
    ASSERT_EQ(::kill(program, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status)) << "the program was ended by the Ctrl-C it passed on: " << status;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kCommandEndedByCtrlC)
        << "the shell command " << line << " ran on";
}
