// The engine's popen, pclose and fclose (engine/ChildStartStreams.cpp), held
// side by side with the C library's own calls in the same process: this
// program carries the engine's definitions and exports them as the engine
// does, so its own calls (and GoogleTest's fclose) bind to them, while the
// C library's are taken with dlsym(RTLD_NEXT, ...).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cm_CMBaseUtils/tests/temp_folder.h"

namespace {

using testsupport::TempFolder;

// One set of the calls: the engine's or the C library's.
struct Calls {
    const char *name;
    FILE *(*popen)(const char *, const char *);
    int (*pclose)(FILE *);
    int (*fclose)(FILE *);
};

template <class Fn>
Fn Next(const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Not constant: the compiler, which pairs popen with pclose, would see
// which fclose a call takes and warn.
Calls kEngine{"engine", ::popen, ::pclose, ::fclose};
Calls kLibrary{"C library", Next<FILE *(*)(const char *, const char *)>("popen"), Next<int (*)(FILE *)>("pclose"),
               Next<int (*)(FILE *)>("fclose")};

// Whether this process has no child at all, ended or not.
bool NoChildLeft()
{
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

std::string ReadAll(FILE *stream)
{
    std::string text;
    char buffer[256];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, n);
    return text;
}

std::string FileText(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What one popen gave, closed with pclose or fclose.
struct Outcome {
    bool opened = false;
    int error = 0;
    int status = 0;
    int closeError = 0;
    std::string output;
    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "opened=" << o.opened << " errno=" << o.error << " status=" << o.status
               << " close errno=" << o.closeError << " output=\"" << o.output << "\"";
}

Outcome RunStream(const Calls &calls, const char *command, const char *mode, bool withFclose)
{
    Outcome outcome;
    errno = 0;
    FILE *stream = calls.popen(command, mode);
    outcome.error = errno;
    outcome.opened = stream != nullptr;
    if (stream == nullptr)
        return outcome;
    if (mode[0] == 'r' || (mode[0] == 'e' && mode[1] == 'r'))
        outcome.output = ReadAll(stream);
    errno = 0;
    outcome.status = withFclose ? calls.fclose(stream) : calls.pclose(stream);
    outcome.closeError = errno;
    return outcome;
}

} // namespace

// Every status a shell ends with, through pclose and through fclose (the C
// library's fclose of a popen stream is its pclose), read and write
// streams, a null command as the C library passes it to the shell: each
// as the C library gives it, and no child left behind.
TEST(ChildStartStreams, StatusesAsTheCLibrary)
{
    const char *commands[] = {"exit 0", "echo out; exit 3", "exit 255", "kill -TERM $$", "kill -KILL $$", nullptr};
    const std::vector<int> expected = {0, 3 << 8, 255 << 8, SIGTERM, SIGKILL, 2 << 8};
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        for (const char *mode : {"r", "w", "re", "we"}) {
            for (const bool withFclose : {false, true}) {
                SCOPED_TRACE(std::string(commands[i] != nullptr ? commands[i] : "(null)") + " mode " + mode +
                             (withFclose ? " fclose" : " pclose"));
                const Outcome engine = RunStream(kEngine, commands[i], mode, withFclose);
                EXPECT_TRUE(NoChildLeft());
                const Outcome library = RunStream(kLibrary, commands[i], mode, withFclose);
                EXPECT_TRUE(NoChildLeft());
                EXPECT_EQ(engine, library);
                EXPECT_EQ(engine.status, expected[i]);
            }
        }
    }
}

// Modes as the C library reads them: "r" or "w" once or more, "e" beside
// one of them; anything else fails with EINVAL.
TEST(ChildStartStreams, ModesAsTheCLibrary)
{
    for (const char *mode : {"r", "w", "re", "er", "we", "rr", "", "e", "ee", "rw", "wr", "rb", "r+", "x"}) {
        SCOPED_TRACE(std::string("mode \"") + mode + "\"");
        const Outcome engine = RunStream(kEngine, "exit 0", mode, false);
        const Outcome library = RunStream(kLibrary, "exit 0", mode, false);
        EXPECT_EQ(engine, library);
        EXPECT_TRUE(NoChildLeft());
    }
}

// A query's stream closed with fclose, then a tool that fails: its pclose
// gives the tool's status, not the query's, whether the new stream takes
// the freed FILE or not, and a writer's close returns once its tool has
// written everything (three rounds, as a module runs its tools).
TEST(ChildStartStreams, AStreamClosedWithFcloseShiftsNoLaterStatus)
{
    const TempFolder folder;
    for (const Calls &calls : {kEngine, kLibrary}) {
        SCOPED_TRACE(calls.name);
        for (int round = 0; round < 3; ++round) {
            FILE *query = calls.popen("echo 1.0.0", "r");
            ASSERT_NE(query, nullptr);
            EXPECT_EQ(ReadAll(query), "1.0.0\n");
            EXPECT_EQ(calls.fclose(query), 0);
            EXPECT_TRUE(NoChildLeft());
            FILE *flash = calls.popen("exit 3", "r");
            ASSERT_NE(flash, nullptr);
            EXPECT_EQ(calls.pclose(flash), 3 << 8);
            FILE *writer = calls.popen("cat > written.txt", "w");
            ASSERT_NE(writer, nullptr);
            std::fputs("every byte\n", writer);
            EXPECT_EQ(calls.pclose(writer), 0);
            EXPECT_EQ(FileText("written.txt"), "every byte\n");
            EXPECT_TRUE(NoChildLeft());
        }
    }
}

// A writer whose shell ends without reading: the close gives the shell's
// status, or -1 (EPIPE) where it ended with 0, as the C library's.
TEST(ChildStartStreams, AWriterWhoseShellLeftEndsAsTheCLibrary)
{
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    const struct {
        const char *command;
        int result;
        int error;
    } cases[] = {{"exec 0<&-; exit 0", -1, EPIPE}, {"exec 0<&-; exit 4", 4 << 8, EPIPE}};
    for (const auto &[command, result, error] : cases) {
        for (const bool withFclose : {false, true}) {
            SCOPED_TRACE(std::string(command) + (withFclose ? " fclose" : " pclose"));
            int results[2] = {};
            int errors[2] = {};
            for (int i = 0; i < 2; ++i) {
                const Calls &calls = i == 0 ? kEngine : kLibrary;
                FILE *stream = calls.popen(command, "w");
                ASSERT_NE(stream, nullptr);
                // the shell ended (not reaped: the close waits for it)
                siginfo_t ended{};
                ::waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT);
                std::fputs("a line the shell never reads\n", stream);
                errno = 0;
                results[i] = withFclose ? calls.fclose(stream) : calls.pclose(stream);
                errors[i] = errno;
            }
            EXPECT_EQ(results[0], results[1]);
            EXPECT_EQ(errors[0], errors[1]);
            EXPECT_EQ(results[0], result);
            EXPECT_EQ(errors[0], error);
            EXPECT_TRUE(NoChildLeft());
        }
    }
    ::sigaction(SIGPIPE, &before, nullptr);
}

