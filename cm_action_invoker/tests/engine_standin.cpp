// A stand-in for the engine in the runner's tests: it carries the engine's
// mark, and becomes grep, which shows the signal masks it was started with.
#include "cm_CMBaseUtils/platform/EngineMark.h"

#include <unistd.h>

namespace {

[[gnu::used, gnu::section(".note.corvane.engine"), gnu::aligned(4)]] constexpr cmbase::EngineNote kEngineNote{};

} // namespace

int main()
{
    ::execlp("grep", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr);
    return 127;
}
