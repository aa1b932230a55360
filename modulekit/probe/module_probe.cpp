// The kit checker's stand-in for the engine (modulekit/tools/loader_check.py):
// a program that needs what Runvex.bin needs (libxml2 and what it loads, and
// the ZLQ classes it offers modules) and opens the library modules the
// checker names one after another, as the engine opens them in one run:
// immediately bound, none closed, and looks up each one's entry function in
// the handle it got, as the engine does (dlsym).
// The checker places it in a scratch copy of the extraction folder as the
// engine is there (Runvex.bin), and starts it there with the command line a
// run gives the engine ("./Runvex.bin -i -o inv.xml"), so that the modules'
// load-time code sees the engine's path, name and arguments; it runs as root
// where the checker does, else it asks for a user namespace in which the
// checker's user is root. What the checker asks of it (the report, the
// engine's debug log, the modules and their entries) is in a plan file beside its folder
// (probe-words.txt).
// While it opens the modules it holds the engine's debug log on the
// descriptor the engine has it on, and says which module's load-time code
// closed it; it does not open it again, as the engine does not.
// Its report goes to the FIFO the plan names, not to standard output, which
// a module's load-time code shares with it and may close or redirect: the
// probe holds it on a descriptor high above those such code takes, and where
// that code closed it or put another file there, opens it again. Each line
// is written whole with write(2) as soon as it is known, so that a module
// whose load-time code ends the process (exit, abort, a crash) is named by
// the last line the checker got; a report lost all the same is said by a
// file beside its folder. Its words are those of probe-words.txt.
#include "probe_words.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <libxml/xmlversion.h>

namespace {

// Exit status when the plan cannot be read or the report cannot be opened.
constexpr int kNoReport = 2;
// Where the report's descriptor goes: this far below the process's limit
// of descriptors (at most 1,024), far above those load-time code takes or
// points at its own files (3-9 and the next free ones), and at least this
// number.
constexpr int kReportRoom = 64;

// What the checker asks of one run, read from the plan file beside the
// probe's folder (the working folder it is started in), and where the
// probe says that its report was lost.
struct PlannedModule {
    std::string name;
    std::string entry;
};

struct Plan {
    std::string report;
    std::string log;
    std::vector<PlannedModule> modules;
    std::string lostMarker;
};

// A plan line's value: "<module>\t<entry>".
PlannedModule plannedModule(const std::string &value)
{
    const auto tab = value.find('\t');
    if (tab == std::string::npos)
        return {value, std::string()};
    return {value.substr(0, tab), value.substr(tab + 1)};
}

bool readPlan(Plan &plan)
{
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr)
        return false;
    plan.lostMarker = std::string(folder) + probe_words::kLostSuffix;
    std::ifstream file(std::string(folder) + probe_words::kPlanSuffix);
    std::string line;
    while (std::getline(file, line)) {
        const auto tab = line.find('\t');
        const std::string word = line.substr(0, tab);
        const std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        if (word == probe_words::kPlanReport)
            plan.report = value;
        else if (word == probe_words::kPlanLog)
            plan.log = value;
        else if (word == probe_words::kPlanModule)
            plan.modules.push_back(plannedModule(value));
    }
    return !plan.report.empty();
}

// The probe's report: the FIFO it writes its lines to; where it is lost,
// the plan's lost marker says so.
class Report {
public:
    explicit Report(const Plan &plan) : path_(plan.report), lostMarker_(plan.lostMarker) {}
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    // Opens it; false when it cannot.
    bool open() { return reopen(); }

    // One line, written whole; a line that cannot be written loses the
    // report from there on.
    void line(std::string text)
    {
        if (lost_ || (!intact() && !reopen())) {
            markLost();
            return;
        }
        text += '\n';
        const char *data = text.data();
        size_t left = text.size();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                markLost();
                return;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    bool lost() const { return lost_; }

private:
    // Lost from here on, said by a file the checker looks for: the exit
    // status that goes with it may also be load-time code's own.
    void markLost()
    {
        if (lost_)
            return;
        lost_ = true;
        const int fd = ::open(lostMarker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }

    // Whether the descriptor is still the FIFO it opened.
    bool intact() const
    {
        struct stat now {};
        return fd_ >= 0 && ::fstat(fd_, &now) == 0 && now.st_dev == opened_.st_dev && now.st_ino == opened_.st_ino;
    }

    // Opens the FIFO (where the checker holds it open) on a high descriptor.
    bool reopen()
    {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        rlimit limit{};
        const int lowest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur > 2 * kReportRoom
                               ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1024) - kReportRoom)
                               : kReportRoom;
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
        ::close(fd);
        if (high < 0 || ::fcntl(high, F_SETFL, 0) < 0 || ::fstat(high, &opened_) != 0) {
            if (high >= 0)
                ::close(high);
            return false;
        }
        fd_ = high;
        return true;
    }

