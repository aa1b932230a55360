// Entry of the plug-in engine.
#include "cm_CMBaseUtils/platform/EngineMark.h"
#include "engine/ChildStartDefaults.h"
#include "engine/RVXCoreMain.h"

namespace {

// The engine's mark (cmbase::EngineNote), an ELF note in a note segment of
// the program: the package program starts the program that carries it with
// the stop signals blocked until the engine has shielded itself.
[[gnu::used, gnu::section(".note.corvane.engine"), gnu::aligned(4)]] constexpr cmbase::EngineNote kEngineNote{};

} // namespace

int main(int argc, char **argv)
{
    engine::GiveChildrenStopSignalDefaults();
    PrepareEngineProcess();
    return RVXCoreMain(argc, argv);
}
