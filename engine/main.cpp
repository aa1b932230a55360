// Entry of the plug-in engine.
#include "cm_CMBaseUtils/platform/EngineMark.h"
#include "engine/ChildStartDefaults.h"
#include "engine/RVXCoreMain.h"

#include <cstdint>

namespace {

// The engine's mark (cmbase::EngineMark), an ELF note in a note segment of
// the program: the package program starts the program that carries it with
// the stop signals blocked until the engine has shielded itself.
struct EngineNote {
    std::uint32_t ownerSize = sizeof cmbase::EngineMark::kOwner;
    std::uint32_t textSize = sizeof cmbase::EngineMark::kText;
    std::uint32_t type = cmbase::EngineMark::kType;
    char owner[sizeof cmbase::EngineMark::kOwner];
    char text[sizeof cmbase::EngineMark::kText];
};

[[gnu::used, gnu::section(".note.corvane.engine"), gnu::aligned(4)]] constexpr EngineNote kEngineNote = [] {
    EngineNote note{};
    for (std::size_t i = 0; i < sizeof note.owner; ++i)
        note.owner[i] = cmbase::EngineMark::kOwner[i];
    for (std::size_t i = 0; i < sizeof note.text; ++i)
        note.text[i] = cmbase::EngineMark::kText[i];
    return note;
}();

} // namespace

int main(int argc, char **argv)
{
    engine::GiveChildrenStopSignalDefaults();
    PrepareEngineProcess();
    return RVXCoreMain(argc, argv);
}