// Two writers and a reader open at once: the second and third shells do
// not hold the first writer's pipe, so the first writer's close returns
// while the others are open (bounded: a close still waiting after 30 s is
// released by closing the others, and fails the test).
TEST(ChildStartStreams, ThreeStreamsAtOnceNoWriterWaitsForAnother)
{
    const TempFolder folder;
    for (const Calls &calls : {kEngine, kLibrary}) {
        for (const bool withFclose : {false, true}) {
            SCOPED_TRACE(std::string(calls.name) + (withFclose ? " fclose" : " pclose"));
            FILE *first = calls.popen("cat > first.txt", "w");
            FILE *second = calls.popen("cat > second.txt", "w");
            FILE *third = calls.popen("echo third; cat > /dev/null", "r");
            ASSERT_TRUE(first != nullptr && second != nullptr && third != nullptr);
            std::fputs("first\n", first);
            std::fputs("second\n", second);
            auto closing =
                std::async(std::launch::async, [&] { return withFclose ? calls.fclose(first) : calls.pclose(first); });
            const bool returned = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            EXPECT_TRUE(returned) << "the first writer's close waited for the others";
            if (returned) {
                EXPECT_EQ(FileText("first.txt"), "first\n");
            }
            EXPECT_EQ(calls.pclose(second), 0);
            char line[16] = {};
            EXPECT_NE(std::fgets(line, sizeof line, third), nullptr);
            EXPECT_STREQ(line, "third\n");
            EXPECT_EQ(calls.pclose(third), 0);
            EXPECT_EQ(closing.get(), 0);
            EXPECT_EQ(FileText("second.txt"), "second\n");
            EXPECT_TRUE(NoChildLeft());
        }
    }
}

namespace {

// The shell of a stream that prints its own pid first.
pid_t ShellOf(FILE *stream)
{
    char line[32] = {};
    return std::fgets(line, sizeof line, stream) != nullptr ? static_cast<pid_t>(std::stol(line)) : -1;
}

} // namespace

// A stream freed without the engine's fclose or pclose (the C library's
// fclose, as a library that takes it with dlsym(RTLD_NEXT, ...) does)
// leaves a record that never matches again: a FILE that takes its address
// (a new stream of popen, a plain file) closes as its own, never waiting
// for the old shell nor giving its status, and a later shell keeps every
// descriptor it inherits (none is closed by a number read from the freed
// FILE).
TEST(ChildStartStreams, AStreamFreedElsewhereLeavesNoRecordThatMatches)
{
    const TempFolder folder;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        FILE *old = ::popen("echo $$; exec sleep 120", "r");
        ASSERT_NE(old, nullptr);
        const pid_t oldShell = ShellOf(old);
        ASSERT_GT(oldShell, 0);
        const int oldFd = ::fileno(old);
        EXPECT_EQ(kLibrary.fclose(old), 0);
        const auto start = std::chrono::steady_clock::now();
        if (round % 2 == 0) {
            // a plain file, inherited by a later shell, on the same
            // descriptor number
            FILE *plain = std::fopen("plain.txt", "w");
            ASSERT_NE(plain, nullptr);
            ASSERT_EQ(::fileno(plain), oldFd);
            FILE *probe = ::popen(("test -e /proc/$$/fd/" + std::to_string(oldFd) + " && echo kept").c_str(), "r");
            ASSERT_NE(probe, nullptr);
            EXPECT_EQ(ReadAll(probe), "kept\n");
            EXPECT_EQ(::pclose(probe), 0);
            EXPECT_EQ(::fclose(plain), 0);
        } else {
            FILE *next = ::popen("exit 3", "r");
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(::pclose(next), 3 << 8);
        }
        // neither waited for the old shell
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
        ::kill(oldShell, SIGKILL);
        int status = 0;
        EXPECT_EQ(::waitpid(oldShell, &status, 0), oldShell);
        EXPECT_TRUE(NoChildLeft());
    }
}

