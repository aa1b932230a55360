#include "cm_action_invoker/inventory_run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <variant>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cm_action_invoker/cm_cmd_execute.h"
#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/package_update_elements.h"
#include "cm_rvxconfig_evaluator/rvx_config.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/identity_services.h"

namespace {

constexpr const char *kInventoryRootEnd = "</SVMInventory>";

// Characters written as entities in attribute values, besides & < >.
constexpr std::string_view kAttr = "\"'";


// The SMBIOS facts, or nothing when the SMBIOS inventory cannot be ensured.
bool smbios_facts(SMBIOSInformation &facts, bool &readable)
{
    readable = false;
    if ((ensure_smbios_inventory() & 0xFF) == 0)
        return false;
    auto read = read_smbios_inventory("smbios_inv.xml");
    if (auto *info = std::get_if<SMBIOSInformation>(&read)) {
        facts = *info;
        readable = true;
    }
    return true;
}

std::string unquote(std::string v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

bool all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string output_document_text(const std::vector<std::uint8_t> &bytes)
{
    const std::string_view output(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    ResultDocumentText document = decode_result_document(std::string(output));
    // Bytes the readers do not read stay as they came, so that the document
    // they become is refused for the reason the same bytes in a file a
    // command wrote are.
    if (!document.refusal.empty())
        return std::string(output);
    return xmlguard::declared_as_utf8(std::move(document.text));
}

std::string cut_at_redirect(const std::string &command, const std::vector<std::string> &tokens, bool &found)
{
    found = false;
    for (const auto &token : tokens) {
        if (token.empty())
            continue;
        std::size_t pos = command.find(token);
        if (pos != std::string::npos) {
            found = true;
            return command.substr(0, pos);
        }
    }
    return command;
}

std::error_code insert_inventory_fragment(const std::string &fragment, const std::string &source)
{
    std::string text;
    if (!read_file_content(source, text))
        return std::error_code(errno ? errno : EIO, std::generic_category());
    // The closing tag is found, and the fragment inserted, in the text as the
    // inventory reader reads it; what is written is UTF-8 and says so.
    if (textcodec::detect_encoding(text, textcodec::Unmarked::XmlDetected).encoding != textcodec::Encoding::Utf8)
        text = textcodec::decode_document(text, nullptr, textcodec::Unmarked::XmlDetected);
    text = xmlguard::declared_as_utf8(std::move(text));
    const std::string replacement = fragment + kInventoryRootEnd;
    std::string out;
    std::size_t pos = 0;
    const std::string end_tag = kInventoryRootEnd;
    for (;;) {
        std::size_t hit = text.find(end_tag, pos);
        if (hit == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, hit - pos);
        out += replacement;
        pos = hit + end_tag.size();
    }
    switch (write_child_output(kSystemInventoryFile, out)) {
    case OutputWrite::Written:
        return {};
    case OutputWrite::WriteFailed:
        return std::error_code(EIO, std::generic_category());
    default:
        return std::error_code(errno ? errno : EACCES, std::generic_category());
    }
}

std::string oversized_document_line(const std::string &folder, const std::string &name)
{
    struct stat st {};
    const std::string path = folder + "/" + name;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) <= kResultDocumentBytes)
        return {};
    return unread_document_line(folder, name,
                                "is " + std::to_string(st.st_size) + " bytes, more than the " +
                                    std::to_string(kResultDocumentBytes) +
                                    " bytes a result document may have; it is not read");
}

std::string unread_document_line(const std::string &folder, const std::string &name, const std::string &why)
{
    return "The result document " + one_line_text(name) + " in " + one_line_text(folder) + " " + why + ".";
}

std::string cut_output_line(const CommandOutcome &outcome, const std::string &name)
{
    return "The output of " + shown_name(outcome.program) + " is " + std::to_string(outcome.stdout_bytes) +
           " bytes, more than the " + std::to_string(kResultDocumentBytes) +
           " bytes a result document may have; it was cut and does not become " + one_line_text(name) + ".";
}

void write_output_file(const std::string &text, const std::string &name)
{
    log_debug("The Output file is: {}", name);
    log_debug("The message string is: ");
    log_debug("{}", LogLines{text});
    if (write_document(name, text) != DocumentWrite::Written)
        log_debug("Write to Output.xml file failed");
}

namespace {

// The machine word size from the kernel's machine name, else from this
// program's own pointer size.
std::string machine_bitness()
{
    std::string bitness = "unknown bitness";
    struct utsname u;
    if (::uname(&u) == 0) {
        const std::string m = u.machine;
        if (m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" ||
            m == "riscv64" || m == "loongarch64")
            bitness = "64-bit";
        else if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m.rfind("arm", 0) == 0)
            bitness = "32-bit";
    }
    if (bitness == "unknown bitness")
        bitness = sizeof(void *) == 8 ? "64-bit" : sizeof(void *) == 4 ? "32-bit" : bitness;
    return bitness;
}

// The os-release fields the inventory uses.
struct OsRelease {
    std::string id;
    std::string version_id;
    std::string build_id;
    std::string name;
};

OsRelease parse_os_release(const std::string &text)
{
    OsRelease release;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        std::string key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        if (key == "ID")
            release.id = value;
        else if (key == "VERSION_ID")
            release.version_id = value;
        else if (key == "BUILD_ID")
            release.build_id = value;
        else if (key == "NAME")
            release.name = value;
    }
    return release;
}

