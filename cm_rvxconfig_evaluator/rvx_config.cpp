#include "cm_rvxconfig_evaluator/rvx_config.h"

#include "cm_context_evaluator/attribute_table.h"
#include "cm_context_evaluator/package_update_elements.h"
#include "cm_context_evaluator/update.h"
#include "cm_context_evaluator/xml_events.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"

RvxConfigInfo default_rvx_config_info() { return RvxConfigInfo{}; }

int rvx_config_path(const std::string &folder) { return open_read(folder + "/RVXConfig.xml"); }

namespace {

// The full rules apply to a readable file (a leading byte-order mark
// included); the reduced rules only to the cleaned text of a file that the
// first reading could not parse.
enum class Rules { Full, Reduced };

std::uint64_t u64_or_zero(std::string_view s) { return strict_u64(s).value_or(0); }
std::uint32_t u32_or_zero(std::string_view s) { return strict_u32(s).value_or(0); }

using A = const XmlAttributes &;
using attrtable::converted;
using attrtable::Field;
using attrtable::skip_unread;
using attrtable::text;

// Reading state of one pass over the document: the record, the open
// elements, the current element's text and the entries being built.
struct RvxParser {
    explicit RvxParser(Rules rules) : rules_(rules) { record_.copy_required = rules == Rules::Full; }

    // False when the reader reported an error (kept in error_).
    bool parse(std::string_view text);
    RvxConfigInfo take() { return std::move(record_); }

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
    std::string error_;

    const std::string &parent() const
    {
        static const std::string none;
        return stack_.empty() ? none : stack_.back();
    }

    // A flag that only the full rules read.
    bool full_and(const char *value) const { return rules_ == Rules::Full && current_ == value; }

    void store_plugin();
    void store_feature();
};

// Plugin: any attribute but the two named ones is the plug-in type.
const Field<PluginConfig> kPlugin[] = {
    {"description", text<&PluginConfig::description>},
    {"timeout", converted<&PluginConfig::timeout, u64_or_zero>},
};
const Field<RvxParser> kMessage[] = {{"id", converted<&RvxParser::message_id_, u32_or_zero>}};
const Field<FeatureConfig> kFeature[] = {{"name", text<&FeatureConfig::name>}};
// commandLine: any attribute but "value" is the extra text.
const Field<RvxParser> kCommandLine[] = {{"value", text<&RvxParser::pending_value_>}};

// What a start tag does, by element name.
const attrtable::Element<RvxParser> kStartElements[] = {
    {"Plugin",
     [](RvxParser &p, A a) {
         attrtable::read(p.plugin_, a, kPlugin, converted<&PluginConfig::plugin_type, u64_or_zero>);
     }},
    {"Message", [](RvxParser &p, A a) { attrtable::read(p, a, kMessage, skip_unread); }},
    {"Feature", [](RvxParser &p, A a) { attrtable::read(p.feature_, a, kFeature, skip_unread); }},
    {"commandLine", [](RvxParser &p, A a) { attrtable::read(p, a, kCommandLine, text<&RvxParser::pending_extra_>); }},
};

// What an end tag does, by element name; the element is already off the
// stack, so parent() is the enclosing element.
struct EndElement {
    std::string_view name;
    void (*end)(RvxParser &p);
};

const EndElement kEndElements[] = {
    {"Startfile", [](RvxParser &p) { p.plugin_.startfile = p.current_; }},
    {"Command",
     [](RvxParser &p) {
         if (p.parent() == "CliToStdout")
             p.plugin_.cli_to_stdout = p.current_;
         else if (p.parent() == "CliforceToStdout")
             p.plugin_.cliforce_to_stdout = p.current_;
         else
             p.pending_pair_.command = p.current_;
     }},
    {"Output",
     [](RvxParser &p) {
         p.pending_pair_.output = p.current_;
         if (p.parent() == "CliToFile")
             p.plugin_.cli_to_file = p.pending_pair_;
         else if (p.parent() == "CliforceToFile")
             p.plugin_.cliforce_to_file = p.pending_pair_;
         p.pending_pair_ = CommandPair{};
     }},
    {"Module", [](RvxParser &p) { p.plugin_.modules.push_back(p.current_); }},
    {"Message", [](RvxParser &p) { p.plugin_.messages.push_back(PluginMessage{p.message_id_, p.current_}); }},
    {"Plugin", [](RvxParser &p) { p.store_plugin(); }},
    {"OperatingSystem", [](RvxParser &p) { p.record_.operating_system = p.current_; }},
    {"CopyRequired",
     [](RvxParser &p) {
         if (p.full_and("0"))
             p.record_.copy_required = false;
     }},
    {"RebootRequired",
     [](RvxParser &p) {
         if (p.full_and("1"))
             p.record_.reboot_required = true;
     }},
    {"RedfishRollbackRequired",
     [](RvxParser &p) {
         if (p.full_and("1"))
             p.record_.redfish_rollback_required = true;
     }},
    {"commandLine",
     [](RvxParser &p) {
         p.feature_.command_line_value = std::move(p.pending_value_);
         p.feature_.command_line_extra = std::move(p.pending_extra_);
         p.pending_value_.clear();
         p.pending_extra_.clear();
     }},
    {"Feature", [](RvxParser &p) { p.store_feature(); }},
};

void end_element(RvxParser &p, std::string_view name)
{
    for (const EndElement &row : kEndElements)
        if (row.name == name) {
            row.end(p);
            return;
        }
}

bool RvxParser::parse(std::string_view text)
{
    bool ok = true;
    xmlev::walk(text, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            stack_.push_back(ev.name);
            // A start tag clears the current text, so an element without
            // character data of its own reads as empty.
            current_.clear();
            attrtable::start_element(*this, ev.name, ev.attributes, kStartElements);
            return true;
        case xmlev::EventKind::Text:
            current_ = ev.text;
            return true;
        case xmlev::EventKind::EndElement:
            if (!stack_.empty())
                stack_.pop_back();
            end_element(*this, ev.name);
            return true;
        case xmlev::EventKind::Error:
            ok = false;
            error_ = ev.text;
            return false;
        default:
            return true;
        }
    });
    return ok;
}

