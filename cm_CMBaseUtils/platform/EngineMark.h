// The mark of the package's own engine program: an ELF note its build adds
// (engine/main.cpp), which the package program reads before it starts a
// program named as the engine. Only the real engine is started with SIGTERM
// and SIGHUP blocked until it has shielded itself; a maker's own program
// that happens to bear the engine's name does not carry the note by chance,
// and is started as every other child.
#pragma once

#include <cstdint>

namespace cmbase {

// The note: its owner's name, its type and its text.
struct EngineMark {
    static constexpr char kOwner[8] = "Corvane";
    static constexpr std::uint32_t kType = 0x52565845; // "EXVR"
    static constexpr char kText[16] = "plug-in engine";
};

// Whether the file is a 64-bit ELF program that carries the engine's note
// in a note segment. False for anything else, and where the file cannot be
// read; reads at most a bounded amount of it.
bool CarriesEngineMark(const char *path);

} // namespace cmbase
