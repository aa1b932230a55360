#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"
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

// The masks of grep started with SpawnChild, its output in a file.
Masks MasksOfSpawnedChild(ChildSignalOptions options)
{
    TempFolder folder;
    const int out = ::open("masks", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    cmbase::ChildLaunch launch;
    launch.output = cmbase::ChildStream::From(out);
    launch.signals = options;
    const pid_t pid = cmbase::SpawnChild(kGrep, kGrepArgs, launch);
    ::close(out);
    EXPECT_GT(pid, 0) << std::strerror(errno);
    const int status = cmbase::WaitForChild(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return ParseMasks(readFile("masks"));
}

} // namespace

// The one rule of what a child inherits: SIGTERM and SIGHUP ignored only
// where the program ignores them (a run started under nohup), at their
// default where it takes them over (what the child starts must be able to
// end its own helpers with them), SIGINT and SIGQUIT ignored where the
// program ignores them, SIGINT ignored on request, everything else
// (handled or ignored) back at its default, and nothing blocked but the
// stop signals where asked (the engine); a child started with SpawnChild
// gets the same.
TEST(ChildSignals, WhatAChildInherits)
{
    using enum Action;
    struct Case {
        const char *name;
        Action interrupt, quit, hangUp, terminate; // the program's actions
        ChildSignalOptions options;
        unsigned long long ignored; // in the child
        unsigned long long blocked = 0;
    };
    const unsigned long long stops = Bit(SIGHUP) | Bit(SIGTERM);
    const ChildSignalOptions noInterrupt{.ignoreInterrupt = true};
    const ChildSignalOptions engine{.blockStopSignals = true};
    const Case cases[] = {
        {"at their defaults", Default, Default, Default, Default, {}, 0},
        {"a nohup'd background job", Ignored, Ignored, Ignored, Default, {}, Bit(SIGINT) | Bit(SIGQUIT) | Bit(SIGHUP)},
        {"handled, as the package program does", Handled, Handled, Handled, Handled, {}, 0},
        {"interrupt ignored on request", Handled, Default, Handled, Handled, noInterrupt, Bit(SIGINT)},
        {"started with both stop signals ignored", Default, Ignored, Ignored, Ignored, noInterrupt,
         Bit(SIGINT) | Bit(SIGQUIT) | stops},
        {"only one stop signal ignored", Default, Default, Handled, Ignored, {}, Bit(SIGTERM)},
        {"the engine, stop signals blocked", Default, Default, Handled, Handled, engine, 0, stops},
        {"the engine under nohup", Default, Default, Ignored, Handled, engine, Bit(SIGHUP), stops},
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
        const ActionFor interrupt(SIGINT, c.interrupt), quit(SIGQUIT, c.quit), hangUp(SIGHUP, c.hangUp),
            terminate(SIGTERM, c.terminate);
        const Masks applied = MasksAfterApply(ChildSignals(c.options));
        EXPECT_EQ(applied.blocked, c.blocked);
        EXPECT_EQ(applied.ignored, c.ignored);
        const Masks spawned = MasksOfSpawnedChild(c.options);
        EXPECT_EQ(spawned.blocked, c.blocked);
        EXPECT_EQ(spawned.ignored, c.ignored);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// SIGTERM and SIGHUP are taken over unless the program ignores them, as
// nohup starts it (SIGHUP) and the package program every child (both).
TEST(ChildSignals, StopSignalsTakenOver)
{
    const struct {
        int sig;
        Action action;
        bool takenOver;
    } cases[] = {
        {SIGTERM, Action::Default, true}, {SIGTERM, Action::Ignored, false}, {SIGTERM, Action::Handled, true},
        {SIGHUP, Action::Default, true},  {SIGHUP, Action::Ignored, false},  {SIGHUP, Action::Handled, true},
        {SIGINT, Action::Default, false}, {SIGUSR1, Action::Handled, false},
    };
    for (const auto &c : cases) {
        const ActionFor action(c.sig, c.action);
        EXPECT_EQ(cmbase::TakesOverStopSignal(c.sig), c.takenOver) << c.sig << " " << static_cast<int>(c.action);
    }
}

// While a shell command is waited for, SIGINT and SIGQUIT are left to it:
// the program's own handler does not run (they are taken and dropped, not
// ignored), until the last of the commands waited for at once ends; the
// shell itself starts with the program's own actions (here handled: its
// default).
TEST(SpawnChild, InterruptsLeftToTheShellWhileItIsWaitedFor)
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
    EXPECT_NE(current.sa_handler, Record) << "left to the other command while it is waited for";
    EXPECT_NE(current.sa_handler, SIG_IGN) << "not ignored: a child started meanwhile would inherit that";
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

// A helper forked while another thread waits for a shell command: none of
// the waits is its own, so it has the program's own actions of SIGINT and
// SIGQUIT back (the fork handler), and a command of its own runs and puts
// them back again.
TEST(SpawnChild, AHelperForkedDuringAWaitHasTheProgramsOwnInterrupts)
{
    TempFolder folder;
    const ActionFor interrupt(SIGINT, Action::Handled), quit(SIGQUIT, Action::Handled);
    std::thread other([] { cmbase::RunShellCommand("touch started; while [ ! -e go ]; do sleep 0.01; done"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access("started", F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const pid_t helper = ::fork();
    if (helper == 0) {
        // the exit status: a bit for each rule broken
        int broken = 0;
        struct sigaction current {};
        for (const int sig : {SIGINT, SIGQUIT})
            if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != Record)
                broken |= 1;
        if (cmbase::RunShellCommand("exit 3") != 3 << 8)
            broken |= 2;
        if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler != Record)
            broken |= 4;
        ::_exit(broken);
    }
    ASSERT_GT(helper, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    std::FILE *go = std::fopen("go", "w");
    ASSERT_NE(go, nullptr);
    std::fclose(go);
    other.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

namespace {

// Reads a pipe to its end.
std::string ReadToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Runs the shell text through SpawnChild with the launch, its standard
// output on a pipe unless the launch names another: what it printed and
// its wait status.
struct Ran {
    std::string output;
    int status = -1;
};

Ran RunShell(const std::string &text, cmbase::ChildLaunch launch = {})
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (launch.output.kind == cmbase::ChildStream::Kind::Inherited)
        launch.output = cmbase::ChildStream::From(fds[1]);
    const pid_t pid = cmbase::SpawnChild({"sh", "-c", text}, launch);
    ::close(fds[1]);
    Ran ran;
    ran.output = ReadToEnd(fds[0]);
    ::close(fds[0]);
    EXPECT_GT(pid, 0) << std::strerror(errno);
    if (pid > 0)
        ran.status = cmbase::WaitForChild(pid);
    return ran;
}

} // namespace

// The standard descriptors as the launch asks (a descriptor of the parent
// or /dev/null, else the parent's own), of the parent's other descriptors
// only those it keeps open for the child, the program found on PATH, its
// environment and working folder.
TEST(SpawnChild, StreamsDescriptorsEnvironmentAndFolder)
{
    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_GE(other, 0);
    cmbase::ChildLaunch launch;
    launch.input = cmbase::ChildStream::Null();
    launch.error = cmbase::ChildStream::Null();
    launch.keepOpen = &kept;
    launch.keepOpenCount = 1;
    const std::string fds = std::to_string(kept) + " " + std::to_string(other);
    Ran ran = RunShell("readlink /proc/self/fd/0 /proc/self/fd/2; echo out; echo err >&2; cat; for fd in " + fds +
                           "; do [ -e /proc/self/fd/$fd ] && echo $fd; done; exit 0",
                       launch);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "/dev/null\n/dev/null\nout\n" + std::to_string(kept) + "\n");
    EXPECT_TRUE(::fcntl(kept, F_GETFD) & FD_CLOEXEC) << "the parent's own descriptor stays close-on-exec";
    ::close(kept);
    ::close(other);

    char variable[] = "CHILD_TEST=given";
    char *environment[] = {variable, nullptr};
    launch = {};
    launch.environment = environment;
    launch.folder = "/";
    ran = RunShell(R"(echo "$CHILD_TEST" "$PWD" "${HOME-none}")", launch);
    EXPECT_EQ(ran.output, "given / none\n"); // only the environment given
}

// A descriptor handed on that is itself 0, 1 or 2 (a program started with
// some of them closed) is not lost to the others being made.
TEST(SpawnChild, SourcesAmongTheStandardDescriptors)
{
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0) {
        // the pipe's writing end as descriptor 0 only
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::dup2(fds[1], 0) != 0 || ::close(fds[1]) != 0)
            ::_exit(2);
        cmbase::ChildLaunch launch;
        launch.input = cmbase::ChildStream::Null();   // made first, onto 0 ...
        launch.output = cmbase::ChildStream::From(0); // ... where the output comes from
        const pid_t pid = cmbase::SpawnChild({"sh", "-c", "echo through"}, launch);
        ::close(0);
        if (pid < 0)
            ::_exit(3);
        char buffer[64] = {};
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
        ::_exit(cmbase::WaitForChild(pid) == 0 && n > 0 && std::strcmp(buffer, "through\n") == 0 ? 0 : 4);
    }
    const int status = cmbase::WaitForChild(tester);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A program that cannot be started gives -1 and the reason in errno, from
// the search of PATH or from the child's exec, whose child is reaped.
TEST(SpawnChild, ReasonsItCannotStart)
{
    TempFolder folder;
    testsupport::writeFile("not-runnable", "#!/bin/sh\n");
    testsupport::writeFile("no-program", "neither a script nor a program\n");
    ASSERT_EQ(::chmod("no-program", 0755), 0);
    ASSERT_EQ(::mkdir("folder", 0755), 0);
    const std::string &here = folder.path();
    struct Case {
        std::string program;
        const char *folder;
        int error;
    } cases[] = {
        {"no-such-program-of-the-test", nullptr, ENOENT}, {here + "/missing", nullptr, ENOENT},
        {here + "/not-runnable", nullptr, EACCES},        {here + "/folder", nullptr, EACCES},
        {here + "/no-program", nullptr, ENOEXEC},         {"sh", "/no/such/folder", ENOENT},
    };
    for (const Case &c : cases) {
        cmbase::ChildLaunch launch;
        launch.folder = c.folder;
        errno = 0;
        EXPECT_EQ(cmbase::SpawnChild({c.program, "-c", "exit 0"}, launch), -1) << c.program;
        EXPECT_EQ(errno, c.error) << c.program << ": " << std::strerror(errno);
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child left behind: " << c.program;
        EXPECT_EQ(errno, ECHILD);
    }
}

namespace {

// The state letter of a process in /proc ('Z' for a zombie); 0 once it is
// gone.
char ProcessState(pid_t pid)
{
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// Whether the process has ended (gone, or a zombie) within a minute.
bool EndsWithinAMinute(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        const char state = ProcessState(pid);
        if (state == 0 || state == 'Z')
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

// What a child starts ends its own helper with SIGTERM, even where the
// program takes SIGTERM and SIGHUP over (the package program): the helper
// sees both at their defaults.
TEST(SpawnChild, WhatAChildStartsEndsOnSigterm)
{
    const ActionFor hangUp(SIGHUP, Action::Handled), terminate(SIGTERM, Action::Handled);
    // bounded: where the helper ignored SIGTERM, it would end after 20 s
    const Ran ran = RunShell("exec 2>/dev/null; sleep 20 & p=$!; kill $p; wait $p; echo $?; "
                             "trap 'echo trapped' TERM; kill -TERM $$; "
                             "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status");
    EXPECT_EQ(ran.status, 0);
    unsigned long long ignored = ~0ULL;
    char trapped[16] = {};
    int killed = 0;
    ASSERT_EQ(std::sscanf(ran.output.c_str(), "%d %15s %llx", &killed, trapped, &ignored), 3) << ran.output;
    EXPECT_EQ(killed, 128 + SIGTERM) << ran.output;
    EXPECT_STREQ(trapped, "trapped");
    EXPECT_EQ(ignored & (Bit(SIGTERM) | Bit(SIGHUP)), 0U) << ran.output;
}

// Every child leads a process group of its own, out of reach of what is
// sent to the program's group; SignalChildGroup ends the child with every
// helper it started in its group.
TEST(SpawnChild, AProcessGroupOfItsOwn)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    cmbase::ChildLaunch launch;
    launch.output = cmbase::ChildStream::From(fds[1]);
    const pid_t pid = cmbase::SpawnChild({"sh", "-c", "sleep 300 & echo $!; wait"}, launch);
    ::close(fds[1]);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    char line[32] = {};
    const ssize_t n = ::read(fds[0], line, sizeof line - 1);
    ::close(fds[0]);
    const pid_t helper = n > 0 ? static_cast<pid_t>(std::atoi(line)) : -1;
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_EQ(::getpgid(helper), pid);
    EXPECT_EQ(cmbase::SignalChildGroup(pid, SIGKILL), 0);
    const int status = cmbase::WaitForChild(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_GT(helper, 0) << line;
    EXPECT_TRUE(EndsWithinAMinute(helper)) << "the helper " << helper << " still runs";
}

// Where the program takes SIGINT at its default (a silent run), a Ctrl-C
// ends it and is passed on to its children's groups first; a program that
// ignores SIGINT is left as it is.
TEST(SpawnChild, InterruptsPassedOnToTheChildren)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::signal(SIGINT, SIG_DFL);
        cmbase::PassInterruptsToChildren();
        cmbase::ChildLaunch launch;
        launch.output = cmbase::ChildStream::From(fds[1]);
        const pid_t child = cmbase::SpawnChild({"sh", "-c", "echo $$; exec sleep 300"}, launch);
        ::close(fds[1]);
        cmbase::WaitForChild(child);
        ::_exit(3);
    }
    ::close(fds[1]);
    char line[32] = {};
    const ssize_t n = ::read(fds[0], line, sizeof line - 1);
    ::close(fds[0]);
    const pid_t child = n > 0 ? static_cast<pid_t>(std::atoi(line)) : -1;
    ASSERT_GT(child, 0) << line;
    ASSERT_EQ(::kill(program, SIGINT), 0);
    const int status = cmbase::WaitForChild(program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    const bool ended = EndsWithinAMinute(child);
    EXPECT_TRUE(ended) << "the child " << child << " still runs";
    if (!ended)
        ::kill(child, SIGKILL);

    const ActionFor interrupt(SIGINT, Action::Ignored);
    cmbase::PassInterruptsToChildren();
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

namespace {

// In a forked copy of the test program (the shield cannot be undone): the
// stop signals as the starter left them, then ShieldStopSignals. Returns
// what the program then ignores, whether it takes each stop signal over,
// and what a child started with SpawnChild inherits.
struct Shielded {
    unsigned long long programIgnores = 0;
    bool takesOverTerm = true;
    bool takesOverHangUp = true;
    Masks child;
};

Shielded ShieldedAfter(Action hangUp, Action terminate, ChildSignalOptions options)
{
    TempFolder folder;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const ActionFor h(SIGHUP, hangUp), t(SIGTERM, terminate);
        cmbase::ShieldStopSignals();
        unsigned long long ignores = 0;
        for (const int sig : {SIGHUP, SIGTERM}) {
            struct sigaction current {};
            ::sigaction(sig, nullptr, &current);
            if (current.sa_handler == SIG_IGN)
                ignores |= Bit(sig);
        }
        const Masks child = MasksOfSpawnedChild(options);
        FILE *out = std::fopen("shielded", "w");
        std::fprintf(out, "%llx %d %d %llx %llx\n", ignores, cmbase::TakesOverStopSignal(SIGTERM) ? 1 : 0,
                     cmbase::TakesOverStopSignal(SIGHUP) ? 1 : 0, child.blocked, child.ignored);
        std::fclose(out);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Shielded result;
    int term = 0, hangUpTaken = 0;
    EXPECT_EQ(std::sscanf(readFile("shielded").c_str(), "%llx %d %d %llx %llx", &result.programIgnores, &term,
                          &hangUpTaken, &result.child.blocked, &result.child.ignored),
              5);
    result.takesOverTerm = term != 0;
    result.takesOverHangUp = hangUpTaken != 0;
    return result;
}

// Runs the body in a forked process that leads a session of its own with a
// new pseudo-terminal as its controlling terminal (with
// controllingTerminal; without it, a session with none); the body's
// result is the process's exit status (0: as expected).
int InASession(bool controllingTerminal, int (*body)())
{
    const pid_t tester = ::fork();
    if (tester == 0) {
        if (::setsid() < 0)
            ::_exit(90);
        if (controllingTerminal) {
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
                ::_exit(91);
            const char *name = ::ptsname(master);
            // the first terminal a session leader opens becomes its own
            if (name == nullptr || ::open(name, O_RDWR) < 0)
                ::_exit(92);
        }
        ::_exit(body());
    }
    int status = 0;
    EXPECT_EQ(::waitpid(tester, &status, 0), tester);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// A program that shields itself from the stop signals ignores both and
// takes neither over (no handler of its own, the staging's included); its
// children get each one it only shields at its default, and keep ignored
// one its starter left ignored (nohup).
TEST(ChildSignals, ShieldedStopSignalsComeBackInTheChildren)
{
    using enum Action;
    const unsigned long long stops = Bit(SIGHUP) | Bit(SIGTERM);
    const ChildSignalOptions engine{.blockStopSignals = true};
    const struct {
        const char *name;
        Action hangUp, terminate;
        ChildSignalOptions options;
        unsigned long long childIgnores, childBlocks;
    } cases[] = {
        {"started at their defaults", Default, Default, {}, 0, 0},
        {"started handling them", Handled, Handled, {}, 0, 0},
        {"started under nohup", Ignored, Default, {}, Bit(SIGHUP), 0},
        {"started with SIGTERM ignored", Default, Ignored, {}, Bit(SIGTERM), 0},
        {"starting another engine", Default, Default, engine, 0, stops},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Shielded s = ShieldedAfter(c.hangUp, c.terminate, c.options);
        EXPECT_EQ(s.programIgnores, stops);
        EXPECT_FALSE(s.takesOverTerm);
        EXPECT_FALSE(s.takesOverHangUp);
        EXPECT_EQ(s.child.ignored, c.childIgnores);
        EXPECT_EQ(s.child.blocked, c.childBlocks);
    }
}

// Where the program has a controlling terminal, a child in a group of its
// own (never the terminal's foreground) gets SIGTTOU and SIGTTIN ignored,
// so that the terminal's job control never stops it; a child in the
// program's group (the pager), and every child without a controlling
// terminal, has them at their defaults.
namespace {

constexpr unsigned long long kJobControl = Bit(SIGTTOU) | Bit(SIGTTIN);

// 0 when a child of a group of its own has the job-control signals ignored
// as expected and one in the program's group has them at their defaults.
int JobControlSignalsAre(unsigned long long expected)
{
    const Masks own = MasksOfSpawnedChild({});
    const Masks programs = MasksAfterApply(ChildSignals({}, cmbase::ChildGroup::Programs));
    if ((own.ignored & kJobControl) != expected)
        return 1;
    return (programs.ignored & kJobControl) == 0 ? 0 : 2;
}

} // namespace

TEST(ChildSignals, JobControlSignalsOfAChildOutOfTheForeground)
{
    EXPECT_EQ(InASession(true, [] { return JobControlSignalsAre(kJobControl); }), 0) << "with a controlling terminal";
    EXPECT_EQ(InASession(false, [] { return JobControlSignalsAre(0); }), 0) << "without one";
}

// A command of a run at a terminal (its group not the terminal's
// foreground group) sets the terminal's modes and reads it: the modes are
// set, the read ends at once with an error; nothing stops it.
TEST(SpawnChild, ACommandSetsTheTerminalAndReadsIt)
{
    const int status = InASession(true, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return 80;
        cmbase::ChildLaunch launch;
        launch.output = cmbase::ChildStream::From(fds[1]);
        const pid_t pid = cmbase::SpawnChild(
            {"sh", "-c", "stty sane < /dev/tty && echo set; read x < /dev/tty; echo read=$?"}, launch);
        ::close(fds[1]);
        if (pid < 0)
            return 81;
        // bounded: a child the terminal's job control stopped never ends
        int wstatus = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t r = 0;
        while ((r = ::waitpid(pid, &wstatus, WNOHANG | WUNTRACED)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r != pid || !WIFEXITED(wstatus)) {
            ::kill(-pid, SIGKILL);
            return 82;
        }
        return ReadToEnd(fds[0]) == "set\nread=1\n" ? 0 : 83;
    });
    EXPECT_EQ(status, 0) << "82: the command was stopped; 83: other output";
}
