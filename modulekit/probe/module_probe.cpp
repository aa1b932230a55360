// The kit checker's stand-in for the engine (modulekit/tools/loader_check.py):
// a program that needs what Runvex.bin needs (libxml2 and what it loads, and
// the ZLQ classes it offers modules) and opens the library modules named on
// its command line one after another, as the engine opens them in one run:
// immediately bound, none closed. Each module's outcome is one line,
//   loaded <module>
//   failed <module> <the loader's reason>
// Started by the Debian 11 sysroot's loader in a scratch copy of a package's
// extraction folder, it shows what that loader makes of the package.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include <libxml/xmlversion.h>

namespace {

// One module opened as the engine opens it; its outcome's line.
void openModule(const char *module)
{
    ::dlerror();
    if (::dlopen(module, RTLD_NOW) != nullptr) {
        std::printf("loaded\t%s\n", module);
        return;
    }
    const char *reason = ::dlerror();
    std::string line = reason != nullptr ? reason : "the loader gave no reason";
    for (char &c : line) {
        if (c == '\n' || c == '\t')
            c = ' ';
    }
    std::printf("failed\t%s\t%s\n", module, line.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // libxml2 is loaded before any module, as in the engine.
    LIBXML_TEST_VERSION
    for (int i = 1; i < argc; ++i)
        openModule(argv[i]);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
