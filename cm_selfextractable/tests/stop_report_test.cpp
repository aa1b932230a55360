#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/termination.h"

namespace {

class StopReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_termination_request();
        clear_stop_report();
    }
    void TearDown() override
    {
        clear_termination_request();
        clear_stop_report();
    }
};

} // namespace

// The line names the signal by number and name, the step the run stopped
// after or at and the steps the request kept from starting; a run that got
// no stop request has none.
TEST_F(StopReport, OneLineForEachStop)
{
    struct Case {
        int signal;
        std::vector<RunStep> reached; // the last one counts
        std::vector<RunStep> kept;
        const char *line;
    };
    const Case cases[] = {
        {SIGTERM,
         {RunStep::StartChecks, RunStep::Extraction, RunStep::Inventory},
         {RunStep::Update},
         "The run stopped on a stop request (signal 15, SIGTERM) after the inventory; the update was not started."},
        {SIGHUP,
         {RunStep::Inventory, RunStep::UpdateQuestion},
         {RunStep::Update},
         "The run stopped on a stop request (signal 1, SIGHUP) at the question \"Continue? Y/N\"; the update was "
         "not started."},
        {SIGTERM,
         {RunStep::Extraction},
         {RunStep::PreInstall, RunStep::Update, RunStep::PreInstall},
         "The run stopped on a stop request (signal 15, SIGTERM) after the extraction of the payload; the "
         "pre-install command and the update were not started."},
        {SIGTERM,
         {RunStep::Update},
         {RunStep::PostInstall, RunStep::RollbackProgram, RunStep::Reboot},
         "The run stopped on a stop request (signal 15, SIGTERM) after the update; the post-install command, the "
         "rollback program and the reboot were not started."},
        {SIGTERM,
         {RunStep::Update},
         {RunStep::PostInstall, RunStep::ControllerReset},
         "The run stopped on a stop request (signal 15, SIGTERM) after the update; the post-install command and the "
         "controller reset were not started."},
        {SIGTERM,
         {RunStep::PostInstall},
         {},
         "The run stopped on a stop request (signal 15, SIGTERM) after the "
         "post-install command."},
        {SIGHUP,
         {RunStep::Update, RunStep::RebootQuestion},
         {RunStep::Reboot},
         "The run stopped on a stop request (signal 1, SIGHUP) at the question \"Would you like to reboot your "
         "system now?\"; the reboot was not started."},
        {SIGTERM,
         {RunStep::StartChecks},
         {RunStep::Request},
         "The run stopped on a stop request (signal 15, SIGTERM) after the checks at the start; what the command "
         "line asks for was not started."},
        {SIGTERM, {}, {}, "The run stopped on a stop request (signal 15, SIGTERM)."},
    };
    for (const Case &c : cases) {
        clear_stop_report();
        clear_termination_request();
        for (const RunStep step : c.reached)
            reach_step(step);
        EXPECT_EQ(stop_report_line(), "") << c.line;
        request_termination(c.signal);
        for (const RunStep step : c.kept)
            keep_from_starting(step);
        EXPECT_EQ(stop_report_line(), c.line);
    }
}

// A step runs while no stop was requested and is reached; one a request
// came before, or whose child the request kept from starting, is named as
// kept and not reached.
TEST_F(StopReport, RunStepKeepsWhatTheRequestPrevented)
{
    int ran = 0;
    EXPECT_TRUE(run_step(RunStep::Inventory, [&] { ++ran; }));
    EXPECT_FALSE(kept_from_starting(RunStep::Inventory));
    // the request comes as the update's child is to start
    EXPECT_FALSE(run_step(RunStep::Update, [&] {
        ++ran;
        request_termination(SIGTERM);
        count_child_kept_from_starting();
    }));
    EXPECT_TRUE(kept_from_starting(RunStep::Update));
    // and keeps the next step from running at all
    EXPECT_FALSE(run_step(RunStep::PostInstall, [&] { ++ran; }));
    EXPECT_TRUE(kept_from_starting(RunStep::PostInstall));
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(stop_report_line(), "The run stopped on a stop request (signal 15, SIGTERM) after the inventory; the "
                                  "update and the post-install command were not started.");
    // the request came while the step's child ran: the step is reached
    clear_stop_report();
    clear_termination_request();
    EXPECT_TRUE(run_step(RunStep::Update, [] { request_termination(SIGHUP); }));
    EXPECT_FALSE(kept_from_starting(RunStep::Update));
    EXPECT_EQ(stop_report_line(), "The run stopped on a stop request (signal 1, SIGHUP) after the update.");
}
