/*
 * Drives a flow as a list of phases over one shared FlowState and supplies the steps that the
 * phases are built from. run_phases passes the state by reference from phase to phase, so what one
 * step stores (a validation code, an update fault, an action code) is what a later one reads. A
 * phase answers with an empty result to go on or with a code to end the flow. Stop requests are
 * looked at around the steps that start work, and each step kept from starting is recorded for the
 * stop report.
 */
#include "cm_selfextractable/view/flow_steps.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/entry/command_line.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "identity/identity_services.h"

namespace {

// The step of each plug-in action, and whether a stop request that keeps it
// from starting keeps the update of the flow from starting too.
struct ActionStep {
    const char *action;
    RunStep step;
    bool leads_to_update;
};

// An action name passed to FlowState::run must have a row here, since the step is read from the
// row found.
constexpr ActionStep kActionSteps[] = {
    {kActionInventory, RunStep::Inventory, true},      {kActionUnInstall, RunStep::Uninstall, false},
    {kActionPreInstall, RunStep::PreInstall, true},    {kActionExecution, RunStep::Update, false},
    {kActionPostInstall, RunStep::PostInstall, false},
};

// A step without a row, such as Extraction or ControllerReset, gives false.
bool leads_to_update(RunStep step)
{
    return std::any_of(std::begin(kActionSteps), std::end(kActionSteps),
                       [step](const ActionStep &a) { return a.step == step && a.leads_to_update; });
}

RunStep step_of_action(const std::string &action)
{
    return std::find_if(std::begin(kActionSteps), std::end(kActionSteps),
                        [&action](const ActionStep &a) { return action == a.action; })
        ->step;
}

} // namespace

// The runner is called inside run_step, which decides whether it starts. When it does not, result
// keeps its default value, that code is returned and no reasons are told.
std::uint8_t FlowState::run(const char *action, bool force_action) const
{
    const RunStep step = step_of_action(action);
    ActionResult result;
    if (!run_step(step, [&] { result = run_action(action, folder(), force_action, invoker); })) {
        keep_from_starting(step);
        return result.code;
    }
    static_cast<void>(tell_fault_lines(result.reasons));
    return result.code;
}

bool FlowState::updates() const
{
    return !options.check_only && !options.query_inventory;
}

bool FlowState::stop_keeps_from_starting(RunStep step) const
{
    if (!termination_requested())
        return false;
    keep_from_starting(step);
    return true;
}

// Inside the class the plain name means this member and "::" the free function that records one
// step. The extraction calls the member again for the inventory, which in turn leads to the
// update: a stop before the extraction records Extraction, Inventory and Update, but with -c or
// -qi only the first two.
void FlowState::keep_from_starting(RunStep step) const
{
    ::keep_from_starting(step);
    // Every flow takes the inventory once the payload is unpacked.
    if (step == RunStep::Extraction)
        keep_from_starting(RunStep::Inventory);
    else if (leads_to_update(step) && updates())
        ::keep_from_starting(RunStep::Update);
}

namespace {

// The phase's work, under the stop rule when it starts a step: a stop
// request that came before the work keeps the step from starting (the
// phase's kept handler stands in for the work, or the flow ends); one that
// kept the step's child from starting ends the flow unless the phase has a
// kept handler, whose then part takes the work's result (a command not
// started).
PhaseResult run_phase(FlowState &state, const FlowPhase &phase)
{
    // Without a step there is nothing to keep from starting, so such a phase runs even after a
    // stop request.
    if (!phase.step)
        return phase.work(state);
    if (state.stop_keeps_from_starting(*phase.step)) {
        log_debug("{} - a stop request keeps it from starting", phase.name);
        return phase.kept ? phase.kept(state) : PhaseResult(CODE_FAILURE);
    }
    // The test is whether a value is present, not whether the code is nonzero: a phase that
    // returns a success code ends the flow too. Its own code also goes before the check for a kept
    // child below.
    if (PhaseResult stop = phase.work(state))
        return stop;
    if (kept_from_starting(*phase.step) && !phase.kept) {
        log_debug("{} - a stop request kept its child from starting", phase.name);
        return CODE_FAILURE;
    }
    return kNextPhase;
}

} // namespace

std::uint8_t run_phases(FlowState &state, std::initializer_list<FlowPhase> phases)
{
    for (const FlowPhase &phase : phases) {
        // A phase that is not wanted is passed over whole, its then part included.
        if (phase.wanted && !phase.wanted(state))
            continue;
        if (PhaseResult stop = run_phase(state, phase))
            return *stop;
        // Also reached after a kept handler that lets the flow go on, so then sees what the
        // handler left in the state, for example the failure set by count_as_failed.
        if (phase.then)
            if (PhaseResult stop = phase.then(state))
                return *stop;
    }
    return CODE_SUCCESS;
}

bool uninstall_asked(const FlowState &state)
{
    return state.options.uninstall;
}

bool has_preinstall_command(const FlowState &state)
{
    return !state.config.preinstall_plugin.cli_to_stdout.empty();
}

bool has_postinstall_command(const FlowState &state)
{
    return !state.config.postinstall_plugin.cli_to_stdout.empty();
}

PhaseResult count_as_failed(FlowState &state)
{
    // Overwrites the code of an earlier action, which the phase's then part could otherwise take
    // for this command's result.
    state.action_code = CODE_FAILURE;
    return kNextPhase;
}

PhaseResult prepare_inventory_options(FlowState &state)
{
    apply_timeout_options(state.options, state.invoker);
    // Only a check hands the text over here; for an update prepare_update_payload does so, with
    // false as the last argument.
    state.check_passthrough = state.options.check_only && state.options.passthrough_given;
    if (state.check_passthrough)
        set_passthrough(state.invoker, state.options.passthrough, true);
    return kNextPhase;
}

