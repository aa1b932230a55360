#include "cm_selfextractable/view/silentmode/silentmode.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "cm_action_invoker/cm_validation_module.h"
#include "cm_action_invoker/dependency_check.h"
#include "cm_action_invoker/installed_versions.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"
#include "cm_selfextractable/cm_cmd_handler/rollback_program.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/exit_codes.h"
#include "cm_selfextractable/view/flow_steps.h"
#include "identity/identity_services.h"

namespace {

const std::string kRule73(73, '=');
constexpr const char *kNotCompatible = "This Update Package is not compatible with your system Configuration";

void print(const std::string &line)
{
    std::cout << line << "\n" << std::flush;
}

std::uint8_t execute_silent(const std::string &context_type, const std::string &folder, bool force,
                            const ActionInvoker &invoker)
{
    log_debug("execute_silent() - Begin ");
    ActionInvoker copy = invoker;
    const std::uint8_t code = execute_action(context_type, folder, force, std::move(copy));
    log_debug("execute_silent() - Execution completed. Return code: {}", code);
    log_debug("execute_silent() - End ");
    return code;
}

std::string lower_ascii(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The lower-cased FQDD of a device as the validation compares it.
std::string lower_fqdd(const std::string &fqdd)
{
    return lower_ascii(fqdd);
}

} // namespace

std::uint8_t run_silent_action(const std::string &context_type, const std::string &folder, bool force,
                               const ActionInvoker &invoker)
{
    // The action runs on the calling thread and blocks it; children are
    // waited for here. SIGINT keeps its default action in the silent flow.
    return execute_silent(context_type, folder, force, invoker);
}

std::uint8_t execute_in_silentmode(const CommandLineOptions &options)
{
    log_debug("execute_in_silentmode() - Begin");
    ActionInvoker invoker = new_action_invoker("en");
    PackageContext context = parse_package_xml();

    // 2. Extraction.
    if (std::uint8_t rc = pre_install_check(context); rc != 0) {
        log_debug("execute_in_silentmode() - Preinstall check failed.");
        log_debug("execute_in_silentmode() - End");
        return rc;
    }
    const std::string folder = context.extraction_folder;

    // 3. Plug-in configuration.
    RvxConfigInfo config = default_rvx_config_info();
    if (auto read = read_rvx_config(folder)) {
        config = *read;
        log_debug("Parsing RVXConfig.xml Success");
    } else {
        log_debug("Parsing RVXConfig.xml Failed with error {}", "RVXConfig.xml could not be read");
    }

    // 4. Selective update.
    if (options.selective_update) {
        if (config.selective_update.name != "SelectiveUpdate") {
            log_to(LogTarget::PackageSupport, "Invalid Option(s) /su=");
            print("Invalid Option(s) /su=");
            return CODE_FAILURE;
        }
        std::string joined;
        for (char c : options.selective_update_list) {
            if (c == ',')
                joined += config.selective_update.command_line_extra;
            else
                joined += c;
        }
        invoker.selective_update_argument = config.selective_update.command_line_value + joined;
        invoker.vec_fqdd.clear();
        std::size_t pos = 0;
        while (true) {
            std::size_t comma = joined.find(',', pos);
            invoker.vec_fqdd.push_back(joined.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }

    // 5.-8.
    const bool disable_force = config.disable_force_update.name == "DisableForceUpdate";
    const bool force = options.force && !disable_force;
    apply_timeout_options(options, invoker);
    const bool check_passthrough = options.check_only && options.passthrough_given;
    if (check_passthrough)
        set_passthrough(invoker, options.passthrough, true);
    if (options.drivers_given) {
        log_debug("execute_in_silentmode() - Driver extraction path is set");
        log_support(true, "Executing in silent mode");
    }

    // 9. Uninstall.
    if (options.uninstall) {
        const std::string &type = context.packageInfo.componentType;
        if (type != "DRVR" && type != "APAC") {
            log_debug("execute_in_silentmode() - Uninstall is supported only for Driver and Application");
            return CODE_FAILURE;
        }
        log_debug("execute_in_silentmode() - Uninstall option ");
        if (config.uninstall_supported.name != "UnInstallSupported") {
            log_debug("execute_in_silentmode() - Uninstall not supported ");
            log_package("Uninstall not supported ");
            return CODE_FAILURE;
        }
        const std::uint8_t rc = run_silent_action(kActionUnInstall, folder, true, invoker);
        log_debug("Uninstall ends with exit code : {}", rc);
        return rc != 0 ? CODE_FAILURE : CODE_SUCCESS;
    }

    // 10. Inventory.
    log_debug("execute_in_silentmode() - Collecting inventory");
    log_to(LogTarget::All, "Collecting inventory...");
    print("Collecting inventory...");
    const std::uint8_t inv = run_silent_action(kActionInventory, folder, false, invoker);
    if (inv == CODE_PERMISSION_REFUSED) {
        log_debug("execute_in_silentmode() - Update is terminated, as the PM module disabled updates from HOST");
        log_support(false, "Update is terminated, PM module disabled updates from HOST");
        print("");
        print("Update is terminated, PM module disabled updates from HOST");
        return 5;
    }
    if (inv == CODE_LOCKDOWN) {
        log_debug("execute_in_silentmode() - Update is terminated, as the lockdown mode is enabled");
        log_support(false, "Update is terminated, as the lockdown mode is enabled. Disable the lockdown mode and try "
                           "the update again.");
        print("");
        print("Update is terminated, lockdown mode enabled");
        cleanup_n_exit(context, map_exit_code(CODE_LOCKDOWN));
        return 5;
    }
    if (inv != 0) {
        print("");
        print("Inventory collection failed");
        log_debug("execute_in_silentmode() - Inventory collection failed");
        log_support(true, "Inventory collection failed");
        cleanup_n_exit(context, map_exit_code(inv));
        return CODE_FAILURE;
    }

    // 11. Check with a passthrough inventory: nothing is validated.
    if (check_passthrough) {
        log_to(LogTarget::PackageDebug, "Passthrough command is passed with check option enabled :={}",
               options.passthrough);
        cleanup_n_exit(context, 0);
        return CODE_SUCCESS;
    }

    // 12. Validation.
    log_debug("execute_in_silentmode() - Inventory Success, Running validation");
    log_to(LogTarget::PackageSupportTagged, "Running validation...");
    print("Running validation...");
    auto [validation_code, validation_message] = validate_package(invoker);

    // 13. Inventory query.
    if (options.query_inventory) {
        if (validation_code == 5) {
            log_support(true, "Supported Device Details for Selective Update ......");
            log_support(true, "This Update Package is not compatible with your system configuration.");
            print("Supported Device Details for Selective Update ......");
            print("his Update Package is not compatible with your system configuration.");
            log_debug("execute_in_silentmode() - End");
            cleanup_n_exit(context, 5);
            return 5;
        }
        std::ifstream in(folder + "/validation.xml", std::ios::binary);
        if (!in) {
            log_debug("Failed to read validation.xml {}", "validation.xml could not be opened");
        } else {
            std::ostringstream s;
            s << in.rdbuf();
            log_to(LogTarget::PackageSupport, "{}", s.str());
        }
        std::vector<std::string> lines;
        for (const auto &[pkg, dev] : invoker.matched_devices)
            lines.push_back(dev.fqdd + "," + dev.version);
        if (lines.empty())
            log_debug("Devices not available in inv xml");
        log_package("Supported Device Details for Selective Update ......");
        print("Supported Device Details for Selective Update ......");
        for (const auto &line : lines) {
            log_package("{}", line);
            print(line);
        }
        log_debug("execute_in_silentmode() - End");
        cleanup_n_exit(context, 0);
        return CODE_SUCCESS;
    }

    // 14. FQDD filter of a selective update.
    if (options.selective_update) {
        bool ok = !invoker.vec_fqdd.empty() && !invoker.matched_devices.empty();
        if (!ok)
            log_debug("Devices not available in inv xml");
        for (std::size_t i = 0; ok && i < invoker.vec_fqdd.size(); ++i) {
            const std::string &entry = invoker.vec_fqdd[i];
            bool found = false;
            for (const auto &[pkg, dev] : invoker.matched_devices) {
                if (lower_fqdd(dev.fqdd) == entry) {
                    found = true;
                    break;
                }
            }
            if (found) {
                log_debug("Found fqdd_device {}", entry);
            } else {
                log_debug("Couldn't find fqdd_device {}", entry);
                ok = false;
            }
        }
        if (!ok) {
            log_to(LogTarget::PackageSupportTagged, "Invalid FQDD has been passed in command line parameter. Exiting.");
            print("Invalid FQDD has been passed in command line parameter. Exiting.");
            log_debug("execute_in_silentmode() - End");
            log_update_result(1);
            cleanup_n_exit(context, 1);
            return CODE_FAILURE;
        }
    }

    // 15. Validation message.
    if (!validation_message.empty()) {
        log_to(LogTarget::All, "{}", validation_message);
        print(validation_message);
    } else if (validation_code != 0) {
        print("");
        print(kNotCompatible);
        print("");
    } else {
        print("");
        print("Update Package is valid for this system");
        print("");
    }

    // 16. Installed versions.
    auto [version_status, versions] = get_invxml_status(folder);
    if (version_status != 0) {
        if (validation_message.empty() || validation_code == 5) {
            print("");
            print(kNotCompatible);
            print("");
        }
        if (options.check_only) {
            log_verification_result(false);
        } else {
            log_package("{}", kNotCompatible);
            log_update_result(version_status);
        }
        log_support(true, "{}", kNotCompatible);
        log_debug("execute_in_silentmode() - End");
        return version_status;
    }

    // 17. Version comparison.
    std::uint8_t version_result = validation_code;
    bool exhausted = true;
    for (const auto &record : versions) {
        if (version_compare(record.installed_version, record.package_version) == 1) {
            log_debug("Update Package has greater version");
            exhausted = false;
            break;
        }
        log_debug("Update Package has older or same version");
        if (force) {
            version_result = validation_code;
            exhausted = false;
            break;
        }
        // A failed validation (4 or 5) is never turned into "same version".
        if (validation_code == 0 || validation_code == 13)
            version_result = 13;
    }

    // 18. Check only.
    if (options.check_only) {
        log_debug("execute_in_silentmode() - End");
        log_verification_result(version_result == 0 || version_result == 13);
        cleanup_n_exit(context, version_result);
        return version_result;
    }

    // 19.
    if (version_result != 0 && version_result != 13) {
        log_debug("execute_in_silentmode() - End");
        log_update_result(version_result);
        cleanup_n_exit(context, version_result);
        return version_result;
    }
    if (exhausted && !force) {
        const char *text = disable_force
                               ? "The Version of the Update Package is the Same as the currently installed version "
                                 "and Force Option is Not Allowed for this package, so ZELP cannot apply this update."
                               : "Update can be forced by using the -f command-line option in silent mode.";
        log_package("{}", text);
        print(text);
        log_to(LogTarget::PackageSupport, "=========================> Update Result <=========================");
        log_to(LogTarget::PackageSupport, "Update was not applied");
        log_to(LogTarget::PackageSupport, "{}", kRule73);
        log_debug("execute_in_silentmode() - End {}", 13);
        cleanup_n_exit(context, 13);
        return 13;
    }
    if (!exhausted && force)
        log_package("Update was forced by user");

    // 20. Payload move.
    if (move_payload_dir(context, config.copy_required)) {
        log_debug("execute_in_silentmode() - End");
        return CODE_FAILURE;
    }

    // 21.-22.
    if (options.passthrough_given) {
        set_passthrough(invoker, options.passthrough, false);
        log_to(LogTarget::PackageSupport, "Passthrough command is passed with := {}", options.passthrough);
    }
    if (options.install_path_given) {
        auto formed = form_application_install_path(context.packageInfo.componentType, options.install_path);
        if (!formed) {
            const std::uint8_t r = CODE_FAILURE;
            log_debug("form_application_install_path failed ret : [{}]", r);
            log_debug("execute_in_silentmode() - End");
            cleanup_n_exit(context, r);
            return r;
        }
        log_debug("update installpath argument");
        set_install_path_argument(invoker, formed->text);
        invoker.install_path_words = formed->words;
    }
    log_debug("execute_in_silentmode() - Validation Success.");

    // 24. PreInstall.
    if (!config.preinstall_plugin.cli_to_stdout.empty()) {
        log_debug("execute_in_silentmode() - PreInstall - Start");
        const std::uint8_t pre = run_silent_action(kActionPreInstall, folder, force, invoker);
        if (pre != 0 && options.stop_on_failure) {
            log_debug("PreInstall end with exit code : {}", pre);
            return map_exit_code(1);
        }
        log_debug("execute_in_silentmode() - PreInstall ends with exit code : {}", pre);
    }

    // 25. The update.
    log_debug("execute_in_silentmode() - Executing update");
    log_to(LogTarget::PackageSupportTagged, "Executing update...");
    print("Executing update...");
    print("WARNING: DO NOT STOP THIS PROCESS OR INSTALL OTHER PRODUCT WHILE UPDATE IS IN PROGRESS. THESE ACTIONS "
          "MAY CAUSE YOUR SYSTEM TO BECOME UNSTABLE!");
    const std::uint8_t exec_status = run_silent_action(kActionExecution, folder, force, invoker);
    log_debug("execute_in_silentmode() - exec_status : {}", exec_status);

    // 26. Update result.
    UpdateStatus update = get_updatexml_status(context, force);
    log_update_status(context.packageInfo.rebootRequired, update.status, update.entries);

    // 27. PostInstall.
    if (!config.postinstall_plugin.cli_to_stdout.empty()) {
        log_debug("execute_in_silentmode() - PostInstall - Start");
        const std::uint8_t post = run_silent_action(kActionPostInstall, folder, force, invoker);
        if (post != 0 && options.stop_on_failure) {
            log_debug("PostInstall end with exit code : {}", post);
            return update.status == 0 ? map_exit_code(20) : map_exit_code(post);
        }
        log_debug("execute_in_silentmode() - PostInstall ends with exit code : {}", post);
    }

    // 28.
    if (update.status != 0 && update.status != 2) {
        log_debug("execute_in_silentmode() - Update execution failed");
        log_to(LogTarget::PackageSupport, "Update execution failed");
        print("");
        print("Update execution failed");
        return CODE_FAILURE;
    }

    // 29. Success and the rollback decision.
    print("Execution completed successfully.");
    if (update.rollback)
        isRollbackSupported(context);

    // 30. Activation rules.
    const std::uint32_t bits = apply_activation_rules(context.packageInfo, "execute_in_silentmode");

    // 31. Final code.
    std::uint8_t code = 0;
    if (context.packageInfo.containerPowerCycleRequired || (bits & ACTIVATION_CONTAINER_POWER_CYCLE)) {
        code = version_result == 13 ? 16 : 15;
        log_debug("execute_in_silentmode() - Execution success, Container power cycle required");
        log_support(true, "Execution success, Container power cycle required");
        code = cleanup_n_exit(context, code);
    } else if (exec_status == 18) {
        log_support(true, "Operation required : Virtual AC Requested");
        code = cleanup_n_exit(context, 18);
    } else if (exec_status == 19) {
        log_support(true, "Operation required : Virtual AC Required");
        code = cleanup_n_exit(context, 19);
    } else if ((bits & ACTIVATION_REBOOT) || update.status == 2) {
        log_debug("execute_in_silentmode() - Reboot Required");
        log_support(true, "RvxConfig reboot specified: {}", config.reboot_required ? "Yes" : "No");
        // A reboot asked for only by an activation rule is still a reboot.
        code = options.reboot ? 6 : version_result == 13 ? 14 : 2;
        code = cleanup_n_exit(context, code);
    } else if (config.reboot_required) {
        code = version_result == 13 ? 14 : 2;
    } else {
        if (version_result == 13) {
            log_debug("execute_in_silentmode() - Execution success, SoftDependency not matched");
            log_support(true, "Execution success, SoftDependency not matched");
            code = 13;
        }
        log_debug("execute_in_silentmode() - Installion process completed. Update return code: {}", code);
        log_support(true, "Update process completed");
        code = cleanup_n_exit(context, code);
    }
    log_debug("execute_in_silentmode() - End");
    return code;
}
