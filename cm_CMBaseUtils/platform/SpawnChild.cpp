#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "cm_CMBaseUtils/platform/SharingChild.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace cmbase {

namespace {

// The search path where PATH is not set, as the C library's execvp takes
// it.
constexpr const char *kDefaultSearchPath = "/bin:/usr/bin";

// The file a program name names: the name itself when it holds a "/",
// else the first executable regular file by that name in a folder of PATH
// (an empty entry is the working folder), as execvp tries them. False with
// errno set where there is none: EACCES when a file by that name was found
// that cannot be run, else ENOENT.
bool FindProgram(const char *name, std::string &path)
{
    if (name == nullptr || *name == '\0') {
        errno = ENOENT;
        return false;
    }
    if (std::strchr(name, '/') != nullptr) {
        path = name;
        return true;
    }
    const char *search = std::getenv("PATH");
    if (search == nullptr)
        search = kDefaultSearchPath;
    bool denied = false;
    for (const char *entry = search;;) {
        const char *end = std::strchr(entry, ':');
        const std::size_t length = end == nullptr ? std::strlen(entry) : static_cast<std::size_t>(end - entry);
        std::string candidate(entry, length);
        if (!candidate.empty())
            candidate += '/';
        candidate += name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                path = std::move(candidate);
                return true;
            }
            denied = true;
        }
        if (end == nullptr)
            break;
        entry = end + 1;
    }
    errno = denied ? EACCES : ENOENT;
    return false;
}

// /dev/null opened by the parent for the streams that ask for it
// (close-on-exec: only the child's copies onto 0, 1 and 2 reach the
// program).
class NullDevice {
public:
    explicit NullDevice(const ChildLaunch &launch)
    {
        const auto wants = [](const ChildStream &stream) { return stream.kind == ChildStream::Kind::Null; };
        if (wants(launch.input))
            Open(reading_, O_RDONLY);
        if (wants(launch.output) || wants(launch.error))
            Open(writing_, O_WRONLY);
    }
    ~NullDevice()
    {
        for (const int fd : {reading_, writing_})
            if (fd >= 0)
                ::close(fd);
    }
    NullDevice(const NullDevice &) = delete;
    NullDevice &operator=(const NullDevice &) = delete;

    // 0, or the error of an open that failed.
    int Error() const { return error_; }

    // The descriptor the child's standard descriptor is made from; -1 where
    // it inherits the parent's.
    int Source(const ChildStream &stream, bool input) const
    {
        switch (stream.kind) {
        case ChildStream::Kind::Inherited:
            return -1;
        case ChildStream::Kind::Null:
            return input ? reading_ : writing_;
        case ChildStream::Kind::Descriptor:
            break;
        }
        return stream.fd;
    }

private:
    void Open(int &fd, int mode)
    {
        fd = ::open("/dev/null", mode | O_CLOEXEC);
        if (fd < 0)
            error_ = errno;
    }

    int reading_ = -1;
    int writing_ = -1;
    int error_ = 0;
};

// The live children of SpawnChild, read by signal handlers: each slot
// holds a child's id, which is its process group's, from its start to its
// end, whether it uses the terminal (its stops are followed), and the
// descriptor of the terminal handed to it (-1: none). A child started
// while every slot is taken is not recorded: Ctrl-C is not passed on to
// it, and it gets no terminal.
struct ChildRecord {
    std::atomic<pid_t> pid{0};
    std::atomic<bool> usesTerminal{false};
    std::atomic<int> terminal{-1};
};
constexpr std::size_t kRecordedChildren = 64;
ChildRecord g_children[kRecordedChildren];

bool Record(pid_t pid, bool usesTerminal, int terminal)
{
    for (ChildRecord &record : g_children) {
        pid_t free = 0;
        if (record.pid.compare_exchange_strong(free, pid)) {
            record.usesTerminal.store(usesTerminal);
            record.terminal.store(terminal);
            return true;
        }
    }
    return false;
}

ChildRecord *Find(pid_t pid)
{
    if (pid <= 0)
        return nullptr;
    for (ChildRecord &record : g_children)
        if (record.pid.load() == pid)
            return &record;
    return nullptr;
}

