/*
 * Runs the interactive update as a table of phases that share one FlowState. A phase answers
 * kNextPhase to let the flow go on or a result code to end it, and a code of success ends it just
 * as a failure does. Phases pass results on through the state: the preparation code, the last
 * command's code, the validation code and the update status are each written in one phase and
 * judged in a later one, so the order of the table is part of the logic. Package commands go
 * through state.run to run_cli_action, which does the work on a worker thread and returns once it
 * has ended. The two questions, before the update and before a reboot, treat a stop request apart
 * from a typed no.
 */
#include "cm_selfextractable/view/interactive_flow.h"

#include <iostream>
#include <optional>
#include <tuple>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/action_progress.h"
#include "cm_selfextractable/view/flow_steps.h"
#include "cm_selfextractable/view/interactive_prompts.h"
#include "cm_selfextractable/view/release_notes_pager.h"
#include "identity/identity_services.h"

namespace {

// The version display of the devices; the status of the version records.
std::uint8_t parse_invxml_and_print(const std::string &folder, bool package_reboot)
{
    log_debug("parse_invxml_and_print() - Begin");
    // A failed read prints nothing on the console here; the non-zero status goes back to
    // show_versions, which tells the user and ends the flow with it.
    auto [status, records] = get_invxml_status(folder);
    if (status != 0) {
        log_debug("parse_invxml_and_print() - Failed to read inventory File");
    } else {
        for (const VersionRecord &r : records) {
            std::string text = "\nDevice: " + one_line_text(r.device) + "\n\n";
            // The installed version is the first argument, so 1 stands for a newer package and 0
            // for an equal one. Every other answer, -1 included, takes the default and is shown as
            // an older package. With 1.0 installed and 2.0 in the package, the first text is the
            // one for that case. stop_after_check reads the same signs, so keep the argument order
            // alike in both.
            switch (version_compare(r.installed_version, r.package_version)) {
            case 1:
                text += "The version of this Update Package is greater than the currently installed version. ";
                break;
            case 0:
                text += "The version of this Update Package is similar as the currently installed version. ";
                break;
            default:
                text += "The version of this Update Package is lesser than the currently installed version. ";
                break;
            }
            text += "\n";
            text += "Software application name: " + one_line_text(r.application) + "\n";
            text += "Package version: " + one_line_text(r.package_version) + "\n";
            text += "Installed version: " + one_line_text(r.installed_version) + "\n";
            print_text(text);
        }
        // Printed once after all the devices, not per record, because the flag belongs to the
        // package and not to a device.
        if (package_reboot)
            print_text("\nRequires Power Cycle for activating the updated firmware\n\n");
    }
    log_debug("parse_invxml_and_print() -End");
    return status;
}

// "Continue? Y/N": Yes when the user chose to update; Stopped when a stop
// request ended the question; otherwise the user did not choose to update.
AnswerKind get_exec_confirmation(std::istream &in, int in_fd)
{
    log_debug("get_exec_confirmation() - Begin");
    print_text("Continue? Y/N\n");
    // Asks again after each invalid line, so the answer is one of four kinds: Yes, No, Stopped or
    // EndOfInput. The text is the word as typed, which is why it can be echoed: "y" gives "y
    // entered; ...". It is empty for the last two kinds.
    const Answer answer = read_yes_no(in, std::cout, in_fd);
    if (answer.kind == AnswerKind::Yes) {
        print_text(answer.text + " entered; update was forced by user\n");
        log_to(LogTarget::PackageSupport, "Update was forced by user");
        // "choose to udpate": the system's own log text; keep it.
        log_debug("get_exec_confirmation() - User choose to udpate");
    } else if (answer.kind == AnswerKind::Stopped) {
        log_debug("get_exec_confirmation() - Stop request before an answer; the update is not run");
        // Marks the question as the step the run reached and the update as the step the stop
        // request kept from starting. No "user chose not to update" line is written, since the
        // user gave no answer.
        reach_step(RunStep::UpdateQuestion);
        keep_from_starting(RunStep::Update);
    } else {
        // End of input counts as "no": nothing can be asked any more.
        if (answer.kind == AnswerKind::No)
            print_text(answer.text + " entered; user chose not to update\n");
        else
            print_text("\nNo answer (end of input); user chose not to update\n");
        // "choose not to udpate": the system's own log text; keep it.
        log_to(LogTarget::All, "User choose not to udpate");
        log_debug("get_exec_confirmation() - User choose not to update");
    }
    log_debug("get_exec_confirmation() - End");
    // No and EndOfInput go back as different kinds, but ask_to_continue handles both in its
    // default case; only Yes and Stopped are told apart there.
    return answer.kind;
}

// The reboot question: true when the user chose to reboot now. A stop
// request asks nothing: no reboot.
bool get_reboot_confirmation(std::istream &in, int in_fd)
{
    // Covers a stop request that came before the question. It is tested before any text is
    // printed, and false makes reboot_code report the reboot as still pending.
    if (stop_keeps_from_starting(RunStep::Reboot)) {
        log_debug("get_reboot_confirmation() - Stop request; the system is not restarted now");
        return false;
    }
    log_debug("get_reboot_confirmation() - Begin");
    print_text("Would you like to reboot your system now?\n\n");
    print_text("Continue? Y/N\n");
    const Answer answer = read_yes_no(in, std::cout, in_fd);
    bool reboot = false;
    if (answer.kind == AnswerKind::Yes) {
        log_support(true, "User choose to reboot");
        log_debug("get_reboot_confirmation() - User choose to reboot");
        reboot = true;
    } else if (answer.kind == AnswerKind::Stopped) {
        // The update is done; what it still needs is its result.
        log_debug("get_reboot_confirmation() - Stop request before an answer; the system is not restarted now");
        // The stop came while the question was waiting, so the question counts as reached and the
        // reboot as kept from starting. The flag stays false, as for a no.
        reach_step(RunStep::RebootQuestion);
        keep_from_starting(RunStep::Reboot);
    } else {
        // A typed no and the end of input share this branch and its log lines. Only the end of
        // input gets a console line, because there the user typed nothing that would explain why
        // the run goes on.
        if (answer.kind == AnswerKind::EndOfInput)
            print_text("\nNo answer (end of input); the system is not restarted now\n");
        log_support(true, "User choose not to reboot");
        log_debug("get_reboot_confirmation() - User choose not to reboot");
    }
    log_debug("get_reboot_confirmation() - End");
    return reboot;
}

// The per-device results of the update; the update status and rollback flag.
UpdateStatus parse_updatexml_and_print(const PackageContext &context)
{
    log_debug("parse_updatexml_and_print() - Begin");
    UpdateStatus update = get_updatexml_status(context, true);
    // Logged before the devices are shown, and also when there are no entries, in which case the
    // loop below prints nothing.
    log_update_status(context.packageInfo.rebootRequired, update.status, update.entries);
    log_debug("parse_updatexml_and_print() - Update xml size is: {}", update.entries.size());
    for (const UpdateEntry &entry : update.entries) {
        std::string text = "\nDevice: " + one_line_text(entry.device_display) + "\n";
        text += "\tApplication: " + one_line_text(entry.application_display) + "\n";
        for (const std::string &message : entry.messages)
            text += "\t" + message + "\n";
        print_text(text);
    }
    log_debug("parse_updatexml_and_print() - End");
    // show_update_result keeps this in state.update. Its status, not the exit code of the update
    // command, is what stop_on_failed_update and finish_update judge.
    return update;
}

// The folder prepared and the payload unpacked; a failed preparation is
// told once the uninstall had its turn.
PhaseResult prepare_extraction_folder(FlowState &state)
{
    // The code is stored and not returned, since returning it would end the flow before the
    // uninstall phases. A non-zero value makes read_configuration skip the file, and
    // stop_on_failed_preparation returns this same value later.
    state.pre_install_result = pre_install_check(state.context);
    return kNextPhase;
}

// A stop request that keeps the extraction from starting fails the
// preparation.
PhaseResult fail_preparation(FlowState &state)
{
    // Stands in for prepare_extraction_folder, which then does not run. The non-zero code sends
    // the flow down the same path as a failed check of the folder.
    state.pre_install_result = CODE_FAILURE;
    return kNextPhase;
}

// Nothing of a folder whose preparation failed is read or run: its
// configuration stays empty, so no install-phase command can start.
PhaseResult read_configuration(FlowState &state)
{
    // Stays empty in two cases, a failed preparation and a file that could not be read; both end
    // in the default configuration below, so later phases can use state.config without asking
    // which it was.
    std::optional<RvxConfigInfo> read;
    if (state.pre_install_result == 0)
        read = read_rvx_config(state.folder());
    if (read) {
        log_debug("Parsing RVXConfig.xml Success");
        state.config = std::move(*read);
    } else {
        log_debug("Parsing RVXConfig.xml Failed");
        state.config = default_rvx_config_info();
    }
    return kNextPhase;
}

// "-x" on a package type that cannot be uninstalled ends the flow.
PhaseResult refuse_unsupported_uninstall(FlowState &state)
{
    // Runs only when the uninstall was asked for, and looks at the package type alone. Whether the
    // configuration offers the feature is a separate test in uninstalls, which does not end the
    // flow when it fails.
    if (!uninstall_supported_for_type(state.context.packageInfo))
        return CODE_FAILURE;
    log_debug("launch_start_screen_cli() - Uninstall option ");
    return kNextPhase;
}

// Uninstall, before the pre-install result is looked at. Without the
// feature the package is installed as usual.
bool uninstalls(const FlowState &state)
{
    // The name is compared exactly, case included. When either half is false the uninstall phase
    // is skipped together with end_after_uninstall, and the flow goes on to the inventory.
    return state.options.uninstall && state.config.uninstall_supported.name == "UnInstallSupported";
}

PhaseResult uninstall(FlowState &state)
{
    state.action_code = state.run(kActionUnInstall, true);
    return kNextPhase;
}

// The flow ends with the uninstall.
PhaseResult end_after_uninstall(FlowState &state)
{
    // The value was left by the uninstall phase just before. Later commands write the same field,
    // so it has to be judged before another one runs.
    const std::uint8_t code = state.action_code;
    log_debug("Uninstall ends with exit code : {}", code);
    if (code != 0)
        tell_install_phase_failure();
    // Each non-zero code becomes CODE_FAILURE; the exact one is only in the debug log. Both
    // results end the flow, so a package that was uninstalled is not installed again by the phases
    // below.
    return code != 0 ? CODE_FAILURE : CODE_SUCCESS;
}

// The delayed judgement of the preparation. It stands after the uninstall phases and before the
// inventory, so nothing from here on runs on a folder that could not be prepared.
PhaseResult stop_on_failed_preparation(FlowState &state)
{
    if (state.pre_install_result == 0)
        return kNextPhase;
    log_debug("launch_start_screen_cli() - Installation failed");
    print_text("Installation Failed\n");
    return state.pre_install_result;
}

PhaseResult collect_inventory(FlowState &state)
{
    print_text("Collecting inventory...\n");
    log_to(LogTarget::All, "Collecting inventory...");
    // The inventory is the one command of this flow that is run with force false; the uninstall,
    // the update and the install commands pass true.
    state.action_code = state.run(kActionInventory, false);
    return kNextPhase;
}

// Permission and lockdown codes are tested before the general non-zero test, because they would
// otherwise be told as a failed collection. Those two end with CODE_QUALIFICATION_ERROR, any other
// failure with CODE_FAILURE.
PhaseResult judge_inventory(FlowState &state)
{
    const std::uint8_t inventory_code = state.action_code;
    if (inventory_code == CODE_PERMISSION_REFUSED) {
        log_debug("launch_start_screen_cli() - Update is not allowed in the system. Contact your service provider.");
        log_support(true, "Update is terminated, PM module disabled updates from HOST");
        print_text("\nUpdate is not allowed in the system. Contact your service provider.\n");
        return CODE_QUALIFICATION_ERROR;
    }
    if (inventory_code == CODE_LOCKDOWN) {
        log_debug("launch_start_screen_cli() - Update is terminated, as the lockdown mode is enabled");
        log_support(true, "Update is terminated, lockdown mode enabled");
        print_text("\nUpdate is terminated, as the lockdown mode is enabled. Disable the lockdown mode and try the "
                   "update again.\n");
        return CODE_QUALIFICATION_ERROR;
    }
    if (inventory_code != 0) {
        log_debug("launch_start_screen_cli() - Inventory collection failed");
        log_support(true, "Inventory collection failed");
        print_text("\nInventory collection failed\n");
        // The answer is dropped on purpose: the result is CODE_FAILURE whether or not a fault of
        // the machine was told.
        static_cast<void>(tell_machine_fault(state.folder(), state.config.inventory_plugin.cli_to_file.output));
        return CODE_FAILURE;
    }
    return kNextPhase;
}

// A check with a passthrough inventory validates nothing.
PhaseResult stop_after_passthrough_check(FlowState &state)
{
    if (!state.check_passthrough)
        return kNextPhase;
    log_debug("launch_start_screen_cli() - Passthrough command is passed with check option enabled :={}",
              state.options.passthrough);
    log_package("Passthrough command is passed with check option enabled :={}", state.options.passthrough);
    return cleanup_n_exit(state.context, CODE_SUCCESS);
}

// A failed validation does not end the flow here. stop_after_check must first log the verification
// result for a check, and stop_on_failed_validation logs the update result for an update; both
// read validation_code.
PhaseResult validate(FlowState &state)
{
    print_text("Running validation...\n");
    log_to(LogTarget::All, "Running validation...");
    validate_against_inventory(state);
    // Tested before the verdict is shown, so a run that ends for an unwritten file prints neither
    // "valid" nor "not valid".
    if (PhaseResult stop = stop_on_unwritten_file(state))
        return stop;
    if (state.validation_code == 0) {
        print_text("Update Package is valid for this system\n");
        log_support(true, "Update Package is valid for this system");
        return kNextPhase;
    }
    // A soft dependency also comes here, since its code is not 0: its message is shown, yet
    // stop_on_failed_validation lets the flow go on to the question.
    log_debug("launch_start_screen_cli() - Update Package is not valid for this system");
    if (!state.validation_message.empty()) {
        print_text(state.validation_message + "\n");
        log_to(LogTarget::PackageSupport, "{}", LogLines{state.validation_message});
    } else {
        print_text("\nThis Update Package is not compatible with your system configuration.\n\n");
        log_to(LogTarget::PackageSupport, "This Update Package is not compatible with your system configuration.");
    }
    return kNextPhase;
}

// Starts from the validation code and may change it to CODE_SOFT_DEPENDENCY when an installed
// version equals or exceeds the package's. One such device is enough and no later one undoes it:
// comparisons of 1 and 0 after a successful validation give CODE_SOFT_DEPENDENCY, while a
// validation code of 4 stays 4. The status of the read is not used, so without records the
// validation code stands.
PhaseResult stop_after_check(FlowState &state)
{
    if (!state.options.check_only)
        return kNextPhase;
    const std::uint8_t validation_code = state.validation_code;
    std::uint8_t result = validation_code;
    auto [status, records] = get_invxml_status(state.folder());
    (void)status;
    for (const VersionRecord &r : records) {
        const int cmp = version_compare(r.installed_version, r.package_version);
        // A failed validation (4 or 5) is never turned into "same version".
        if ((cmp == 0 || cmp == -1) && (validation_code == CODE_SUCCESS || validation_code == CODE_SOFT_DEPENDENCY))
            result = CODE_SOFT_DEPENDENCY;
    }
    log_verification_result(result == CODE_SUCCESS || result == CODE_SOFT_DEPENDENCY);
    return cleanup_n_exit(state.context, result);
}

// Lets success and a soft dependency through. The validation code itself becomes the result, so
// the caller can tell the kinds of failed validation apart.
PhaseResult stop_on_failed_validation(FlowState &state)
{
    if (state.validation_code == CODE_SUCCESS || state.validation_code == CODE_SOFT_DEPENDENCY)
        return kNextPhase;
    log_update_result(state.validation_code);
    return cleanup_n_exit(state.context, state.validation_code);
}

// The last phase before the question, so the user sees both versions of each device before
// answering. A failed read ends the flow with its own status, unchanged.
PhaseResult show_versions(FlowState &state)
{
    const std::uint8_t inventory_status =
        parse_invxml_and_print(state.folder(), state.context.packageInfo.rebootRequired);
    if (inventory_status == 0)
        return kNextPhase;
    log_debug("launch_start_screen_cli() - Unsupported Zelp");
    log_support(true, "Unsupported Zelp");
    print_text("\nThis Update Package is not compatible with your system Configuration\n");
    return inventory_status;
}

// A stop request asks nothing: the update is not started.
PhaseResult ask_to_continue(FlowState &state)
{
    switch (get_exec_confirmation(*state.answers, state.answers_fd)) {
    case AnswerKind::Yes:
        return kNextPhase;
    case AnswerKind::Stopped:
        return CODE_FAILURE; // the stop request prevented the update
    default:
        // stop_on_failed_preparation let the flow pass only with 0 in this field, so declining the
        // update, or reaching the end of input, does not count as a failure.
        return state.pre_install_result;
    }
}

// Comes after the question, so no payload is prepared for a user who declines. Any answer that
// tests true ends the flow with CODE_FAILURE, whatever it holds.
PhaseResult prepare_payload(FlowState &state)
{
    return prepare_update_payload(state) ? PhaseResult(CODE_FAILURE) : kNextPhase;
}

// Runs an install command (PreInstall, PostInstall): its code is the one
// the judging phase after it reads.
PhaseResult run_install_command(FlowState &state, const char *action, std::string_view shown)
{
    log_debug("{} - Start", action);
    print_text(fmt::format("Executing {}...\n", shown));
    // One field serves the uninstall, the inventory and both install commands, each overwriting
    // the last, so the judging phase must follow its command directly.
    state.action_code = state.run(action, true);
    log_debug("{} ends with exit code : {}", action, state.action_code);
    return kNextPhase;
}

PhaseResult run_preinstall(FlowState &state)
{
    return run_install_command(state, kActionPreInstall, "preinstall");
}

// Without stop_on_failure a failed command is passed over and the update still runs; its code is
// then found only in the debug log.
PhaseResult judge_preinstall(FlowState &state)
{
    if (state.action_code != 0 && state.options.stop_on_failure) {
        print_text("Preinstall failed...\n");
        tell_install_phase_failure();
        return map_exit_code(CODE_FAILURE);
    }
    return kNextPhase;
}

PhaseResult run_update(FlowState &state)
{
    print_text("Executing update...\n");
    log_to(LogTarget::All, "Executing update...");
    print_text("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. THESE ACTIONS "
               "MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!\n");
    // Kept apart from action_code because the post-install command overwrites that field, and
    // finish_update still needs this code to see whether a virtual AC cycle is due.
    state.exec_status = state.run(kActionExecution, true);
    return kNextPhase;
}

PhaseResult show_update_result(FlowState &state)
{
    state.update = parse_updatexml_and_print(state.context);
    return kNextPhase;
}

// Stands before stop_on_failed_update in the table, so a failed update status does not by itself
// keep this command from running.
PhaseResult run_postinstall(FlowState &state)
{
    return run_install_command(state, kActionPostInstall, "postinstall");
}

// A failed post-install command that stops the run leaves an update that
// failed by a fault of the machine to end the run with that fault told. One
// that a stop request kept from starting counts as failed (as a command not
// started) and is named by the stop report, not told as a failure.
PhaseResult judge_postinstall(FlowState &state)
{
    const std::uint8_t code = state.action_code;
    if (code != 0 && state.options.stop_on_failure) {
        if (!kept_from_starting(RunStep::PostInstall)) {
            print_text("Postinstall failed...\n");
            tell_install_phase_failure();
        }
        // Going on leads straight to stop_on_machine_fault_in_update; returning a code here would
        // end the run before that phase.
        if (!state.update_fault.empty())
            return kNextPhase;
        // An update status of 0 gives the mapped CODE_POSTINSTALL_FAILED, as only this command
        // failed. With any other status, CODE_REBOOT_REQUIRED included, the command's own code is
        // mapped instead.
        return state.update.status == 0 ? map_exit_code(CODE_POSTINSTALL_FAILED) : map_exit_code(code);
    }
    return kNextPhase;
}

// Must run between the update and the post-install command, because judge_postinstall looks at
// update_fault to decide whether to end the run.
PhaseResult note_machine_fault(FlowState &state)
{
    return note_machine_fault_in_update(state, true);
}

// Only success and a required reboot pass, so finish_update never sees another status. The rest
// become CODE_FAILURE; the details per device were printed by show_update_result.
PhaseResult stop_on_failed_update(FlowState &state)
{
    const std::uint8_t result = state.update.status;
    if (result == CODE_SUCCESS || result == CODE_REBOOT_REQUIRED)
        return kNextPhase;
    log_debug("launch_start_screen_cli() - Update execution failed");
    log_support(true, "Update execution failed");
    print_text("\nThe update failed to complete\n");
    return CODE_FAILURE;
}

// A reboot the update, an activation rule or RVXConfig.xml asks for: the
// reboot question decides between rebooting now and reporting it.
std::uint8_t reboot_code(FlowState &state)
{
    // At most one source is logged, the configuration before the activation rule. When only the
    // update status asks for the reboot, neither line is written.
    if (state.config.reboot_required)
        log_support(true, "RvxConfig reboot specified: Yes");
    else if (state.activation & ACTIVATION_REBOOT)
        log_support(true, "Activation rule reboot required specified: Yes");
    log_debug("launch_start_screen_cli() - Execution success, Reboot required");
    // The result when the reboot does not happen now: a no, the end of input and a stop request
    // all lead to it, while a yes gives CODE_REBOOTING. It keeps the soft dependency visible,
    // which CODE_REBOOTING does not.
    const std::uint8_t pending =
        state.validation_code == CODE_SOFT_DEPENDENCY ? CODE_REBOOT_REQUIRED_SOFT_DEPENDENCY : CODE_REBOOT_REQUIRED;
    const std::uint8_t result =
        get_reboot_confirmation(*state.answers, state.answers_fd) ? static_cast<std::uint8_t>(CODE_REBOOTING) : pending;
    return cleanup_n_exit(state.context, result, pending);
}

// The code of a successful update: what it still needs (container power
// cycle, virtual AC, reboot) or plain success.
PhaseResult finish_update(FlowState &state)
{
    std::uint8_t result = state.update.status;
    // "Installion": the misspelling is the system's own log text; keep it.
    log_debug("launch_start_screen_cli() - Installion process completed. Update return code: {}", result);
    // Handed the whole state, which it may change, so keep it ahead of the tests of
    // state.activation below.
    finish_successful_update(state, "launch_start_screen_cli");
    const bool soft = state.validation_code == CODE_SOFT_DEPENDENCY;
    // The first need that matches decides the result: container power cycle, then virtual AC, then
    // reboot. If the package asks for a container power cycle and an activation rule for a reboot,
    // the power cycle code is returned and the reboot question is not asked.
    if (state.context.packageInfo.containerPowerCycleRequired ||
        (state.activation & ACTIVATION_CONTAINER_POWER_CYCLE)) {
        print_text("\nTo enable the update the container power cycle operation is required to be applied.\n");
        log_debug("launch_start_screen_cli() - Execution success, Container power cycle required");
        log_support(true, "Package.xml Container power cycle required");
        return cleanup_n_exit(state.context,
                              soft ? CODE_CONTAINER_POWER_CYCLE_SOFT_DEPENDENCY : CODE_CONTAINER_POWER_CYCLE);
    }
    // This need is read from the exit code of the update command, not from the update status, and
    // is returned as it is, even with a soft dependency.
    const std::uint8_t update_code = state.exec_status;
    if (update_code == CODE_VIRTUAL_AC_REQUESTED || update_code == CODE_VIRTUAL_AC_REQUIRED) {
        log_support(true, "{}",
                    update_code == CODE_VIRTUAL_AC_REQUESTED ? "Operation required : Virtual AC Requested"
                                                             : "Operation required : Virtual AC Required");
        return cleanup_n_exit(state.context, update_code);
    }
    // The activation rules are bits of one value, hence the mask: a reboot may be set beside other
    // needs. Any one of the three sources is enough.
    if (result == CODE_REBOOT_REQUIRED || (state.activation & ACTIVATION_REBOOT) || state.config.reboot_required)
        return reboot_code(state);
    // Only a plain success is left at this point, as the other status that stop_on_failed_update
    // lets pass has gone to reboot_code. With a soft dependency the result becomes
    // CODE_SOFT_DEPENDENCY, so the caller still learns of it.
    print_text("\nThe update completed successfully\n");
    if (soft) {
        log_debug("launch_start_screen_cli() - Execution success, SoftDependency not matched");
        result = CODE_SOFT_DEPENDENCY;
    }
    return cleanup_n_exit(state.context, result);
}

// The worker-thread runner in the shape the flow record takes.
ActionResult run_interactive_action(const std::string &action, const std::string &folder, bool force,
                                    const ActionInvoker &invoker)
{
    // Only the order of the arguments changes: the flow record passes force before the invoker,
    // run_cli_action takes it last.
    return run_cli_action(action, folder, invoker, force);
}

} // namespace

