// The kit checker's reader of a package's documents: RVXConfig.xml read by
// the package program's own reader, config.xml's contexts by the engine's,
// printed as one JSON object, so that the checker judges the values the
// programs take and never a reading of its own.
//
//   document_values [--rvxconfig FILE] [--config FILE] [--package FILE]
//
// For package.xml: whether the package program's reader reads it, and the
// reader's reason where it does not (an entity declaration, which the
// programs' readers refuse, stops it before any element).
// For RVXConfig.xml: the record (with the words the package program starts
// each CliToFile and CliforceToFile Command with, whether a redirect token
// cut it, and what the engine's own command-line reader makes of those
// words, as it would were the engine their program), which reading took the
// document (the second reads the text with every byte-order mark removed,
// under reduced rules), the reader's error where neither did, the CDATA sections the
// reader drops (with the path of the element holding each, and the
// description of the Plugin it lies in), and the
// document's form as the reader's event walk delivers it (local names, no
// mark, no comment), for the schema. For config.xml: the contexts the
// engine walks, by ascending Priority, the first of each Priority.
// The package program puts the engine's debug marker into the working folder
// before each of the engine's runs, and so does the reader before it reads a
// command's words (the engine's reader looks for it there): run the reader
// in a scratch folder.
// Exit status 0, or 2 when an argument or a file cannot be used.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_action_invoker/inventory_run.h"
#include "cm_context_evaluator/xml_events.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"
#include "engine/CommandLineParser.h"

