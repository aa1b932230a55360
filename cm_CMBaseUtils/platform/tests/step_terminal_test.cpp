#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "cm_CMBaseUtils/platform/StepTerminal.h"

namespace {

using cmbase::StepTerminalModes;
using cmbase::StoppedStepWatch;

// Runs the body in a child that leads a session of its own, a new
// pseudo-terminal its controlling terminal (its group the terminal's
// foreground, as a run typed at a shell); the body's result is the child's
// exit status, and a child that does not end within the bound fails.
int AtATerminal(const std::function<int(int terminal, int master)> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::setsid();
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            ::_exit(90);
        const int terminal = ::open(::ptsname(master), O_RDWR); // becomes the controlling terminal
        if (terminal < 0)
            ::_exit(91);
        ::_exit(body(terminal, master));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A step in a process group of its own, with SIGTTIN and SIGTTOU ignored
// as every step starts; it runs the work and ends with exit status 0.
pid_t StartStep(const std::function<void()> &work)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::signal(SIGTTIN, SIG_IGN);
        ::signal(SIGTTOU, SIG_IGN);
        work();
        ::_exit(0);
    }
    ::setpgid(pid, pid);
    return pid;
}

// Takes SIGTTIN back to its default and reads the terminal: the terminal's
// job control stops it in the background.
void ReadTheTerminal(int terminal)
{
    ::signal(SIGTTIN, SIG_DFL);
    char c = 0;
    const ssize_t n = ::read(terminal, &c, 1);
    static_cast<void>(n);
}

// Looks (every 100 ms, at most 5 s) until the watch has ended a process.
void LookUntilEnded(StoppedStepWatch &watch)
{
    for (int i = 0; i < 50 && watch.Ended().empty(); ++i) {
        watch.Look();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

TEST(StoppedStepWatch, EndsAStepStoppedByTheTerminalsJobControl)
{
    EXPECT_EQ(AtATerminal([](int terminal, int) {
                  const pid_t step = StartStep([terminal] { ReadTheTerminal(terminal); });
                  StoppedStepWatch watch(step);
                  if (!watch.Active())
                      return 1;
                  LookUntilEnded(watch);
                  int status = 0;
                  ::waitpid(step, &status, 0);
                  if (watch.Ended().size() != 1 || watch.Ended()[0].pid != step)
                      return 2;
                  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 3;
              }),
              0);
}

TEST(StoppedStepWatch, EndsAProcessOfTheStepStoppedInAGroupOfItsOwn)
{
    // The step starts a job of its own (as "set -m" in a script does) that
    // stops; the step waits for it. The job is ended, and the step, seeing
    // it killed, ends by itself.
    EXPECT_EQ(AtATerminal([](int terminal, int) {
                  const pid_t step = StartStep([terminal] {
                      const pid_t job = ::fork();
                      if (job == 0) {
                          ::setpgid(0, 0);
                          ReadTheTerminal(terminal);
                          ::_exit(0);
                      }
                      int status = 0;
                      ::waitpid(job, &status, 0);
                      ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 7 : 8);
                  });
                  StoppedStepWatch watch(step);
                  LookUntilEnded(watch);
                  int status = 0;
                  ::waitpid(step, &status, 0);
                  if (watch.Ended().size() != 1 || watch.Ended()[0].pid == step)
                      return 2;
                  return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : 3;
              }),
              0);
}

TEST(StoppedStepWatch, LeavesAStopOfSigstopToWhoeverSentIt)
{
    // Stopped with SIGTTIN and SIGTTOU ignored, only SIGSTOP can have
    // stopped it (a debugger's stop): it is left stopped.
    EXPECT_EQ(AtATerminal([](int, int) {
                  const pid_t step = StartStep([] { ::raise(SIGSTOP); });
                  StoppedStepWatch watch(step);
                  for (int i = 0; i < 5; ++i) {
                      watch.Look();
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  }
                  const bool left = watch.Ended().empty();
                  ::kill(step, SIGKILL);
                  ::waitpid(step, nullptr, 0);
                  return left ? 0 : 1;
              }),
              0);
}

TEST(StoppedStepWatch, InactiveWithoutAControllingTerminal)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::_exit(StoppedStepWatch(::getpid()).Active() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whether the terminal echoes what is typed.
bool Echoes(int terminal)
{
    struct termios modes {};
    ::tcgetattr(terminal, &modes);
    return (modes.c_lflag & ECHO) != 0;
}

// A step that turns the terminal's echo off and ends; the modes after its
// guard went, where the run cut it or not.
int EchoAfterAStep(bool cut)
{
    return AtATerminal([cut](int terminal, int) {
        if (!Echoes(terminal))
            return 1;
        {
            StepTerminalModes modes;
            const pid_t step = StartStep([terminal] {
                struct termios off {};
                ::tcgetattr(terminal, &off);
                off.c_lflag &= ~static_cast<tcflag_t>(ECHO);
                ::tcsetattr(terminal, TCSANOW, &off);
            });
            modes.Started(step);
            ::waitpid(step, nullptr, 0);
            if (Echoes(terminal))
                return 2;
            if (cut)
                modes.StepCut();
        }
        return Echoes(terminal) ? 10 : 20;
    });
}

TEST(StepTerminalModes, ModesOfACutStepArePutBack)
{
    EXPECT_EQ(EchoAfterAStep(true), 10);
}

TEST(StepTerminalModes, AStepThatEndsByItselfKeepsWhatItSet)
{
    EXPECT_EQ(EchoAfterAStep(false), 20);
}

TEST(StepTerminalModes, TheForegroundIsTakenBackAndTypedInputDropped)
{
    // The step makes its own group the terminal's foreground and ends; the
    // operator typed a line meanwhile.
    EXPECT_EQ(AtATerminal([](int terminal, int master) {
                  {
                      StepTerminalModes modes;
                      const pid_t step = StartStep([terminal] { ::tcsetpgrp(terminal, ::getpgrp()); });
                      modes.Started(step);
                      ::waitpid(step, nullptr, 0);
                      if (::tcgetpgrp(terminal) == ::getpgrp())
                          return 1;
                      if (::write(master, "secret\n", 7) != 7)
                          return 4;
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  }
                  if (::tcgetpgrp(terminal) != ::getpgrp())
                      return 2;
                  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
                  char line[16];
                  return ::read(terminal, line, sizeof line) < 0 && errno == EAGAIN ? 0 : 3;
              }),
              0);
}

TEST(StepTerminalModes, ARunInTheBackgroundLeavesTheTerminalAlone)
{
    // The run's group is not the foreground: nothing is put back, nothing
    // dropped, and the run is never stopped (SIGTTOU at its default here).
    EXPECT_EQ(AtATerminal([](int terminal, int master) {
                  const pid_t run = ::fork();
                  if (run == 0) {
                      ::setpgid(0, 0);
                      ::signal(SIGTTOU, SIG_DFL);
                      {
                          StepTerminalModes modes;
                          const pid_t step = StartStep([] {});
                          modes.Started(step);
                          ::waitpid(step, nullptr, 0);
                          modes.StepCut();
                          if (::write(master, "kept\n", 5) != 5)
                              ::_exit(4);
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                      }
                      ::_exit(0);
                  }
                  int status = 0;
                  ::waitpid(run, &status, WUNTRACED);
                  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                      ::kill(run, SIGKILL);
                      ::waitpid(run, nullptr, 0);
                      return 1;
                  }
                  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
                  char line[16];
                  return ::read(terminal, line, sizeof line) == 5 ? 0 : 2;
              }),
              0);
}

} // namespace
