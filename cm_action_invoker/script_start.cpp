#include "cm_action_invoker/script_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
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

// The first bytes of the regular file at the path from the folder (NUL
// past its end), through `folder_fd`; false where it is no regular file or
// cannot be read.
bool read_start(int folder_fd, const std::string &program, StartBytes &bytes)
{
    // (not blocking on a FIFO at the name)
    const UniqueFd file(::openat(folder_fd, program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    bytes.fill('\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return true;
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

std::string script_start_reason(const std::string &folder, const std::string &program, int exec_errno)
{
    if (exec_errno != ENOENT && exec_errno != ENOEXEC)
        return {};
    const UniqueFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    StartBytes bytes{};
    if (!folder_fd.valid() || !read_start(folder_fd.get(), program, bytes))
        return {};
    const ScriptLine line = read_script_line(bytes);
    if (exec_errno == ENOEXEC)
        return not_a_program(bytes, line);
    if (line.kind != ScriptLine::Kind::Interpreter)
        return {};
    // The kernel looks a relative interpreter up from the child's working
    // folder, the folder here. One that is there failed to start for a
    // reason of its own (its own interpreter or loader missing).
    struct stat st {};
    if (::fstatat(folder_fd.get(), line.interpreter.c_str(), &st, 0) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return {};
    return "its #! line names the interpreter " + quoted_name(line.interpreter) + ", which cannot be found";
}