// The display name of a distribution identifier, or nullptr.
const char *distribution_name(const std::string &id)
{
    static const std::pair<const char *, const char *> names[] = {
        {"alpaquita", "Alpaquita Linux"}, {"alpine", "Alpine Linux"}, {"amzn", "Amazon Linux AMI"},
        {"arch", "Arch Linux"}, {"archarm", "Arch Linux"}, {"artix", "Artix Linux"},
        {"garuda", "Garuda Linux"}, {"gentoo", "Gentoo Linux"}, {"linuxmint", "Linux Mint"},
        {"pop", "Pop!_OS"}, {"raspbian", "Raspberry Pi OS"}, {"rhel", "Red Hat Enterprise Linux"},
        {"sles", "SUSE Linux Enterprise Server"}, {"sled", "SUSE Linux Enterprise Server"},
        {"centos", "CentOS"}, {"debian", "Debian"}, {"endeavouros", "EndeavourOS"}, {"fedora", "Fedora"},
        {"mabox", "Mabox"}, {"manjaro", "Manjaro"}, {"mariner", "Mariner"}, {"nixos", "NixOS"},
        {"opencloudos", "OpenCloudOS"}, {"openEuler", "openEuler"}, {"opensuse", "openSUSE"},
        {"opensuse-leap", "openSUSE"}, {"opensuse-tumbleweed", "openSUSE"}, {"ol", "OracleLinux"},
        {"solus", "Solus"}, {"ubuntu", "Ubuntu"}, {"android", "Android"},
    };
    for (const auto &[key, display] : names)
        if (id == key)
            return display;
    return nullptr;
}

bool rolling_release(const std::string &id)
{
    static const char *rolling[] = {"arch", "archarm", "artix", "endeavouros", "garuda", "gentoo",
                                    "manjaro", "opensuse-tumbleweed", "solus", "mabox"};
    for (const char *r : rolling)
        if (id == r)
            return true;
    return false;
}

// Numeric versions as major.minor.patch; anything else as reported.
std::string version_text(const std::string &version_id)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = version_id.find('.', pos);
        parts.push_back(version_id.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos)
            break;
        pos = dot + 1;
    }
    bool numeric = parts.size() <= 3;
    for (const auto &p : parts)
        numeric = numeric && all_digits(p) && p.size() <= 9;
    if (!numeric)
        return version_id;
    parts.resize(3, "0");
    return std::to_string(std::stoul(parts[0])) + "." + std::to_string(std::stoul(parts[1])) + "." +
           std::to_string(std::stoul(parts[2]));
}

} // namespace

OsFacts identify_operating_system(const std::string &root)
{
    OsFacts facts{"Linux", "Unknown", machine_bitness()};
    std::string base = root;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string text;
    if (!read_file_content(base + "/etc/os-release", text) && !read_file_content(base + "/usr/lib/os-release", text))
        return facts;
    const OsRelease release = parse_os_release(text);
    if (const char *name = distribution_name(release.id))
        facts.type_name = name;
    const std::string &version_id = release.version_id;
    if (rolling_release(release.id) &&
        (version_id.empty() || !all_digits(version_id.substr(0, version_id.find('.'))))) {
        facts.version = "Rolling Release";
        if (!release.build_id.empty())
            facts.version += " (" + release.build_id + ")";
    } else if (!version_id.empty()) {
        facts.version = version_text(version_id);
    }
    return facts;
}

