// What the engine's popen, pclose and fclose (engine/ChildStartStreams.cpp)
// cost beside the C library's own, in one program that carries and exports
// them as the engine does (the C library's taken with dlsym(RTLD_NEXT)):
//
//   child_start_streams_bench engine|library popen ROUNDS
//       ROUNDS times popen("exit 0", "r") and pclose
//   child_start_streams_bench engine|library fclose ROUNDS [open]
//       ROUNDS times fopen("/dev/null", "r") and fclose; with "open", while
//       a stream of popen is open (the engine then looks the FILE up)
//
// Timed as whole processes from outside, the two sets side by side.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Calls {
    FILE *(*popen)(const char *, const char *);
    int (*pclose)(FILE *);
    int (*fclose)(FILE *);
};

template <class Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s engine|library popen|fclose ROUNDS [open]\n", argv[0]);
        return 2;
    }
    const bool engine = std::strcmp(argv[1], "engine") == 0;
    const Calls calls = engine ? Calls{::popen, ::pclose, ::fclose}
                               : Calls{Next<FILE *(*)(const char *, const char *)>("popen"),
                                       Next<int (*)(FILE *)>("pclose"), Next<int (*)(FILE *)>("fclose")};
    const long rounds = std::atol(argv[3]);
    FILE *open = argc > 4 ? calls.popen("exec cat", "w") : nullptr;
    int failed = 0;
    for (long i = 0; i < rounds; ++i) {
        if (std::strcmp(argv[2], "popen") == 0) {
            FILE *stream = calls.popen("exit 0", "r");
            failed += stream == nullptr || calls.pclose(stream) != 0;
        } else {
            FILE *file = std::fopen("/dev/null", "r");
            failed += file == nullptr || calls.fclose(file) != 0;
        }
    }
    if (open != nullptr)
        calls.pclose(open);
    return failed == 0 ? 0 : 1;
}
