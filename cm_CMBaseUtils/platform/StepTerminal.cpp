#include "cm_CMBaseUtils/platform/StepTerminal.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/Descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace cmbase {

namespace {

// A file of /proc, at most its first 64 KiB; empty where it cannot be read
// (the process has ended).
std::string ReadProcFile(const std::string &path)
{
    constexpr std::size_t kMostBytes = 65536;
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return {};
    char buffer[4096];
    std::string text;
    while (text.size() < kMostBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string ReadProcFile(pid_t pid, const char *name)
{
    return ReadProcFile("/proc/" + std::to_string(pid) + "/" + name);
}

// What /proc/PID/stat says of a process that the watch needs.
struct ProcessState {
    char state = '?';
    pid_t session = 0;
};

// The fields after the command name, which may hold any byte but ends at
// the last ")".
bool ReadState(pid_t pid, ProcessState &process)
{
    const std::string stat = ReadProcFile(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char *fields = stat.c_str() + close + 2;
    char *end = nullptr;
    process.state = *fields;
    std::strtol(fields + 1, &end, 10); // its parent
    std::strtol(end, &end, 10);        // its process group
    process.session = static_cast<pid_t>(std::strtol(end, &end, 10));
    return true;
}

// A folder of /proc, closed with its holder.
class ProcFolder {
public:
    explicit ProcFolder(const std::string &path) : dir_(::opendir(path.c_str())) {}
    ~ProcFolder()
    {
        if (dir_ != nullptr)
            ::closedir(dir_);
    }
    ProcFolder(const ProcFolder &) = delete;
    ProcFolder &operator=(const ProcFolder &) = delete;

    // The names of its entries that are numbers (the ids of the tasks).
    std::vector<pid_t> Ids()
    {
        std::vector<pid_t> ids;
        while (dir_ != nullptr) {
            const dirent *entry = ::readdir(dir_);
            if (entry == nullptr)
                break;
            char *end = nullptr;
            const long id = std::strtol(entry->d_name, &end, 10);
            if (id > 0 && *end == '\0')
                ids.push_back(static_cast<pid_t>(id));
        }
        return ids;
    }

private:
    DIR *dir_;
};

// The most processes of one step that are looked at.
constexpr std::size_t kMostStepProcesses = 4096;

// The step and what descends from it, as the kernel lists each thread's
// children (/proc/PID/task/TID/children): only the step's own tree is read,
// whatever the number of processes on the server. A process whose parent
// ended has left the tree.
std::vector<pid_t> StepProcesses(pid_t step)
{
    std::vector<pid_t> found{step};
    std::set<pid_t> seen{step};
    for (std::size_t i = 0; i < found.size() && found.size() < kMostStepProcesses; ++i) {
        const std::string tasks = "/proc/" + std::to_string(found[i]) + "/task";
        ProcFolder folder(tasks);
        for (const pid_t task : folder.Ids()) {
            const std::string children = ReadProcFile(tasks + "/" + std::to_string(task) + "/children");
            const char *at = children.c_str();
            for (char *end = nullptr;; at = end) {
                const long child = std::strtol(at, &end, 10);
                if (end == at)
                    break;
                if (child > 0 && seen.insert(static_cast<pid_t>(child)).second)
                    found.push_back(static_cast<pid_t>(child));
            }
        }
    }
    return found;
}

// The signal mask of a /proc/PID/status line ("SigIgn:\t0000000000384004").
unsigned long long StatusMask(const std::string &status, const char *field)
{
    const std::size_t at = status.find(field);
    if (at == std::string::npos)
        return 0;
    return std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
}

// Whether a stopped process may have been stopped by the terminal's job
// control: SIGTTIN or SIGTTOU neither ignored nor blocked in it.
bool JobControlCanStop(pid_t pid)
{
    const std::string status = ReadProcFile(pid, "status");
    const unsigned long long shielded = StatusMask(status, "SigIgn:") | StatusMask(status, "SigBlk:");
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    return !status.empty() && ((shielded & bit(SIGTTIN)) == 0 || (shielded & bit(SIGTTOU)) == 0);
}

// Ends a process that is still stopped, through a process descriptor where
// the kernel has them, so that a process id taken again by another process
// meanwhile is never signalled.
bool EndStopped(pid_t pid)
{
    const Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ProcessState state;
    if (!ReadState(pid, state) || state.state != 'T')
        return false;
    if (pidfd.get() >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
    return ::kill(pid, SIGKILL) == 0;
}

std::string CommandName(pid_t pid)
{
    std::string name = ReadProcFile(pid, "comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

} // namespace

StoppedStepWatch::StoppedStepWatch(pid_t step)
    : step_(step), session_(::getsid(0)), active_(step > 0 && HasControllingTerminal())
{
}

void StoppedStepWatch::Look()
{
    if (!active_)
        return;
    std::set<pid_t> stopped;
    for (const pid_t pid : StepProcesses(step_)) {
        ProcessState process;
        if (!ReadState(pid, process) || process.state != 'T' || process.session != session_ || !JobControlCanStop(pid))
            continue;
        if (stoppedBefore_.count(pid) == 0) {
            stopped.insert(pid);
            continue;
        }
        const std::string name = CommandName(pid);
        if (EndStopped(pid))
            ended_.push_back({pid, name});
    }
    stoppedBefore_ = std::move(stopped);
}

StepTerminalModes::StepTerminalModes() : tty_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK))
{
    if (tty_ < 0)
        return;
    haveModes_ = ::tcgetattr(tty_, &modes_) == 0;
    foreground_ = ::tcgetpgrp(tty_) == ::getpgrp();
}

StepTerminalModes::~StepTerminalModes()
{
    if (tty_ < 0)
        return;
    const Descriptor tty(tty_);
    if (!foreground_ || step_ <= 0)
        return;
    // SIGTTOU blocked: a change of the terminal from a background group
    // then goes through instead of stopping the program
    const SignalBlockedInThread allowed(SIGTTOU);
    const pid_t holder = ::tcgetpgrp(tty.get());
    const bool groupLeft = holder > 0 && ::kill(-holder, 0) != 0 && errno == ESRCH;
    if (holder > 0 && holder != ::getpgrp() && (holder == step_ || groupLeft))
        ::tcsetpgrp(tty.get(), ::getpgrp());
    if (::tcgetpgrp(tty.get()) != ::getpgrp())
        return;
    if (cut_ && haveModes_)
        ::tcsetattr(tty.get(), TCSANOW, &modes_);
    ::tcflush(tty.get(), TCIFLUSH);
}

} // namespace cmbase