std::string operating_system_element(const OsFacts &facts)
{
    return "<OperatingSystem osVendor=\"" + textcodec::xml_escape(facts.type_name, kAttr) + "\" osArch=\"" + textcodec::xml_escape(facts.bitness, kAttr) +
           "\" osMajorVersion=\"" + textcodec::xml_escape(facts.version, kAttr) + "\"/>";
}

std::string temp_xml_data_text(const std::string &text, const std::string &file, std::uint8_t code)
{
    return "(" + debug_quoted(text) + ", " + debug_quoted(file) + ", " + std::to_string(code) + ")";
}

namespace {

// What one inventory run has found so far.
struct InventoryRun {
    explicit InventoryRun(ActionRequest &request_) : request(request_) {}

    ActionRequest &request;
    std::string result_text;
    std::string result_file;
    std::uint8_t result_code = 1;
    bool passthrough = false;
    bool redirect_found = false;
    bool document_cut = false; // the output that was to become the document was cut
    // The document was written from the captured output, whose size as read
    // the capture has bounded already.
    bool document_from_output = false;
    std::vector<std::string> reasons;
    bool partial_success_allowed = false;
    std::string output_name;
    std::string command;
};

// Driver and application packages treat exit code 1 as a partial success.
bool partial_success_allowed(const std::string &folder)
{
    auto package = read_package_xml(folder + "/package.xml");
    if (auto *info = std::get_if<PackageInfo>(&package))
        return info->componentType == "DRVR" || info->componentType == "APAC";
    return false;
}

// The command: passthrough text or the configured command cut before a
// redirect token.
void choose_inventory_command(InventoryRun &run, const PluginConfig &plugin)
{
    run.passthrough = !run.request.passthrough.empty();
    run.output_name = plugin.cli_to_file.output;
    if (run.passthrough) {
        run.command = plugin.startfile + " " + run.request.passthrough;
        log_debug("Pass through is enabled. {}", run.command);
    } else {
        run.command = cut_at_redirect(plugin.cli_to_file.command, run.request.redirect_tokens, run.redirect_found);
        log_debug("Pass through is not enabled. {} {}", run.command, run.output_name);
    }
}

// The result code, only for a child that exited.
void take_inventory_exit_code(InventoryRun &run, const CommandOutcome &outcome)
{
    if (outcome.kind != CommandOutcomeKind::Completed || !WIFEXITED(outcome.status))
        return;
    const int exit_code = WEXITSTATUS(outcome.status);
    if (run.passthrough) {
        run.result_code = 0;
        log_debug("Passthrough Exit Code : {}", exit_code);
    } else if (exit_code == 1 && run.partial_success_allowed) {
        run.result_code = 0;
        log_debug("inventory Exit Code : Partial Failure {}", exit_code);
    } else {
        struct stat st;
        if (::stat(run.output_name.c_str(), &st) != 0) {
            run.result_code = 1;
            run.request.outcome_kind = 1;
        } else {
            run.result_code = 0;
        }
        log_debug("Inventory Exit Code : {}", run.result_code);
    }
}

// The result data by the outcome kind; a passthrough run's output (or a
// status document standing in for it) goes to Output.xml.
void take_inventory_result(InventoryRun &run, CommandOutcomeKind kind, const std::string &output,
                           const std::string &result_line)
{
    log_debug("{}", LogLines{result_line});
    run.result_file = run.passthrough ? std::string() : run.output_name;
    switch (kind) {
    case CommandOutcomeKind::TimedOut:
        log_debug("Inventory Timedout");
        break;
    case CommandOutcomeKind::Completed:
        log_debug("Inventory success. Populating the data");
        if (run.passthrough) {
            run.result_text = !output.empty() ? output : status_document("SVMInventory", "Inventory", result_line);
            write_output_file(run.result_text, kOutputFile);
            run.result_file = kOutputFile;
            run.document_from_output = true;
        } else {
            run.result_text = result_line;
        }
        break;
    case CommandOutcomeKind::NotStarted:
        break;
    }
}

void run_inventory_command(InventoryRun &run, const std::string &folder, std::uint64_t limit,
                           const CommandOptions &child_options)
{
    // An output that becomes the inventory document (Output.xml, or the
    // file a redirect named) is kept up to a document's bound; one that is
    // only logged, as much as the logs keep.
    CommandOptions options = child_options;
    if (run.passthrough || run.redirect_found)
        options.kept_stdout_bytes = kDocumentChildOutputBytes;
    CommandOutcome outcome = execute_command(run.command, folder, limit, options);
    log_child_outcome("Inventory Command : ", outcome, limit);
    run.request.outcome_kind = static_cast<std::uint32_t>(outcome.kind);
    if (std::string line = start_failure_line(outcome); !line.empty())
        run.reasons.push_back(std::move(line));
    for (std::string &line : terminal_lines(outcome))
        run.reasons.push_back(std::move(line));
    // An output cut at the document's bound is never written or read as
    // the inventory: the run ends with the cut named.
    if ((run.passthrough || run.redirect_found) && standard_output_cut(outcome)) {
        run.reasons.push_back(cut_output_line(outcome, run.passthrough ? kOutputFile : run.output_name));
        run.document_cut = true;
        return;
    }
    const std::string output = output_document_text(outcome.stdout_data);
    std::string result_line =
        "Return code: " + std::to_string(run.request.outcome_kind) + "\tExit code: " + wait_status_text(outcome.status);
    if (output.size() >= 2) {
        if (run.redirect_found) {
            const OutputWrite written = write_child_output(run.output_name, output);
            if (written == OutputWrite::WriteFailed)
                log_debug("Write to {} file failed", run.output_name);
            run.document_from_output = written == OutputWrite::Written;
        }
        result_line += "\tResultant String: " + output;
    }
    take_inventory_exit_code(run, outcome);
    take_inventory_result(run, outcome.kind, output, result_line);
}

void run_inventory_plugin(InventoryRun &run, const std::string &folder, const CommandOptions &child_options)
{
    auto config = read_rvx_config(folder);
    if (!config) {
        log_debug("Parsing RVXConfig.xml");
        return;
    }
    log_debug("Parsing RVXConfig.xml Success");
    log_debug("RVXConfig file is valid");
    const PluginConfig &plugin = config->inventory_plugin;
    choose_inventory_command(run, plugin);
    const std::uint64_t limit = action_time_limit(plugin.timeout, run.request, "inv");
    log_debug("{}", run.command);
    if (run.command.empty())
        log_debug("Inv xml not Found");
    else
        run_inventory_command(run, folder, limit, child_options);
}

// The inventory's records; the empty record when there is no document.
// `fault` tells why a document that is there is not read.
InventoryInfo read_inventory_result(const std::string &result_file, std::string &fault)
{
    auto read = result_file.empty()
                    ? std::variant<InventoryInfo, std::error_code>(std::error_code(ENOENT, std::generic_category()))
                    : read_inventory_xml(result_file, &fault);
    if (auto *info = std::get_if<InventoryInfo>(&read)) {
        log_debug("Parsed inv.xml file");
        return std::move(*info);
    }
    log_debug("Failed to open inv.xml file");
    return {};
}

// The inventory document into the support and debug logs.
void log_inventory_document(const std::string &path)
{
    std::string bytes;
    if (!read_file_content(path, bytes))
        bytes.clear();
    const std::string document = document_log_text(std::move(bytes));
    log_support(false, "{}", LogLines{document});
    log_debug("{}", LogLines{document});
    if (LoggerState *state = logger_state())
        state->inventory_text += document;
}

// The BIOS device inserted when the inventory has none.
std::string bios_device_element()
{
    SMBIOSInformation facts;
    bool readable = false;
    std::string bios_version;
    if (smbios_facts(facts, readable))
        bios_version = (!readable || facts.bios_version.empty()) ? std::string("unknown") : facts.bios_version;
    return "<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
           "<Application componentType=\"BIOS\" version=\"" +
           textcodec::xml_escape(bios_version, kAttr) + "\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\" /></Device>";
}

bool has_bios_device(const InventoryInfo &inventory)
{
    for (const auto &device : inventory.devices) {
        if (device.component_type == "BIOS") {
            log_debug("BIOS info is populated");
            return true;
        }
    }
    return false;
}

// What the completion needs to know of the inventory's records, so that
// the records (which grow with the number of devices) are not held while
// the document is copied into the logs and completed.
struct InventoryFacts {
    bool has_devices = false;
    bool has_operating_system = false;
    bool has_bios = false;
};

InventoryFacts inventory_facts(const InventoryInfo &inventory)
{
    return {!inventory.devices.empty(), !inventory.operating_systems.empty(), has_bios_device(inventory)};
}

// Completes the inventory into sp_inv.xml: the system, the operating system
// and the BIOS device when the inventory lacks them.
void complete_system_inventory(const InventoryFacts &inventory, const std::string &result_file)
{
    std::string base = result_file;
    auto insert = [&base](const std::string &fragment) {
        if (!insert_inventory_fragment(fragment, base))
            base = kSystemInventoryFile;
    };
    if (!inventory.has_devices) {
        SMBIOSInformation facts;
        bool readable = false;
        std::string system_id;
        if (smbios_facts(facts, readable) && readable)
            system_id = facts.system_id;
        insert("<System systemID=\"" + textcodec::xml_escape(system_id, kAttr) + "\"></System>");
    }
    if (inventory.has_operating_system) {
        log_debug("Cannot write the Os info as data is already present");
    } else {
        log_debug("write the Os info");
        insert(operating_system_element(identify_operating_system()));
    }
    if (!inventory.has_bios)
        insert(bios_device_element());
    // The completed inventory always exists for the validation, also when
    // nothing had to be inserted: then it is a plain copy.
    if (base != kSystemInventoryFile && insert_inventory_fragment("", base))
        log_debug("Failed to write {}", kSystemInventoryFile);
}

} // namespace