// Sends the signal to every recorded child's group (async-signal-safe).
void SignalEveryChildGroup(int signalNumber)
{
    for (const ChildRecord &record : g_children)
        if (const pid_t pid = record.pid.load(); pid > 0)
            ::kill(-pid, signalNumber);
}

// The handler of PassInterruptsToChildren: the signal passed on, then the
// program ended by it as its default action does (the signal, blocked
// while its handler runs, arrives again as the handler returns).
void PassOnAndEnd(int signalNumber)
{
    const int saved = errno;
    SignalEveryChildGroup(signalNumber);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signalNumber, &defaults, nullptr);
    ::raise(signalNumber);
    errno = saved;
}

// The same while the program sets the signal aside: only passed on.
void PassOn(int signalNumber)
{
    const int saved = errno;
    SignalEveryChildGroup(signalNumber);
    errno = saved;
}

// The controlling terminal, opened, when the program's group is its
// foreground group; -1 otherwise (no terminal, or a run in the
// background).
int ForegroundTerminal()
{
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && ::tcgetpgrp(fd) != ::getpgrp()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes the group the terminal's foreground group if the other group holds
// it now, with SIGTTOU blocked in this thread as a shell does it (a process
// outside the foreground group that sets it is stopped otherwise).
void MoveTerminal(int fd, pid_t from, pid_t to)
{
    if (fd < 0 || ::tcgetpgrp(fd) != from)
        return;
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
    ::tcsetpgrp(fd, to);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A child that uses the terminal has stopped (Ctrl-Z, or a read of the
// terminal it does not hold, in a run started in the background): the run
// takes the terminal back and stops its own group as the child's job would
// have stopped, so that the shell that started the run gets control. Once
// continued, the run gives the terminal to the child, where the run holds
// it then (the shell's "fg"), and continues the child.
void FollowStop(ChildRecord &record, pid_t pid)
{
    MoveTerminal(record.terminal.load(), pid, ::getpgrp());
    ::kill(0, SIGTSTP);
    if (record.terminal.load() < 0)
        record.terminal.store(ForegroundTerminal());
    MoveTerminal(record.terminal.load(), ::getpgrp(), pid);
    ::kill(-pid, SIGCONT);
}

// What the child needs between its start and its exec, all made before it
// starts: it allocates nothing and calls only async-signal-safe functions.
struct ChildStart {
    const char *path;
    char *const *argv;
    char *const *envp;
    int streams[3]; // the source of 0, 1 and 2; -1: inherited
    const int *keepOpen;
    std::size_t keepOpenCount;
    const char *folder;
    const ChildSignals *signals;
    // The terminal the child's group is made the foreground group of; -1:
    // none.
    int terminal;
    // The child's errno when it cannot exec (it shares this memory; its
    // parent reads it once the child has left it, by its exec or its end).
    volatile int error = 0;
};

// Not instrumented for AddressSanitizer: its stack frames would poison the
// shadow of the child's stack, which the parent later hands back.
#define CHILD_CODE __attribute__((no_sanitize("address")))

// The standard descriptors as asked. A source that is itself one of 0, 1
// and 2 (a parent started with one of them closed) is first moved above
// them, so that making an earlier one cannot replace it.
CHILD_CODE int SetStreams(const ChildStart &start)
{
    int sources[3];
    for (int target = 0; target < 3; ++target) {
        sources[target] = start.streams[target];
        if (sources[target] >= 0 && sources[target] < 3 && sources[target] != target) {
            sources[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
            if (sources[target] < 0)
                return errno;
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (sources[target] == target) {
            if (::fcntl(target, F_SETFD, 0) != 0)
                return errno;
        } else if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) {
            return errno;
        }
    }
    return 0;
}

[[noreturn]] CHILD_CODE void BecomeProgram(ChildStart &start)
{
    // A group of its own, and the terminal where it uses one, before its
    // signals are set: every signal is still blocked here (SIGTTOU too).
    ::setpgid(0, 0);
    if (start.terminal >= 0)
        ::tcsetpgrp(start.terminal, ::getpid());
    start.signals->Apply();
    for (std::size_t i = 0; i < start.keepOpenCount; ++i)
        ::fcntl(start.keepOpen[i], F_SETFD, 0);
    int err = SetStreams(start);
    if (err == 0 && start.folder != nullptr && ::chdir(start.folder) != 0)
        err = errno;
    if (err == 0) {
        ::execve(start.path, start.argv, start.envp);
        err = errno;
    }
    start.error = err;
    ::_exit(127);
}

CHILD_CODE int ChildEntry(void *start)
{
    BecomeProgram(*static_cast<ChildStart *>(start));
}

} // namespace

pid_t SpawnChild(const char *program, char *const argv[], const ChildLaunch &launch)
{
    std::string path;
    if (!FindProgram(program, path))
        return -1;
    const NullDevice null(launch);
    if (null.Error() != 0) {
        errno = null.Error();
        return -1;
    }
    const ChildSignals signals(launch.signals);
    const int terminal = launch.usesTerminal ? ForegroundTerminal() : -1;
    ChildStart start{
        path.c_str(),
        argv,
        launch.environment != nullptr ? launch.environment : environ,
        {null.Source(launch.input, true), null.Source(launch.output, false), null.Source(launch.error, false)},
        launch.keepOpen,
        launch.keepOpenCount,
        launch.folder,
        &signals,
        terminal};
    const auto release = [terminal] {
        if (terminal >= 0)
            ::close(terminal);
    };
    const ChildMemory stack;
    if (!stack.Mapped()) {
        release();
        return -1;
    }
    // The child runs in this memory, this thread waiting, until its exec.
    const pid_t pid = StartSharingMemory(ChildEntry, stack.StackTop(), &start, CLONE_VFORK);
    if (pid < 0) {
        release();
        return -1;
    }
    // Its group and terminal as the child set them (as a shell does both on
    // both sides; the child has already left through its exec or its end).
    ::setpgid(pid, pid);
    if (!Record(pid, launch.usesTerminal, terminal))
        release();
    else
        MoveTerminal(terminal, ::getpgrp(), pid);
    if (const int err = start.error; err != 0) {
        WaitForChild(pid);
        errno = err;
        return -1;
    }
    return pid;
}

pid_t SpawnChild(const std::vector<std::string> &argv, const ChildLaunch &launch)
{
    if (argv.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    return SpawnChild(args[0], args.data(), launch);
}

int WaitForChild(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, ChildWaitFlags(pid)) < 0) {
            if (errno == EINTR)
                continue;
            ForgetChild(pid);
            return -1;
        }
        if (ChildStatusIsFinal(pid, status))
            return status;
    }
}

int ChildWaitFlags(pid_t pid)
{
    const ChildRecord *record = Find(pid);
    return record != nullptr && record->usesTerminal.load() ? WUNTRACED : 0;
}

bool ChildStatusIsFinal(pid_t pid, int status)
{
    if (WIFSTOPPED(status)) {
        if (ChildRecord *record = Find(pid))
            FollowStop(*record, pid);
        return false;
    }
    ForgetChild(pid);
    return true;
}

void ForgetChild(pid_t pid)
{
    ChildRecord *record = Find(pid);
    if (record == nullptr)
        return;
    if (const int terminal = record->terminal.exchange(-1); terminal >= 0) {
        MoveTerminal(terminal, pid, ::getpgrp());
        ::close(terminal);
    }
    record->pid.store(0);
}

int SignalChildGroup(pid_t pid, int signalNumber)
{
    if (pid > 0 && ::kill(-pid, signalNumber) == 0)
        return 0;
    return ::kill(pid, signalNumber);
}

void PassInterruptsToChildren()
{
    struct sigaction passOn {};
    passOn.sa_handler = PassOnAndEnd;
    sigemptyset(&passOn.sa_mask);
    for (const int sig : {SIGINT, SIGQUIT}) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
            current.sa_handler == SIG_DFL)
            ::sigaction(sig, &passOn, nullptr);
    }
}

struct sigaction InterruptSetAside(const struct sigaction &programs)
{
    struct sigaction aside {};
    sigemptyset(&aside.sa_mask);
    aside.sa_handler = (programs.sa_flags & SA_SIGINFO) == 0 && programs.sa_handler == PassOnAndEnd ? PassOn : SIG_IGN;
    return aside;
}

} // namespace cmbase
