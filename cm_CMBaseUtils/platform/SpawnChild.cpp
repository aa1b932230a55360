#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "cm_CMBaseUtils/platform/SharingChild.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
// holds a child's id, which is its process group's (or, for a child in the
// program's group, its own), from before its exec to its end. The parent
// takes a slot before the start (kStarting) and the child itself writes
// its id there as the first thing it does, so that a Ctrl-C at any moment
// of a start is passed on: a handler that finds no id yet has counted
// itself in g_passedOn before it looked, and the child, which looks at
// that count after it wrote its id, signals itself (sequentially
// consistent atomics: one of the two always sees the other). A child
// started while every slot is taken is not recorded: Ctrl-C is not passed
// on to it.
constexpr pid_t kStarting = -1;
constexpr std::size_t kRecordedChildren = 64;
std::atomic<pid_t> g_children[kRecordedChildren];
// How many interrupts have been passed on, and the last one's signal.
std::atomic<unsigned> g_passedOn{0};
std::atomic<int> g_lastPassedOn{0};

std::atomic<pid_t> *TakeSlot()
{
    for (std::atomic<pid_t> &slot : g_children) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, kStarting))
            return &slot;
    }
    return nullptr;
}

std::atomic<pid_t> *Find(pid_t pid)
{
    if (pid <= 0)
        return nullptr;
    for (std::atomic<pid_t> &slot : g_children)
        if (slot.load() == pid)
            return &slot;
    return nullptr;
}

// Sends the signal to every recorded child's group, or to the child where
// it leads none (yet) (async-signal-safe).
void SignalEveryChild(int signalNumber)
{
    g_lastPassedOn.store(signalNumber);
    g_passedOn.fetch_add(1);
    for (const std::atomic<pid_t> &slot : g_children)
        if (const pid_t pid = slot.load(); pid > 0)
            SignalChildGroup(pid, signalNumber);
}

// The handler of PassInterruptsToChildren: the signal passed on, then the
// program ended by it as its default action does (the signal, blocked
// while its handler runs, arrives again as the handler returns).
void PassOnAndEnd(int signalNumber)
{
    const int saved = errno;
    SignalEveryChild(signalNumber);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signalNumber, &defaults, nullptr);
    ::raise(signalNumber);
    errno = saved;
}

// The same while the interrupts are left to the children: only passed on.
void PassOn(int signalNumber)
{
    const int saved = errno;
    SignalEveryChild(signalNumber);
    errno = saved;
}

// While the interrupts are left to the children, of a program that neither
// passes them on nor ignores them: taken and dropped.
void Drop(int) {}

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
    bool ownGroup;
    // The child's slot in the record (nullptr: none), and the count of
    // interrupts passed on before the start.
    std::atomic<pid_t> *slot;
    unsigned passedOnBefore;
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

// Writes the child's id into its slot, and takes an interrupt passed on
// since the start that may not have found it there (pending until its
// signals are set; SpawnChild's record).
CHILD_CODE void RecordSelf(const ChildStart &start)
{
    if (start.slot == nullptr)
        return;
    start.slot->store(::getpid());
    if (g_passedOn.load() != start.passedOnBefore)
        ::kill(::getpid(), g_lastPassedOn.load());
}

[[noreturn]] CHILD_CODE void BecomeProgram(ChildStart &start)
{
    // Recorded, and in a group of its own, before its signals are set:
    // every signal is still blocked here.
    RecordSelf(start);
    if (start.ownGroup)
        ::setpgid(0, 0);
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
    const bool ownGroup = launch.group == ChildGroup::Own;
    const ChildSignals signals(launch.signals, launch.group);
    const ChildMemory stack;
    if (!stack.Mapped())
        return -1;
    ChildStart start{
        path.c_str(),
        argv,
        launch.environment != nullptr ? launch.environment : environ,
        {null.Source(launch.input, true), null.Source(launch.output, false), null.Source(launch.error, false)},
        launch.keepOpen,
        launch.keepOpenCount,
        launch.folder,
        &signals,
        ownGroup,
        TakeSlot(),
        g_passedOn.load()};
    // The child runs in this memory, this thread waiting, until its exec.
    const pid_t pid = StartSharingMemory(ChildEntry, stack.StackTop(), &start, CLONE_VFORK);
    if (pid < 0) {
        if (start.slot != nullptr)
            start.slot->store(0);
        return -1;
    }
    // Its group as the child set it (as a shell does it on both sides; the
    // child has already left through its exec or its end).
    if (ownGroup)
        ::setpgid(pid, pid);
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
        const pid_t r = ::waitpid(pid, &status, 0);
        if (r < 0 && errno == EINTR)
            continue;
        ForgetChild(pid);
        return r < 0 ? -1 : status;
    }
}

