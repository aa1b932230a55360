// The kit checker's stand-in for the engine (modulekit/tools/loader_check.py):
// a program that needs what Runvex.bin needs (libxml2 and what it loads, and
// the ZLQ classes it offers modules) and opens the library modules named on
// its command line one after another, as the engine opens them in one run:
// immediately bound, none closed, and looks up each one's entry function in
// the handle it got, as the engine does (dlsym).
//   Runvex.bin <report> <module> <entry> [<module> <entry>]...
// The checker places it in a scratch copy of the extraction folder as the
// engine is there (Runvex.bin, started as "./Runvex.bin"), so that the
// modules' load-time code sees the engine's path and name; it runs as root
// where the checker does, else it asks for a user namespace in which the
// checker's user is root.
// Its report goes to the FIFO named <report>, not to standard output, which
// a module's load-time code shares with it and may close or redirect: the
// probe holds it on a descriptor high above those such code takes, and where
// that code closed it or put another file there, opens it again. Each line
// is written whole with write(2) as soon as it is known, so that a module
// whose load-time code ends the process (exit, abort, a crash) is named by
// the last line the checker got. Its words are those of probe-words.txt.
#include "probe_words.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <libxml/xmlversion.h>

namespace {

// Exit status when the report cannot be opened.
constexpr int kNoReport = 2;
// Where the report's descriptor goes: this far below the process's limit
// of descriptors (at most 1,024), far above those load-time code takes or
// points at its own files (3-9 and the next free ones), and at least this
// number.
constexpr int kReportRoom = 64;

// The probe's report: the FIFO it writes its lines to.
class Report {
public:
    explicit Report(const char *path) : path_(path) {}
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    // Opens it; false when it cannot.
    bool open() { return reopen(); }

    // One line, written whole; a line that cannot be written loses the
    // report from there on.
    void line(std::string text)
    {
        if (lost_ || (!intact() && !reopen())) {
            lost_ = true;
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
                lost_ = true;
                return;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
    }

    bool lost() const { return lost_; }

private:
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

// One module opened as the engine opens it, between its two lines; its
// handle, or null where the loader refused it.
void *openModule(Report &report, const char *module)
{
    const std::string name = oneField(module);
    report.line(std::string(probe_words::kLoading) + "\t" + name);
    ::dlerror();
    void *handle = ::dlopen(module, RTLD_NOW);
    if (handle != nullptr) {
        report.line(std::string(probe_words::kLoaded) + "\t" + name);
        return handle;
    }
    report.line(std::string(probe_words::kFailed) + "\t" + name + "\t" + oneField(::dlerror()));
    return nullptr;
}

// A module's entry function looked up as the engine looks it up: by its
// name, in the handle the module was opened with (the module and what it
// loads, in the loader's order, at the default version).
void findEntry(Report &report, void *handle, const char *module, const char *entry)
{
    const std::string names = oneField(module) + "\t" + oneField(entry);
    ::dlerror();
    if (::dlsym(handle, entry) != nullptr) {
        report.line(std::string(probe_words::kFound) + "\t" + names);
        return;
    }
    report.line(std::string(probe_words::kMissing) + "\t" + names + "\t" + oneField(::dlerror()));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return kNoReport;
    Report report(argv[1]);
    if (!report.open())
        return kNoReport;
    // The environment a run gives the engine and what it starts: the
    // loader's audit module, the sysroot's folders and its binding at start
    // were for the loader alone, which has read them.
    ::unsetenv("LD_AUDIT");
    ::unsetenv("LD_BIND_NOW");
    ::setenv("LD_LIBRARY_PATH", probe_words::kRunLibraryPath, 1);
    report.line(std::string(probe_words::kUser) + "\t" + std::to_string(becomeRoot()));
    // libxml2 is loaded before any module, as in the engine.
    LIBXML_TEST_VERSION
    for (int i = 2; i + 1 < argc; i += 2) {
        void *handle = openModule(report, argv[i]);
        if (handle != nullptr)
            findEntry(report, handle, argv[i], argv[i + 1]);
    }
    report.line(probe_words::kDone);
    return report.lost() ? probe_words::kLostStatus : 0;
}
