#include "cm_selfextractable/view/interactive_flow.h"

#include <iostream>
#include <optional>

#include "cm_action_invoker/cm_validation_module.h"
#include "cm_action_invoker/dependency_check.h"
#include "cm_action_invoker/installed_versions.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/action_progress.h"
#include "cm_selfextractable/view/flow_steps.h"
#include "cm_selfextractable/view/interactive_prompts.h"
#include "cm_selfextractable/view/release_notes_pager.h"
#include "identity/identity_services.h"

namespace {

void print(const std::string &text)
{
    std::cout << text << std::flush;
}

// The version display of the devices; the status of the version records.
std::uint8_t parse_invxml_and_print(const std::string &folder, bool package_reboot)
{
    log_debug("parse_invxml_and_print() - Begin");
    auto [status, records] = get_invxml_status(folder);
    if (status != 0) {
        log_debug("parse_invxml_and_print() - Failed to read inventory File");
    } else {
        for (const VersionRecord &r : records) {
            std::string text = "\nDevice: " + r.device + "\n\n";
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
            text += "Software application name: " + r.application + "\n";
            text += "Package version: " + r.package_version + "\n";
            text += "Installed version: " + r.installed_version + "\n";
            print(text);
        }
        if (package_reboot)
            print("\nRequires Power Cycle for activating the updated firmware\n\n");
    }
    log_debug("parse_invxml_and_print() -End");
    return status;
}

// "Continue? Y/N": true when the user chose to update.
bool get_exec_confirmation(std::istream &in)
{
    log_debug("get_exec_confirmation() - Begin");
    print("Continue? Y/N\n");
    const Answer answer = read_yes_no(in, std::cout);
    bool update = false;
    if (answer.kind == AnswerKind::Yes) {
        print(answer.text + " entered; update was forced by user\n");
        log_to(LogTarget::PackageSupport, "Update was forced by user");
        log_debug("get_exec_confirmation() - User choose to udpate");
        update = true;
    } else {
        // End of input counts as "no": nothing can be asked any more.
        if (answer.kind == AnswerKind::No)
            print(answer.text + " entered; user chose not to update\n");
        else
            print("\nNo answer (end of input); user chose not to update\n");
        log_to(LogTarget::All, "User choose not to udpate");
        log_debug("get_exec_confirmation() - User choose not to update");
    }
    log_debug("get_exec_confirmation() - End");
    return update;
}

// The reboot question: true when the user chose to reboot now.
bool get_reboot_confirmation(std::istream &in)
{
    log_debug("get_reboot_confirmation() - Begin");
    print("Would you like to reboot your system now?\n\n");
    print("Continue? Y/N\n");
    const Answer answer = read_yes_no(in, std::cout);
    bool reboot = false;
    if (answer.kind == AnswerKind::Yes) {
        log_support(true, "User choose to reboot");
        log_debug("get_reboot_confirmation() - User choose to reboot");
        reboot = true;
    } else {
        if (answer.kind == AnswerKind::EndOfInput)
            print("\nNo answer (end of input); the system is not restarted now\n");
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
    log_update_status(context.packageInfo.rebootRequired, update.status, update.entries);
    log_debug("parse_updatexml_and_print() - Update xml size is: {}", update.entries.size());
    for (const UpdateEntry &entry : update.entries) {
        std::string text = "\nDevice: " + entry.device_display + "\n";
        text += "\tApplication: " + entry.application_display + "\n";
        for (const std::string &message : entry.messages)
            text += "\t" + message + "\n";
        print(text);
    }
    log_debug("parse_updatexml_and_print() - End");
    return update;
}

} // namespace

std::uint8_t run_cli_action(const std::string &name, std::string folder, const ActionInvoker &invoker, bool force)
{
    CommandOptions children;
    children.ignore_sigint = true;
    return execute(
        name,
        [&folder, invoker, force, children](const std::string &action_name) {
            return execute_action(action_name, folder, force, invoker, children);
        },
        std::cout);
}

std::uint8_t run_interactive_update(const CommandLineOptions &options, PackageContext &context, std::istream &in)
{
    const PackageInfo &package = context.packageInfo;

    // Release notes, before anything is installed.
    show_release_notes(release_notes_text(package));

    ActionInvoker invoker = new_action_invoker("en");
    const std::uint8_t pre_install_result = pre_install_check(context);
    const std::string &folder = context.extraction_folder;

    // Nothing of a folder whose preparation failed is read or run: its
    // configuration stays empty, so no install-phase command can start.
    RvxConfigInfo rvx;
    std::optional<RvxConfigInfo> read;
    if (pre_install_result == 0)
        read = read_rvx_config(folder);
    if (read) {
        log_debug("Parsing RVXConfig.xml Success");
        rvx = std::move(*read);
    } else {
        log_debug("Parsing RVXConfig.xml Failed");
        rvx = default_rvx_config_info();
    }

    // Uninstall, before the pre-install result is looked at.
    if (options.uninstall) {
        if (package.componentType == "DRVR" || package.componentType == "APAC") {
            log_debug("launch_start_screen_cli() - Uninstall option ");
            if (rvx.uninstall_supported.name == "UnInstallSupported") {
                const std::uint8_t code = run_cli_action("UnInstall", folder, invoker, true);
                log_debug("Uninstall ends with exit code : {}", code);
                return code != 0 ? 1 : 0;
            }
            // Without the feature the package is installed as usual.
        } else {
            log_to(LogTarget::All, "Uninstall is supported only for Driver and Application");
            return 1;
        }
    }

    if (pre_install_result != 0) {
        log_debug("launch_start_screen_cli() - Installation failed");
        print("Installation Failed\n");
        return pre_install_result;
    }

    apply_timeout_options(options, invoker);
    const bool check_passthrough = options.check_only && options.passthrough_given;
    if (check_passthrough)
        set_passthrough(invoker, options.passthrough, true);

    // Inventory.
    print("Collecting inventory...\n");
    log_to(LogTarget::All, "Collecting inventory...");
    const std::uint8_t inventory_code = run_cli_action("Inventory", folder, invoker, false);
    if (inventory_code == CODE_PERMISSION_REFUSED) {
        log_debug("launch_start_screen_cli() - Update is not allowed in the system. Contact your service provider.");
        log_support(true, "Update is terminated, PM module disabled updates from HOST");
        print("\nUpdate is not allowed in the system. Contact your service provider.\n");
        return 5;
    }
    if (inventory_code == CODE_LOCKDOWN) {
        log_debug("launch_start_screen_cli() - Update is terminated, as the lockdown mode is enabled");
        log_support(true, "Update is terminated, lockdown mode enabled");
        print("\nUpdate is terminated, as the lockdown mode is enabled. Disable the lockdown mode and try the "
              "update again.\n");
        return 5;
    }
    if (inventory_code != 0) {
        log_debug("launch_start_screen_cli() - Inventory collection failed");
        log_support(true, "Inventory collection failed");
        print("\nInventory collection failed\n");
        return 1;
    }

    if (check_passthrough) {
        log_debug("launch_start_screen_cli() - Passthrough command is passed with check option enabled :={}",
                  options.passthrough);
        log_package("Passthrough command is passed with check option enabled :={}", options.passthrough);
        cleanup_n_exit(context, 0);
        return 0;
    }

    // Validation.
    print("Running validation...\n");
    log_to(LogTarget::All, "Running validation...");
    const auto [validation_code, validation_message] = validate_package(invoker);
    if (validation_code == 0) {
        print("Update Package is valid for this system\n");
        log_support(true, "Update Package is valid for this system");
    } else {
        log_debug("launch_start_screen_cli() - Update Package is not valid for this system");
        if (!validation_message.empty()) {
            print(validation_message + "\n");
            log_to(LogTarget::PackageSupport, "{}", validation_message);
        } else {
            print("\nThis Update Package is not compatible with your system configuration.\n\n");
            log_to(LogTarget::PackageSupport, "This Update Package is not compatible with your system configuration.");
        }
    }

    // Check only.
    if (options.check_only) {
        std::uint8_t result = validation_code;
        auto [status, records] = get_invxml_status(folder);
        (void)status;
        for (const VersionRecord &r : records) {
            const int cmp = version_compare(r.installed_version, r.package_version);
            // A failed validation (4 or 5) is never turned into "same version".
            if ((cmp == 0 || cmp == -1) && (validation_code == 0 || validation_code == 13))
                result = 13;
        }
        log_verification_result(result == 0 || result == 13);
        cleanup_n_exit(context, result);
        return result;
    }

    if (validation_code != 0 && validation_code != 13) {
        log_update_result(validation_code);
        cleanup_n_exit(context, validation_code);
        return validation_code;
    }

    const std::uint8_t inventory_status = parse_invxml_and_print(folder, package.rebootRequired);
    if (inventory_status != 0) {
        log_debug("launch_start_screen_cli() - Unsupported Zelp");
        log_support(true, "Unsupported Zelp");
        print("\nThis Update Package is not compatible with your system Configuration\n");
        return inventory_status;
    }

    if (!get_exec_confirmation(in))
        return pre_install_result;

    // Update.
    if (move_payload_dir(context, rvx.copy_required))
        return 1;
    if (options.passthrough_given) {
        set_passthrough(invoker, options.passthrough, false);
        log_to(LogTarget::PackageSupport, "Passthrough command is passed with := {}", options.passthrough);
    }

    if (!rvx.preinstall_plugin.cli_to_stdout.empty()) {
        log_debug("PreInstall - Start");
        print("Executing preinstall...\n");
        const std::uint8_t code = run_cli_action("PreInstall", folder, invoker, true);
        log_debug("PreInstall ends with exit code : {}", code);
        if (code != 0 && options.stop_on_failure) {
            print("Preinstall failed...\n");
            return map_exit_code(1);
        }
    }

    print("Executing update...\n");
    log_to(LogTarget::All, "Executing update...");
    print("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. THESE ACTIONS "
          "MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!\n");
    const std::uint8_t update_code = run_cli_action("Execution", folder, invoker, true);

    const UpdateStatus update = parse_updatexml_and_print(context);
    std::uint8_t result = update.status;

    if (!rvx.postinstall_plugin.cli_to_stdout.empty()) {
        log_debug("PostInstall - Start");
        print("Executing postinstall...\n");
        const std::uint8_t code = run_cli_action("PostInstall", folder, invoker, true);
        log_debug("PostInstall ends with exit code : {}", code);
        if (code != 0 && options.stop_on_failure) {
            print("Postinstall failed...\n");
            return update.status == 0 ? map_exit_code(20) : map_exit_code(code);
        }
    }

    if (result != 0 && result != 2) {
        log_debug("launch_start_screen_cli() - Update execution failed");
        log_support(true, "Update execution failed");
        print("\nThe update failed to complete\n");
        return 1;
    }

    log_debug("launch_start_screen_cli() - Installion process completed. Update return code: {}", result);
    if (update.rollback)
        isRollbackSupported(context);

    const std::uint32_t activation = apply_activation_rules(package, "launch_start_screen_cli");

    if (package.containerPowerCycleRequired || (activation & ACTIVATION_CONTAINER_POWER_CYCLE)) {
        result = validation_code == 13 ? 16 : 15;
        print("\nTo enable the update the container power cycle operation is required to be applied.\n");
        log_debug("launch_start_screen_cli() - Execution success, Container power cycle required");
        log_support(true, "Package.xml Container power cycle required");
        return cleanup_n_exit(context, result);
    }

    if (update_code == 18 || update_code == 19) {
        log_support(true, "{}",
                    update_code == 18 ? "Operation required : Virtual AC Requested"
                                      : "Operation required : Virtual AC Required");
        return cleanup_n_exit(context, update_code);
    }

    if (result == 2 || (activation & ACTIVATION_REBOOT) || rvx.reboot_required) {
        if (rvx.reboot_required)
            log_support(true, "RvxConfig reboot specified: Yes");
        else if (activation & ACTIVATION_REBOOT)
            log_support(true, "Activation rule reboot required specified: Yes");
        log_debug("launch_start_screen_cli() - Execution success, Reboot required");
        if (get_reboot_confirmation(in))
            result = 6;
        else
            result = validation_code == 13 ? 14 : 2;
        return cleanup_n_exit(context, result);
    }

    print("\nThe update completed successfully\n");
    if (validation_code == 13) {
        log_debug("launch_start_screen_cli() - Execution success, SoftDependency not matched");
        result = 13;
    }
    return cleanup_n_exit(context, result);
}