std::string status_document(const char *root, const char *label, const std::string &result_line)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") + "<" + root + " lang=\"en\">" +
           "<SPStatus result = \"true\">" + "<Message id=\"0\">" + "\"" + label + " Execution: " + result_line + "\"" +
           "</Message>" + "</SPStatus>" + "</" + root + ">";
}

namespace {

// Whether the inventory's document may be read: not cut by the run and not
// larger than a result document may be. When not, the reason is kept.
bool document_readable(InventoryRun &run, const std::string &folder)
{
    if (run.document_cut)
        return false;
    if (run.result_file.empty())
        return true;
    // A document the run wrote from a command's output counts as large as
    // the output it read (decoding can make the written text longer: UTF-16
    // of other scripts, or each ill-formed byte as a replacement character);
    // an output over the bound was cut and is never written.
    if (std::string line = run.document_from_output ? std::string() : oversized_document_line(folder, run.result_file);
        !line.empty()) {
        run.reasons.push_back(std::move(line));
        return false;
    }
    return true;
}

// The end of an inventory whose document is not read: a failure with the
// reasons kept, never a verdict.
InventoryResult inventory_not_read(InventoryRun &run)
{
    log_debug("The inventory document is not read");
    run.request.outcome_kind = 1;
    return {run.result_text, 1, std::move(run.reasons)};
}

} // namespace