ActionResult run_cli_action(const std::string &name, std::string folder, const ActionInvoker &invoker, bool force)
{
    CommandOptions children;
    // Ctrl-C at a terminal reaches the whole foreground process group, so it would end the
    // action's children in the middle of their work even when this program ignores it.
    children.ignore_sigint = true;
    // The worker fills the result; execute has joined it when it returns.
    ActionResult result;
    // execute carries back only a code, so the reasons travel through the captured reference to
    // result. The assignment takes place after the worker's write, which makes the code from
    // execute the final one. The references to folder and result hold only while this call waits
    // for the worker; the other captures are copies.
    result.code = execute(
        name,
        [&folder, &result, invoker, force, children](const std::string &action_name) {
            result = execute_action(action_name, folder, force, invoker, children);
            return result.code;
        },
        std::cout);
    return result;
}

std::uint8_t run_interactive_update(const CommandLineOptions &options, PackageContext &context, std::istream &in,
                                    int in_fd)
{
    // Release notes, before anything is installed.
    show_release_notes(release_notes_text(context.packageInfo));
    // The state lives as long as this call, and so do the stream and the context it refers to.
    // Both questions read from that one stream, so input typed ahead for the first may answer the
    // second.
    FlowState state(options, context, new_action_invoker("en"), run_interactive_action);
    state.answers = &in;
    state.answers_fd = in_fd;
    // In an entry, wanted decides whether the phase takes part, work does it, kept replaces work
    // when a stop request keeps its step from starting, and then judges the outcome. The order
    // carries rules: the uninstall comes before the failed preparation is told, the validation
    // before the question, and the machine fault is noted before the post-install command but ends
    // the run only after it. The question has the same step as the update, so a stop request
    // before it leaves it unasked.
    return run_phases(state,
                      {
                          {.name = "prepare the extraction folder",
                           .work = prepare_extraction_folder,
                           .step = RunStep::Extraction,
                           .kept = fail_preparation,
                           .then = read_configuration},
                          {.name = "refuse an unsupported uninstall",
                           .work = refuse_unsupported_uninstall,
                           .wanted = uninstall_asked},
                          {.name = "uninstall",
                           .work = uninstall,
                           .step = RunStep::Uninstall,
                           .wanted = uninstalls,
                           .then = end_after_uninstall},
                          {"stop on a failed preparation", stop_on_failed_preparation},
                          {"prepare the inventory options", prepare_inventory_options},
                          {.name = "collect the inventory",
                           .work = collect_inventory,
                           .step = RunStep::Inventory,
                           .then = judge_inventory},
                          {"stop on a machine fault in the inventory", stop_on_machine_fault_in_inventory},
                          {"stop after a passthrough check", stop_after_passthrough_check},
                          {"validate", validate},
                          {"stop after a check", stop_after_check},
                          {"stop on a failed validation", stop_on_failed_validation},
                          {"show the versions", show_versions},
                          {.name = "ask to continue", .work = ask_to_continue, .step = RunStep::Update},
                          {"prepare the payload", prepare_payload},
                          {.name = "pre-install command",
                           .work = run_preinstall,
                           .step = RunStep::PreInstall,
                           .wanted = has_preinstall_command,
                           .then = judge_preinstall},
                          {.name = "update", .work = run_update, .step = RunStep::Update, .then = show_update_result},
                          {"note a machine fault in the update", note_machine_fault},
                          {.name = "post-install command",
                           .work = run_postinstall,
                           .step = RunStep::PostInstall,
                           .wanted = has_postinstall_command,
                           .kept = count_as_failed,
                           .then = judge_postinstall},
                          {"stop on a machine fault in the update", stop_on_machine_fault_in_update},
                          {"stop on a failed update", stop_on_failed_update},
                          {"finish the update", finish_update},
                      });
}
