#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/tests/temp_folder.h"

extern char **environ;

namespace {

using cmbase::ChildSignalOptions;
using cmbase::ChildSignals;
using testsupport::readFile;
using testsupport::TempFolder;

constexpr unsigned long long Bit(int sig)
{
    return 1ULL << (sig - 1);
}

// glibc's two internal signals (32 and 33), which posix_spawn leaves
// ignored in every child it starts; no program uses them.
constexpr unsigned long long kGlibcInternal = Bit(32) | Bit(33);

volatile std::sig_atomic_t g_caught = 0;

void Record(int sig)
{
    g_caught = g_caught | static_cast<std::sig_atomic_t>(Bit(sig));
}

enum class Action { Default, Ignored, Handled };

// Sets the program's action for the signal for the life of the object and
// puts the earlier one back.
class ActionFor {
public:
    ActionFor(int sig, Action action) : sig_(sig)
    {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = action == Action::Ignored ? SIG_IGN : action == Action::Handled ? Record : SIG_DFL;
        ::sigaction(sig, &sa, &before_);
    }
    ~ActionFor() { ::sigaction(sig_, &before_, nullptr); }
    ActionFor(const ActionFor &) = delete;
    ActionFor &operator=(const ActionFor &) = delete;

private:
    int sig_;
    struct sigaction before_ {};
};

// The blocked and ignored masks that /proc gives for a process.
struct Masks {
    unsigned long long blocked = ~0ULL;
    unsigned long long ignored = ~0ULL;
};

Masks ParseMasks(const std::string &text)
{
    Masks masks;
    EXPECT_EQ(std::sscanf(text.c_str(), "SigBlk: %llx SigIgn: %llx", &masks.blocked, &masks.ignored), 2) << text;
    return masks;
}

char kGrep[] = "grep";
char kPattern[] = "-E";
char kLines[] = "^Sig(Blk|Ign)";
char kStatus[] = "/proc/self/status";
char *const kGrepArgs[] = {kGrep, kPattern, kLines, kStatus, nullptr};

// The masks of a forked child that applies the signals, then execs grep.
Masks MasksAfterApply(const ChildSignals &signals)
{
    TempFolder folder;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open("masks", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)
            ::_exit(126);
        signals.Apply();
        ::execvp(kGrep, kGrepArgs);
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ParseMasks(readFile("masks"));
}

// The masks of grep started with DefaultSignalsSpawnAttr.
Masks MasksOfSpawnedChild()
{
    TempFolder folder;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "masks", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, kGrep, &actions, cmbase::DefaultSignalsSpawnAttr().get(), kGrepArgs, environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ParseMasks(readFile("masks"));
}

} // namespace

// The one rule of what a child inherits: SIGINT, SIGQUIT and SIGHUP stay
// ignored where the program ignores them, the options ignore SIGINT and
// SIGHUP, everything else (handled or ignored) is back at its default, and
// nothing is blocked; a spawned child gets the same without options.
TEST(ChildSignals, WhatAChildInherits)
{
    using enum Action;
    struct Case {
        const char *name;
        Action interrupt, quit, hangUp; // the program's actions
        ChildSignalOptions options;
        unsigned long long ignored; // in the child
    };
    const Case cases[] = {
        {"at their defaults", Default, Default, Default, {}, 0},
        {"a nohup'd background job", Ignored, Ignored, Ignored, {}, Bit(SIGINT) | Bit(SIGQUIT) | Bit(SIGHUP)},
        {"handled", Handled, Handled, Handled, {}, 0},
        {"hang-up ignored on request", Handled, Default, Handled, {.ignoreHangUp = true}, Bit(SIGHUP)},
        {"both on request", Default, Ignored, Default, {true, true}, Bit(SIGINT) | Bit(SIGQUIT) | Bit(SIGHUP)},
    };
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    // ignored or handled by the program, back at their defaults in a child
    const ActionFor alarm(SIGALRM, Ignored), pipe(SIGPIPE, Ignored), user(SIGUSR1, Handled);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ActionFor interrupt(SIGINT, c.interrupt), quit(SIGQUIT, c.quit), hangUp(SIGHUP, c.hangUp);
        const Masks applied = MasksAfterApply(ChildSignals(c.options));
        EXPECT_EQ(applied.blocked, 0U);
        EXPECT_EQ(applied.ignored, c.ignored);
        if (c.options.ignoreInterrupt || c.options.ignoreHangUp)
            continue;
        const Masks spawned = MasksOfSpawnedChild();
        EXPECT_EQ(spawned.blocked, 0U);
        EXPECT_EQ(spawned.ignored & ~kGlibcInternal, c.ignored);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// SIGTERM is always taken over; SIGHUP unless the program ignores it, as
// nohup starts it.
TEST(ChildSignals, StopSignalsTakenOver)
{
    const struct {
        int sig;
        Action action;
        bool takenOver;
    } cases[] = {
        {SIGTERM, Action::Default, true}, {SIGTERM, Action::Ignored, true}, {SIGTERM, Action::Handled, true},
        {SIGHUP, Action::Default, true},  {SIGHUP, Action::Ignored, false}, {SIGHUP, Action::Handled, true},
    };
    for (const auto &c : cases) {
        const ActionFor action(c.sig, c.action);
        EXPECT_EQ(cmbase::TakesOverStopSignal(c.sig), c.takenOver) << c.sig << " " << static_cast<int>(c.action);
    }
}

// While a shell command is waited for, SIGINT and SIGQUIT are set aside
// (ignored) in the program, until the last of the commands waited for at
// once ends; the shell itself starts with the program's own actions (here
// handled: its default), not with the setting aside.
TEST(ChildSignals, InterruptsSetAsideWhileAShellCommandIsWaitedFor)
{
    TempFolder folder;
    const ActionFor interrupt(SIGINT, Action::Handled), quit(SIGQUIT, Action::Handled);
    g_caught = 0;
    // a second command waited for meanwhile, on another thread
    std::thread other([] { cmbase::RunShellCommand("touch started; while [ ! -e go ]; do sleep 0.01; done"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access("started", F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int status = cmbase::RunShellCommand("kill -INT $PPID; kill -QUIT $PPID; kill -INT $$; echo survived");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(g_caught, 0);
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN) << "set aside while the other command is waited for";
    std::FILE *go = std::fopen("go", "w");
    ASSERT_NE(go, nullptr);
    std::fclose(go);
    other.join();
    for (const int sig : {SIGINT, SIGQUIT}) {
        ::sigaction(sig, nullptr, &current);
        EXPECT_EQ(current.sa_handler, Record) << sig;
    }
    ASSERT_EQ(::raise(SIGQUIT), 0);
    EXPECT_EQ(static_cast<unsigned long long>(g_caught), Bit(SIGQUIT));
}
