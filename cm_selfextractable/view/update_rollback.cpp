/*
 * Carries out a requested rollback by preparing a working folder, unpacking the payload into it
 * and starting the rollback program there. The PackageContext ties the steps together:
 * pre_temp_folder_check stores the folder in it, and move_payload_dir and run_rollback_program
 * then work from it. The order is fixed, and a step that fails keeps the later ones from running.
 * Once rollback is known to be supported, each outcome becomes a result code that goes through
 * cleanup_n_exit.
 */
#include "cm_selfextractable/view/update_rollback.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "cm_selfextractable/cm_cmd_handler/rollback_program.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/model/payload_layout.h"
#include "cm_selfextractable/model/temporary_folder.h"
#include "identity/identity_services.h"

namespace {

// add_execute_permission returns true on failure. A failure is only logged and the run goes on.
void make_executable(const std::string &folder)
{
    if (add_execute_permission(folder))
        log_debug("factory_update_rollback() - Failed to add the execution permission");
    else
        log_debug("factory_update_rollback() - Execution permission successfully added.");
}

// The rollback program's run in the prepared folder.
std::uint8_t run_rollback_program(PackageContext &context)
{
    const std::string folder = context.extraction_folder;
    log_debug("factory_update_rollback() - System type is linux. Correcting the Dir structure");
    correct_dir_structure(folder, "l64");
    make_executable(folder);
    // With an error code exists does not throw; if the check itself fails it returns false and the
    // second pass is skipped.
    std::error_code ec;
    if (std::filesystem::exists(folder + "/" + "updaterollback", ec)) {
        correct_dir_structure(folder, "updaterollback");
        make_executable(folder);
    }

    // The marker is there while the program runs and is removed at the end of this function. A
    // return added in between would leave it behind.
    create_debug_marker(folder, kDebugMarkerName);
    write_rewindex_list(folder, context.payload_files);
    std::uint8_t result = 0;
    if (context.payload_files.empty()) {
        log_debug("Rewindex through framework: Payload File Not Found");
        result = 11;
    } else if (run_rewindex(folder) != 0) {
        // Any nonzero value from the program is turned into this one code; the value itself is not
        // passed on.
        result = CODE_ROLLBACK_NOT_DONE;
        // The rollback program's logs in the folder go into the run's logs.
        if (LoggerState *state = logger_state())
            state->discard_child_logs = false;
    }
    remove_debug_marker(folder, kDebugMarkerName);
    return result;
}

} // namespace

std::uint8_t pre_temp_folder_check(PackageContext &context)
{
    log_debug("pre_temp_folder_check() - Begin");
    std::uint8_t status = 0;
    if (is_release_build()) {
        log_debug("pre_temp_folder_check() - In release mode");
        std::string path;
        // The call fills path. The context takes it over only on status 0, so after a failure its
        // extraction folder is unchanged.
        status = compuate_space_and_extract(path);
        if (status == 0) {
            context.extraction_folder = path;
            log_debug("pre_temp_folder_check() - Temp location is: {}", path);
            log_debug("{}", path);
            log_support(true, "{}", path);
        } else {
            log_debug("pre_temp_folder_check() - Failed to create temp directory {}", path);
        }
    } else {
        log_debug("pre_temp_folder_check() - In debug mode, skipping the space check");
        // No folder is made here: the current directory serves as the extraction folder and the
        // status stays 0.
        context.extraction_folder = current_directory_text();
        log_debug("pre_temp_folder_check() - Extraction path is: {}", context.extraction_folder);
    }
    log_debug("pre_temp_folder_check() - End with status: {}", status);
    return status;
}

std::uint8_t factory_update_rollback()
{
    PackageContext context = parse_package_xml();
    log_debug("Entering UpdateRollback");
    // This check comes before any folder is made, and its return does not go through
    // cleanup_n_exit.
    if (!context.packageInfo.fmpWrapper.updateRollback) {
        // Nothing was rolled back: the operator asked for a rollback, so
        // the run says why on the console and does not end as a success.
        log_to(LogTarget::PackageDebug, "Rollback is not supported for this device");
        std::cout << "Rollback is not supported for this device\n" << std::flush;
        return CODE_ROLLBACK_NOT_DONE;
    }
    log_to(LogTarget::PackageDebug, "Rollback is supported for this device and /urb option is provided.");

    // Nothing is moved or started unless the folder was made and the
    // payload unpacked into it completely.
    std::uint8_t result = pre_temp_folder_check(context);
    if (result == 0) {
        const std::string folder = context.extraction_folder;
        // The result is kept rather than acted on at once, because the folder must be recorded for
        // removal first.
        const std::uint8_t extracted = extract(folder);
        // Recorded also after a failed extraction, so that the folder is
        // removed at exit.
        set_temp_dir(folder);
        if (::chdir(folder.c_str()) != 0)
            log_debug("Failed to set current dir");
        if (extracted != 0) {
            result = 1;
        } else {
            // move_payload_dir returns true on failure; the result is then 1 and the rollback
            // program is not started.
            const bool failed = move_payload_dir(context, !get_is_system_tarnex());
            log_debug("Doing Rollback using TORQ API");
            result = failed ? 1 : run_rollback_program(context);
        }
    }

    log_debug("Leaving UpdateRollback");
    // A failure code from the folder creation arrives here unchanged, while a failed unpacking or
    // move arrives as 1.
    return cleanup_n_exit(context, result);
}