pid_t PollChild(pid_t pid, int &status)
{
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
        const int err = errno;
        ForgetChild(pid);
        errno = err;
    }
    return r;
}

void ForgetChild(pid_t pid)
{
    if (std::atomic<pid_t> *slot = Find(pid))
        slot->store(0);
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

namespace {

// The program's own actions of SIGINT and SIGQUIT while they are left to
// the children, and how many waits leave them so at once.
std::mutex g_leftMutex;
int g_leftWaiters = 0;
struct sigaction g_programsInterrupt;
struct sigaction g_programsQuit;

// The action while the interrupts are left to the children (see
// InterruptsLeftToChildren).
struct sigaction LeftToChildren(const struct sigaction &programs)
{
    struct sigaction left = programs;
    if ((programs.sa_flags & SA_SIGINFO) == 0 && programs.sa_handler == SIG_IGN)
        return left;
    left = {};
    sigemptyset(&left.sa_mask);
    left.sa_flags = SA_RESTART;
    left.sa_handler = (programs.sa_flags & SA_SIGINFO) == 0 && programs.sa_handler == PassOnAndEnd ? PassOn : Drop;
    return left;
}

// A process forked while the mutex is held, or while waits leave the
// interrupts to the children: the mutex is held over the fork, and the
// child, which has none of the waits, gets the program's own actions back.
void HoldLeftOverFork()
{
    g_leftMutex.lock();
}

void ReleaseLeftInParent()
{
    g_leftMutex.unlock();
}

void ReleaseLeftInChild()
{
    if (g_leftWaiters != 0) {
        g_leftWaiters = 0;
        ::sigaction(SIGINT, &g_programsInterrupt, nullptr);
        ::sigaction(SIGQUIT, &g_programsQuit, nullptr);
    }
    g_leftMutex.unlock();
}

} // namespace

InterruptsLeftToChildren::InterruptsLeftToChildren()
{
    static const int forkHandler = ::pthread_atfork(HoldLeftOverFork, ReleaseLeftInParent, ReleaseLeftInChild);
    static_cast<void>(forkHandler);
    const std::lock_guard<std::mutex> guard(g_leftMutex);
    if (g_leftWaiters++ != 0)
        return;
    ::sigaction(SIGINT, nullptr, &g_programsInterrupt);
    ::sigaction(SIGQUIT, nullptr, &g_programsQuit);
    const struct sigaction interrupt = LeftToChildren(g_programsInterrupt);
    const struct sigaction quit = LeftToChildren(g_programsQuit);
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGQUIT, &quit, nullptr);
}

InterruptsLeftToChildren::~InterruptsLeftToChildren()
{
    const std::lock_guard<std::mutex> guard(g_leftMutex);
    if (--g_leftWaiters != 0)
        return;
    ::sigaction(SIGINT, &g_programsInterrupt, nullptr);
    ::sigaction(SIGQUIT, &g_programsQuit, nullptr);
}

int RunShellCommand(const std::string &command)
{
    const InterruptsLeftToChildren left;
    char shell[] = "sh";
    char option[] = "-c";
    char dashes[] = "--";
    char *argv[] = {shell, option, dashes, const_cast<char *>(command.c_str()), nullptr};
    const pid_t pid = SpawnChild("/bin/sh", argv);
    if (pid < 0)
        return 127 << 8;
    return WaitForChild(pid);
}

} // namespace cmbase
