#include "cm_rvxconfig_evaluator/rvx_config.h"

#include <cerrno>
#include <unistd.h>

#include "cm_context_evaluator/package_update_elements.h"
#include "cm_context_evaluator/update.h"
#include "cm_context_evaluator/xml_events.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"

RvxConfigInfo default_rvx_config_info() { return RvxConfigInfo{}; }

int rvx_config_path(const std::string &folder) { return open_read(folder + "/RVXConfig.xml"); }

namespace {

// The full rules apply to a readable file (a leading byte-order mark
// included); the reduced rules only to the cleaned text of a file that the
// first reading could not parse.
enum class Rules { Full, Reduced };

class RvxParser {
public:
    explicit RvxParser(Rules rules) : rules_(rules)
    {
        record_.copy_required = rules == Rules::Full;
    }

    // False when the reader reported an error.
    bool parse(std::string_view text)
    {
        bool ok = true;
        xmlev::walk(text, [&](const xmlev::Event &ev) {
            switch (ev.kind) {
            case xmlev::EventKind::StartElement:
                stack_.push_back(ev.name);
                // A start tag clears the current text, so an element without
                // character data of its own reads as empty.
                current_.clear();
                start(ev);
                return true;
            case xmlev::EventKind::Text:
                current_ = ev.text;
                return true;
            case xmlev::EventKind::EndElement:
                if (!stack_.empty())
                    stack_.pop_back();
                end(ev.name);
                return true;
            case xmlev::EventKind::Error:
                ok = false;
                return false;
            default:
                return true;
            }
        });
        return ok;
    }

    RvxConfigInfo take() { return std::move(record_); }

private:
    Rules rules_;
    RvxConfigInfo record_;
    std::vector<std::string> stack_;
    std::string current_;
    PluginConfig plugin_;
    FeatureConfig feature_;
    CommandPair pending_pair_;
    std::string pending_value_;
    std::string pending_extra_;
    std::uint32_t message_id_ = 0;

    const std::string &parent() const
    {
        static const std::string none;
        return stack_.empty() ? none : stack_.back();
    }

    void start(const xmlev::Event &ev)
    {
        if (ev.name == "Plugin") {
            for (const auto &a : ev.attributes) {
                if (a.name == "description")
                    plugin_.description = a.value;
                else if (a.name == "timeout")
                    plugin_.timeout = strict_u64(a.value).value_or(0);
                else
                    plugin_.plugin_type = strict_u64(a.value).value_or(0);
            }
        } else if (ev.name == "Message") {
            for (const auto &a : ev.attributes)
                if (a.name == "id")
                    message_id_ = strict_u32(a.value).value_or(0);
        } else if (ev.name == "Feature") {
            for (const auto &a : ev.attributes)
                if (a.name == "name")
                    feature_.name = a.value;
        } else if (ev.name == "commandLine") {
            for (const auto &a : ev.attributes) {
                if (a.name == "value")
                    pending_value_ = a.value;
                else
                    pending_extra_ = a.value;
            }
        }
    }

    void end(const std::string &name)
    {
        // The stack has been popped: parent() is the enclosing element.
        if (name == "Startfile") {
            plugin_.startfile = current_;
        } else if (name == "Command") {
            if (parent() == "CliToStdout")
                plugin_.cli_to_stdout = current_;
            else if (parent() == "CliforceToStdout")
                plugin_.cliforce_to_stdout = current_;
            else
                pending_pair_.command = current_;
        } else if (name == "Output") {
            pending_pair_.output = current_;
            if (parent() == "CliToFile")
                plugin_.cli_to_file = pending_pair_;
            else if (parent() == "CliforceToFile")
                plugin_.cliforce_to_file = pending_pair_;
            pending_pair_ = CommandPair{};
        } else if (name == "Module") {
            plugin_.modules.push_back(current_);
        } else if (name == "Message") {
            plugin_.messages.push_back(PluginMessage{message_id_, current_});
        } else if (name == "Plugin") {
            store_plugin();
        } else if (name == "OperatingSystem") {
            record_.operating_system = current_;
        } else if (name == "CopyRequired") {
            if (rules_ == Rules::Full && current_ == "0")
                record_.copy_required = false;
        } else if (name == "RebootRequired") {
            if (rules_ == Rules::Full && current_ == "1")
                record_.reboot_required = true;
        } else if (name == "RedfishRollbackRequired") {
            if (rules_ == Rules::Full && current_ == "1")
                record_.redfish_rollback_required = true;
        } else if (name == "commandLine") {
            feature_.command_line_value = std::move(pending_value_);
            feature_.command_line_extra = std::move(pending_extra_);
            pending_value_.clear();
            pending_extra_.clear();
        } else if (name == "Feature") {
            store_feature();
        }
    }

    void store_plugin()
    {
        const std::string &d = plugin_.description;
        PluginConfig *slot = &record_.execution_plugin;
        if (d == "Inventory")
            slot = &record_.inventory_plugin;
        else if (rules_ == Rules::Full && d == "UnInstall")
            slot = &record_.uninstall_plugin;
        else if (rules_ == Rules::Full && d == "PreInstall")
            slot = &record_.preinstall_plugin;
        else if (rules_ == Rules::Full && d == "PostInstall")
            slot = &record_.postinstall_plugin;
        *slot = std::move(plugin_);
        plugin_ = PluginConfig{};
    }

    void store_feature()
    {
        const std::string &n = feature_.name;
        FeatureConfig *slot = nullptr;
        if (n == "ExtractDrivers")
            slot = &record_.extract_drivers;
        else if (n == "InstallDriversOnly")
            slot = &record_.install_drivers_only;
        else if (n == "InstallPath" && rules_ == Rules::Full)
            slot = &record_.install_path;
        else if (n == "DisableForceUpdate")
            slot = &record_.disable_force_update;
        else if (n == "SelectiveUpdate")
            slot = &record_.selective_update;
        else if (n == "UnInstallSupported")
            slot = &record_.uninstall_supported;
        if (slot != nullptr)
            *slot = std::move(feature_);
        feature_ = FeatureConfig{};
    }
};

std::string remove_all_bom(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) {
            i += 3;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace

std::optional<RvxConfigInfo> parse_rvx_config_bytes(std::string_view bytes)
{
    // A leading byte-order mark is not part of the document.
    std::string_view first = bytes;
    if (first.substr(0, 3) == "\xEF\xBB\xBF")
        first.remove_prefix(3);
    {
        RvxParser parser(Rules::Full);
        if (parser.parse(first))
            return parser.take();
    }
    // Second reading of the cleaned text under the reduced rules; a file that
    // is not UTF-8 gives an empty text, which fails as well.
    std::string cleaned = is_valid_utf8(bytes) ? remove_all_bom(bytes) : std::string();
    RvxParser parser(Rules::Reduced);
    if (parser.parse(cleaned))
        return parser.take();
    return std::nullopt;
}

std::optional<RvxConfigInfo> read_rvx_config(const std::string &folder)
{
    int fd = rvx_config_path(folder);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_rvx_config_bytes(data);
}
