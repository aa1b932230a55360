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
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "identity/identity_services.h"

namespace {

constexpr const char *kInventoryRootEnd = "</SVMInventory>";

// Characters written as entities in attribute values, besides & < >.
constexpr std::string_view kAttr = "\"'";

bool read_whole_file(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        return false;
    text = s.str();
    return true;
}

std::string debug_quoted(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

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

std::string decode_lossy_utf8(const std::vector<std::uint8_t> &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        unsigned char c = bytes[i];
        std::size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = bytes[i + k];
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (ok) {
            out.append(reinterpret_cast<const char *>(&bytes[i]), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string wait_status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *abbrev = sigabbrev_np(sig);
        std::string text = "signal: " + std::to_string(sig);
        if (abbrev != nullptr)
            text += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return "unrecognized wait status: " + std::to_string(status);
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
    if (!read_whole_file(source, text))
        return std::error_code(errno ? errno : EIO, std::generic_category());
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

void write_output_file(const std::string &text, const std::string &name)
{
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    log_debug("The Output file is: {}", name);
    log_debug("The message string is: ");
    log_debug("{}", text);
    bool written = write_all(fd, text);
    if (::close(fd) != 0)
        written = false;
    if (!written)
        log_debug("Write to Output.xml file failed");
}

OsFacts identify_operating_system(const std::string &root)
{
    OsFacts facts{"Linux", "Unknown", "unknown bitness"};

    struct utsname u;
    if (::uname(&u) == 0) {
        const std::string m = u.machine;
        if (m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "ppc64" || m == "s390x" ||
            m == "riscv64" || m == "loongarch64")
            facts.bitness = "64-bit";
        else if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m.rfind("arm", 0) == 0)
            facts.bitness = "32-bit";
    }
    if (facts.bitness == "unknown bitness")
        facts.bitness = sizeof(void *) == 8 ? "64-bit" : sizeof(void *) == 4 ? "32-bit" : facts.bitness;

    std::string base = root;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    std::string text;
    if (!read_whole_file(base + "/etc/os-release", text) && !read_whole_file(base + "/usr/lib/os-release", text))
        return facts;

    std::string id, version_id, build_id, name;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        std::string key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        if (key == "ID")
            id = value;
        else if (key == "VERSION_ID")
            version_id = value;
        else if (key == "BUILD_ID")
            build_id = value;
        else if (key == "NAME")
            name = value;
    }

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
    for (const auto &[key, display] : names) {
        if (id == key) {
            facts.type_name = display;
            break;
        }
    }

    static const char *rolling[] = {"arch", "archarm", "artix", "endeavouros", "garuda", "gentoo",
                                    "manjaro", "opensuse-tumbleweed", "solus", "mabox"};
    bool is_rolling = false;
    for (const char *r : rolling)
        if (id == r)
            is_rolling = true;

    if (is_rolling && (version_id.empty() || !all_digits(version_id.substr(0, version_id.find('.'))))) {
        facts.version = "Rolling Release";
        if (!build_id.empty())
            facts.version += " (" + build_id + ")";
    } else if (!version_id.empty()) {
        // Numeric versions as major.minor.patch; anything else as reported.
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
        if (numeric) {
            parts.resize(3, "0");
            facts.version = std::to_string(std::stoul(parts[0])) + "." + std::to_string(std::stoul(parts[1])) +
                            "." + std::to_string(std::stoul(parts[2]));
        } else {
            facts.version = version_id;
        }
    }
    return facts;
}

std::string operating_system_element(const OsFacts &facts)
{
    return "<OperatingSystem osVendor=\"" + xml_escape(facts.type_name, kAttr) + "\" osArch=\"" + xml_escape(facts.bitness, kAttr) +
           "\" osMajorVersion=\"" + xml_escape(facts.version, kAttr) + "\"/>";
}

std::string temp_xml_data_text(const std::string &text, const std::string &file, std::uint8_t code)
{
    return "(" + debug_quoted(text) + ", " + debug_quoted(file) + ", " + std::to_string(code) + ")";
}

std::pair<std::string, std::uint8_t> execute_inventory(ActionInvoker &invoker, const std::string &folder,
                                                       const CommandOptions &child_options)
{
    ActionRequest &request = invoker.inventory;
    std::string result_text;
    std::string result_file;
    std::uint8_t result_code = 1;

    // 1. Driver and application packages treat exit code 1 as a partial success.
    bool driver_package = false;
    bool application_package = false;
    {
        auto package = read_package_xml(folder + "/package.xml");
        if (auto *info = std::get_if<PackageInfo>(&package)) {
            driver_package = info->componentType == "DRVR";
            application_package = info->componentType == "APAC";
        }
    }

    auto config = read_rvx_config(folder);
    if (!config) {
        log_debug("Parsing RVXConfig.xml");
    } else {
        log_debug("Parsing RVXConfig.xml Success");
        log_debug("RVXConfig file is valid");
        const PluginConfig &plugin = config->inventory_plugin;

        // 3. The command: passthrough text or the configured command.
        std::string command;
        bool redirect_found = false;
        const bool passthrough = !request.passthrough.empty();
        const std::string output_name = plugin.cli_to_file.output;
        if (passthrough) {
            command = plugin.startfile + " " + request.passthrough;
            log_debug("Pass through is enabled. {}", command);
        } else {
            command = cut_at_redirect(plugin.cli_to_file.command, request.redirect_tokens, redirect_found);
            log_debug("Pass through is not enabled. {} {}", command, output_name);
        }

        // 4. Time limit.
        const std::uint64_t limit = action_time_limit(plugin.timeout, request, "inv");

        log_debug("{}", command);
        if (command.empty()) {
            log_debug("Inv xml not Found");
        } else {
            // 6. Run it.
            CommandOutcome outcome = execute_command(command, folder, limit, child_options);
            request.outcome_kind = static_cast<std::uint32_t>(outcome.kind);
            const std::string output = decode_lossy_utf8(outcome.stdout_data);
            std::string result_line = "Return code: " + std::to_string(request.outcome_kind) +
                                      "\tExit code: " + wait_status_text(outcome.status);

            // 7. Captured output.
            if (output.size() >= 2) {
                if (redirect_found && write_child_output(output_name, output) == OutputWrite::WriteFailed)
                    log_debug("Write to {} file failed", output_name);
                result_line += "\tResultant String: " + output;
            }

            // 8. Result code, only for a child that exited.
            const bool exited = outcome.kind == CommandOutcomeKind::Completed && WIFEXITED(outcome.status);
            if (exited) {
                const int exit_code = WEXITSTATUS(outcome.status);
                if (passthrough) {
                    result_code = 0;
                    log_debug("Passthrough Exit Code : {}", exit_code);
                } else if (exit_code == 1 && (driver_package || application_package)) {
                    result_code = 0;
                    log_debug("inventory Exit Code : Partial Failure {}", exit_code);
                } else {
                    struct stat st;
                    if (::stat(output_name.c_str(), &st) != 0) {
                        result_code = 1;
                        request.outcome_kind = 1;
                    } else {
                        result_code = 0;
                    }
                    log_debug("Inventory Exit Code : {}", result_code);
                }
            }

            // 9. Result data by the outcome kind.
            log_debug("{}", result_line);
            result_file = passthrough ? std::string() : output_name;
            switch (outcome.kind) {
            case CommandOutcomeKind::TimedOut:
                log_debug("Inventory Timedout");
                break;
            case CommandOutcomeKind::Completed:
                log_debug("Inventory success. Populating the data");
                if (passthrough) {
                    if (!output.empty()) {
                        result_text = output;
                    } else {
                        result_text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") +
                                      "<SVMInventory lang=\"en\">" + "<SPStatus result = \"true\">" +
                                      "<Message id=\"0\">" + "\"Inventory Execution: " + result_line + "\"" +
                                      "</Message>" + "</SPStatus>" + "</SVMInventory>";
                    }
                    write_output_file(result_text, kOutputFile);
                    result_file = kOutputFile;
                } else {
                    result_text = result_line;
                }
                break;
            case CommandOutcomeKind::NotStarted:
                break;
            }
        }
    }

    // 10.
    log_debug("temp_xml_data : {}", temp_xml_data_text(result_text, result_file, result_code));

    // 11. The inventory document.
    InventoryInfo inventory;
    {
        auto read = result_file.empty() ? std::variant<InventoryInfo, std::error_code>(
                                              std::error_code(ENOENT, std::generic_category()))
                                        : read_inventory_xml(result_file);
        if (auto *info = std::get_if<InventoryInfo>(&read)) {
            inventory = std::move(*info);
            log_debug("Parsed inv.xml file");
        } else {
            log_debug("Failed to open inv.xml file");
        }
    }

    // 12. A failed inventory ends here.
    if (!inventory.status.result) {
        request.outcome_kind = 1;
        if (!inventory.status.messages.empty())
            log_package("{}", inventory.status.messages.front().text);
        return {result_text, result_code};
    }

    // 13. The document into the logs.
    std::string document;
    if (!read_whole_file(folder + "/" + result_file, document))
        document.clear();
    log_support(false, "{}", document);
    log_debug("{}", document);
    if (LoggerState *state = logger_state())
        state->inventory_text += document;

    // 14. Completion into sp_inv.xml.
    std::string base = result_file;
    auto insert = [&base](const std::string &fragment) {
        if (!insert_inventory_fragment(fragment, base))
            base = kSystemInventoryFile;
    };

    if (inventory.devices.empty()) {
        SMBIOSInformation facts;
        bool readable = false;
        std::string system_id;
        if (smbios_facts(facts, readable) && readable)
            system_id = facts.system_id;
        insert("<System systemID=\"" + xml_escape(system_id, kAttr) + "\"></System>");
    }

    if (!inventory.operating_systems.empty()) {
        log_debug("Cannot write the Os info as data is already present");
    } else {
        log_debug("write the Os info");
        insert(operating_system_element(identify_operating_system()));
    }

    bool has_bios = false;
    for (const auto &device : inventory.devices) {
        if (device.component_type == "BIOS") {
            has_bios = true;
            log_debug("BIOS info is populated");
            break;
        }
    }
    if (!has_bios) {
        SMBIOSInformation facts;
        bool readable = false;
        std::string bios_version;
        if (smbios_facts(facts, readable))
            bios_version = (!readable || facts.bios_version.empty()) ? std::string("unknown") : facts.bios_version;
        insert("<Device componentID=\"159\" display=\"BIOS\"><Display>\"BIOS\"</Display>"
               "<Application componentType=\"BIOS\" version=\"" +
               xml_escape(bios_version, kAttr) + "\" display=\"BIOS\" impactsTPMmeasurements=\"TRUE\" /></Device>");
    }

    // The completed inventory always exists for the validation, also when
    // nothing had to be inserted: then it is a plain copy.
    if (base != kSystemInventoryFile && insert_inventory_fragment("", base))
        log_debug("Failed to write {}", kSystemInventoryFile);

    return {result_text, result_code};
}
