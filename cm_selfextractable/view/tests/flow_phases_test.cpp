// The phases runner after a stop request kept a step's child from starting
// (the request came as the step was under way, just before its child was
// to start): the flow ends there, with CODE_FAILURE, and no later phase,
// nor the phase's own judging of its step, runs; the stop report names the
// step as kept from starting.
#include <gtest/gtest.h>

#include <csignal>

#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/entry/command_line.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/flow_steps.h"

namespace {

int g_phases_after = 0;

// The action as the child runner meets a stop request that arrives as the
// action is to start its child: the child is kept from starting.
ActionResult stop_keeps_the_child(const std::string &, const std::string &, bool, const ActionInvoker &)
{
    request_termination(SIGTERM);
    count_child_kept_from_starting();
    return {CODE_FAILURE, {}};
}

PhaseResult run_inventory(FlowState &state)
{
    state.action_code = state.run(kActionInventory, false);
    return kNextPhase;
}

PhaseResult count_phase_after(FlowState &)
{
    ++g_phases_after;
    return kNextPhase;
}

} // namespace

TEST(FlowPhases, AStepWhoseChildAStopKeptFromStartingEndsTheFlow)
{
    clear_termination_request();
    clear_stop_report();
    g_phases_after = 0;
    const CommandLineOptions options{};
    PackageContext context;
    FlowState state(options, context, ActionInvoker{}, stop_keeps_the_child);
    const std::uint8_t code = run_phases(
        state, {
                   {.name = "inventory", .work = run_inventory, .step = RunStep::Inventory, .then = count_phase_after},
                   {.name = "judging the inventory", .work = count_phase_after},
               });
    EXPECT_EQ(code, CODE_FAILURE);
    EXPECT_EQ(g_phases_after, 0) << "a phase ran after the step's child was kept from starting";
    EXPECT_TRUE(kept_from_starting(RunStep::Inventory));
    clear_termination_request();
    clear_stop_report();
}
