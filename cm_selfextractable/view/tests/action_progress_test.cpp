/*
 * Runs named actions through execute and checks what comes back: the name the action callable
 * receives, the result code, and the progress dots written to the given stream. The callable runs
 * on a worker thread while the caller prints one dot per tick, so the tests compare thread ids and
 * allow for timing. Results are carried out of the callables through captured locals, which works
 * only because execute returns after the action has ended. The last two tests cover Ctrl-C: the
 * process and a command started by an action must both survive SIGINT, and SIGINT stays ignored in
 * the process afterwards.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_selfextractable/tests/test_support.h"
#include "cm_selfextractable/view/action_progress.h"
#include "testing/support/package_log.h"

using namespace std::chrono_literals;

namespace {

std::size_t count_dots(const std::string &s)
{
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '.'));
}

} // namespace

TEST(ActionProgress, NamesHandedToTheActionRunner)
{
    // Names are matched exactly, including case: "inventory" and "Uninstall" are unknown, and an
    // unknown or empty name runs as Execution.
    const std::pair<const char *, const char *> cases[] = {
        {"Inventory", "Inventory"},     {"UnInstall", "UnInstall"},   {"PreInstall", "PreInstall"},
        {"PostInstall", "PostInstall"}, {"Execution", "Execution"},   {"execution", "Execution"},
        {"inventory", "Execution"},     {"Uninstall", "Execution"},   {"", "Execution"},
    };
    for (const auto &[given, expected] : cases) {
        std::ostringstream out;
        std::string seen;
        const std::uint8_t rc = execute(
            given,
            [&](const std::string &name) {
                seen = name;
                return std::uint8_t{7};
            },
            out, 10ms);
        EXPECT_EQ(seen, expected) << given;
        EXPECT_EQ(rc, 7) << given;
    }
}

TEST(ActionProgress, ContextTypeLines)
{
    // The logged word is not simply the name: three names are logged in lower case, while
    // PreInstall and PostInstall keep their capitals. An unknown name is logged as execution.
    const std::pair<const char *, const char *> cases[] = {
        {"Inventory", "inventory"},     {"UnInstall", "uninstall"}, {"PreInstall", "PreInstall"},
        {"PostInstall", "PostInstall"}, {"Execution", "execution"}, {"inventory", "execution"},
    };
    for (const auto &[given, logged] : cases) {
        const ScratchDir dir;
        const testsupport::PackageLog log(dir.str());
        cli_action_name(given);
        EXPECT_NE(log.debug().find(std::string("execute() - Context type is ") + logged + " \n"), std::string::npos)
            << given << "\n" << log.debug();
    }
}

TEST(ActionProgress, OneDotPerTickOnOneLineWhileTheActionRunsOnAnotherThread)
{
    std::ostringstream out;
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    const std::uint8_t rc = execute(
        "Execution",
        [&](const std::string &) {
            worker = std::this_thread::get_id();
            // With a tick of 100 ms, a run of 350 ms gives dots at about 100, 200 and 300 ms plus
            // the closing one, so about four.
            std::this_thread::sleep_for(350ms);
            return std::uint8_t{18};
        },
        out, 100ms);
    EXPECT_EQ(rc, 18);
    EXPECT_NE(worker, caller);
    const std::string dots = out.str();
    ASSERT_FALSE(dots.empty());
    EXPECT_EQ(dots.back(), '\n');
    // The first line feed is also the last character, so the dots form a single line.
    EXPECT_EQ(dots.find('\n'), dots.size() - 1) << dots;
    EXPECT_EQ(dots.find_first_not_of(".\n"), std::string::npos) << dots;
    // about one dot per tick of the run plus the closing dot; the bounds are
    // loose because a loaded machine may delay either thread
    EXPECT_GE(count_dots(dots), 2u) << dots;
    EXPECT_LE(count_dots(dots), 8u) << dots;
}

TEST(ActionProgress, QuickActionEndsWithTheClosingDot)
{
    std::ostringstream out;
    execute("Inventory", [](const std::string &) { return std::uint8_t{0}; }, out, 200ms);
    const std::string dots = out.str();
    // The action returns at once, so normally only the closing dot appears; a second is accepted
    // in case a tick passes before the end is noticed.
    EXPECT_TRUE(dots == ".\n" || dots == "..\n") << dots;
}

TEST(ActionProgress, ActionThatThrowsCountsAsFailure)
{
    std::ostringstream out;
    const std::uint8_t rc = execute(
        "PreInstall", [](const std::string &) -> std::uint8_t { throw std::runtime_error("boom"); }, out,
        10ms);
    // An exception that left the thread's function would end the whole process through
    // std::terminate; here it becomes code 1 and the dot line is still closed.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.str().back(), '\n');
}

TEST(ActionProgress, InterruptDuringTheActionChangesNothing)
{
    std::ostringstream out;
    const std::uint8_t rc = execute(
        "Execution",
        [](const std::string &) {
            ::kill(::getpid(), SIGINT);
            // The pause spans several 20 ms ticks, so the second SIGINT meets a process that has
            // already dealt with the first.
            std::this_thread::sleep_for(100ms);
            ::kill(::getpid(), SIGINT);
            return std::uint8_t{2};
        },
        out, 20ms);
    EXPECT_EQ(rc, 2);
    EXPECT_TRUE(ctrl_c_absorbed());
    // and it stays so after the action, e.g. at a question
    ::raise(SIGINT);
    struct sigaction now {};
    // A null new action only reads the current disposition and leaves it unchanged.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(ActionProgress, ChildrenOfAnActionDoNotReceiveCtrlC)
{
    // A plug-in command that interrupts itself the way the terminal's Ctrl-C
    // would reach it (the whole process group): it must live on.
    ScratchDir dir;
    // In the script $$ is the shell's own process id. If SIGINT killed the shell, the echo after
    // it would not run, so the output "alive" proves survival.
    write_text(dir.file("selfint.sh"), "#!/bin/sh\nkill -INT $$\necho alive\n");
    ::chmod(dir.file("selfint.sh").c_str(), 0755);
    CommandOutcome outcome;
    std::ostringstream out;
    execute(
        "Execution",
        [&](const std::string &) {
            outcome = execute_command("selfint.sh", dir.str(), 30);
            return std::uint8_t{0};
        },
        out, 20ms);
    ASSERT_EQ(outcome.kind, CommandOutcomeKind::Completed);
    // WIFEXITED is false for a child ended by a signal, which is the outcome this test excludes.
    EXPECT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
    EXPECT_EQ(std::string(outcome.stdout_data.begin(), outcome.stdout_data.end()), "alive\n");
}
