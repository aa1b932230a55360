#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/stop_notice.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/termination.h"

namespace {

std::mutex g_lock;
std::condition_variable g_told;
std::vector<std::string> g_lines;

void record(const std::string &line)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    g_lines.push_back(line);
    g_told.notify_all();
}

std::vector<std::string> lines()
{
    const std::lock_guard<std::mutex> hold(g_lock);
    return g_lines;
}

// Waits (with a bound far beyond any load, to catch a hang) until a line
// was told.
bool wait_for_a_line()
{
    std::unique_lock<std::mutex> hold(g_lock);
    return g_told.wait_for(hold, std::chrono::seconds(60), [] { return !g_lines.empty(); });
}

// The stop signals' handlers installed as the program installs them, and
// the dispositions given back after the test.
class StopNoticeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::sigaction(SIGTERM, nullptr, &old_term_);
        ::sigaction(SIGHUP, nullptr, &old_hup_);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        install_termination_handlers();
        clear_termination_request();
        const std::lock_guard<std::mutex> hold(g_lock);
        g_lines.clear();
    }
    void TearDown() override
    {
        clear_termination_request();
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }

private:
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

} // namespace

// A stop signal is told while the notice watches, without anything else
// of the run asking, and once however many signals follow.
TEST_F(StopNoticeTest, TellsAStopAsItArrivesAndOnce)
{
    const struct {
        int signal;
        const char *line;
    } cases[] = {
        {SIGTERM, "A stop request was received (signal 15, SIGTERM): the step under way finishes first, and the "
                  "run stops after it."},
        {SIGHUP, "A stop request was received (signal 1, SIGHUP): the step under way finishes first, and the run "
                 "stops after it."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        clear_termination_request();
        g_lines.clear();
        {
            const StopNotice notice(record);
            ASSERT_EQ(::raise(c.signal), 0);
            ASSERT_TRUE(wait_for_a_line());
            ASSERT_EQ(::raise(c.signal), 0);
            ASSERT_EQ(::raise(c.signal == SIGTERM ? SIGHUP : SIGTERM), 0);
        }
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
}

// A stop recorded just before the notice goes is told before it is gone (the
// run's own account of the stop comes after it); a stop that came before
// the notice started is told too; no stop, no line.
TEST_F(StopNoticeTest, TellsWhatCameBeforeItGoesAndNothingElse)
{
    {
        const StopNotice notice(record);
    }
    EXPECT_TRUE(lines().empty());
    {
        const StopNotice notice(record);
        request_termination(SIGTERM);
    }
    EXPECT_EQ(lines().size(), 1u);
    g_lines.clear();
    {
        const StopNotice notice(record);
    }
    EXPECT_EQ(lines().size(), 1u) << "a stop recorded before the watch began";
}
