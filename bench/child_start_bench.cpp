// Host of bench/child_start_calls.cpp: child_start_bench MODULE ROUNDS.
// Built twice: as the engine starts (its process-start and disposition
// stand-ins, its own dispositions set as the engine sets them:
// child_start_engine_bench) and as a plain program (the C library's calls:
// child_start_plain_bench). Timed side by side with farm-bench (see
// docs/performance.md, "The calls a module starts its tools with").
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef CORVANE_ENGINE_STAND_INS
#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"
#include "engine/ChildStartDefaults.h"
#endif

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE ROUNDS\n", argv[0]);
        return 2;
    }
#ifdef CORVANE_ENGINE_STAND_INS
    engine::GiveChildrenStopSignalDefaults();
    cmbase::ShieldStopSignals();
    std::signal(SIGPIPE, SIG_IGN);
    cmbase::PassInterruptsToChildren();
#endif
    void *module = ::dlopen(argv[1], RTLD_NOW);
    const auto run = module == nullptr ? nullptr : reinterpret_cast<int (*)(int)>(::dlsym(module, "RunRounds"));
    if (run == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    const int failures = run(std::atoi(argv[2]));
    if (failures != 0)
        std::fprintf(stderr, "%d calls failed\n", failures);
    return failures == 0 ? 0 : 1;
}