// A slot of the record by the name of what goes into it; some slots exist
// only under the full rules.
template <class T>
struct Slot {
    std::string_view name;
    T RvxConfigInfo::*member;
    bool full_rules_only;
};

const Slot<PluginConfig> kPluginSlots[] = {
    {"Inventory", &RvxConfigInfo::inventory_plugin, false},
    {"UnInstall", &RvxConfigInfo::uninstall_plugin, true},
    {"PreInstall", &RvxConfigInfo::preinstall_plugin, true},
    {"PostInstall", &RvxConfigInfo::postinstall_plugin, true},
};

const Slot<FeatureConfig> kFeatureSlots[] = {
    {"ExtractDrivers", &RvxConfigInfo::extract_drivers, false},
    {"InstallDriversOnly", &RvxConfigInfo::install_drivers_only, false},
    {"InstallPath", &RvxConfigInfo::install_path, true},
    {"DisableForceUpdate", &RvxConfigInfo::disable_force_update, false},
    {"SelectiveUpdate", &RvxConfigInfo::selective_update, false},
    {"UnInstallSupported", &RvxConfigInfo::uninstall_supported, false},
};

// The record's slot for the name under the rules; null when there is none.
template <class T, std::size_t N>
T *find_slot(RvxConfigInfo &record, Rules rules, std::string_view name, const Slot<T> (&table)[N])
{
    for (const Slot<T> &row : table)
        if (row.name == name && (rules == Rules::Full || !row.full_rules_only))
            return &(record.*row.member);
    return nullptr;
}

// A plug-in of any other description is the execution plug-in.
void RvxParser::store_plugin()
{
    PluginConfig *slot = find_slot(record_, rules_, plugin_.description, kPluginSlots);
    *(slot != nullptr ? slot : &record_.execution_plugin) = std::move(plugin_);
    plugin_ = PluginConfig{};
}

// A feature of any other name is dropped.
void RvxParser::store_feature()
{
    if (FeatureConfig *slot = find_slot(record_, rules_, feature_.name, kFeatureSlots))
        *slot = std::move(feature_);
    feature_ = FeatureConfig{};
}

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

RvxConfigReading read_rvx_config_bytes(std::string_view bytes)
{
    RvxConfigReading reading;
    // The shared decoder: UTF-8 or UTF-16 by the byte-order mark (the mark is
    // not part of the document).
    bool wellFormed = false;
    std::string text = textcodec::decode_document(bytes, &wellFormed);
    if (wellFormed) {
        RvxParser parser(Rules::Full);
        if (parser.parse(text)) {
            reading.record = parser.take();
            reading.text = std::move(text);
            return reading;
        }
        reading.error = std::move(parser.error_);
    }
    // Second reading of the cleaned text under the reduced rules; a file that
    // is not well formed in its encoding gives an empty text, which fails as
    // well.
    std::string cleaned = wellFormed ? remove_all_bom(text) : std::string();
    RvxParser parser(Rules::Reduced);
    reading.second_reading = true;
    if (parser.parse(cleaned)) {
        reading.record = parser.take();
        reading.text = std::move(cleaned);
        reading.error.clear();
    } else if (wellFormed) {
        reading.error = std::move(parser.error_);
    }
    return reading;
}

std::optional<RvxConfigInfo> parse_rvx_config_bytes(std::string_view bytes)
{
    return read_rvx_config_bytes(bytes).record;
}

std::optional<RvxConfigInfo> read_rvx_config(const std::string &folder)
{
    const UniqueFd fd(rvx_config_path(folder));
    std::string data;
    if (!fd.valid() || !read_descriptor(fd.get(), data))
        return std::nullopt;
    return parse_rvx_config_bytes(data);
}
