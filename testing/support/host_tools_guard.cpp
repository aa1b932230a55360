// Every unit-test program starts with stand-ins for the system's power and
// kernel-module tools first on its program search path. Whatever is
// installed on the machine that runs the tests, no code path a test reaches
// can then restart that machine or load or unload a kernel module on it:
// lsmod lists no module, every other stand-in refuses with status 1 and
// does nothing. A test that needs a tool of its own puts it in front.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct StandIn {
    const char* name;
    const char* script;
};

constexpr const char kRefuse[] = "#!/bin/sh\nexit 1\n";
constexpr const char kNoModules[] = "#!/bin/sh\necho 'Module                  Size  Used by'\nexit 0\n";

constexpr StandIn kStandIns[] = {
    {"lsmod", kNoModules}, {"modprobe", kRefuse}, {"rmmod", kRefuse},    {"insmod", kRefuse},
    {"sudo", kRefuse},     {"shutdown", kRefuse}, {"reboot", kRefuse},   {"halt", kRefuse},
    {"poweroff", kRefuse}, {"systemctl", kRefuse}, {"esxcli", kRefuse},
};

bool write_script(const std::string& path, const char* text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fputs(text, f) >= 0;
    ok = (std::fclose(f) == 0) && ok;
    return ok && ::chmod(path.c_str(), 0755) == 0;
}

class HostToolsGuard {
public:
    HostToolsGuard() : owner_(::getpid()) {
        char folder[] = "/tmp/corvane-unit-tools-XXXXXX";
        if (::mkdtemp(folder) == nullptr) fail("cannot make a folder for the tool stand-ins");
        folder_ = folder;
        for (const StandIn& tool : kStandIns) {
            if (!write_script(folder_ + "/" + tool.name, tool.script)) fail("cannot write a tool stand-in");
        }
        const char* path = std::getenv("PATH");
        std::string guarded = folder_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        if (::setenv("PATH", guarded.c_str(), 1) != 0) fail("cannot set the program search path");
    }

    ~HostToolsGuard() {
        // A forked child that ends through exit() runs this too: only the
        // program that made the folder removes it.
        if (::getpid() != owner_) return;
        for (const StandIn& tool : kStandIns) ::unlink((folder_ + "/" + tool.name).c_str());
        ::rmdir(folder_.c_str());
    }

    HostToolsGuard(const HostToolsGuard&) = delete;
    HostToolsGuard& operator=(const HostToolsGuard&) = delete;

private:
    // Without the stand-ins no test may run at all.
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "unit tests: %s (errno %d); refusing to run\n", what, errno);
        std::_Exit(2);
    }

    pid_t owner_;
    std::string folder_;
};

const HostToolsGuard guard;

}  // namespace