void validate_against_inventory(FlowState &state)
{
    std::tie(state.validation_code, state.validation_message) = validate_package(state.invoker);
    // Must stay after validate_package, which is given the invoker with these records still in it.
    state.invoker.inventory_info = InventoryInfo{};
}

PhaseResult stop_on_unwritten_file(FlowState &state)
{
    if (!tell_unwritten_file())
        return kNextPhase;
    log_debug("A file of the run could not be written; the run ends");
    return cleanup_n_exit(state.context, CODE_FAILURE);
}

PhaseResult stop_on_machine_fault_in_inventory(FlowState &state)
{
    if (!tell_machine_fault(state.folder(), state.config.inventory_plugin.cli_to_file.output))
        return kNextPhase;
    log_debug("The inventory cannot be trusted: a fault of the machine; the run ends");
    return cleanup_n_exit(state.context, CODE_FAILURE);
}

PhaseResult note_machine_fault_in_update(FlowState &state, bool force)
{
    // A required reboot counts as a successful update, so no fault is looked for.
    if (state.update.status == CODE_SUCCESS || state.update.status == CODE_REBOOT_REQUIRED)
        return kNextPhase;
    // Only kept here and told by stop_on_machine_fault_in_update, so that the post-install command
    // still runs in between.
    state.update_fault = machine_fault_lines(state.folder(), get_execxml_filename(state.folder(), force));
    if (!state.update_fault.empty())
        log_debug("The update's result is unknown: a fault of the machine; the run ends after the post-install "
                  "command");
    return kNextPhase;
}

PhaseResult stop_on_machine_fault_in_update(FlowState &state)
{
    if (!tell_fault_lines(state.update_fault))
        return kNextPhase;
    return cleanup_n_exit(state.context, CODE_FAILURE);
}

bool uninstall_supported_for_type(const PackageInfo &package)
{
    if (package.componentType == "DRVR" || package.componentType == "APAC")
        return true;
    tell_reason("Uninstall is supported only for Driver and Application");
    return false;
}

void tell_install_phase_failure()
{
    if (std::string line = install_phase_failure_line(); !line.empty())
        tell_reason(line);
}

bool prepare_update_payload(FlowState &state)
{
    // True means failure here, the reverse of the usual sense; the passthrough text is set only
    // once the move has succeeded.
    if (move_payload_dir(state.context, state.config.copy_required))
        return true;
    if (state.options.passthrough_given) {
        set_passthrough(state.invoker, state.options.passthrough, false);
        log_to(LogTarget::PackageSupport, "Passthrough command is passed with := {}", state.options.passthrough);
    }
    return false;
}

void finish_successful_update(FlowState &state, const char *caller)
{
    // The rollback comes before the activation rules because those may reset the management
    // controller.
    if (state.update.rollback)
        isRollbackSupported(state.context);
    state.activation = apply_activation_rules(state.context.packageInfo, caller);
}

// An option that was not given leaves the invoker's own time-out and its set flag as they were.
void apply_timeout_options(const CommandLineOptions &options, ActionInvoker &invoker)
{
    if (options.inventory_timeout_given) {
        invoker.inventory.cli_timeout = options.inventory_timeout;
        invoker.inventory.cli_timeout_set = true;
    }
    if (options.update_timeout_given) {
        invoker.execution.cli_timeout = options.update_timeout;
        invoker.execution.cli_timeout_set = true;
    }
}

std::pair<std::uint8_t, std::vector<VersionRecord>> get_invxml_status(const std::string &folder)
{
    log_debug("get_invxml_status() - Begin");
    auto result = get_versions(folder);
    log_debug("get_invxml_status() - End");
    return result;
}

void log_verification_result(bool valid)
{
    log_to(LogTarget::PackageSupport, "=========================> Verification Result <=========================");
    log_to(LogTarget::PackageSupport, "{}",
           valid ? "Update Package is valid for this system" : "Update Package is not valid for this system");
    // 73 is the width of the heading line: 25 signs, 23 characters of "> Verification Result <",
    // 25 signs.
    log_to(LogTarget::PackageSupport, "{}", std::string(73, '='));
}

std::uint32_t apply_activation_rules(const PackageInfo &package, const char *caller)
{
    if (!package.hasActivationRules)
        return 0;
    log_debug("{}() - Check for Activation Rules", caller);
    const std::uint32_t bits = get_activation_rule_details();
    std::string message;
    get_activation_rule_msg(message);
    log_debug("{}() - reboot_type = {}", caller, bits);
    // The message is logged only when a rule bit is set as well; either one alone logs nothing
    // here.
    if (bits != 0 && !message.empty()) {
        log_debug("ActivationRule message:{}", LogLines{message});
        log_support(true, "{}", LogLines{message});
    }
    // Tests a single bit, so the reset also happens when other rule bits are set beside it.
    if (bits & ACTIVATION_BMC_RESET) {
        log_debug("{}() - BMC Reset flag is set", caller);
        // The reset is no clean-up: a stop request keeps it from starting.
        if (stop_keeps_from_starting(RunStep::ControllerReset)) {
            log_debug("{}() - A stop request keeps the BMC Reset from starting", caller);
            // The bits are returned unchanged although no reset was sent, so the caller still
            // learns which rules apply.
            return bits;
        }
        send_bmc_reset_cmd();
        log_debug("{}() - BMC Reset is completed.", caller);
    }
    return bits;
}
