// One plug-in action: the inventory road (lockdown and permission checks,
// then the inventory run), the install-phase road and the update road.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/model/payload_layout.h"
#include "identity/identity_services.h"

namespace {

constexpr const char *kKavloVarnelCategory = "Kavlo with Varnel Controller";

// The exit code of a child: its exit status when it exited, else 1.
std::uint8_t child_exit_code(const CommandOutcome &outcome)
{
    if (outcome.kind == CommandOutcomeKind::Completed && WIFEXITED(outcome.status))
        return static_cast<std::uint8_t>(WEXITSTATUS(outcome.status));
    return 1;
}

// The permission check of a branded system; 173 refuses the update.
std::uint8_t validate_pm_data()
{
    log_debug("validate_pm_data() - Begin");
    std::uint32_t pm_data = 0;
    const bool tarnex = get_is_system_tarnex();
    if (tarnex) {
        log_debug("get_redfish_pm_details for Tarnex: Start");
        pm_data = static_cast<std::uint32_t>(GetIDModuleUpdateFlags());
    } else {
        pm_data = static_cast<std::uint32_t>(GetPMUpdateControlFlags());
    }
    log_debug("pm_data = {}", pm_data);
    if (tarnex) {
        if ((pm_data & IDMODULE_KAVLO_TYPE) == 0) {
            log_debug("Connected BMC Type is not Kavlo!!!");
            return 0;
        }
        log_debug("Connected BMC Type is Kavlo!!!");
        if ((pm_data & IDMODULE_REDFISH_READY) == 0) {
            log_debug("Connected BMC Type is Kavlo && is not ready!!!");
            return 0;
        }
        log_debug("Connected BMC Type is Kavlo && is ready!!!");
    }

    std::uint8_t result = 0;
    if ((pm_data & ALLOW_UPDATES) == 0) {
        log_debug("updates are not allowed!!!");
        result = CODE_PERMISSION_REFUSED;
    } else {
        auto package = read_package_xml("./package.xml");
        auto *info = std::get_if<PackageInfo>(&package);
        if (info == nullptr) {
            log_debug("validate_pm_data() - end");
            return 0;
        }
        if ((pm_data & ALLOW_BIOS_UPDATE) == 0 && info->componentType == "BIOS") {
            log_debug("Found BIOS update package.. Update not allowed!!!");
            result = CODE_PERMISSION_REFUSED;
        }
        if ((pm_data & ALLOW_KAVLO_UPDATE) == 0 && info->category == kKavloVarnelCategory) {
            log_debug("Found Kavlo update package.. Update not allowed!!!");
            result = CODE_PERMISSION_REFUSED;
        }
        if ((pm_data & ALLOW_VN_UPDATE) == 0 && info->category == kKavloVarnelCategory) {
            log_debug("Found VN update package.. Update not allowed!!!");
            result = CODE_PERMISSION_REFUSED;
        }
    }
    log_debug("validate_pm_data() - end {}", result);
    return result;
}

ActionResult inventory_road(const std::string &folder, ActionInvoker &invoker, const CommandOptions &child_options)
{
    log_debug("execute_action() - Context type is Inventory");
    bool locked = false;
    {
        auto brand = sebrand_info();
        locked = brand->is_locked;
    }
    if (locked) {
        log_debug("execute_action() - Lockdown is enabled");
        log_debug("execute_action() - End");
        log_package("Update is terminated, as lockdown mode is enabled. Disable lockdown mode and try update again.");
        return {CODE_LOCKDOWN, {}};
    }
    SEBT branding = SEBTDefault;
    {
        auto brand = sebrand_info();
        branding = brand->branding_type;
    }
    if (branding != SEBTDefault) {
        log_debug("execute_action() - check for IDM update permissions");
        if (validate_pm_data() == CODE_PERMISSION_REFUSED) {
            log_debug("pre_install_check() - validate pm data failed!!!");
            log_debug("execute_action() - End");
            return {CODE_PERMISSION_REFUSED, {}};
        }
    }

    create_debug_marker(folder, kDebugMarkerName);
    InventoryResult inventory = execute_inventory(invoker, folder, child_options);
    const std::uint32_t kind = invoker.inventory.outcome_kind;
    log_debug("The return code in the get_inventory_ret_code is:{}", kind);
    if (kind == static_cast<std::uint32_t>(CommandOutcomeKind::Completed))
        log_debug("execute_action() - Inventory Success");
    else
        // "recieve": the misspelling is the system's own log text; keep it.
        log_debug("execute_action() - Inventory Failed. Error code recieve: {}", kind);
    const std::uint8_t result = map_exit_code(inventory.code);
    remove_debug_marker(folder, kDebugMarkerName);
    log_debug("execute_action() - End");
    return {result, std::move(inventory.reasons)};
}

std::mutex g_install_phase_mutex;
std::string g_install_phase_outcome;

// Keeps how the install-phase command ended, for the line that says why a
// run stops on its failure.
void keep_install_phase_outcome(std::string line)
{
    const std::lock_guard<std::mutex> lock(g_install_phase_mutex);
    g_install_phase_outcome = std::move(line);
}

ActionResult install_phase_road(const std::string &action, const std::string &folder,
                                const CommandOptions &child_options)
{
    log_debug("execute_action() - Context type is {}", action);
    log_debug("invoke_handle_installation_phases - start");
    std::uint8_t exit_code = 1;
    std::vector<std::string> reasons;
    auto config = read_rvx_config(folder);
    if (!config) {
        log_debug("Parsing RVXConfig.xml Failed with exit code ()");
        keep_install_phase_outcome(action + " failed: RVXConfig.xml could not be read");
    } else {
        log_debug("Parsing RVXConfig.xml Success");
        const PluginConfig &plugin = action == kActionUnInstall    ? config->uninstall_plugin
                                     : action == kActionPreInstall ? config->preinstall_plugin
                                                                   : config->postinstall_plugin;
        const std::string &command = plugin.cli_to_stdout;
        if (command.empty()) {
            // Nothing configured: nothing runs and the phase counts as failed.
            keep_install_phase_outcome(action + " failed: RVXConfig.xml names no " + action + " command");
            if (action != kActionUnInstall) {
                log_debug("execute_action() - End");
                return {map_exit_code(1), {}};
            }
        }
        const char *label = action == kActionUnInstall    ? "Uninstall Command : "
                             : action == kActionPreInstall ? "Preinstall Command : "
                                                           : "Postinstall Command : ";
        log_debug("{}{}", label, command);
        CommandOutcome outcome = execute_command(command, folder, plugin.timeout, child_options);
        // What an install-phase command printed is only logged: its first
        // bytes of each output are kept, the rest read and counted.
        log_child_outcome(label, outcome, plugin.timeout, true);
        if (std::string line = start_failure_line(outcome); !line.empty())
            reasons.push_back(std::move(line));
        for (std::string &line : terminal_lines(outcome))
            reasons.push_back(std::move(line));
        exit_code = child_exit_code(outcome);
        if (!command.empty())
            keep_install_phase_outcome(action + " command failed: " + one_line_text(command) + " (" +
                                       command_end_text(outcome, plugin.timeout) + ")");
    }
    log_debug("invoke_handle_installation_phases  - end");
    log_debug("execute_action() - End");
    return {map_exit_code(exit_code), std::move(reasons)};
}

// What one update run has found so far.
struct UpdateRun {
    explicit UpdateRun(ActionRequest &request_) : request(request_) {}

