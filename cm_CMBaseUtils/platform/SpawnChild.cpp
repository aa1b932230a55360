#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include "cm_CMBaseUtils/platform/SharingChild.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    ChildStart start{
        path.c_str(),
        argv,
        launch.environment != nullptr ? launch.environment : environ,
        {null.Source(launch.input, true), null.Source(launch.output, false), null.Source(launch.error, false)},
        launch.keepOpen,
        launch.keepOpenCount,
        launch.folder,
        &signals};
    const ChildMemory stack;
    if (!stack.Mapped())
        return -1;
    // The child runs in this memory, this thread waiting, until its exec.
    const pid_t pid = StartSharingMemory(ChildEntry, stack.StackTop(), &start, CLONE_VFORK);
    if (pid < 0)
        return -1;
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
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

} // namespace cmbase
