#include "cm_selfextractable/cm_pkg_extractor/program_image.h"

#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Tables of more entries than this belong to no program of ours (the
// header's count fields are 16 bits; only the extended section count can
// claim more).
constexpr std::uint64_t kMaxTableEntries = 0xFFFF;

// Reads exactly len bytes at offset.
bool read_exactly(int fd, void *buf, std::size_t len, std::uint64_t offset)
{
    auto *out = static_cast<unsigned char *>(buf);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = zip_pread(fd, out + done, len - done, offset + done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// offset + size when that lies within the file of file_size bytes.
std::optional<std::uint64_t> span_end(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size)
{
    if (offset > file_size || size > file_size - offset)
        return std::nullopt;
    return offset + size;
}

// The entries of a table of `count` records of type Entry at offset, which
// must lie within the file; false when it does not or cannot be read.
// entry_size is what the header states and must be the record's size.
template <typename Entry>
bool read_table(int fd, std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size, std::uint64_t file_size,
                std::vector<Entry> &entries)
{
    entries.clear();
    if (count == 0)
        return true;
    if (entry_size != sizeof(Entry) || count > kMaxTableEntries || !span_end(offset, count * sizeof(Entry), file_size))
        return false;
    entries.resize(static_cast<std::size_t>(count));
    return read_exactly(fd, entries.data(), entries.size() * sizeof(Entry), offset);
}

} // namespace

std::optional<std::uint64_t> program_image_end(int fd)
{
    struct stat st {};
    Elf64_Ehdr header{};
    if (::fstat(fd, &st) != 0 || !read_exactly(fd, &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t end = std::max<std::uint64_t>(header.e_ehsize, sizeof header);

    std::vector<Elf64_Phdr> segments;
    if (!read_table(fd, header.e_phoff, header.e_phnum, header.e_phentsize, file_size, segments))
        return std::nullopt;
    if (!segments.empty())
        end = std::max(end, header.e_phoff + segments.size() * sizeof(Elf64_Phdr));
    for (const Elf64_Phdr &segment : segments) {
        const std::optional<std::uint64_t> segment_end = span_end(segment.p_offset, segment.p_filesz, file_size);
        if (!segment_end)
            return std::nullopt;
        end = std::max(end, *segment_end);
    }

    // More sections than the header's field holds: the count is the size
    // of section 0.
    std::uint64_t count = header.e_shnum;
    std::vector<Elf64_Shdr> sections;
    if (count == 0 && header.e_shoff != 0) {
        if (!read_table(fd, header.e_shoff, 1, header.e_shentsize, file_size, sections))
            return std::nullopt;
        count = sections.front().sh_size;
    }
    if (!read_table(fd, header.e_shoff, count, header.e_shentsize, file_size, sections))
        return std::nullopt;
    if (!sections.empty())
        end = std::max(end, header.e_shoff + sections.size() * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type == SHT_NOBITS || section.sh_type == SHT_NULL)
            continue;
        const std::optional<std::uint64_t> section_end = span_end(section.sh_offset, section.sh_size, file_size);
        if (!section_end)
            return std::nullopt;
        end = std::max(end, *section_end);
    }
    return end;
}