    ActionRequest &request;
    std::uint8_t exit_code = 1;
    std::string result_file;
    std::string result_data;
    std::string command;
    std::vector<std::string> words;
    bool from_configuration = false;
    bool write_output = false;
    std::vector<std::string> reasons;
};

// The command: passthrough text, install-path command or the configured
// (forced) command cut before a redirect token; the selective-update
// argument goes at its end.
void choose_update_command(UpdateRun &run, const PluginConfig &plugin, bool force, const ActionInvoker &invoker)
{
    if (!run.request.passthrough.empty()) {
        run.command = plugin.startfile + " " + run.request.passthrough;
        log_debug("Pass through is enabled. {}", run.command);
    } else if (!invoker.install_path_argument.empty()) {
        run.command = invoker.install_path_argument;
        run.words = invoker.install_path_words;
        log_debug("exec_command");
    } else {
        run.from_configuration = true;
        const CommandPair &pair = force ? plugin.cliforce_to_file : plugin.cli_to_file;
        run.result_file = pair.output;
        run.command = cut_at_redirect(pair.command, run.request.redirect_tokens, run.write_output);
    }
    if (!invoker.selective_update_argument.empty()) {
        run.command += " " + invoker.selective_update_argument;
        if (!run.words.empty())
            run.words.push_back(invoker.selective_update_argument);
    }
}

// A completed run: the configured command's result line, or the output of
// any other command (a status document when it printed nothing) written to
// Output.xml and the configured output file.
void take_completed_update(UpdateRun &run, const PluginConfig &plugin, const std::string &output,
                           const std::string &result_line)
{
    log_debug("Update Success");
    if (run.from_configuration) {
        run.result_data = result_line;
    } else {
        run.result_data = !output.empty() ? output : status_document("SVMExecution", "Update", result_line);
        if (!run.result_data.empty()) {
            write_output_file(run.result_data, kOutputFile);
            write_output_file(run.result_data, plugin.cli_to_file.output);
            run.result_file = kOutputFile;
        }
    }
    if (run.result_data.empty())
        log_debug("Exec XML length is Zero");
}

// An output cut at the document's bound never becomes the result
// document: it is not written, and no document of a name it would have
// taken is left to be read as the update's result. The update fails with
// the cut named.
void drop_cut_documents(UpdateRun &run, const PluginConfig &plugin, const CommandOutcome &outcome)
{
    const std::string name = run.from_configuration ? run.result_file : plugin.cli_to_file.output;
    run.reasons.push_back(cut_output_line(outcome, run.from_configuration ? name : kOutputFile));
    for (const std::string &document : {name, std::string(kOutputFile)})
        if (!document.empty() && document.find('/') == std::string::npos && document.find("..") == std::string::npos &&
            ::unlink(document.c_str()) == 0)
            log_debug("Removed {}: the output that was to replace it was cut", document);
    run.result_file.clear();
    run.request.outcome_kind = 1;
    run.exit_code = 1;
}

void run_update_command(UpdateRun &run, const PluginConfig &plugin, const std::string &folder, std::uint64_t limit,
                        const CommandOptions &child_options)
{
    // An output that becomes the result document (Output.xml and the
    // configured output file, or the file a redirect named) is kept up to a
    // document's bound; one that is only logged, as much as the logs keep.
    CommandOptions options = child_options;
    if (!run.from_configuration || run.write_output)
        options.kept_stdout_bytes = kDocumentChildOutputBytes;
    CommandOutcome outcome = run.words.empty() ? execute_command(run.command, folder, limit, options)
                                               : execute_command_words(run.words, folder, limit, options);
    log_child_outcome("Update Command : ", outcome, limit);
    run.request.outcome_kind = static_cast<std::uint32_t>(outcome.kind);
    if (std::string line = start_failure_line(outcome); !line.empty())
        run.reasons.push_back(std::move(line));
    for (std::string &line : terminal_lines(outcome))
        run.reasons.push_back(std::move(line));
    const std::string status_text = wait_status_text(outcome.status);
    log_debug("IE Exit Code: {}", status_text);
    run.exit_code = child_exit_code(outcome);
    if ((!run.from_configuration || run.write_output) && standard_output_cut(outcome)) {
        drop_cut_documents(run, plugin, outcome);
        return;
    }

    const std::string output = output_document_text(outcome.stdout_data);
    std::string result_line =
        "Return code: " + std::to_string(run.request.outcome_kind) + "\t,IE Exit code: " + status_text;
    if (!output.empty()) {
        if (run.write_output && write_child_output(run.result_file, output) == OutputWrite::WriteFailed)
            log_debug("Write to {} file failed", run.result_file);
        result_line += "\tResultant String: " + output;
    }
    switch (outcome.kind) {
    case CommandOutcomeKind::Completed:
        take_completed_update(run, plugin, output, result_line);
        break;
    case CommandOutcomeKind::TimedOut:
        log_debug("Execution Timedout");
        // "Invenotry": the misspelling is the system's own log text; keep it.
        log_support(false, "Invenotry Execution Timedout");
        break;
    case CommandOutcomeKind::NotStarted:
        log_debug("ExecCmd returned Error");
        break;
    }
}

void run_update_plugin(UpdateRun &run, const std::string &folder, bool force, const ActionInvoker &invoker,
                       const CommandOptions &child_options)
{
    auto config = read_rvx_config(folder);
    if (!config) {
        log_debug("Parsing RVXConfig.xml Failed");
        return;
    }
    log_debug("Parsing RVXConfig.xml Success");
    const PluginConfig &plugin = config->execution_plugin;
    choose_update_command(run, plugin, force, invoker);
    const std::uint64_t limit = action_time_limit(plugin.timeout, run.request, "update");
    log_debug("exec_command : {}", run.command);
    if (!run.command.empty())
        run_update_command(run, plugin, folder, limit, child_options);
}

// The execution document, for the logs. It is not parsed here: the run
// parses it once when it reads the update's result, so that a reader error
// reaches the console once.
void log_execution_document(const UpdateRun &run, const std::string &folder)
{
    // One too large to be read is not copied into the logs either; reading
    // the update's result says why.
    if (const std::string line = oversized_document_line(folder, run.result_file); !line.empty()) {
        log_debug("{}", line);
        return;
    }
    if (struct stat st{}; ::stat(run.result_file.c_str(), &st) != 0)
        log_debug("Failed to open {} file error : {}", run.result_file, std::strerror(errno));
    else
        log_debug("Parsed {} file", run.result_file);
    std::string bytes;
    if (!read_file_content(folder + "/" + run.result_file, bytes))
        bytes.clear();
    const std::string document = document_log_text(std::move(bytes));
    log_debug("upd xml data is {}", LogLines{document});
    log_support(true, "{}", LogLines{document});
    if (LoggerState *state = logger_state())
        state->execution_text += document;
    log_debug("{}", LogLines{run.result_data});
}

ActionResult update_road(const std::string &folder, bool force, ActionInvoker &invoker,
                         const CommandOptions &child_options)
{
    log_debug("execute_action() - Context type is Execution");
    create_debug_marker(folder, kDebugMarkerName);
    UpdateRun run(invoker.execution);
    run_update_plugin(run, folder, force, invoker, child_options);
    log_execution_document(run, folder);

    log_debug("The return code in the get_execution_ret_code is:{}", run.request.outcome_kind);
    if (run.request.outcome_kind == static_cast<std::uint32_t>(CommandOutcomeKind::Completed)) {
        log_to(LogTarget::All, "Execution completed.");
        log_debug("execute_action() - Execution Success");
    } else {
        // "recieve": the misspelling is the system's own log text; keep it.
        log_debug("execute_action() - Execution Failed. Error code recieve: {}", run.request.outcome_kind);
    }
    const std::uint8_t result = map_exit_code(run.exit_code);
    remove_debug_marker(folder, kDebugMarkerName);
    log_debug("execute_action() - End");
    return {result, std::move(run.reasons)};
}

ActionResult run_action_road(const std::string &action, const std::string &folder, bool force, ActionInvoker &invoker,
                             const CommandOptions &child_options)
{
    if (action == kActionInventory)
        return inventory_road(folder, invoker, child_options);
    if (action == kActionUnInstall || action == kActionPreInstall || action == kActionPostInstall)
        return install_phase_road(action, folder, child_options);
    return update_road(folder, force, invoker, child_options);
}

} // namespace

std::string install_phase_failure_line()
{
    const std::lock_guard<std::mutex> lock(g_install_phase_mutex);
    return g_install_phase_outcome;
}

ActionResult execute_action(const std::string &action, const std::string &folder, bool force, ActionInvoker invoker,
                            const CommandOptions &child_options)
{
    log_debug("execute_action() - Begin");
    try {
        return run_action_road(action, folder, force, invoker, child_options);
    } catch (const std::bad_alloc &) {
        // What the action held is freed by now; the reason still reaches
        // the console.
        log_debug("execute_action() - Out of memory");
        return {CODE_FAILURE, {"The package program ran out of memory during the " + action + " action."}};
    }
}
