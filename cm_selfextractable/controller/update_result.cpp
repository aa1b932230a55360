// Reading the execution document back after the update, and reporting it.
#include <variant>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_common_utility/console.h"
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"

std::string get_execxml_filename(const std::string &folder, bool force)
{
    log_debug("get_execxml_filename() - Begin");
    std::string name = "update.xml";
    if (auto config = read_rvx_config(folder))
        name = force ? config->execution_plugin.cliforce_to_file.output : config->execution_plugin.cli_to_file.output;
    log_debug("get_execxml_filename() - Exec filename is: {}", name);
    log_debug("get_execxml_filename() -End");
    return name;
}

UpdateStatus get_updatexml_status(const PackageContext &context, bool force)
{
    log_debug("get_updatexml_status() - Begin");
    UpdateStatus result;
    const std::string name = get_execxml_filename(context.extraction_folder, force);
    const std::string path = join_path(context.extraction_folder, name);
    log_debug("get_updatexml_status() - Update xml path is:{}", path);
    // A document too large to be read leaves the update's result unknown:
    // a failure, told.
    if (const std::string line = oversized_document_line(context.extraction_folder, name); !line.empty()) {
        tell_reason(line);
        log_debug("get_updatexml_status() - End");
        return result;
    }

    // A document that is there but cannot be read (cut, not well-formed
    // UTF-8 or UTF-16) is no result: a failure, told, never what the
    // records read before its fault would decide. A full file system or a
    // file the run could not write that left it so is the reason told
    // instead, once the post-install command has run.
    std::string fault;
    auto read = read_update_xml(path, &fault);
    if (!fault.empty() && machine_fault_lines(context.extraction_folder, name).empty())
        tell_reason(unread_document_line(context.extraction_folder, name, fault));
    auto *info = std::get_if<ExecutionInfo>(&read);
    if (info == nullptr) {
        log_debug("get_updatexml_status() - End");
        return result;
    }

    if (!info->devices.empty() && info->status.messages.empty()) {
        log_debug("get_updatexml_status() - Device size is {}, popluating the Update vector using device struct",
                  info->devices.size());
        const bool reboot = context.packageInfo.rebootRequired || info->reboot_required;
        bool any_failed = false;
        for (const auto &device : info->devices) {
            UpdateEntry entry{device.display, device.application_display, device.version, {}};
            for (const auto &m : device.status.messages)
                entry.messages.push_back(m.text);
            result.entries.push_back(std::move(entry));
            if (device.status.result)
                result.rollback = true;
            else
                any_failed = true;
        }
        // Every device counts: one failed device fails the update.
        result.status = any_failed ? 1 : reboot ? 2 : 0;
    } else {
        log_debug("get_updatexml_status() - Device size is 0, popluating the Update vector using SPStatus struct");
        std::vector<std::string> messages;
        for (const auto &m : info->status.messages)
            messages.push_back(m.text);
        if (info->status.result) {
            if (context.packageInfo.rebootRequired) {
                log_support(true, "Package.xml reboot specified: Yes");
                result.status = 2;
            } else {
                log_support(true, "Package.xml reboot specified: No");
                result.status = 0;
            }
            result.rollback = true;
        } else {
            result.status = 1;
            result.rollback = false;
        }
        if (!messages.empty())
            result.entries.push_back(UpdateEntry{{}, {}, {}, std::move(messages)});
    }
    log_debug("get_updatexml_status() - End");
    return result;
}

void log_update_status(bool package_reboot, std::uint8_t status, std::vector<UpdateEntry> entries)
{
    log_debug("log_update_status() - Start");
    if (status == 2) {
        log_package("The system should be restarted for the update to take effect.");
        log_support(true, "{}", package_reboot ? "Package.xml reboot specified: Yes" : "SVMExecution reboot specified: Yes");
    } else {
        log_support(true, "Package.xml reboot specified: No");
        log_support(true, "SVMExecution reboot specified: No");
    }
    for (const auto &entry : entries) {
        // The names are one line each; the device's message keeps its lines.
        if (!entry.device_display.empty())
            log_to(LogTarget::PackageSupportTagged, "Device name : {}", entry.device_display);
        if (!entry.application_display.empty())
            log_to(LogTarget::PackageSupportTagged, "Application name {}", entry.application_display);
        if (!entry.messages.empty())
            log_to(LogTarget::PackageSupport, "{}", LogLines{entry.messages.front()});
    }
    log_update_result(status);
    log_debug("log_update_status() - End");
}