namespace {

struct JsonFree {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using Json = std::unique_ptr<cJSON, JsonFree>;

struct TextFree {
    void operator()(char *text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, TextFree>;

void add_text(cJSON *object, const char *name, const std::string &text)
{
    cJSON_AddItemToObject(object, name, cJSON_CreateString(text.c_str()));
}

// -- RVXConfig.xml ---------------------------------------------------------

// What the engine's own command-line reader makes of the words a command
// starts with (the first the program's name, as argv[0]), with the package
// program's debug marker in the working folder as in a run: whether it takes
// them, where it stopped (the argument it refused, on a refusal), whether it
// updates ("-u") or only collects the inventory, whether the update is
// forced, the file it writes its document to ("": its standard output) and
// the debug log it keeps ("" where it refuses the words).
cJSON *engine_reading(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    CPlatformLayer::CreateEmptyZELPDebuLogFile();
    CCommandLineParser parser;
    const bool accepted = parser.parseCLI(static_cast<int>(words.size()), argv.data());
    cJSON *json = cJSON_CreateObject();
    cJSON_AddBoolToObject(json, "accepted", accepted);
    cJSON_AddNumberToObject(json, "stopped_at", parser.stoppedAt());
    cJSON_AddBoolToObject(json, "update", parser.isUpdate());
    cJSON_AddBoolToObject(json, "force", parser.isForceMode());
    add_text(json, "output", parser.getOutputFileName());
    add_text(json, "debug_log", accepted && parser.isDebug() ? parser.getDebugFilename() : std::string());
    return json;
}

// The words the package program starts a command with (a run without
// passthrough): the command cut before its first redirect token (redirected
// tells whether one did: the command's standard output then becomes its
// Output), split at white space; with what the engine's reader makes of
// them.
cJSON *command_pair(const CommandPair &pair)
{
    cJSON *json = cJSON_CreateObject();
    add_text(json, "command", pair.command);
    add_text(json, "output", pair.output);
    bool redirected = false;
    const std::vector<std::string> words =
        split_command_words(cut_at_redirect(pair.command, ActionRequest{}.redirect_tokens, redirected));
    cJSON *listed = cJSON_AddArrayToObject(json, "words");
    for (const std::string &word : words)
        cJSON_AddItemToArray(listed, cJSON_CreateString(word.c_str()));
    cJSON_AddBoolToObject(json, "redirected", redirected);
    if (!words.empty())
        cJSON_AddItemToObject(json, "engine", engine_reading(words));
    return json;
}

cJSON *plugin_values(const PluginConfig &plugin)
{
    cJSON *json = cJSON_CreateObject();
    add_text(json, "description", plugin.description);
    add_text(json, "startfile", plugin.startfile);
    add_text(json, "cli_to_stdout", plugin.cli_to_stdout);
    cJSON_AddItemToObject(json, "cli_to_file", command_pair(plugin.cli_to_file));
    add_text(json, "cliforce_to_stdout", plugin.cliforce_to_stdout);
    cJSON_AddItemToObject(json, "cliforce_to_file", command_pair(plugin.cliforce_to_file));
    cJSON *modules = cJSON_AddArrayToObject(json, "modules");
    for (const std::string &module : plugin.modules)
        cJSON_AddItemToArray(modules, cJSON_CreateString(module.c_str()));
    cJSON_AddNumberToObject(json, "timeout", static_cast<double>(plugin.timeout));
    return json;
}

cJSON *feature_values(const FeatureConfig &feature)
{
    cJSON *json = cJSON_CreateObject();
    add_text(json, "name", feature.name);
    add_text(json, "command_line_value", feature.command_line_value);
    add_text(json, "command_line_extra", feature.command_line_extra);
    return json;
}

// The record's slots by the names RVXConfig.xml gives them.
cJSON *record_values(const RvxConfigInfo &record)
{
    cJSON *json = cJSON_CreateObject();
    cJSON_AddBoolToObject(json, "copy_required", record.copy_required);
    cJSON_AddBoolToObject(json, "reboot_required", record.reboot_required);
    cJSON_AddBoolToObject(json, "redfish_rollback_required", record.redfish_rollback_required);
    add_text(json, "operating_system", record.operating_system);
    cJSON *plugins = cJSON_AddObjectToObject(json, "plugins");
    const std::pair<const char *, const PluginConfig *> slots[] = {
        {"Inventory", &record.inventory_plugin},     {"Execution", &record.execution_plugin},
        {"UnInstall", &record.uninstall_plugin},     {"PreInstall", &record.preinstall_plugin},
        {"PostInstall", &record.postinstall_plugin},
    };
    for (const auto &[slot, plugin] : slots)
        cJSON_AddItemToObject(plugins, slot, plugin_values(*plugin));
    cJSON *features = cJSON_AddObjectToObject(json, "features");
    const std::pair<const char *, const FeatureConfig *> feature_slots[] = {
        {"ExtractDrivers", &record.extract_drivers},         {"InstallDriversOnly", &record.install_drivers_only},
        {"InstallPath", &record.install_path},               {"DisableForceUpdate", &record.disable_force_update},
        {"SelectiveUpdate", &record.selective_update},       {"UnInstallSupported", &record.uninstall_supported},
    };
    for (const auto &[slot, feature] : feature_slots)
        cJSON_AddItemToObject(features, slot, feature_values(*feature));
    return json;
}

// The document's form as the walk delivers it, each start tag on the line it
// stands on in the document: a declaration or a comment the walk does not
// deliver leaves its lines as blank ones, so that the schema's lines count
// as the document's.
struct Form {
    std::string text;
    int line = 1;            // the line the end of text is on
    std::size_t counted = 0; // how much of text line counts

    void start_tag(const xmlev::Event &ev)
    {
        line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted), text.end(), '\n'));
        counted = text.size();
        if (ev.line > line) {
            text.append(static_cast<std::size_t>(ev.line - line), '\n');
            line = ev.line;
            counted = text.size();
        }
        text += '<';
        text += ev.name;
        for (const xmlev::Attribute &attribute : ev.attributes) {
            text += ' ';
            text += attribute.name;
            text += "=\"";
            AppendXmlAttribute(text, attribute.value);
            text += '"';
        }
        text += '>';
    }
};

// One walk of the text the reader took: the CDATA sections it drops, each
// with the path of its element, and the document's form.
struct Walked {
    Json ignored{cJSON_CreateArray()};
    Form form;
};

// The description a Plugin's start tag gives ("" without one).
std::string plugin_description(const xmlev::Event &ev)
{
    for (const xmlev::Attribute &attribute : ev.attributes)
        if (attribute.name == "description")
            return attribute.value;
    return {};
}

Walked walk_read_text(const std::string &text)
{
    Walked walked;
    std::string path;
    std::string plugin;
    xmlev::walk(text, [&](const xmlev::Event &ev) {
        switch (ev.kind) {
        case xmlev::EventKind::StartElement:
            xmlev::path_push(path, ev.name);
            if (ev.name == "Plugin")
                plugin = plugin_description(ev);
            walked.form.start_tag(ev);
            break;
        case xmlev::EventKind::EndElement:
            xmlev::path_pop(path, ev.name);
            if (ev.name == "Plugin")
                plugin.clear();
            walked.form.text += "</" + ev.name + ">";
            break;
        case xmlev::EventKind::Text:
        case xmlev::EventKind::Whitespace:
            AppendXmlText(walked.form.text, ev.text);
            break;
        case xmlev::EventKind::CData: {
            cJSON *section = cJSON_CreateObject();
            add_text(section, "element", path);
            add_text(section, "plugin", plugin);
            add_text(section, "text", ev.text);
            cJSON_AddItemToArray(walked.ignored.get(), section);
            walked.form.text += "<![CDATA[" + ev.text + "]]>";
            break;
        }
        default:
            break;
        }
        return true;
    });
    return walked;
}

cJSON *rvxconfig_values(const std::string &bytes)
{
    const RvxConfigReading reading = read_rvx_config_bytes(bytes);
    cJSON *json = cJSON_CreateObject();
    cJSON_AddBoolToObject(json, "read", reading.record.has_value());
    cJSON_AddBoolToObject(json, "second_reading", reading.second_reading);
    add_text(json, "error", reading.error);
    if (!reading.record)
        return json;
    cJSON_AddItemToObject(json, "record", record_values(*reading.record));
    Walked walked = walk_read_text(reading.text);
    cJSON_AddItemToObject(json, "ignored", walked.ignored.release());
    add_text(json, "form", walked.form.text);
    return json;
}

// -- package.xml -----------------------------------------------------------

// The package program decodes package.xml as every document and walks it
// with the shared event reader: its first error ends the reading, and the
// run goes on with what it took before it.
cJSON *package_values(const std::string &bytes)
{
    std::string error;
    xmlev::walk(textcodec::decode_document(bytes), [&](const xmlev::Event &ev) {
        if (ev.kind == xmlev::EventKind::Error)
            error = ev.text;
        return true;
    });
    cJSON *json = cJSON_CreateObject();
    cJSON_AddBoolToObject(json, "read", error.empty());
    add_text(json, "error", error);
    return json;
}

// -- config.xml ------------------------------------------------------------

cJSON *config_values(const std::string &path)
{
    CSoftwareComponentInfo reader(path.c_str());
    cJSON *json = cJSON_CreateObject();
    cJSON_AddBoolToObject(json, "read", reader.m_pXmlDoc != nullptr);
    cJSON *contexts = cJSON_AddArrayToObject(json, "contexts");
    if (reader.m_pXmlDoc == nullptr || !reader.GetSupportedContextTypes())
        return json;
    for (const auto &[priority, context] : reader.m_mapContextList) {
        cJSON *values = cJSON_CreateObject();
        cJSON_AddNumberToObject(values, "priority", priority);
        add_text(values, "name", context.contextName);
        add_text(values, "INV_MODULE", context.invModule);
        add_text(values, "INV_INTERFACE", context.invInterface);
        add_text(values, "UPDATE_MODULE", context.updateModule);
        add_text(values, "UPDATE_INTERFACE", context.updateInterface);
        cJSON_AddItemToArray(contexts, values);
    }
    return json;
}

// -- the program -----------------------------------------------------------

std::optional<std::string> file_bytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (file.bad())
        return std::nullopt;
    return bytes;
}

