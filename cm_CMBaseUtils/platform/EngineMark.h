// The mark of the package's own engine program: an ELF note its build adds
// (engine/main.cpp), which the package program reads before it starts a
// program named as the engine. Only the real engine is started with SIGTERM
// and SIGHUP blocked until it has shielded itself; a maker's own program
// that happens to bear the engine's name does not carry the note by chance,
// and is started as every other child.
#pragma once

#include <cstdint>

namespace cmbase {

// The note as it lies in the program: its header (the sizes of its owner's
// name and of its text, its type), the owner's name and the text, each
// padded to four bytes. Each program that carries it defines one object of
// this type, in a note section of its own:
//   [[gnu::used, gnu::section(".note.corvane.engine"), gnu::aligned(4)]]
//   constexpr cmbase::EngineNote kEngineNote{};
struct EngineNote {
    static constexpr std::uint32_t kOwnerSize = 8;
    static constexpr std::uint32_t kTextSize = 16;
    std::uint32_t ownerSize = kOwnerSize;
    std::uint32_t textSize = kTextSize;
    std::uint32_t type = 0x52565845; // "EXVR"
    char owner[kOwnerSize] = {'C', 'o', 'r', 'v', 'a', 'n', 'e', '\0'};
    char text[kTextSize] = {'p', 'l', 'u', 'g', '-', 'i', 'n', ' ', 'e', 'n', 'g', 'i', 'n', 'e', '\0', '\0'};
};

// Whether the file is a 64-bit ELF program that carries the engine's note
// in a note segment. False for anything else, and where the file cannot be
// read; reads at most a bounded amount of it.
bool CarriesEngineMark(const char *path);

} // namespace cmbase
