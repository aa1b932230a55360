/*
 * Looks for the engine's note in a program file by walking from the ELF header through the program
 * headers to each note segment, then through the notes inside it. Sizes and offsets come from the
 * file itself, so each is bounded or checked before memory is read by it. A file that cannot be
 * opened, ends early or has another format counts as unmarked.
 */
#include "cm_CMBaseUtils/platform/EngineMark.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace cmbase {

namespace {

// The engine's notes are a few dozen bytes; a program's note segments a few
// hundred. Anything larger is not read.
constexpr std::size_t kMostNoteBytes = std::size_t{64} * 1024;
constexpr unsigned kMostProgramHeaders = 256;

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const char *path) : fd_(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)) {}
    ~ReadOnlyFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReadOnlyFile(const ReadOnlyFile &) = delete;
    ReadOnlyFile &operator=(const ReadOnlyFile &) = delete;

    // Exactly size bytes at offset.
    bool ReadAt(void *to, std::size_t size, std::uint64_t offset) const
    {
        // pread may return fewer bytes than asked for, so the loop goes on from where it stopped;
        // end of file before size bytes is a failure. A size of 0 succeeds without reading.
        auto *bytes = static_cast<char *>(to);
        while (size > 0) {
            const ssize_t got = ::pread(fd_, bytes, size, static_cast<off_t>(offset));
            if (got <= 0)
                return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }
    bool IsOpen() const { return fd_ >= 0; }

private:
    int fd_;
};

std::size_t Aligned4(std::size_t size)
{
    // Rounds up to the next multiple of four: 5 becomes 8, and 8 stays 8.
    return (size + 3) & ~static_cast<std::size_t>(3);
}

// Whether the notes of one note segment hold the engine's.
bool HoldsEngineNote(const std::vector<char> &notes)
{
    std::size_t at = 0;
    // at never passes notes.size(), so the subtraction cannot wrap. The engine's own note takes 12
    // + 8 + 16 = 36 bytes.
    while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header{};
        std::memcpy(&header, notes.data() + at, sizeof header);
        at += sizeof header;
        const std::size_t name = Aligned4(header.n_namesz);
        const std::size_t text = Aligned4(header.n_descsz);
        // The name is checked first, so that the room left for the text cannot wrap below zero. A
        // note that overruns its segment ends the search there.
        if (name > notes.size() - at || text > notes.size() - at - name)
            return false;
        constexpr EngineNote kEngine{};
        // Both sizes must match exactly before the bytes are compared, which keeps each memcmp
        // within the range checked above.
        if (header.n_type == kEngine.type && header.n_namesz == kEngine.ownerSize &&
            header.n_descsz == kEngine.textSize &&
            std::memcmp(notes.data() + at, kEngine.owner, sizeof kEngine.owner) == 0 &&
            std::memcmp(notes.data() + at + name, kEngine.text, sizeof kEngine.text) == 0)
            return true;
        at += name + text;
    }
    return false;
}

} // namespace

bool CarriesEngineMark(const char *path)
{
    const ReadOnlyFile file(path);
    Elf64_Ehdr elf{};
    // The entry size must equal Elf64_Phdr because the loop below steps through the table by that
    // size.
    if (!file.IsOpen() || !file.ReadAt(&elf, sizeof elf, 0) || std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
        elf.e_ident[EI_CLASS] != ELFCLASS64 || elf.e_ident[EI_DATA] != ELFDATA2LSB ||
        elf.e_phentsize != sizeof(Elf64_Phdr) || elf.e_phnum > kMostProgramHeaders)
        return false;
    for (unsigned i = 0; i < elf.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!file.ReadAt(&segment, sizeof segment, elf.e_phoff + static_cast<std::uint64_t>(i) * sizeof segment))
            return false;
        // An oversized note segment is only skipped; a later one may still hold the mark.
        if (segment.p_type != PT_NOTE || segment.p_filesz > kMostNoteBytes)
            continue;
        std::vector<char> notes(segment.p_filesz);
        if (file.ReadAt(notes.data(), notes.size(), segment.p_offset) && HoldsEngineNote(notes))
            return true;
    }
    return false;
}

} // namespace cmbase
