// The kit checker's stand-in for the engine (modulekit/tools/loader_check.py):
// a program that needs what Runvex.bin needs (libxml2 and what it loads, and
// the ZLQ classes it offers modules) and opens the library modules named on
// its command line one after another, as the engine opens them in one run:
// immediately bound, none closed.
//   module_probe <report descriptor> <module>...
// Its report goes to the descriptor it is given, not to standard output,
// which a module's load-time code shares with it and may close or redirect.
// Each line is written whole with write(2) as soon as it is known, so that a
// module whose load-time code ends the process (exit, abort, a crash) is
// named by the last line the checker got:
//   loading <module>
//   loaded <module>
//   failed <module> <the loader's reason>
//   done
// Started by the Debian 11 sysroot's loader in a scratch copy of a package's
// extraction folder, it shows what that loader makes of the package.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <libxml/xmlversion.h>

namespace {

// Exit status when the report descriptor is not given or not open.
constexpr int kNoReport = 2;

// The descriptor the report goes to.
int reportFd = -1;

// One line of the report, written whole; the checker reads a line it did not
// get as a module that never ended.
void report(std::string line)
{
    line += '\n';
    const char *data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(reportFd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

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

// One module opened as the engine opens it, between its two lines.
void openModule(const char *module)
{
    const std::string name = oneField(module);
    report("loading\t" + name);
    ::dlerror();
    if (::dlopen(module, RTLD_NOW) != nullptr) {
        report("loaded\t" + name);
        return;
    }
    report("failed\t" + name + "\t" + oneField(::dlerror()));
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long fd = argc > 1 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc < 2 || *end != '\0' || fd < 3 || fd > 1023 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return kNoReport;
    reportFd = static_cast<int>(fd);
    // The programs a module starts do not get it.
    ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    // libxml2 is loaded before any module, as in the engine.
    LIBXML_TEST_VERSION
    for (int i = 2; i < argc; ++i)
        openModule(argv[i]);
    report("done");
    return 0;
}