int usage()
{
    std::fputs("usage: document_values [--rvxconfig FILE] [--config FILE] [--package FILE]\n", stderr);
    return 2;
}

}  // namespace

// The JSON goes to the standard output as given; the engine's reader prints
// its usage on what stands as standard output meanwhile (nothing: it is
// only the engine's own output, not the values).
struct KeptOutput {
    int fd = -1;

    KeptOutput()
    {
        std::fflush(stdout);
        fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0 && nothing >= 0)
            ::dup2(nothing, STDOUT_FILENO);
        if (nothing >= 0)
            ::close(nothing);
    }
    KeptOutput(const KeptOutput &) = delete;
    KeptOutput &operator=(const KeptOutput &) = delete;
    ~KeptOutput()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool write(std::string_view text) const
    {
        while (!text.empty()) {
            const ssize_t n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

int main(int argc, char **argv)
{
    const KeptOutput kept;
    if (kept.fd < 0)
        return 2;
    Json out(cJSON_CreateObject());
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string path = argv[i + 1];
        if (option == "--rvxconfig" || option == "--package") {
            const std::optional<std::string> bytes = file_bytes(path);
            if (!bytes) {
                std::fprintf(stderr, "document_values: %s cannot be read\n", path.c_str());
                return 2;
            }
            if (option == "--package")
                cJSON_AddItemToObject(out.get(), "package.xml", package_values(*bytes));
            else
                cJSON_AddItemToObject(out.get(), "RVXConfig.xml", rvxconfig_values(*bytes));
        } else if (option == "--config") {
            cJSON_AddItemToObject(out.get(), "config.xml", config_values(path));
        } else {
            return usage();
        }
    }
    const JsonText text(cJSON_PrintUnformatted(out.get()));
    if (text == nullptr || !kept.write(text.get()) || !kept.write("\n"))
        return 2;
    return 0;
}
