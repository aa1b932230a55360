// The plug-in configuration (RVXConfig.xml) record and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CommandPair {
    std::string command;
    std::string output;
    bool operator==(const CommandPair &) const = default;
};

struct PluginMessage {
    std::uint32_t id = 0;
    std::string text;
    bool operator==(const PluginMessage &) const = default;
};

struct PluginConfig {
    std::string description;
    std::string startfile;
    std::string cli_to_stdout;
    CommandPair cli_to_file;
    std::string cliforce_to_stdout;
    CommandPair cliforce_to_file;
    std::vector<std::string> modules;
    std::vector<PluginMessage> messages;
    std::uint64_t plugin_type = 0;
    std::uint64_t timeout = 0;
    bool operator==(const PluginConfig &) const = default;
};

struct FeatureConfig {
    std::string name;
    std::string command_line_value;
    std::string command_line_extra;
    bool operator==(const FeatureConfig &) const = default;
};

struct RvxConfigInfo {
    PluginConfig inventory_plugin;
    PluginConfig execution_plugin;
    PluginConfig uninstall_plugin;
    PluginConfig postinstall_plugin;
    PluginConfig preinstall_plugin;
    std::string operating_system;
    FeatureConfig extract_drivers;
    FeatureConfig install_drivers_only;
    FeatureConfig install_path;
    FeatureConfig disable_force_update;
    FeatureConfig selective_update;
    FeatureConfig uninstall_supported;
    bool copy_required = false;
    bool reboot_required = false;
    bool redfish_rollback_required = false;
    bool operator==(const RvxConfigInfo &) const = default;
};

// The fallback record: every slot empty, all three flags false.
RvxConfigInfo default_rvx_config_info();

// folder + "/RVXConfig.xml" opened read-only; -1 on failure.
int rvx_config_path(const std::string &folder);

// The reader from the file's bytes; nullopt when neither reading succeeds.
std::optional<RvxConfigInfo> parse_rvx_config_bytes(std::string_view bytes);

// One reading of the file's bytes as the reader above makes it, with what
// the kit's checker reports of it: which reading took the document, the
// text that reading parsed, and the event reader's error where none did.
struct RvxConfigReading {
    std::optional<RvxConfigInfo> record;
    // The record comes from the second reading (the cleaned text, reduced
    // rules).
    bool second_reading = false;
    // The text the reading that took the document parsed (the decoded text,
    // or the cleaned one); empty when neither took it.
    std::string text;
    // The event reader's error of the last reading that failed ("" when the
    // first reading took the document, or the file is not well formed in
    // its encoding).
    std::string error;
};
RvxConfigReading read_rvx_config_bytes(std::string_view bytes);

// Reads RVXConfig.xml of the folder; nullopt on failure (no detail).
std::optional<RvxConfigInfo> read_rvx_config(const std::string &folder);