    std::string path_;
    std::string lostMarker_;
    int fd_ = -1;
    struct stat opened_ {};
    bool lost_ = false;
};

// A text of the loader's as one field of a line.
std::string oneField(const char *text)
{
    std::string field = text != nullptr ? text : "the loader gave no reason";
    for (char &c : field) {
        if (c == '\n' || c == '\t')
            c = ' ';
    }
    return field;
}

// The engine's debug log, on the descriptor where the engine holds it while
// it opens the modules.
class EngineLog {
public:
    // Opens (creates) it in the working folder as the engine's logger does.
    explicit EngineLog(const std::string &name)
    {
        if (name.empty())
            return;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        if (fd != probe_words::kEngineLogDescriptor) {
            ::dup3(fd, probe_words::kEngineLogDescriptor, O_CLOEXEC);
            ::close(fd);
        }
        held_ = true;
    }
    EngineLog(const EngineLog &) = delete;
    EngineLog &operator=(const EngineLog &) = delete;

    // Whether load-time code closed it since the last call: true once.
    bool closedNow()
    {
        if (!held_ || ::fcntl(probe_words::kEngineLogDescriptor, F_GETFD) >= 0 || errno != EBADF)
            return false;
        held_ = false;
        return true;
    }

private:
    bool held_ = false;
};

// Writes a text to a file of /proc/self.
bool writeProcFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// The engine runs as root: a probe started by another user asks for a user
// namespace in which that user is root (user and group 0). The user id the
// modules will see.
uid_t becomeRoot()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0 || ::unshare(CLONE_NEWUSER) != 0)
        return uid;
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"))
        return ::geteuid();
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return ::geteuid();
}

// One module opened as the engine opens it, between its two lines; a line
// more where its load-time code closed the engine's debug log. Its handle,
// or null where the loader refused it.
void *openModule(Report &report, EngineLog &log, const std::string &module)
{
    const std::string name = oneField(module.c_str());
    report.line(std::string(probe_words::kLoading) + "\t" + name);
    ::dlerror();
    void *handle = ::dlopen(module.c_str(), RTLD_NOW);
    const std::string why = handle != nullptr ? std::string() : oneField(::dlerror());
    // before the report's line, which may open its FIFO on that descriptor
    if (log.closedNow())
        report.line(std::string(probe_words::kClosed) + "\t" + name + "\t" +
                    std::to_string(probe_words::kEngineLogDescriptor));
    if (handle != nullptr)
        report.line(std::string(probe_words::kLoaded) + "\t" + name);
    else
        report.line(std::string(probe_words::kFailed) + "\t" + name + "\t" + why);
    return handle;
}

// A module's entry function looked up as the engine looks it up: by its
// name, in the handle the module was opened with (the module and what it
// loads, in the loader's order, at the default version).
void findEntry(Report &report, void *handle, const PlannedModule &module)
{
    const std::string names = oneField(module.name.c_str()) + "\t" + oneField(module.entry.c_str());
    ::dlerror();
    if (::dlsym(handle, module.entry.c_str()) != nullptr) {
        report.line(std::string(probe_words::kFound) + "\t" + names);
        return;
    }
    report.line(std::string(probe_words::kMissing) + "\t" + names + "\t" + oneField(::dlerror()));
}

} // namespace

int main()
{
    Plan plan;
    if (!readPlan(plan))
        return kNoReport;
    Report report(plan);
    if (!report.open())
        return kNoReport;
    EngineLog log(plan.log);
    // The environment a run gives the engine and what it starts: the
    // loader's audit module, the sysroot's folders and its binding at start
    // were for the loader alone, which has read them.
    ::unsetenv("LD_AUDIT");
    ::unsetenv("LD_BIND_NOW");
    ::setenv("LD_LIBRARY_PATH", probe_words::kRunLibraryPath, 1);
    report.line(std::string(probe_words::kUser) + "\t" + std::to_string(becomeRoot()));
    // libxml2 is loaded before any module, as in the engine.
    LIBXML_TEST_VERSION
    for (const PlannedModule &module : plan.modules) {
        void *handle = openModule(report, log, module.name);
        if (handle != nullptr)
            findEntry(report, handle, module);
    }
    report.line(probe_words::kDone);
    return report.lost() ? probe_words::kLostStatus : 0;
}
