#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <string>

#include "cm_CMBaseUtils/platform/EngineMark.h"
#include "cm_CMBaseUtils/tests/temp_folder.h"

namespace {

using cmbase::EngineNote;
using testsupport::TempFolder;
using testsupport::writeFile;

std::string Note(const char *owner, std::uint32_t ownerSize, std::uint32_t type, const char *text,
                 std::uint32_t textSize)
{
    const Elf64_Nhdr header{ownerSize, textSize, type};
    std::string note(reinterpret_cast<const char *>(&header), sizeof header);
    note.append(owner, ownerSize).append((4 - ownerSize % 4) % 4, '\0');
    note.append(text, textSize).append((4 - textSize % 4) % 4, '\0');
    return note;
}

constexpr EngineNote kEngine{};
const std::string kEngineNote = Note(kEngine.owner, kEngine.ownerSize, kEngine.type, kEngine.text, kEngine.textSize);

// A 64-bit ELF file whose one program header is a segment of the given type
// holding the notes; segmentSize, when given, is what its header claims.
std::string Program(const std::string &notes, std::uint32_t segmentType = PT_NOTE, std::uint64_t segmentSize = ~0ULL)
{
    Elf64_Ehdr elf{};
    std::memcpy(elf.e_ident, ELFMAG, SELFMAG);
    elf.e_ident[EI_CLASS] = ELFCLASS64;
    elf.e_ident[EI_DATA] = ELFDATA2LSB;
    elf.e_ident[EI_VERSION] = EV_CURRENT;
    elf.e_type = ET_DYN;
    elf.e_machine = EM_X86_64;
    elf.e_phoff = sizeof elf;
    elf.e_ehsize = sizeof elf;
    elf.e_phentsize = sizeof(Elf64_Phdr);
    elf.e_phnum = 1;
    Elf64_Phdr segment{};
    segment.p_type = segmentType;
    segment.p_offset = sizeof elf + sizeof segment;
    segment.p_filesz = segmentSize == ~0ULL ? notes.size() : segmentSize;
    std::string file(reinterpret_cast<const char *>(&elf), sizeof elf);
    file.append(reinterpret_cast<const char *>(&segment), sizeof segment);
    return file + notes;
}

} // namespace

// The package program starts a program as the engine only when it carries
// the engine's note: a program that bears the name alone (a script, another
// ELF program, one with a note of the same owner but another type or text)
// is started as every child; a damaged file is no engine and breaks nothing.
TEST(EngineMark, OnlyTheEnginesNoteMarksTheEngine)
{
    const std::string other = Note("GNU", 4, 3, "0123456789abcdef0123", 20);
    const struct {
        const char *name;
        std::string bytes;
        bool engine;
    } cases[] = {
        {"the engine's note", Program(kEngineNote), true},
        {"after another note", Program(other + kEngineNote), true},
        {"no note of ours", Program(other), false},
        {"another type",
         Program(Note(kEngine.owner, kEngine.ownerSize, 1, kEngine.text, kEngine.textSize)),
         false},
        {"another text",
         Program(Note(kEngine.owner, kEngine.ownerSize, kEngine.type, "maker's engine\0", 16)),
         false},
        {"another owner", Program(Note("Corvan", 7, kEngine.type, kEngine.text, kEngine.textSize)),
         false},
        {"in a segment that is no note", Program(kEngineNote, PT_LOAD), false},
        {"the segment cut short", Program(kEngineNote).substr(0, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 20), false},
        {"a note's size past its segment", Program(kEngineNote, PT_NOTE, kEngineNote.size() - 4), false},
        {"a segment too large to read", Program(kEngineNote, PT_NOTE, 1ULL << 40), false},
        {"a script", "#!/bin/sh\nexec ./Runvex.real \"$@\"\n", false},
        {"empty", "", false},
    };
    const TempFolder folder;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("Runvex.bin", c.bytes);
        EXPECT_EQ(cmbase::CarriesEngineMark("Runvex.bin"), c.engine);
    }
    EXPECT_FALSE(cmbase::CarriesEngineMark("missing"));
    EXPECT_FALSE(cmbase::CarriesEngineMark("/bin/sh"));
}

// The note a program carries, byte for byte, is the one the reader looks
// for.
TEST(EngineMark, TheNoteAProgramCarriesIsTheEngines)
{
    const std::string bytes(reinterpret_cast<const char *>(&kEngine), sizeof kEngine);
    EXPECT_EQ(bytes, kEngineNote);
}
