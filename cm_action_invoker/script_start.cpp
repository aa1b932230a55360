#include "cm_action_invoker/script_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"

namespace {

using StartBytes = std::array<char, kScriptStartBytes>;

// The #! line of a file as the kernel reads it (fs/binfmt_script.c).
struct ScriptLine {
    enum class Kind {
        NotScript,     // the file does not begin with "#!"
        NoInterpreter, // only blanks after "#!" on its line
        Cut,           // the interpreter's name runs past the bytes read
        Interpreter,   // the interpreter's name is in `interpreter`
    };
    Kind kind = Kind::NotScript;
    std::string interpreter;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The first place from `from` to `to` (both included) whose byte is not a
// blank; kNone where there is none.
std::size_t next_non_blank(const StartBytes &bytes, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i <= to; ++i)
        if (!blank(bytes[i]))
            return i;
    return kNone;
}

// The first place from `from` to `to` (both included) that ends a name: a
// blank or a NUL; kNone where there is none.
std::size_t next_terminator(const StartBytes &bytes, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i <= to; ++i)
        if (blank(bytes[i]) || bytes[i] == '\0')
            return i;
    return kNone;
}

// The line's end the kernel takes: the first line feed before any NUL.
std::size_t line_feed(const StartBytes &bytes)
{
    for (std::size_t i = 0; i < bytes.size() && bytes[i] != '\0'; ++i)
        if (bytes[i] == '\n')
            return i;
    return kNone;
}

// The #! line of the first bytes of a file (NUL past the file's end), read
// as the kernel reads it: the interpreter's name runs from the first byte
// after "#!" that is no blank to the next blank, NUL or the line's end; a
// carriage return is part of it.
ScriptLine read_script_line(const StartBytes &bytes)
{
    using Kind = ScriptLine::Kind;
    if (bytes[0] != '#' || bytes[1] != '!')
        return {};
    const std::size_t last = bytes.size() - 1;
    std::size_t end = line_feed(bytes);
    if (end == kNone) {
        const std::size_t first = next_non_blank(bytes, 2, last);
        if (first == kNone)
            return {Kind::NoInterpreter, {}};
        if (next_terminator(bytes, first, last) == kNone)
            return {Kind::Cut, {}};
        end = last;
    }
    while (blank(bytes[end - 1]))
        --end;
    const std::size_t name = next_non_blank(bytes, 2, end);
    if (name == kNone || name == end)
        return {Kind::NoInterpreter, {}};
    const std::size_t stop = std::min(next_terminator(bytes, name, end), end);
    return {Kind::Interpreter, std::string(bytes.data() + name, stop - name)};
}

