// The per-run invocation context that the front ends hand to every action,
// and which carries the inputs and results of the package validation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/package_update_elements.h"

struct ActionRequest {
    std::string passthrough;
    std::vector<std::string> redirect_tokens{">", ">>", "|"};
    std::uint64_t cli_timeout = 0;
    bool cli_timeout_set = false;
    std::uint32_t outcome_kind = 0;
    bool operator==(const ActionRequest &) const = default;
};

struct ActionInvoker {
    ActionRequest inventory;
    ActionRequest execution;
    std::string selective_update_argument;
    std::string install_path_argument;
    // The install-path command as program and arguments (a path with
    // blanks stays one argument); empty unless install_path_argument is set.
    std::vector<std::string> install_path_words;
    std::vector<std::string> vec_fqdd;
    PackageInfo package;
    InventoryInfo inventory_info;
    SMBIOSInformation smbios;
    std::vector<std::pair<PackageDevice, InventoryDevice>> matched_devices;
    std::vector<OsInfo> valid_operating_systems;
    std::vector<std::pair<std::string, std::string>> supported_system_displays;
    bool system_valid = true;
    bool os_valid = true;
    std::string language;
};

ActionInvoker new_action_invoker(const std::string &language);
void set_passthrough(ActionInvoker &invoker, const std::string &text, bool for_inventory);
void set_install_path_argument(ActionInvoker &invoker, const std::string &text);

// The time limit of an action: the plug-in's configured limit, or the
// command line's when one was given and it is longer. The choice is logged;
// `kind` names the action in the log ("inv", "update").
std::uint64_t action_time_limit(std::uint64_t configured, const ActionRequest &request, const char *kind);
