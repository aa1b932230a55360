/*
 * Carries out a package update or uninstall unattended and returns the exit code of the run. The
 * work is a fixed table of phases that share one FlowState; a phase returns kNextPhase to go on or
 * an exit code to end the flow there. Commands of the package are started through state.run, their
 * codes are kept in action_code or exec_status, and a judging function paired with the phase as
 * .then decides what the code means. Validation, version comparison and update status travel
 * through the state in the same way, so a phase may rely only on what phases earlier in the table
 * have stored. Progress goes to the console and to several logs side by side.
 */
#include "cm_selfextractable/view/silentmode/silentmode.h"

#include <optional>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_cmd_handler/rollback_program.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/flow_steps.h"
#include "identity/identity_services.h"

namespace {

const std::string kRule73(73, '=');
constexpr const char *kNotCompatible = "This Update Package is not compatible with your system Configuration";

// Adds the line feed itself, so print("") puts out one blank line and callers pass text without a
// trailing line feed.
void print(const std::string &line)
{
    print_text(line + "\n");
}

// A stop of the flow that ends with the "End" debug line.
std::uint8_t end_flow(std::uint8_t code)
{
    log_debug("execute_in_silentmode() - End");
    return code;
}

// What a stop request that keeps the extraction from starting leaves: the
// flow ends as a failed preparation does.
PhaseResult end_flow_unprepared(FlowState &)
{
    return end_flow(CODE_FAILURE);
}

// Any non-zero code of the pre-install check becomes the code of the run as it is, without
// map_exit_code or cleanup_n_exit.
PhaseResult prepare_extraction_folder(FlowState &state)
{
    if (std::uint8_t rc = pre_install_check(state.context); rc != 0) {
        log_debug("execute_in_silentmode() - Preinstall check failed.");
        return end_flow(rc);
    }
    return kNextPhase;
}

// An unreadable RVXConfig.xml does not end the flow: later phases then work with the defaults.
PhaseResult read_plugin_configuration(FlowState &state)
{
    // The defaults go in first so that every later phase finds a filled configuration, whether or
    // not the read below succeeds.
    state.config = default_rvx_config_info();
    if (auto read = read_rvx_config(state.folder())) {
        state.config = *read;
        log_debug("Parsing RVXConfig.xml Success");
    } else {
        log_debug("Parsing RVXConfig.xml Failed with error {}", "RVXConfig.xml could not be read");
    }
    return kNextPhase;
}

// The devices of "/su=": the argument for the update command and the
// FQDD list checked after the validation.
PhaseResult select_devices(FlowState &state)
{
    const CommandLineOptions &options = state.options;
    if (!options.selective_update)
        return kNextPhase;
    // A feature counts as present when the name read from the configuration equals its expected
    // name exactly; the same test is used for the force and uninstall features. A package without
    // it refuses "/su=" before any inventory is run.
    if (state.config.selective_update.name != "SelectiveUpdate") {
        log_to(LogTarget::PackageSupport, "Invalid Option(s) /su=");
        print("Invalid Option(s) /su=");
        return CODE_FAILURE;
    }
    // Rewrites the list for the command line by putting command_line_extra in place of each comma.
    // With an extra of "," the list "a,b" stays "a,b"; a longer extra such as ",x=" would give
    // "a,x=b".
    std::string joined;
    for (char c : options.selective_update_list) {
        if (c == ',')
            joined += state.config.selective_update.command_line_extra;
        else
            joined += c;
    }
    ActionInvoker &invoker = state.invoker;
    // The option text goes in front of the argument only. The list below is cut from joined
    // without it, so its entries can be compared with device names.
    invoker.selective_update_argument = state.config.selective_update.command_line_value + joined;
    // Emptied first so that the list holds the entries of this option and nothing left from
    // before.
    invoker.vec_fqdd.clear();
    std::size_t pos = 0;
    // Cuts joined at its commas. For "a,b" the first round finds the comma at 1, stores "a" and
    // moves pos to 2; the second finds none, stores the rest "b" and leaves. The last piece is
    // stored before the exit test, so even an empty text yields one (empty) entry.
    while (true) {
        std::size_t comma = joined.find(',', pos);
        invoker.vec_fqdd.push_back(joined.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return kNextPhase;
}

// Works out the force setting that the later phases use. They read state.force and not
// options.force, because a package can forbid forcing.
PhaseResult settle_force_and_drivers(FlowState &state)
{
    state.disable_force = state.config.disable_force_update.name == "DisableForceUpdate";
    // The package's ban wins over the user's option: with "-f" given and DisableForceUpdate
    // present, force is false and disable_force later selects the matching message.
    state.force = state.options.force && !state.disable_force;
    if (state.options.drivers_given) {
        log_debug("execute_in_silentmode() - Driver extraction path is set");
        log_support(true, "Executing in silent mode");
    }
    return kNextPhase;
}

// "-x" on a package that cannot be uninstalled ends the flow with the
// reason told.
PhaseResult refuse_unsupported_uninstall(FlowState &state)
{
    // Two separate conditions must hold: the component type has to allow an uninstall, and the
    // package has to announce the feature in its configuration. The type is tested first, so its
    // refusal hides the second one.
    if (!uninstall_supported_for_type(state.context.packageInfo)) {
        log_debug("execute_in_silentmode() - Uninstall is supported only for Driver and Application");
        return CODE_FAILURE;
    }
    log_debug("execute_in_silentmode() - Uninstall option ");
    if (state.config.uninstall_supported.name != "UnInstallSupported") {
        log_debug("execute_in_silentmode() - Uninstall not supported ");
        log_package("Uninstall not supported ");
        tell_reason("This package does not support uninstall: RVXConfig.xml has no UnInstallSupported feature.");
        return CODE_FAILURE;
    }
    return kNextPhase;
}

// Runs with force set to true whatever the options say. The code is only stored here;
// end_after_uninstall turns it into the result of the run.
PhaseResult uninstall(FlowState &state)
{
    state.action_code = state.run(kActionUnInstall, true);
    return kNextPhase;
}

// The flow ends with the uninstall.
PhaseResult end_after_uninstall(FlowState &state)
{
    const std::uint8_t rc = state.action_code;
    log_debug("Uninstall ends with exit code : {}", rc);
    if (rc != 0)
        tell_install_phase_failure();
    // Every non-zero code of the uninstall command is folded into CODE_FAILURE; the command's own
    // value survives only in the log line above.
    return rc != 0 ? CODE_FAILURE : CODE_SUCCESS;
}

// Runs without force even when "-f" was given, since nothing is installed at this point. The code
// waits in action_code for judge_inventory.
PhaseResult collect_inventory(FlowState &state)
{
    log_debug("execute_in_silentmode() - Collecting inventory");
    log_to(LogTarget::All, "Collecting inventory...");
    print("Collecting inventory...");
    state.action_code = state.run(kActionInventory, false);
    return kNextPhase;
}

PhaseResult judge_inventory(FlowState &state)
{
    // The refusal and lockdown codes must be tested before the general test for non-zero, which
    // would otherwise report them as a plain collection failure and end with CODE_FAILURE.
    const std::uint8_t inv = state.action_code;
    if (inv == CODE_PERMISSION_REFUSED) {
        log_debug("execute_in_silentmode() - Update is terminated, as the PM module disabled updates from HOST");
        log_support(false, "Update is terminated, PM module disabled updates from HOST");
        print("");
        print("Update is terminated, PM module disabled updates from HOST");
        return CODE_QUALIFICATION_ERROR;
    }
    if (inv == CODE_LOCKDOWN) {
        log_debug("execute_in_silentmode() - Update is terminated, as the lockdown mode is enabled");
        log_support(false, "Update is terminated, as the lockdown mode is enabled. Disable the lockdown mode and try "
                           "the update again.");
        print("");
        print("Update is terminated, lockdown mode enabled");
        return cleanup_n_exit(state.context, map_exit_code(CODE_LOCKDOWN));
    }
    if (inv != 0) {
        print("");
        print("Inventory collection failed");
        log_debug("execute_in_silentmode() - Inventory collection failed");
        log_support(true, "Inventory collection failed");
        // The answer is dropped because this branch ends with CODE_FAILURE whether or not a fault
        // was told.
        static_cast<void>(tell_machine_fault(state.folder(), state.config.inventory_plugin.cli_to_file.output));
        // The run ends with failure whatever the clean-up answers for the
        // inventory's own code.
        static_cast<void>(cleanup_n_exit(state.context, map_exit_code(inv)));
        return CODE_FAILURE;
    }
    return kNextPhase;
}

// A check with a passthrough inventory validates nothing.
PhaseResult stop_after_passthrough_check(FlowState &state)
{
    if (!state.check_passthrough)
        return kNextPhase;
    log_to(LogTarget::PackageDebug, "Passthrough command is passed with check option enabled :={}",
           state.options.passthrough);
    // Ends with success before validation and version comparison, so this code says nothing about
    // whether the package fits the system.
    return cleanup_n_exit(state.context, CODE_SUCCESS);
}

// Goes on even when the validation fails. The device query, the "/su=" check and the version
// phases still need to see the outcome, and stop_when_not_applicable is what finally keeps a
// failed validation from installing.
PhaseResult validate(FlowState &state)
{
    log_debug("execute_in_silentmode() - Inventory Success, Running validation");
    log_to(LogTarget::PackageSupportTagged, "Running validation...");
    print("Running validation...");
    validate_against_inventory(state);
    return kNextPhase;
}

// "/qi": the devices a selective update may name, then the flow ends.
PhaseResult query_inventory(FlowState &state)
{
    if (!state.options.query_inventory)
        return kNextPhase;
    // Only this code replaces the device list with a refusal. After any other validation result
    // the matched devices are still listed and the query ends with success.
    if (state.validation_code == CODE_QUALIFICATION_ERROR) {
        log_support(true, "Supported Device Details for Selective Update ......");
        log_support(true, "This Update Package is not compatible with your system configuration.");
        print("Supported Device Details for Selective Update ......");
        // The missing "T" is the system's own text; keep it.
        print("his Update Package is not compatible with your system configuration.");
        log_debug("execute_in_silentmode() - End");
        return cleanup_n_exit(state.context, CODE_QUALIFICATION_ERROR);
    }
    // The content of validation.xml is extra information for the support log. If it cannot be
    // read, the list below and the exit code stay the same, because the list comes from
    // matched_devices.
    if (std::string text; read_file_content(state.folder() + "/validation.xml", text))
        log_to(LogTarget::PackageSupport, "{}", LogLines{text});
    else
        log_debug("Failed to read validation.xml {}", "validation.xml could not be opened");
    // One line per matched device in the form "fqdd,version", for instance "dev.1,2.0". Both parts
    // pass through one_line_text so that a value cannot break the one-device-per-line output.
    std::vector<std::string> lines;
    for (const auto &[pkg, dev] : state.invoker.matched_devices)
        lines.push_back(one_line_text(dev.fqdd) + "," + one_line_text(dev.version));
    if (lines.empty())
        log_debug("Devices not available in inv xml");
    log_package("Supported Device Details for Selective Update ......");
    // The heading is printed even when no device matched; the list is then empty and the flow
    // still ends with success.
    print("Supported Device Details for Selective Update ......");
    for (const auto &line : lines) {
        log_package("{}", line);
        print(line);
    }
    log_debug("execute_in_silentmode() - End");
    return cleanup_n_exit(state.context, CODE_SUCCESS);
}

// True when a matched device has the FQDD (compared lower-cased, as the
// validation compares it).
bool matched_fqdd(const ActionInvoker &invoker, const std::string &entry)
{
    // Only the device side is lower-cased here, so entry has to be in lower case already or it
    // cannot match.
    for (const auto &[pkg, dev] : invoker.matched_devices)
        if (lower_ascii(dev.fqdd) == entry)
            return true;
    return false;
}

// Every FQDD of "/su=" must name a matched device.
PhaseResult check_selected_devices(FlowState &state)
{
    if (!state.options.selective_update)
        return kNextPhase;
    const ActionInvoker &invoker = state.invoker;
    // Without requested or matched devices the check fails at once, and the loop below is skipped
    // because ok is already false.
    bool ok = !invoker.vec_fqdd.empty() && !invoker.matched_devices.empty();
    if (!ok)
        log_debug("Devices not available in inv xml");
    // The first entry without a device ends the loop and refuses the whole request; the entries
    // that did match are not updated on their own.
    for (std::size_t i = 0; ok && i < invoker.vec_fqdd.size(); ++i) {
        const std::string &entry = invoker.vec_fqdd[i];
        if (matched_fqdd(invoker, entry)) {
            log_debug("Found fqdd_device {}", entry);
        } else {
            log_debug("Couldn't find fqdd_device {}", entry);
            ok = false;
        }
    }
    if (ok)
        return kNextPhase;
    log_to(LogTarget::PackageSupportTagged, "Invalid FQDD has been passed in command line parameter. Exiting.");
    print("Invalid FQDD has been passed in command line parameter. Exiting.");
    log_debug("execute_in_silentmode() - End");
    log_update_result(1);
    return cleanup_n_exit(state.context, CODE_FAILURE);
}

// Only reports and never ends the flow. A message from the validation takes precedence over the
// code, so it is shown even when the code is 0; the two fixed texts stand in when there is no
// message.
PhaseResult show_validation_result(FlowState &state)
{
    if (!state.validation_message.empty()) {
        log_to(LogTarget::All, "{}", LogLines{state.validation_message});
        print(state.validation_message);
    } else if (state.validation_code != 0) {
        print("");
        print(kNotCompatible);
        print("");
    } else {
        print("");
        print("Update Package is valid for this system");
        print("");
    }
    return kNextPhase;
}

PhaseResult read_installed_versions(FlowState &state)
{
    // A non-zero status means the versions cannot be used for a comparison. It ends the flow and
    // is itself the exit code.
    auto [version_status, versions] = get_invxml_status(state.folder());
    state.versions = std::move(versions);
    if (version_status == 0)
        return kNextPhase;
    // A validation message already on the console is left to speak for itself unless the code is
    // CODE_QUALIFICATION_ERROR. The support log gets the text in either case.
    if (state.validation_message.empty() || state.validation_code == CODE_QUALIFICATION_ERROR) {
        print("");
        print(kNotCompatible);
        print("");
    }
    // A run that only checks records a verification result, any other run an update result, so
    // that the log matches what was asked for.
    if (state.options.check_only) {
        log_verification_result(false);
    } else {
        log_package("{}", kNotCompatible);
        log_update_result(version_status);
    }
    log_support(true, "{}", kNotCompatible);
    return end_flow(version_status);
}

// Whether any device gets a newer version; an older or equal one turns a
// passed validation into "same version" unless the update is forced.
PhaseResult compare_versions(FlowState &state)
{
    // Both values start from "no device gets a newer version": the result is the validation code
    // and the versions count as exhausted. If there are no records at all, these values stand and
    // an unforced run ends in stop_when_not_applicable.
    state.version_result = state.validation_code;
    state.versions_exhausted = true;
    for (const auto &record : state.versions) {
        // A result of 1 means that the package version is newer than the installed one. One such
        // device is reason enough to update, so the loop ends there.
        if (version_compare(record.installed_version, record.package_version) == 1) {
            log_debug("Update Package has greater version");
            state.versions_exhausted = false;
            break;
        }
        log_debug("Update Package has older or same version");
        // With force, a version that is not newer no longer blocks the update. For one device at
        // 2.0, a 2.0 package and validation code CODE_SUCCESS, force leaves the result at
        // CODE_SUCCESS and versions_exhausted false; without force the result becomes
        // CODE_SOFT_DEPENDENCY and versions_exhausted stays true.
        if (state.force) {
            state.version_result = state.validation_code;
            state.versions_exhausted = false;
            break;
        }
        // A failed validation (4 or 5) is never turned into "same version".
        if (state.validation_code == CODE_SUCCESS || state.validation_code == CODE_SOFT_DEPENDENCY)
            state.version_result = CODE_SOFT_DEPENDENCY;
    }
    return kNextPhase;
}

PhaseResult stop_after_check(FlowState &state)
{
    // Has to stay ahead of the phases that set the install path, prepare the payload and run
    // commands, so that a check changes nothing on the system.
    if (!state.options.check_only)
        return kNextPhase;
    log_debug("execute_in_silentmode() - End");
    // The same version counts as a passed verification in the log, yet the exit code remains
    // CODE_SOFT_DEPENDENCY, so a caller can tell it from a plain success.
    log_verification_result(state.version_result == CODE_SUCCESS || state.version_result == CODE_SOFT_DEPENDENCY);
    return cleanup_n_exit(state.context, state.version_result);
}

// A failed validation, or the same version without "-f", ends the flow
// before anything is installed.
PhaseResult stop_when_not_applicable(FlowState &state)
{
    // Force is not consulted here: it overcomes an equal or older version, not a failed
    // validation.
    if (state.version_result != CODE_SUCCESS && state.version_result != CODE_SOFT_DEPENDENCY) {
        log_debug("execute_in_silentmode() - End");
        log_update_result(state.version_result);
        return cleanup_n_exit(state.context, state.version_result);
    }
    if (state.versions_exhausted && !state.force) {
        // The hint at "-f" is given only where the option would work. A package that disables
        // forcing gets the other text, since repeating the run with "-f" would end here again.
        const char *text = state.disable_force
                               ? "The Version of the Update Package is the Same as the currently installed version "
                                 "and Force Option is Not Allowed for this package, so ZELP cannot apply this update."
                               : "Update can be forced by using the -f command-line option in silent mode.";
        log_package("{}", text);
        print(text);
        log_to(LogTarget::PackageSupport, "=========================> Update Result <=========================");
        log_to(LogTarget::PackageSupport, "Update was not applied");
        log_to(LogTarget::PackageSupport, "{}", kRule73);
        log_debug("execute_in_silentmode() - End {}", 13);
        return cleanup_n_exit(state.context, CODE_SOFT_DEPENDENCY);
    }
    if (!state.versions_exhausted && state.force)
        log_package("Update was forced by user");
    return kNextPhase;
}

// Passes the force setting on to the shared helper, whose answer decides whether the flow goes on.
// It runs before the post-install phase because judge_postinstall looks at update_fault.
PhaseResult note_machine_fault(FlowState &state)
{
    return note_machine_fault_in_update(state, state.force);
}

PhaseResult prepare_payload(FlowState &state)
{
    // A true answer means that the preparation failed. The phase comes after
    // stop_when_not_applicable, so no payload is prepared for an update that will not be run.
    if (prepare_update_payload(state))
        return end_flow(CODE_FAILURE);
    log_debug("execute_in_silentmode() - Validation Success.");
    return kNextPhase;
}

// "--installpath=": the install command of a driver or application. A
// package that cannot take it refuses the option before the versions can
// end the run, so that the refusal is what the run says.
PhaseResult set_install_path(FlowState &state)
{
    if (state.options.install_path_given) {
        std::string why;
        // An empty result is a refusal, with its reason left in why.
        auto formed =
            form_application_install_path(state.context.packageInfo.componentType, state.options.install_path, &why);
        if (!formed) {
            tell_reason(why);
            const std::uint8_t r = CODE_FAILURE;
            log_debug("form_application_install_path failed ret : [{}]", r);
            log_debug("execute_in_silentmode() - End");
            return cleanup_n_exit(state.context, r);
        }
        log_debug("update installpath argument");
        // The path is stored in two forms, as one text and as separate words. Both come from the
        // same result and must be set together, or the invoker would hold two different paths.
        set_install_path_argument(state.invoker, formed->text);
        state.invoker.install_path_words = formed->words;
    }
    return kNextPhase;
}

// The pre- or post-install plug-in, which config.xml has.
void run_install_plugin(FlowState &state, const char *action)
{
    log_debug("execute_in_silentmode() - {} - Start", action);
    // Both plug-ins share action_code, so the judging function has to read it before the next
    // command overwrites it.
    state.action_code = state.run(action, state.force);
}

// The code of a failed install-phase command when the flow stops on
// failure; nullopt when the flow goes on. One that a stop request kept from
// starting is named by the stop report, not told as a failure.
std::optional<std::uint8_t> judge_install_plugin(FlowState &state, const char *action, RunStep step)
{
    // Without stop_on_failure a non-zero code is merely logged and the flow goes on. The returned
    // code is therefore never 0: a value means "stop", nullopt means "continue".
    const std::uint8_t code = state.action_code;
    if (code != 0 && state.options.stop_on_failure) {
        log_debug("{} end with exit code : {}", action, code);
        if (!kept_from_starting(step))
            tell_install_phase_failure();
        return code;
    }
    log_debug("execute_in_silentmode() - {} ends with exit code : {}", action, code);
    return std::nullopt;
}

PhaseResult run_preinstall(FlowState &state)
{
    run_install_plugin(state, kActionPreInstall);
    return kNextPhase;
}

PhaseResult judge_preinstall(FlowState &state)
{
    // Only the fact of the failure matters here. The command's own code is replaced by the mapped
    // CODE_FAILURE, since nothing has been updated yet.
    if (judge_install_plugin(state, kActionPreInstall, RunStep::PreInstall))
        return map_exit_code(CODE_FAILURE);
    return kNextPhase;
}

PhaseResult run_update(FlowState &state)
{
    log_debug("execute_in_silentmode() - Executing update");
    log_to(LogTarget::PackageSupportTagged, "Executing update...");
    print("Executing update...");
    print("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. THESE ACTIONS "
          "MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!");
    // Kept in exec_status rather than action_code, because the post-install command overwrites
    // action_code while successful_update_code still has to look at this value for the virtual AC
    // codes.
    state.exec_status = state.run(kActionExecution, state.force);
    return kNextPhase;
}

PhaseResult read_update_result(FlowState &state)
{
    log_debug("execute_in_silentmode() - exec_status : {}", state.exec_status);
    // Whether the update worked is decided by the status obtained here, not by exec_status.
    // stop_on_failed_update, judge_postinstall and successful_update_code all read it, so this has
    // to run right after the update.
    state.update = get_updatexml_status(state.context, state.force);
    log_update_status(state.context.packageInfo.rebootRequired, state.update.status, state.update.entries);
    return kNextPhase;
}

// Stands before stop_on_failed_update in the table, so the command can also run after an update
// whose status is a failure.
PhaseResult run_postinstall(FlowState &state)
{
    run_install_plugin(state, kActionPostInstall);
    return kNextPhase;
}

// A failed post-install command that stops the run leaves an update that
// failed by a fault of the machine to end the run with that fault told.
PhaseResult judge_postinstall(FlowState &state)
{
    const auto failed = judge_install_plugin(state, kActionPostInstall, RunStep::PostInstall);
    // With an update status of 0 the post-install command is the only thing that failed, which has
    // its own code. With any other status the mapped code of the command is returned.
    if (failed && state.update_fault.empty())
        return state.update.status == 0 ? map_exit_code(CODE_POSTINSTALL_FAILED) : map_exit_code(*failed);
    return kNextPhase;
}

PhaseResult stop_on_failed_update(FlowState &state)
{
    // An update that still needs a reboot counts as done; successful_update_code turns the need
    // into the exit code. Every other status ends as CODE_FAILURE, whatever its own value.
    if (state.update.status == CODE_SUCCESS || state.update.status == CODE_REBOOT_REQUIRED)
        return kNextPhase;
    log_debug("execute_in_silentmode() - Update execution failed");
    log_to(LogTarget::PackageSupport, "Update execution failed");
    print("");
    print("Update execution failed");
    return CODE_FAILURE;
}

// The code of a successful update: what it still needs (container power
// cycle, virtual AC, reboot) or plain success.
std::uint8_t successful_update_code(FlowState &state)
{
    // Tells which variant of a code to return. It holds when compare_versions left
    // CODE_SOFT_DEPENDENCY, for example when the validation itself gave that code and the package
    // is newer.
    const bool soft = state.version_result == CODE_SOFT_DEPENDENCY;
    const std::uint32_t bits = state.activation;
    // The order of the tests is the order of importance, as one exit code can name only one need.
    // If both the container and the reboot bit are set, the container power cycle is reported and
    // the reboot is not.
    if (state.context.packageInfo.containerPowerCycleRequired || (bits & ACTIVATION_CONTAINER_POWER_CYCLE)) {
        log_debug("execute_in_silentmode() - Execution success, Container power cycle required");
        log_support(true, "Execution success, Container power cycle required");
        return cleanup_n_exit(state.context,
                              soft ? CODE_CONTAINER_POWER_CYCLE_SOFT_DEPENDENCY : CODE_CONTAINER_POWER_CYCLE);
    }
    // These two needs are known from the code of the update command itself and have no soft
    // dependency variant, so soft plays no part.
    if (state.exec_status == CODE_VIRTUAL_AC_REQUESTED) {
        log_support(true, "Operation required : Virtual AC Requested");
        return cleanup_n_exit(state.context, CODE_VIRTUAL_AC_REQUESTED);
    }
    if (state.exec_status == CODE_VIRTUAL_AC_REQUIRED) {
        log_support(true, "Operation required : Virtual AC Required");
        return cleanup_n_exit(state.context, CODE_VIRTUAL_AC_REQUIRED);
    }
    if ((bits & ACTIVATION_REBOOT) || state.update.status == CODE_REBOOT_REQUIRED) {
        log_debug("execute_in_silentmode() - Reboot Required");
        log_support(true, "RvxConfig reboot specified: {}", state.config.reboot_required ? "Yes" : "No");
        // A reboot asked for only by an activation rule is still a reboot.
        const std::uint8_t pending = soft ? CODE_REBOOT_REQUIRED_SOFT_DEPENDENCY : CODE_REBOOT_REQUIRED;
        // When the user asked for a reboot, the code says that it is under way; otherwise it says
        // that one is pending. The pending code is handed over as well, so cleanup_n_exit has
        // both.
        const std::uint8_t code = state.options.reboot ? static_cast<std::uint8_t>(CODE_REBOOTING) : pending;
        return cleanup_n_exit(state.context, code, pending);
    }
    // Reached only when neither an activation rule nor the update status asked for a reboot; the
    // package's own setting is the last source for one.
    if (state.config.reboot_required)
        return soft ? CODE_REBOOT_REQUIRED_SOFT_DEPENDENCY : CODE_REBOOT_REQUIRED;
    std::uint8_t code = CODE_SUCCESS;
    if (soft) {
        log_debug("execute_in_silentmode() - Execution success, SoftDependency not matched");
        log_support(true, "Execution success, SoftDependency not matched");
        code = CODE_SOFT_DEPENDENCY;
    }
    // "Installion": the misspelling is the system's own log text; keep it.
    log_debug("execute_in_silentmode() - Installion process completed. Update return code: {}", code);
    log_support(true, "Update process completed");
    return cleanup_n_exit(state.context, code);
}

PhaseResult finish_update(FlowState &state)
{
    print("Execution completed successfully.");
    // Must come before the code is worked out, because successful_update_code calls cleanup_n_exit
    // on most of its paths. The "End" line is logged after both, since end_flow runs once its
    // argument is known.
    finish_successful_update(state, "execute_in_silentmode");
    return end_flow(successful_update_code(state));
}

// The action runs on the calling thread and blocks it; children are waited
// for here. SIGINT keeps its default action in the silent flow.
ActionResult execute_silent(const std::string &context_type, const std::string &folder, bool force,
                            const ActionInvoker &invoker)
{
    log_debug("execute_silent() - Begin ");
    // execute_action takes the invoker by move. Working on a copy keeps the caller's invoker
    // whole, with its devices, arguments and install path, for the commands that follow.
    ActionInvoker copy = invoker;
    ActionResult result = execute_action(context_type, folder, force, std::move(copy));
    log_debug("execute_silent() - Execution completed. Return code: {}", result.code);
    log_debug("execute_silent() - End ");
    return result;
}

} // namespace

// Stands outside the unnamed namespace so that other code can use it too; here it is given to
// FlowState as the function that runs an action.
ActionResult run_silent_action(const std::string &context_type, const std::string &folder, bool force,
                               const ActionInvoker &invoker)
{
    return execute_silent(context_type, folder, force, invoker);
}

std::uint8_t execute_in_silentmode(const CommandLineOptions &options)
{
    log_debug("execute_in_silentmode() - Begin");
    ActionInvoker invoker = new_action_invoker("en");
    PackageContext context = parse_package_xml();
    // The invoker is moved into the state, so from here on only state.invoker may be used.
    FlowState state(options, context, std::move(invoker), run_silent_action);
    // The table order carries dependencies: configuration before "/su=" and force, inventory
    // before validation, versions before their comparison, and the install path before the version
    // stop. Entries with .step start a command or the extraction and can be held back by a stop
    // request, where .kept replaces the work; .wanted leaves out phases that were not asked for or
    // have no command. An uninstall ends in its .then and so never reaches the inventory.
    return run_phases(state,
                      {
                          {.name = "prepare the extraction folder",
                           .work = prepare_extraction_folder,
                           .step = RunStep::Extraction,
                           .kept = end_flow_unprepared},
                          {"read RVXConfig.xml", read_plugin_configuration},
                          {"select the devices of /su=", select_devices},
                          {"settle force and drivers", settle_force_and_drivers},
                          {"prepare the inventory options", prepare_inventory_options},
                          {.name = "refuse an unsupported uninstall",
                           .work = refuse_unsupported_uninstall,
                           .wanted = uninstall_asked},
                          {.name = "uninstall",
                           .work = uninstall,
                           .step = RunStep::Uninstall,
                           .wanted = uninstall_asked,
                           .then = end_after_uninstall},
                          {.name = "collect the inventory",
                           .work = collect_inventory,
                           .step = RunStep::Inventory,
                           .then = judge_inventory},
                          {"stop on a machine fault in the inventory", stop_on_machine_fault_in_inventory},
                          {"stop after a passthrough check", stop_after_passthrough_check},
                          {"validate", validate},
                          {"stop on an unwritten file", stop_on_unwritten_file},
                          {"query the inventory", query_inventory},
                          {"check the selected devices", check_selected_devices},
                          {"show the validation result", show_validation_result},
                          {"read the installed versions", read_installed_versions},
                          {"compare the versions", compare_versions},
                          {"stop after a check", stop_after_check},
                          {"set the install path", set_install_path},
                          {"stop when not applicable", stop_when_not_applicable},
                          {"prepare the payload", prepare_payload},
                          {.name = "pre-install command",
                           .work = run_preinstall,
                           .step = RunStep::PreInstall,
                           .wanted = has_preinstall_command,
                           .then = judge_preinstall},
                          {.name = "update", .work = run_update, .step = RunStep::Update, .then = read_update_result},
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
