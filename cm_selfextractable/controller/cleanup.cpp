// The last step of a front end: the folder is removed at once for the codes
// after which the system restarts or waits for a restart, and the restart
// is started for code 6.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "cm_CMBaseUtils/platform/SpawnChild.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/model/temporary_folder.h"

namespace {

// Starts "sudo shutdown -r now" without waiting for it: 6 when it started,
// 1 when it could not be started. A run asked to stop restarts nothing: the
// update is done, and the code that reports the restart it still needs
// (pending_code) stands.
std::uint8_t shutdown(std::uint8_t pending_code)
{
    log_debug("shutdown() - Begin");
    char sudo[] = "sudo";
    char arg1[] = "shutdown";
    char arg2[] = "-r";
    char arg3[] = "now";
    char *argv[] = {sudo, arg1, arg2, arg3, nullptr};
    if (stop_keeps_from_starting(RunStep::Reboot)) {
        log_debug("shutdown() - No restart: the package program is stopping on signal {}; code {} stands",
                  termination_signal(), pending_code);
        log_debug("shutdown() - End");
        return pending_code;
    }
    const pid_t restart = cmbase::SpawnChild("sudo", argv);
    if (restart < 0) {
        log_debug("Restart Failed, error : {}", std::strerror(errno));
        log_debug("shutdown() - End");
        return 1;
    }
    // The restart outlives the run: not waited for, and not one of the
    // run's children that a Ctrl-C is passed on to.
    cmbase::ForgetChild(restart);
    log_debug("shutdown() - Shutdown will begin in 120 seconds");
    log_debug("shutdown() - End");
    return 6;
}

} // namespace

std::uint8_t cleanup_n_exit(PackageContext &context, std::uint8_t code, std::uint8_t pending_code)
{
    log_debug("cleanup_n_exit() - Begin");
    std::uint8_t result = code;
    if (!is_release_build()) {
        log_debug("cleanup_n_exit() - In debug mode, nothing to clean");
    } else {
        log_debug("cleanup_n_exit() - In release mode");
        if (code == 2 || code == 6 || code == 14) {
            log_debug("cleanup_n_exit() - Exit code = {}", code);
            const std::string folder = context.extraction_folder;
            if (::chdir(get_start_dir().c_str()) != 0) {
                // Removing the folder does not need the change.
            }
            log_debug("cleanup_n_exit_utility() - Begin");
            if (!folder.empty())
                delete_tmp_folder(folder);
            if (code == 6) {
                log_debug("cleanup_n_exit_utility() - EXIT_REBOOT is required");
                result = shutdown(pending_code);
            }
            log_debug("cleanup_n_exit_utility() - End");
            context.extraction_folder.clear();
        } else {
            log_debug("cleanup_n_exit() - Else case. Exit code = {}", code);
        }
    }
    log_debug("cleanup_n_exit() - End");
    return result;
}