// With SIGCHLD ignored the shell is reaped by the kernel: the close ends
// once it has ended and gives -1 (ECHILD), as the C library's.
TEST(ChildStartStreams, SigchldIgnoredAsTheCLibrary)
{
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &before);
    for (const bool withFclose : {false, true}) {
        SCOPED_TRACE(withFclose ? "fclose" : "pclose");
        const Outcome engine = RunStream(kEngine, "exit 6", "r", withFclose);
        const Outcome library = RunStream(kLibrary, "exit 6", "r", withFclose);
        EXPECT_EQ(engine, library);
        EXPECT_EQ(engine.status, -1);
        EXPECT_EQ(engine.closeError, ECHILD);
    }
    ::sigaction(SIGCHLD, &before, nullptr);
}

namespace {

std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

} // namespace

// Eight threads at once, each running its own tools through popen and
// closing them with pclose or fclose, readers and writers: every close
// gives its own tool's status, and no descriptor or child is left.
TEST(ChildStartStreams, EightThreadsAtOnceLoseNoStatusOrDescriptor)
{
    const std::size_t descriptors = OpenDescriptors();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < 25; ++round) {
                const int code = (t * 25 + round) % 200 + 1;
                const bool reads = round % 2 == 0;
                const std::string command = (reads ? "echo " : "cat > /dev/null; exit ") + std::to_string(code) +
                                            (reads ? "; exit " + std::to_string(code) : "");
                FILE *stream = ::popen(command.c_str(), reads ? "r" : "w");
                if (stream == nullptr) {
                    ++wrong;
                    continue;
                }
                if (reads && ReadAll(stream) != std::to_string(code) + "\n")
                    ++wrong;
                if (!reads)
                    std::fputs("x\n", stream);
                const int status = round % 3 == 0 ? kEngine.fclose(stream) : kEngine.pclose(stream);
                if (status != code << 8)
                    ++wrong;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_TRUE(NoChildLeft());
}

// A process forked while another thread opens and closes streams (a
// helper a module forks) opens and closes its own: the streams' lock is
// never held in it by a thread it does not have. Each forked helper is
// bounded by an alarm; one that hangs ends by it and fails the test.
TEST(ChildStartStreams, AForkedHelperOpensStreamsWhileAnotherThreadDoes)
{
    std::atomic<bool> done{false};
    std::thread busy([&done] {
        while (!done) {
            if (FILE *stream = ::popen("exit 0", "r"))
                ::pclose(stream);
        }
    });
    int hung = 0;
    for (int round = 0; round < 40; ++round) {
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::alarm(30);
            FILE *stream = ::popen("exit 7", "r");
            ::_exit(stream != nullptr && ::pclose(stream) == 7 << 8 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(helper, &status, 0), helper);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++hung;
            break;
        }
    }
    done = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    EXPECT_TRUE(NoChildLeft());
}

// Every other fclose is the C library's, with a stream of popen open and
// without: a plain file's result, a write error's (ENOSPC on /dev/full).
TEST(ChildStartStreams, EveryOtherFcloseAsTheCLibrary)
{
    const TempFolder folder;
    for (const bool streamOpen : {false, true}) {
        SCOPED_TRACE(streamOpen ? "a stream of popen open" : "no stream of popen open");
        FILE *stream = streamOpen ? ::popen("exit 0", "r") : nullptr;
        for (const Calls &calls : {kEngine, kLibrary}) {
            SCOPED_TRACE(calls.name);
            FILE *plain = std::fopen("plain.txt", "w");
            ASSERT_NE(plain, nullptr);
            std::fputs("text\n", plain);
            EXPECT_EQ(calls.fclose(plain), 0);
            EXPECT_EQ(FileText("plain.txt"), "text\n");
            FILE *full = std::fopen("/dev/full", "w");
            ASSERT_NE(full, nullptr);
            std::fputs("text\n", full);
            errno = 0;
            EXPECT_EQ(calls.fclose(full), EOF);
            EXPECT_EQ(errno, ENOSPC);
        }
        if (stream != nullptr) {
            EXPECT_EQ(::pclose(stream), 0);
        }
        EXPECT_TRUE(NoChildLeft());
    }
}