InventoryResult execute_inventory(ActionInvoker &invoker, const std::string &folder,
                                  const CommandOptions &child_options)
{
    InventoryRun run(invoker.inventory);
    run.partial_success_allowed = partial_success_allowed(folder);
    run_inventory_plugin(run, folder, child_options);
    log_debug("temp_xml_data : {}", temp_xml_data_text(run.result_text, run.result_file, run.result_code));

    if (!document_readable(run, folder))
        return inventory_not_read(run);
    InventoryFacts facts;
    {
        // A document that is there but cannot be read (cut, empty, not
        // well-formed UTF-8 or UTF-16) is no inventory: its reason ends the
        // run, never what the records read before it would decide.
        std::string fault;
        const InventoryInfo inventory = read_inventory_result(run.result_file, fault);
        if (!fault.empty()) {
            run.reasons.push_back(unread_document_line(folder, run.result_file, fault));
            return inventory_not_read(run);
        }
        // A failed inventory ends here.
        if (!inventory.status.result) {
            run.request.outcome_kind = 1;
            if (!inventory.status.messages.empty())
                log_package("{}", LogLines{inventory.status.messages.front().text});
            return {run.result_text, run.result_code, std::move(run.reasons)};
        }
        facts = inventory_facts(inventory);
    }
    log_inventory_document(folder + "/" + run.result_file);
    complete_system_inventory(facts, run.result_file);
    return {run.result_text, run.result_code, std::move(run.reasons)};
}
