#include "cm_action_invoker/action_invoker.h"
#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_action_invoker/script_start.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "testing/support/package_log.h"
#include "testing/support/refused_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// Little-endian bytes of a value, `width` of them.
std::string le(std::uint64_t value, std::size_t width)
{
    std::string out;
    for (std::size_t i = 0; i < width; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// An x86 ELF program of the class (64-bit, else 32-bit) of the type, with
// one program header per entry of `interps` (each a PT_INTERP holding that
// text, its NUL included where the text holds one), the texts after them.
std::string elf_program(bool wide, const std::vector<std::string> &interps, std::uint64_t type = 2)
{
    const std::size_t header = wide ? 64 : 52, entry = wide ? 56 : 32, word = wide ? 8 : 4;
    std::string bytes = std::string("\x7F"
                                    "ELF") +
                        static_cast<char>(wide ? 2 : 1) + "\x01\x01" + std::string(9, '\0') + le(type, 2) +
                        le(wide ? 62 : 3, 2) + le(1, 4) + le(0, word) + le(header, word) + le(0, word) + le(0, 4) +
                        le(header, 2) + le(entry, 2) + le(interps.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2);
    std::size_t text = header + entry * interps.size();
    std::string texts;
    for (const std::string &interp : interps) {
        // p_type, then (64-bit) p_flags, p_offset, p_vaddr, p_paddr,
        // p_filesz, p_memsz, p_align; (32-bit) p_offset ... p_align
        bytes += le(3, 4) + (wide ? le(4, 4) : "") + le(text, word) + le(0, word) + le(0, word) +
                 le(interp.size(), word) + le(interp.size(), word) + (wide ? "" : le(4, 4)) + le(1, word);
        text += interp.size();
        texts += interp;
    }
    return bytes + texts;
}

} // namespace

// The loader an ELF program names, read as the kernel reads it: the first
// PT_INTERP of a little-endian program of either class; nothing where the
// kernel would refuse the program first or the bytes do not hold it.
TEST(ElfLoaderName, ReadAsTheKernelReadsIt)
{
    using namespace std::string_literals;
    const std::string loader = "/opt/vendor/ld-linux-x86-64.so.2";
    const std::string named = loader + '\0';
    std::string big_endian = elf_program(true, {named});
    big_endian[5] = 2;
    std::string wrong_size = elf_program(true, {named});
    wrong_size[54] = 40;
    const std::string whole = elf_program(true, {named});
    const struct {
        const char *label;
        std::string bytes;
        std::string name;
    } cases[] = {
        {"64-bit program", elf_program(true, {named}), loader},
        {"32-bit program", elf_program(false, {"/lib/ld-linux.so.2"s + '\0'}), "/lib/ld-linux.so.2"},
        {"position-independent program", elf_program(true, {named}, 3), loader},
        {"relative name", elf_program(true, {"payload/ld.so"s + '\0'}), "payload/ld.so"},
        {"the first of two", elf_program(true, {named, "/lib64/ld-linux-x86-64.so.2"s + '\0'}), loader},
        {"a NUL within the name", elf_program(true, {"/lib64/ld\0junk"s + '\0'}), "/lib64/ld"},
        {"no PT_INTERP: static", elf_program(true, {}), ""},
        {"relocatable object", elf_program(true, {named}, 1), ""},
        {"name without its NUL", elf_program(true, {loader}), ""},
        {"name of one byte", elf_program(true, {"\0"s}), ""},
        {"name longer than a path", elf_program(true, {std::string(4096, 'a') + '\0'}), ""},
        {"name cut off", whole.substr(0, whole.size() - 4), ""},
        {"headers cut off", whole.substr(0, 80), ""},
        {"header cut off", whole.substr(0, 40), ""},
        {"program headers of another size", wrong_size, ""},
        {"big-endian", big_endian, ""},
        {"a script", "#!/bin/sh\nexit 0\n", ""},
        {"nothing", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(elf_loader_name(c.bytes), c.name);
    }
}

namespace {

// A scratch working folder holding the scripts the runner starts.
class RunnerTest : public ::testing::Test {
protected:
    void script(const std::string &name, const std::string &body)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    static std::string text(const std::vector<std::uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

    testsupport::ScratchFolder folder_{"runner-test-"};
    std::string dir_ = folder_.str();
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST_F(RunnerTest, ArgumentsEnvironmentAndWorkingFolder)
{
    script("Runvex.bin", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; echo \"LD=$LD_LIBRARY_PATH\"; pwd; "
                         "echo err >&2; exit 0");
    ::setenv("LD_LIBRARY_PATH", "/somewhere/else", 1);
    const std::pair<const char *, const char *> cases[] = {
        {"Runvex.bin -i -o inv.xml", "[-i][-o][inv.xml]"},
        {"  Runvex.bin\t-i   -o\t\tinv.xml \n", "[-i][-o][inv.xml]"},
        {"Runvex.bin > b", "[>][b]"},
        {"Runvex.bin \"a b\" $HOME |x", "[\"a][b\"][$HOME][|x]"},
        {"Runvex.bin\xc2\xa0-u\xe3\x80\x80-f", "[-u][-f]"},  // no-break space, ideographic space
    };
    for (const auto &[line, args] : cases) {
        CommandOutcome o = execute_command(line, dir_, 10);
        ASSERT_EQ(o.kind, CommandOutcomeKind::Completed) << line;
        EXPECT_EQ(o.status, 0);
        char real[PATH_MAX];
        ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
        EXPECT_EQ(text(o.stdout_data), std::string(args) + "\nLD=.\n" + real + "\n") << line;
        EXPECT_EQ(text(o.stderr_data), "err\n");
    }
    ::unsetenv("LD_LIBRARY_PATH");
}

TEST_F(RunnerTest, ExitStatusIsRawWaitStatus)
{
    script("two", "exit 2");
    CommandOutcome o = execute_command("two", dir_, 10);
    EXPECT_EQ(o.kind, CommandOutcomeKind::Completed);
    EXPECT_EQ(o.status, 512);
}

TEST_F(RunnerTest, TimeLimitKillsAndReaps)
{
    script("slow", "echo started; exec sleep 30");
    auto t0 = std::chrono::steady_clock::now();
    CommandOutcome o = execute_command("slow", dir_, 2);
    double took = seconds_since(t0);
    EXPECT_EQ(o.kind, CommandOutcomeKind::TimedOut);
    EXPECT_EQ(o.status, SIGKILL);
    EXPECT_EQ(text(o.stdout_data), "started\n") << "output written before the kill is kept";
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 4.0);
}

// A command killed at its time limit is killed with its process group: a
// helper it started in the background does not live on.
TEST_F(RunnerTest, TimeLimitKillsTheCommandsHelpersToo)
{
    script("slow", "sleep 300 & echo $!; exec sleep 300");
    CommandOutcome o = execute_command("slow", dir_, 1);
    EXPECT_EQ(o.kind, CommandOutcomeKind::TimedOut);
    const int helper = std::atoi(text(o.stdout_data).c_str());
    ASSERT_GT(helper, 0) << text(o.stdout_data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string state;
    for (;;) {
        // the state letter after the name in /proc/PID/stat; empty once gone
        std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(") ");
        state = end == std::string::npos ? "" : line.substr(end + 2, 1);
        if (state.empty() || state == "Z" || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state.empty() || state == "Z") << "the helper " << helper << " still runs";
    if (!state.empty() && state != "Z")
        ::kill(helper, SIGKILL);
}

TEST_F(RunnerTest, ZeroLimitKillsARunningChild)
{
    script("slow", "exec sleep 30");
    auto t0 = std::chrono::steady_clock::now();
    CommandOutcome o = execute_command("slow", dir_, 0);
    EXPECT_EQ(o.kind, CommandOutcomeKind::TimedOut);
    EXPECT_LT(seconds_since(t0), 2.0);
}

TEST_F(RunnerTest, NotStarted)
{
    script("ok", "exit 0");
    std::string not_exec = dir_ + "/plain";
    std::ofstream(not_exec) << "data";
    const std::pair<std::string, std::string> cases[] = {
        {"missing -i", dir_},
        {"plain", dir_},
        {"ok", dir_ + "/no-such-folder"},
        {"", dir_},
        {" \t ", dir_},
    };
    for (const auto &[line, wd] : cases) {
        CommandOutcome o = execute_command(line, wd, 10);
        EXPECT_EQ(o.kind, CommandOutcomeKind::NotStarted) << line;
        EXPECT_EQ(o.status, 1) << line;
        EXPECT_TRUE(o.stdout_data.empty());
        EXPECT_TRUE(o.stderr_data.empty());
    }
}

// The program is "./" + the first word: every name that stays in the
// working folder runs the file there (also one written with "./", below a
// folder, or with a leading "/"); a name with a ".." component is refused
// with its reason, even where the file it names exists.
TEST_F(RunnerTest, ProgramNamesTakenInTheWorkingFolder)
{
    const std::string work = dir_ + "/work";
    std::filesystem::create_directories(work + "/sub");
    std::filesystem::create_directories(work + "/bin");
    script("tool", "echo outside");
    script("work/tool", "echo tool");
    script("work/sub/tool", "echo sub");
    script("work/bin/true", "echo inside");
    script("work/a..b", "echo dots");
    const std::pair<const char *, const char *> runs[] = {
        {"./tool", "tool\n"},      {".//tool", "tool\n"},     {"sub/tool", "sub\n"},
        {"./sub/./tool", "sub\n"}, {"/bin/true", "inside\n"}, {"a..b", "dots\n"},
    };
    for (const auto &[line, out] : runs) {
        CommandOutcome o = execute_command(line, work, 10);
        ASSERT_EQ(o.kind, CommandOutcomeKind::Completed) << line;
        EXPECT_EQ(o.status, 0) << line;
        EXPECT_EQ(text(o.stdout_data), out) << line;
    }

    const testsupport::ScratchFolder root("runner-refusal-");
    const testsupport::PackageLog package_log(root.str());
    for (const char *line : {"../tool", "./../tool", "sub/../../tool", "sub/../tool", ".."}) {
        CommandOutcome o = execute_command(line, work, 10);
        EXPECT_EQ(o.kind, CommandOutcomeKind::NotStarted) << line;
        EXPECT_EQ(o.status, 1) << line;
        EXPECT_NE(package_log.debug().find(std::string("Refusing program name outside the working folder (a \"..\" "
                                                       "component): ") +
                                           line + "\n"),
                  std::string::npos)
            << line;
    }
    EXPECT_NE(package_log.debug().find("Failed to create process. Error : Permission denied\n"), std::string::npos);
}

// A program the system does not start is named with the system's error;
// where the exec failed for a file that is there (ENOENT, ENOEXEC), its
// first line as the kernel reads it tells why: an interpreter that cannot
// be found (a carriage return of a CR LF line shown as \r) or no #! line.
// The debug log's line starts as it always did, the reason after it.
TEST_F(RunnerTest, AProgramTheSystemDoesNotStartIsNamedWithItsReason)
{
    const std::string enoent = "No such file or directory (os error 2)";
    const std::string enoexec = "Exec format error (os error 8)";
    // (the carriage return written as the debug log quotes a name)
    const std::string crlf_reason = R"(its #! line names the interpreter "/bin/sh\r", which cannot be found)";
    const std::string long_name = "#!/" + std::string(300, 'a');
    const std::string elf = std::string(1, '\x7F') + "ELF\x02\x01\x01" + std::string(64, '\0');
    // an ELF program whose loader is not there
    using namespace std::string_literals;
    const std::string loader_reason =
        R"(it names the loader "/opt/corvane-none/ld-linux-x86-64.so.2" (its PT_INTERP), which cannot be found)";
    // name, the file's bytes (none: no file), the reason after "could not
    // be started: ", the debug log's line after "Error : "
    const struct {
        const char *name;
        std::optional<std::string> bytes;
        std::string reason;
        std::string logged;
    } cases[] = {
        {"crlf.sh", "#!/bin/sh\r\nexit 0\r\n", enoent + ": " + crlf_reason,
         "No such file or directory: " + crlf_reason},
        {"python.py", "#! /usr/bin/no-such-python3 -u\nprint(1)\n",
         enoent + ": its #! line names the interpreter \"/usr/bin/no-such-python3\", which cannot be found", ""},
        {"relative.sh", "#!bin/sh\n", enoent + ": its #! line names the interpreter \"bin/sh\", which cannot be found",
         ""},
        {"bom.sh", "\xEF\xBB\xBF#!/bin/sh\nexit 0\n",
         enoexec + ": a UTF-8 byte-order mark comes before its #! line, which the kernel reads only at the start of "
                   "the file",
         ""},
        {"plain.sh", "echo no shell starts this\n", enoexec + ": it has no #! line naming its interpreter",
         "Exec format error: it has no #! line naming its interpreter"},
        {"blank.sh", "#! \t \nexit 0\n", enoexec + ": its #! line names no interpreter", ""},
        {"long.sh", long_name, enoexec + ": its #! line is longer than the 256 bytes the kernel reads", ""},
        // an interpreter that is there, but cannot itself start: nothing
        // more than the error is known
        {"nested.sh", "#!./crlf.sh\n", enoent, ""},
        {"missing", std::nullopt, enoent, "No such file or directory"},
        {"elf", elf, enoexec, ""},
        {"loader", elf_program(true, {"/opt/corvane-none/ld-linux-x86-64.so.2"s + '\0'}), enoent + ": " + loader_reason,
         "No such file or directory: " + loader_reason},
        {"relative-loader", elf_program(true, {"l64/ld.so"s + '\0'}),
         enoent + ": it names the loader \"l64/ld.so\" (its PT_INTERP), which cannot be found", ""},
    };
    const testsupport::ScratchFolder root("runner-start-");
    const testsupport::PackageLog package_log(root.str());
    for (const auto &c : cases) {
        if (!c.bytes)
            continue;
        const std::string path = dir_ + "/" + c.name;
        std::ofstream(path, std::ios::binary) << *c.bytes;
        ::chmod(path.c_str(), 0755);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CommandOutcome o = execute_command(std::string(c.name) + " -i", dir_, 10);
        EXPECT_EQ(o.kind, CommandOutcomeKind::NotStarted);
        EXPECT_EQ(o.program, c.name);
        EXPECT_EQ(start_failure_line(o), std::string(c.name) + " could not be started: " + c.reason);
        if (!c.logged.empty()) {
            EXPECT_NE(package_log.debug().find("Failed to create process. Error : " + c.logged + "\n"),
                      std::string::npos)
                << package_log.debug();
        }
    }
    // A working folder that is not there is named with the system's error.
    EXPECT_EQ(start_failure_line(execute_command("crlf.sh", dir_ + "/none", 10)),
              "crlf.sh could not be started: " + enoent);
    // A name that would leave the working folder, too; none is told where
    // nothing was to start.
    EXPECT_EQ(start_failure_line(execute_command("../crlf.sh", dir_, 10)),
              "../crlf.sh could not be started: its name has a \"..\" component, which could lead out of the "
              "package's folder");
    EXPECT_EQ(start_failure_line(execute_command(" ", dir_, 10)), "");
    request_termination(SIGTERM);
    const CommandOutcome stopping = execute_command("plain.sh", dir_, 10);
    clear_termination_request();
    EXPECT_EQ(stopping.kind, CommandOutcomeKind::NotStarted);
    EXPECT_EQ(start_failure_line(stopping), "");
}

// Where the system refuses every new process (a process limit gives
// EAGAIN, a seccomp filter EPERM), the program is named with that error.
TEST_F(RunnerTest, AProcessTheSystemRefusesIsNamedWithItsReason)
{
    script("ok", "exit 0");
    for (const int err : {EAGAIN, EPERM}) {
        SCOPED_TRACE(err);
        const std::string expected =
            "ok could not be started: " + std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
        EXPECT_EXIT(
            {
                if (!testsupport::refuse_process_creation(static_cast<unsigned>(err)))
                    std::_Exit(2);
                const CommandOutcome o = execute_command("ok", dir_, 10);
                const std::string line = start_failure_line(o);
                std::fprintf(stderr, "%s\n", line.c_str());
                std::_Exit(o.kind == CommandOutcomeKind::NotStarted && line == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(RunnerTest, NoChildStartsOnceTheProgramIsStopping)
{
    script("marker", "touch started");
    for (int sig : {SIGTERM, SIGHUP}) {
        request_termination(sig);
        CommandOutcome o = execute_command("marker", dir_, 10);
        clear_termination_request();
        EXPECT_EQ(o.kind, CommandOutcomeKind::NotStarted) << sig;
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(::access((dir_ + "/started").c_str(), F_OK), 0) << "the child ran";
    }
    // Without a stop request the same command runs.
    EXPECT_EQ(execute_command("marker", dir_, 10).kind, CommandOutcomeKind::Completed);
    EXPECT_EQ(::access((dir_ + "/started").c_str(), F_OK), 0);
}

// Only the descriptors handed down reach a plug-in command; every other
// descriptor of the program stays behind.
TEST_F(RunnerTest, HandedDownDescriptorsReachTheCommandOnly)
{
    script("fds", "for fd in \"$@\"; do [ -e /proc/self/fd/$fd ] && printf '%s ' $fd; done; exit 0");
    const int handed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(hand_down_to_plugin_commands(handed));
    const std::string line = "fds " + std::to_string(handed) + " " + std::to_string(kept);
    CommandOutcome o = execute_command(line, dir_, 10);
    clear_handed_down_descriptors();
    EXPECT_EQ(text(o.stdout_data), std::to_string(handed) + " ");
    EXPECT_TRUE(::fcntl(handed, F_GETFD) & FD_CLOEXEC) << "the program's own descriptor stays close-on-exec";
    o = execute_command(line, dir_, 10);
    EXPECT_EQ(text(o.stdout_data), "");
    ::close(handed);
    ::close(kept);
}

TEST_F(RunnerTest, ChattyChildCompletes)
{
    // 1 MiB on each stream, far more than a pipe holds: standard output
    // kept whole as asked, standard error cut at what the logs keep, both
    // read to their end.
    script("chatty", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 3");
    CommandOptions options;
    options.kept_stdout_bytes = kDocumentChildOutputBytes;
    auto t0 = std::chrono::steady_clock::now();
    CommandOutcome o = execute_command("chatty", dir_, 20, options);
    EXPECT_EQ(o.kind, CommandOutcomeKind::Completed);
    EXPECT_EQ(o.status, 3 << 8);
    EXPECT_EQ(o.stdout_data.size(), 1048576u);
    EXPECT_EQ(o.stdout_bytes, 1048576u);
    EXPECT_EQ(o.stderr_data.size(), kLoggedChildOutputBytes);
    EXPECT_EQ(o.stderr_bytes, 1048576u);
    EXPECT_LT(seconds_since(t0), 10.0);
}

TEST_F(RunnerTest, EndlessOutputIsCountedNotKeptAndTheLimitHolds)
{
    // Output without end on both streams (and from a grandchild that
    // outlives the killed shell): the first bytes kept, everything counted,
    // the child killed at its limit.
    script("endless", "yes >&2 & exec yes");
    auto t0 = std::chrono::steady_clock::now();
    CommandOutcome o = execute_command("endless", dir_, 2);
    EXPECT_EQ(o.kind, CommandOutcomeKind::TimedOut);
    EXPECT_EQ(o.stdout_data.size(), kLoggedChildOutputBytes);
    EXPECT_EQ(o.stderr_data.size(), kLoggedChildOutputBytes);
    EXPECT_EQ(text(o.stdout_data).substr(0, 4), "y\ny\n");
    EXPECT_GT(o.stdout_bytes, 4u * kLoggedChildOutputBytes);
    EXPECT_GT(o.stderr_bytes, 4u * kLoggedChildOutputBytes);
    EXPECT_LT(seconds_since(t0), 10.0);
}

TEST_F(RunnerTest, SeveralWritersAtOnceCannotHoldTheWatchPastItsLimit)
{
    // Four writers on each stream, each in writes of 16 MiB that the kernel
    // goes on with as soon as the pipe has room, keep both pipes full
    // however fast they are read, each with far more than any pipe passes
    // within the time limit. Each reading of a pipe is bounded, so the watch
    // takes both pipes in turn, still comes round to the time limit, kills
    // the child and ends while the writers are far from done. A watch that
    // read one pipe on while it had something would leave the other unread
    // and count all its writers write before it looked at the time again.
    //
    // While both pipes are being filled, the script writes 1 MiB of its own
    // on each and marks when both have passed: only a watch that reads each
    // pipe in turn takes them, whatever the machine's speed. A limit
    // reached before the mark (a busy machine, on which the shell had not
    // even started its writers) proves nothing: the run is made again with
    // a longer limit. The mark is what is waited for, not a time.
    constexpr std::uint64_t kEachWriter = std::uint64_t{512} * (16 << 20);
    constexpr std::uint64_t kOwn = 1 << 20;
    script("flood", "w() { dd if=/dev/zero bs=16M count=512 status=none; }; "
                    "for i in 1 2 3 4; do w >&2 & w & done; "
                    "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; : > flooded; exec yes");
    const std::string mark = dir_ + "/flooded";
    bool flooded = false;
    for (std::uint64_t limit = 1; !flooded && limit <= 32; limit *= 2) {
        CommandOutcome o = execute_command("flood", dir_, limit);
        flooded = ::access(mark.c_str(), F_OK) == 0;
        SCOPED_TRACE("time limit " + std::to_string(limit) + " s");
        EXPECT_EQ(o.kind, CommandOutcomeKind::TimedOut);
        EXPECT_EQ(o.status, SIGKILL);
        EXPECT_LT(o.stdout_bytes, 4 * kEachWriter + kOwn);
        EXPECT_LT(o.stderr_bytes, 4 * kEachWriter + kOwn);
        if (!flooded)
            continue;
        EXPECT_EQ(o.stdout_data.size(), kLoggedChildOutputBytes);
        EXPECT_GE(o.stdout_bytes, kOwn);
        EXPECT_GE(o.stderr_bytes, kOwn);
    }
    EXPECT_TRUE(flooded) << "the script's own writes never passed both pipes beside its writers";
}

TEST(LoaderRefusal, OnlyTheLoadersOwnLinesAndStatuses)
{
    const std::string missing = "./Runvex.bin: error while loading shared libraries: libxml2.so.2: file too short\n";
    const std::string version = "./Runvex.bin: ./libstdc++.so.6: version `GLIBCXX_3.4.30' not found (required by "
                                "./libicuuc.so.72)\n";
    // A library that lacks a symbol an object binds (the loader's lines as
    // glibc 2.36 prints them, and as glibc 2.28 names a symbol missing from
    // the library its version names)
    const std::string unbound = "symbol lookup error: ./Runvex.bin: undefined symbol: xmlFoo";
    const std::string unbound_versioned =
        "symbol lookup error: ./Runvex.bin: undefined symbol: xmlCtxtReadMemory, version LIBXML2_2.6.0";
    const std::string unbound_in_library = "symbol lookup error: ./libxml2.so.2: undefined symbol: u_strToUTF8_72";
    const std::string relocation = "relocation error: ./Runvex.bin: symbol xmlFoo version LIBXML2_2.4.30 not "
                                   "defined in file libxml2.so.2 with link time reference";
    struct Case {
        int status;
        std::string err;
        std::string reason;
    } cases[] = {
        {127 << 8, missing, "libxml2.so.2: file too short"},
        {127 << 8, "first line\n" + missing, "libxml2.so.2: file too short"},
        {1 << 8, version + version,
         "./libstdc++.so.6: version `GLIBCXX_3.4.30' not found (required by ./libicuuc.so.72)"},
        {127 << 8, "./Runvex.bin: " + unbound + "\n", unbound},
        {127 << 8, "./Runvex.bin: " + unbound_versioned + "\n", unbound_versioned},
        {127 << 8, "start\n./Runvex.bin: " + unbound_in_library + "\n", unbound_in_library},
        {127 << 8, "./Runvex.bin: " + relocation + "\n", relocation},
        {1 << 8, "./Runvex.bin: " + unbound + "\n", ""},                          // not the loader's status
        {127 << 8, "./Other.bin: " + relocation + "\n", ""},                      // another program's line
        {127 << 8, "sh: 1: thing: not found\n", ""},                              // a shell's "not found"
        {3 << 8, missing, ""},                                                    // the program ran and exited 3
        {1 << 8, missing, ""},                                                    // not the loader's status
        {127 << 8, version, ""},                                                  // the other way's status
        {SIGKILL, missing, ""},                                                   // killed
        {127 << 8, "./Other.bin: error while loading shared libraries: x\n", ""}, // another program's line
        {127 << 8, "  " + missing, ""},                                           // not at a line's start
    };
    for (const Case &c : cases)
        EXPECT_EQ(loader_refusal("./Runvex.bin", c.status, c.err), c.reason) << c.err;
}

TEST_F(RunnerTest, ProgramTheLoaderCannotStartIsToldWithItsReason)
{
    // A text file named as the C library beside a real program: the loader
    // (with the runner's library path ".") stops at it.
    const testsupport::ScratchFolder root("runner-loader-");
    const testsupport::PackageLog package_log(root.str());
    std::filesystem::copy_file("/bin/true", dir_ + "/Runvex.bin");
    std::ofstream(dir_ + "/libc.so.6") << "not a library\n";

    CommandOutcome o = execute_command("Runvex.bin -i", dir_, 10);
    ASSERT_EQ(o.kind, CommandOutcomeKind::Completed);
    EXPECT_EQ(o.status, 127 << 8);
    EXPECT_EQ(o.program, "Runvex.bin");
    EXPECT_EQ(o.loader_error, "./libc.so.6: file too short");

    // The line travels with the outcome; logging it tells nothing on the
    // console (the action's caller tells it once the action has ended).
    ::testing::internal::CaptureStdout();
    log_child_outcome("Inventory Command : ", o, 10);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(start_failure_line(o), "Runvex.bin could not be started: ./libc.so.6: file too short");
    const std::string log = package_log.debug();
    EXPECT_NE(log.find("Inventory Command : status : exit status: 127\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Inventory Command : standard error : ./Runvex.bin: error while loading shared libraries: "
                       "./libc.so.6: file too short\\u{a}\n"),
              std::string::npos)
        << log;
}

// A signal to the command itself: SIGINT ends it unless the caller asks it
// ignored; SIGTERM and SIGHUP end it as on any server (a stop request sent
// to the program or its group does not reach it: it leads a group of its
// own). The program handles all three, as the package program may,
// whatever the test runner was started with.
TEST_F(RunnerTest, InterruptIgnoredOnRequestStopSignalsAtTheirDefault)
{
    script("sig", "kill -$1 $$; echo survived");
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    struct sigaction old_int {};
    struct sigaction old_hup {};
    struct sigaction old_term {};
    ::sigaction(SIGINT, &handler, &old_int);
    ::sigaction(SIGHUP, &handler, &old_hup);
    ::sigaction(SIGTERM, &handler, &old_term);
    const struct {
        const char *signal;
        bool ignore_sigint;
        int status;
    } cases[] = {
        {"INT", true, 0},      {"INT", false, SIGINT},   {"HUP", false, SIGHUP},
        {"HUP", true, SIGHUP}, {"TERM", false, SIGTERM}, {"TERM", true, SIGTERM},
    };
    for (const auto &c : cases) {
        CommandOptions options;
        options.ignore_sigint = c.ignore_sigint;
        CommandOutcome o = execute_command(std::string("sig ") + c.signal, dir_, 10, options);
        EXPECT_EQ(o.kind, CommandOutcomeKind::Completed) << c.signal;
        EXPECT_EQ(o.status, c.status) << c.signal << " " << c.ignore_sigint;
        EXPECT_EQ(text(o.stdout_data), c.status == 0 ? "survived\n" : "") << c.signal;
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
}

// What a plug-in command starts with, whatever the program's own signal
// state: nothing blocked, every signal at its default but SIGINT and
// SIGQUIT where the program ignores them and SIGINT ignored on request;
// SIGTERM and SIGHUP at their defaults (here the program handles them, as
// the package program's stop handler does), blocked only at the start of
// the engine, which shields itself from them: the program named as the
// engine that carries its mark, not a maker's own program of that name.
TEST_F(RunnerTest, ChildSignalStateDoesNotFollowTheProgram)
{
    script("sigs", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
    const std::string masks = "exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
    const std::string engine_name = dir_ + "/Runvex.bin";
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    struct sigaction handler {};
    handler.sa_handler = [](int) {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr1, old_quit, old_pipe, old_alarm, old_hup, old_term;
    ::sigaction(SIGUSR1, &handler, &old_usr1);
    ::sigaction(SIGHUP, &handler, &old_hup);
    ::sigaction(SIGTERM, &handler, &old_term);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    // as a parent may hand it down
    ::sigaction(SIGALRM, &ignore, &old_alarm);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    // SIGINT stays ignored where the test runner was started with it so
    unsigned long long own_ignored = 0;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigIgn:", 0) == 0)
                own_ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    ASSERT_TRUE(own_ignored & bit(SIGPIPE));
    const struct {
        const char *label;
        const char *program;
        bool engine;
    } cases[] = {{"a script", "sigs", false},
                 {"a maker's script named as the engine", "Runvex.bin", false},
                 {"the engine", "Runvex.bin", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(engine_name);
        if (c.engine)
            std::filesystem::copy_file(ENGINE_STANDIN, engine_name);
        else
            script("Runvex.bin", masks);
        const char *program = c.program;
        for (const bool ignore_sigint : {false, true}) {
            CommandOptions options;
            options.ignore_sigint = ignore_sigint;
            CommandOutcome o = execute_command(program, dir_, 10, options);
            ASSERT_EQ(o.kind, CommandOutcomeKind::Completed);
            unsigned long long blk = ~0ULL, ign = ~0ULL;
            ASSERT_EQ(std::sscanf(text(o.stdout_data).c_str(), "SigBlk: %llx SigIgn: %llx", &blk, &ign), 2)
                << text(o.stdout_data);
            EXPECT_EQ(blk, c.engine ? bit(SIGHUP) | bit(SIGTERM) : 0u) << program;
            // every other signal back to its default: SIGPIPE, SIGALRM and
            // what else was ignored
            const unsigned long long expected =
                bit(SIGQUIT) | (own_ignored & bit(SIGINT)) | (ignore_sigint ? bit(SIGINT) : 0);
            EXPECT_EQ(ign, expected) << program << " " << ignore_sigint;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGALRM, &old_alarm, nullptr);
}

TEST_F(RunnerTest, GrandchildHoldingThePipeDoesNotHang)
{
    script("daemonish", "(sleep 20 &) ; echo parent-done");
    auto t0 = std::chrono::steady_clock::now();
    CommandOutcome o = execute_command("daemonish", dir_, 10);
    EXPECT_EQ(o.kind, CommandOutcomeKind::Completed);
    EXPECT_EQ(text(o.stdout_data), "parent-done\n");
    EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(RunnerWords, SplitAtUnicodeWhiteSpace)
{
    EXPECT_EQ(split_command_words(" a\tb\r\nc\xe2\x80\x83" "d "), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(split_command_words("\xff\xfe x"), (std::vector<std::string>{"\xff\xfe", "x"}));
    EXPECT_TRUE(split_command_words("").empty());
}

TEST_F(RunnerTest, StartFailureIsLogged)
{
    const testsupport::ScratchFolder root("runner-log-");
    const testsupport::PackageLog package_log(root.str());

    execute_command("missing -i", dir_, 5);
    const std::string log = package_log.debug();
    EXPECT_NE(log.find("Failed to create process. Error : No such file or directory\n"), std::string::npos) << log;
}

TEST(ActionTimeLimit, LongerCommandLineLimitWinsAndTheChoiceIsLogged)
{
    const testsupport::ScratchFolder root("limit-log-");
    const testsupport::PackageLog package_log(root.str());

    struct Case {
        std::uint64_t cli;
        bool set;
        std::uint64_t expected;
    } cases[] = {{900, true, 900}, {300, true, 600}, {600, true, 600}, {900, false, 600}};
    for (const Case &c : cases) {
        ActionRequest request;
        request.cli_timeout = c.cli;
        request.cli_timeout_set = c.set;
        EXPECT_EQ(action_time_limit(600, request, "update"), c.expected) << c.cli << " " << c.set;
    }

    const std::string log = package_log.debug();
    EXPECT_NE(log.find("Cli configured update timeout is greater than Zelp update timeout, thus override with cli "
                       "update timeout 900\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Cli configured update timeout is less than Zelp update timeout, thus ignore cli update "
                       "timeout and consider Zelp update timeout 600\n"),
              std::string::npos)
        << log;
}
