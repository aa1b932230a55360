/*
 * Keeps a process-wide record of the last step a run reached and the steps a stop request kept
 * from starting, and turns it into the sentences told to the operator. Steps go through run_step,
 * or through stop_keeps_from_starting and reach_step where a caller does the work itself. Whether
 * a stop was requested, and by which signal, is read from the termination module each time, so the
 * record here holds steps alone. One mutex guards it, and the two lines are built on request.
 */
#include "cm_selfextractable/cm_common_utility/stop_report.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cm_selfextractable/cm_common_utility/termination.h"

namespace {

// Each step as the report names it: where the run stopped when the step is
// the last it reached, and the step's name when a stop request kept it from
// starting.
struct StepWords {
    RunStep step;
    const char *stopped;
    const char *name;
};

constexpr StepWords kSteps[] = {
    {RunStep::StartChecks, "after the checks at the start", "the checks at the start"},
    {RunStep::Extraction, "after the extraction of the payload", "the extraction of the payload"},
    {RunStep::Uninstall, "after the uninstall command", "the uninstall command"},
    {RunStep::Inventory, "after the inventory", "the inventory"},
    {RunStep::UpdateQuestion, "at the question \"Continue? Y/N\"", "the question \"Continue? Y/N\""},
    {RunStep::PreInstall, "after the pre-install command", "the pre-install command"},
    {RunStep::Update, "after the update", "the update"},
    {RunStep::PostInstall, "after the post-install command", "the post-install command"},
    {RunStep::RollbackProgram, "after the rollback program", "the rollback program"},
    {RunStep::ControllerReset, "after the controller reset", "the controller reset"},
    {RunStep::RebootQuestion, "at the question \"Would you like to reboot your system now?\"",
     "the question \"Would you like to reboot your system now?\""},
    {RunStep::Reboot, "after the reboot", "the reboot"},
    {RunStep::Request, "after what the command line asks for", "what the command line asks for"},
};

const StepWords &words_of(RunStep step)
{
    // The result is dereferenced unchecked, so a new RunStep must get its row in kSteps; the rows'
    // order does not matter.
    return *std::find_if(std::begin(kSteps), std::end(kSteps), [step](const StepWords &w) { return w.step == step; });
}

struct Report {
    std::optional<RunStep> reached;
    std::vector<RunStep> kept;
};

// Not recursive: a function that holds it must not call another that takes it, which is why
// stop_keeps_from_starting leaves the locking to keep_from_starting.
std::mutex g_lock;
Report g_report;

// "signal 15, SIGTERM".
std::string signal_text(int signal_number)
{
    std::string text = fmt::format("signal {}", signal_number);
    // The abbreviation comes without its prefix ("TERM" for 15), and is null for a number that
    // names no signal, where the number stands alone.
    if (const char *abbreviation = sigabbrev_np(signal_number); abbreviation != nullptr)
        text += fmt::format(", SIG{}", abbreviation);
    return text;
}

// "the pre-install command and the update were not started".
std::string kept_text(const std::vector<RunStep> &kept)
{
    std::string names;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // With three steps, the second is preceded by ", " and the third by " and ": "a, b and c
        // were not started".
        if (i != 0)
            names += i + 1 == kept.size() ? " and " : ", ";
        names += words_of(kept[i]).name;
    }
    return names + (kept.size() == 1 ? " was not started" : " were not started");
}

} // namespace

void reach_step(RunStep step)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    g_report.reached = step;
}

bool stop_keeps_from_starting(RunStep step)
{
    if (!termination_requested())
        return false;
    keep_from_starting(step);
    return true;
}

void keep_from_starting(RunStep step)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    // A step can be named both by its caller and by run_step; it is listed once, in the order
    // first named.
    if (std::find(g_report.kept.begin(), g_report.kept.end(), step) == g_report.kept.end())
        g_report.kept.push_back(step);
}

bool kept_from_starting(RunStep step)
{
    const std::lock_guard<std::mutex> hold(g_lock);
    return std::find(g_report.kept.begin(), g_report.kept.end(), step) != g_report.kept.end();
}

bool run_step(RunStep step, const std::function<void()> &work)
{
    if (stop_keeps_from_starting(step))
        return false;
    // The count only grows, so a difference after the work means a child was refused during it: 2
    // before and 3 after names the step as kept, even if the work's earlier children ran. The lock
    // is not held while the work runs.
    const unsigned kept_before = children_kept_from_starting();
    work();
    if (children_kept_from_starting() != kept_before) {
        keep_from_starting(step);
        return false;
    }
    reach_step(step);
    return true;
}

std::string stop_report_line()
{
    if (!termination_requested())
        return {};
    const std::lock_guard<std::mutex> hold(g_lock);
    std::string line = "The run stopped on a stop request (" + signal_text(termination_signal()) + ")";
    // With no step reached, the signal's closing parenthesis is followed directly by the kept
    // steps or the full stop.
    if (g_report.reached)
        line += std::string(" ") + words_of(*g_report.reached).stopped;
    if (!g_report.kept.empty())
        line += "; " + kept_text(g_report.kept);
    return line + ".";
}

std::string stop_notice_line()
{
    if (!termination_requested())
        return {};
    return "A stop request was received (" + signal_text(termination_signal()) +
           "): the step under way finishes first, and the run stops after it.";
}

void clear_stop_report()
{
    const std::lock_guard<std::mutex> hold(g_lock);
    g_report = Report{};
}
