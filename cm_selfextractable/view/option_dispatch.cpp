// Option dispatcher of the command-line front end. The branches are tested
// in a fixed order; the first that applies decides the result.
#include <iostream>

#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/package_manifest.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/framework_cli.h"
#include "cm_selfextractable/view/one_shot_options.h"
#include "cm_selfextractable/view/silentmode/silentmode.h"
#include "cm_selfextractable/view/update_rollback.h"

namespace {

// The silent flow.
std::uint8_t run_silent_flow(const CommandLineOptions &options)
{
    return execute_in_silentmode(options);
}

// The update rollback on request.
std::uint8_t run_update_rollback(const CommandLineOptions &)
{
    return factory_update_rollback();
}

// The step the silent or interactive flow starts first.
RunStep first_step_of_flow(const CommandLineOptions &options)
{
    // Checking and inventory win over uninstall: with check_only and uninstall both set, the step
    // is Inventory.
    if (options.check_only || options.query_inventory)
        return RunStep::Inventory;
    return options.uninstall ? RunStep::Uninstall : RunStep::Update;
}

} // namespace

// Works out where handle_cmd_args will lead without running any of it, so a change to the order
// there has to be made here as well. The package checks for selective update and inventory have no
// counterpart here, as they can only end the request early.
RunStep first_step_of_road(const CommandLineOptions &options)
{
    // The branches of handle_cmd_args, in its order.
    if (options.help && !options.silent)
        return RunStep::Request;
    if (options.stop_on_failure)
        return first_step_of_flow(options);
    if (options.list || options.framework_version || options.installer_version || options.version)
        return RunStep::Request;
    if (options.update_rollback)
        return RunStep::RollbackProgram;
    // With silent and extract both set, the silent flow runs and nothing is unpacked into the
    // folder, so the step comes from first_step_of_flow.
    if (!options.silent && options.extract)
        return RunStep::Extraction;
    return first_step_of_flow(options);
}

// Returns a finished result for the one-shot options, the rollback and the silent flow.
// VALD_CMD_OPTION is returned when none of these applied and nothing has been carried out here.
std::uint8_t handle_cmd_args(const CommandLineOptions &options)
{
    log_debug("handle_cmd_args() - Begin");

    if (options.help && !options.silent)
        return handle_help_cmd();

    // Comes before the package checks and the one-shot options, so stop_on_failure given together
    // with list or version skips both.
    if (options.stop_on_failure)
        return options.silent ? run_silent_flow(options) : static_cast<std::uint8_t>(VALD_CMD_OPTION);

    // Runs ahead of the one-shot branches, so even a list request fails when selective_update is
    // set and the package does not support it. Support is tested before the component list, so an
    // unsupported package gets that message even when the list is empty.
    if (options.selective_update) {
        PackageContext context = parse_package_xml();
        if (!context.packageInfo.supportsSelectiveUpdate) {
            // "udpate": the misspelling is the system's own text; keep it.
            log_to(LogTarget::PackageSupport, "Selective udpate not supported");
            std::cout << "Selective udpate not supported\n" << std::flush;
            return CODE_FAILURE;
        }
        if (options.selective_update_list.empty()) {
            log_to(LogTarget::PackageSupport, "Empty component list for selective update");
            std::cout << "Empty component list for selective update\n" << std::flush;
            return CODE_FAILURE;
        }
    }

    // Depends on the same supportsSelectiveUpdate flag as above; with both options set, the
    // package is parsed once for each.
    if (options.query_inventory) {
        PackageContext context = parse_package_xml();
        if (!context.packageInfo.supportsSelectiveUpdate) {
            log_to(LogTarget::PackageSupport, "Inventory not suppported");
            std::cout << "Inventory not suppported\n" << std::flush;
            return CODE_FAILURE;
        }
    }

    std::uint8_t result;
    if (options.list) {
        result = handle_list_cmd(options);
    } else if (options.framework_version) {
        result = get_is_framework_version();
    } else if (options.installer_version) {
        result = handle_installer_version(options);
    } else if (options.version) {
        result = get_is_version(options);
    } else if (options.update_rollback) {
        result = run_update_rollback(options);
        log_debug("handle_cmd_args() - get_is_update_rollback code: {}", result);
    } else {
        log_debug("handle_cmd_args() - else case");
        if (options.silent) {
            result = run_silent_flow(options);
            log_debug("handle_cmd_args() - return code to proceed installation: {}", result);
        } else if (options.extract) {
            result = get_is_extract_path_set(options);
        } else {
            result = VALD_CMD_OPTION;
        }
    }
    log_debug("handle_cmd_args() - End");
    return result;
}