// Up to `size` first bytes of the regular file at the path from the
// folder, through `folder_fd`, into `bytes` (at least `size` long); how
// many were read, or nothing where it is no regular file or cannot be read.
std::optional<std::size_t> read_start(int folder_fd, const std::string &program, char *bytes, std::size_t size)
{
    // (not blocking on a FIFO at the name)
    const UniqueFd file(::openat(folder_fd, program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(file.get(), bytes + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Little-endian fields of an ELF file's bytes; 0 past their end (the
// callers compare what they read with the size first).
std::uint64_t field(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | (at + i < bytes.size() ? static_cast<unsigned char>(bytes[at + i]) : 0U);
    return value;
}

// Whether a name, from the folder, leads to nothing (ENOENT, ENOTDIR).
bool not_there(int folder_fd, const std::string &name)
{
    struct stat st {};
    return ::fstatat(folder_fd, name.c_str(), &st, 0) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Why an ELF program that failed to start with ENOENT did: the loader it
// names cannot be found (the kernel looks a relative name up from the
// working folder, the folder here); empty where that is not why.
std::string missing_loader(int folder_fd, const std::string &program)
{
    std::string bytes(kElfStartBytes, '\0');
    const std::optional<std::size_t> got = read_start(folder_fd, program, bytes.data(), bytes.size());
    if (!got)
        return {};
    bytes.resize(*got);
    const std::string loader = elf_loader_name(bytes);
    if (loader.empty() || !not_there(folder_fd, loader))
        return {};
    return "it names the loader " + quoted_name(loader) + " (its PT_INTERP), which cannot be found";
}

// Why a file the kernel refused to start as a program (ENOEXEC) is none.
std::string not_a_program(const StartBytes &bytes, const ScriptLine &line)
{
    const std::string_view start(bytes.data(), bytes.size());
    switch (line.kind) {
    case ScriptLine::Kind::NotScript:
        if (start.starts_with("\xEF\xBB\xBF#!"))
            return "a UTF-8 byte-order mark comes before its #! line, which the kernel reads only at the start of "
                   "the file";
        // An ELF file the kernel does not run (another machine's) says so
        // in its error alone.
        if (start.starts_with("\x7F"
                              "ELF"))
            return {};
        return "it has no #! line naming its interpreter";
    case ScriptLine::Kind::NoInterpreter:
        return "its #! line names no interpreter";
    case ScriptLine::Kind::Cut:
        return "its #! line is longer than the " + std::to_string(kScriptStartBytes) + " bytes the kernel reads";
    case ScriptLine::Kind::Interpreter:
        break;
    }
    return {};
}

} // namespace

std::string elf_loader_name(std::string_view start)
{
    // e_ident: the magic, the class (1: 32-bit, 2: 64-bit), little-endian
    constexpr std::size_t kIdent = 16;
    if (start.size() < kIdent ||
        !start.starts_with("\x7F"
                           "ELF") ||
        (start[4] != 1 && start[4] != 2) || start[5] != 1)
        return {};
    const bool wide = start[4] == 2;
    const std::size_t header = wide ? 64 : 52;
    const std::size_t entry = wide ? 56 : 32;
    if (start.size() < header)
        return {};
    // ET_EXEC or ET_DYN, program headers of the class's size, at most 64 KiB
    // of them (the kernel's bounds)
    constexpr std::uint64_t kExec = 2, kDyn = 3, kInterp = 3, kMaxHeaders = std::uint64_t{64} * 1024, kMaxName = 4096;
    const std::uint64_t type = field(start, 16, 2);
    const std::uint64_t phoff = field(start, wide ? 32 : 28, wide ? 8 : 4);
    const std::uint64_t phentsize = field(start, wide ? 54 : 42, 2);
    const std::uint64_t phnum = field(start, wide ? 56 : 44, 2);
    if ((type != kExec && type != kDyn) || phentsize != entry || phnum == 0 || phnum * entry > kMaxHeaders ||
        phoff > start.size() || phnum * entry > start.size() - phoff)
        return {};
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const auto at = static_cast<std::size_t>(phoff + i * entry);
        if (field(start, at, 4) != kInterp)
            continue;
        const std::uint64_t offset = field(start, at + (wide ? 8 : 4), wide ? 8 : 4);
        const std::uint64_t size = field(start, at + (wide ? 32 : 16), wide ? 8 : 4);
        if (size < 2 || size > kMaxName || offset > start.size() || size > start.size() - offset ||
            start[static_cast<std::size_t>(offset + size - 1)] != '\0')
            return {};
        const std::string_view name = start.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
        return std::string(name.substr(0, name.find('\0')));
    }
    return {};
}

std::string script_start_reason(const std::string &folder, const std::string &program, int exec_errno)
{
    if (exec_errno != ENOENT && exec_errno != ENOEXEC)
        return {};
    const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    StartBytes bytes{};
    if (!folder_fd.valid() || !read_start(folder_fd.get(), program, bytes.data(), bytes.size()))
        return {};
    const ScriptLine line = read_script_line(bytes);
    if (exec_errno == ENOEXEC)
        return not_a_program(bytes, line);
    if (std::string_view(bytes.data(), 4) == "\x7F"
                                             "ELF")
        return missing_loader(folder_fd.get(), program);
    if (line.kind != ScriptLine::Kind::Interpreter)
        return {};
    // The kernel looks a relative interpreter up from the child's working
    // folder, the folder here. One that is there failed to start for a
    // reason of its own (its own interpreter or loader missing).
    if (!not_there(folder_fd.get(), line.interpreter))
        return {};
    return "its #! line names the interpreter " + quoted_name(line.interpreter) + ", which cannot be found";
}
