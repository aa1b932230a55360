/*
 * Checks an update package against the system it runs on and records the outcome as validation.xml
 * plus a message for the user. The ActionInvoker context carries the state: the system, operating
 * system and device checks read the loaded documents from it and store flags and lists there, and
 * those decide how far the document goes. The checks run in a fixed order and the first failure
 * ends them, yet success and failure both pass through finish, which writes the document, logs it
 * and returns the code with the message.
 */
#include "cm_action_invoker/cm_validation_module.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "cm_action_invoker/dependency_check.h"
#include "cm_context_evaluator/update.h"
#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "identity/identity_services.h"

namespace {

// ---------------------------------------------------------------------------
// Document writing: two-blank indentation, line feeds, escaped values and
// empty elements written as "<X a="v" />".

using Attrs = std::vector<std::pair<const char *, std::string>>;

// Builds the document as one string. A line break goes before each element, not after it, so the
// text ends without one. Calls to open and close must balance: a close at depth 0 would turn the
// negative depth into a huge blank count, and the append in line() would throw.
class DocWriter {
public:
    DocWriter() { out_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"; }

    void open(const char *name, const Attrs &attrs = {})
    {
        line();
        out_ += '<';
        out_ += name;
        attributes(attrs);
        out_ += '>';
        // Raised after the opening tag is written, so that the children, not the tag itself, are
        // indented by two more blanks.
        ++depth_;
    }
    void empty(const char *name, const Attrs &attrs = {})
    {
        line();
        out_ += '<';
        out_ += name;
        attributes(attrs);
        out_ += " />";
    }
    void text_element(const char *name, const std::string &text)
    {
        // An empty text gives the short form, for example <Message />, instead of an opening and
        // closing pair.
        if (text.empty()) {
            empty(name);
            return;
        }
        line();
        out_ += '<';
        out_ += name;
        out_ += '>';
        // The text stays on the line of its tags, because a break or indentation put inside the
        // element would become part of its value.
        out_ += textcodec::xml_escape(text);
        out_ += "</";
        out_ += name;
        out_ += '>';
    }
    void close(const char *name)
    {
        // Lowered before the line is started, which puts the closing tag in the same column as its
        // opening tag.
        --depth_;
        line();
        out_ += "</";
        out_ += name;
        out_ += '>';
    }
    // Moves the text out, so the writer is not to be used after this call.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    int depth_ = 0;

    void line()
    {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    void attributes(const Attrs &attrs)
    {
        for (const auto &[n, v] : attrs) {
            out_ += ' ';
            out_ += n;
            out_ += "=\"";
            // Quotes would end the attribute value, and an XML reader turns raw line breaks and
            // tabs in an attribute into blanks; they are handed over here as additional characters
            // to escape. Element texts do not need this.
            out_ += textcodec::xml_escape(v, "\"\n\r\t");
            out_ += '"';
        }
    }
};

void qualification(DocWriter &w, const std::string &text)
{
    w.open("Validation", {{"result", "false"}, {"type", "qualification"}});
    w.text_element("Message", text);
    w.close("Validation");
}

// Drops the whole leading run of '0' and 'x' characters, not just one prefix: "0x1028" becomes
// "1028", "0x0040" becomes "40", and an id made up of zeros becomes an empty string.
std::string strip_leading_0x_chars(const std::string &id)
{
    std::size_t i = 0;
    while (i < id.size() && (id[i] == '0' || id[i] == 'x'))
        ++i;
    return id.substr(i);
}

std::string first_display_text(const PackageDevice &d) { return d.displays.empty() ? std::string() : d.displays.front().text; }

// Sums up all matched pairs in one number for the document: -1 without pairs, 1 when at least one
// installed version is older than the package, 4 for a mix of same and newer, 2 when all are the
// same, 3 when all are newer. One older device outweighs the rest, so installed versions that are
// older, same and newer together still give 1.
std::int8_t target_compare_state(const ActionInvoker &inv)
{
    if (inv.matched_devices.empty())
        return -1;
    bool older = false, same = false, newer = false;
    for (const auto &pair : inv.matched_devices) {
        // The installed version comes first; a result of 1 then means that the package is the
        // newer one. validation_entry relies on the same argument order.
        std::int8_t c = version_compare(pair.second.version, inv.package.vendorVersion);
        older |= c == 1;
        same |= c == 0;
        newer |= c == -1;
    }
    if (older)
        return 1;
    if (same && newer)
        return 4;
    if (same)
        return 2;
    return 3;
}

// One unmet requirement: the text shown to the user and, kept apart from it, the download hint
// that add_pair_messages puts at the end of the details.
struct DependencyEntry {
    std::string text;
    std::string download;
};

// The defaults are also a real outcome: validation_entry returns them untouched for a device of
// another component type, which gives result "false", an empty type and an empty message.
struct ValidationEntry {
    bool result = false;
    std::string type;
    std::string message;
};

const char kSameVersion[] = "The version of this Update Package is the same as the currently installed version.";
const char kOlderVersion[] = "The version of this Update Package is older than the currently installed version.";
// The leading blank here and in the next text is part of the message; version_message puts the
// headline first without trimming it.
const char kNewerVersion[] = " The version of this Update Package is newer than the currently installed version.";
const char kNotInstalled[] = " No version of this Update Package is currently installed.";

// A version message: the headline, then the application, the package
// version and, when given, the installed version, each on a line of its own
// (each of them one line); some forms have a blank before each line end.
std::string version_message(const std::string &headline, const std::string &app, const std::string &package_version,
                            const std::string *installed, bool blank_before_breaks)
{
    const std::string eol = blank_before_breaks ? " \n" : "\n";
    std::string message = headline + eol + "   Software application name: " + one_line_text(app) + eol +
                          "   Package version: " + one_line_text(package_version);
    // A null pointer leaves the line out; it is passed for a device on which nothing is installed
    // yet.
    if (installed != nullptr)
        message += eol + "   Installed version: " + one_line_text(*installed);
    return message;
}

// Judges one inventory device against the package version. Result true is given just for a newer
// package, with type "install" or "info"; a same, older or non-comparable version gives false with
// type "soft". The state is the one for all pairs together and affects nothing but the blanks in
// the message.
ValidationEntry validation_entry(const InventoryDevice &d, const std::string &package_version,
                                 const std::string &package_type, std::int8_t state)
{
    ValidationEntry e;
    if (d.component_type != package_type)
        return e;
    const std::string &installed = d.version;
    const std::string &app = d.application_display;
    auto has_xa = [](const std::string &v) { return v.find('X') != std::string::npos || v.find('A') != std::string::npos; };
    // Revision types are told apart by the first character, once both versions contain an 'X' or
    // an 'A' somewhere. Installed "A05" and package "X01" stop here as a mismatch without a
    // version comparison, while "A05" and "A06" go on to it. Since both strings contain a letter,
    // neither is empty when its first character is read.
    if (has_xa(installed) && has_xa(package_version) && installed[0] != package_version[0]) {
        e.type = "soft";
        e.message = "Currently installed revision type " + one_line_text(installed) +
                    " and Update Package revision type " + one_line_text(package_version) + " do not match.";
        return e;
    }
    const std::int8_t c = version_compare(installed, package_version);
    // Under compare state 1 the same and older messages have the blanks too.
    const bool blanks = state == 1;
    if (c == 0) {
        e.type = "soft";
        e.message = version_message(kSameVersion, app, package_version, &installed, blanks);
    } else if (c == 1) {
        e.result = true;
        // An installed version of "0" stands for nothing installed, so the message names no
        // installed version.
        if (installed == "0") {
            e.type = "install";
            e.message = version_message(kNotInstalled, app, package_version, nullptr, true);
        } else {
            e.type = "info";
            e.message = version_message(kNewerVersion, app, package_version, &installed, true);
        }
    } else {
        e.type = "soft";
        e.message = version_message(kOlderVersion, app, package_version, &installed, blanks);
    }
    return e;
}

// Inventory devices by (component type, component id), in inventory order.
using TypeIdIndex = std::unordered_map<std::string, std::vector<std::size_t>>;

// The separator keeps different pairs apart: without it, type "A1" with id 2 and type "A" with id
// 12 would both give "A12".
std::string type_id_key(const std::string &type, std::uint64_t id) { return type + '\x1f' + std::to_string(id); }

// Appends the unmet requirements of one matched pair to out; nothing is appended when all are met.
// A requirement is looked up among all inventory devices, not just the matched ones, and both its
// component type and its id have to agree.
void dependency_entries(const PackageDevice &p, const InventoryDevice &pair_device,
                        const std::vector<InventoryDevice> &devices, const TypeIdIndex &index,
                        std::vector<DependencyEntry> &out)
{
    // Soft dependencies go first. The order shows in the result, since add_pair_messages quotes
    // the first entry in the message and takes the download path from the last one.
    for (bool soft : {true, false}) {
        for (const DependencyInfo &e : soft ? p.softDependencies : p.dependencies) {
            const std::string download = std::string(" DownloadPath: ") + kDownloadSiteBase + e.path;
            auto it = index.find(type_id_key(e.componentType, e.componentID));
            if (it == index.end()) {
                std::string t = "The software to be updated was not found. Install the following software, and then "
                                "retry the update. \n   Software Name: " + e.componentType;
                t += soft ? "   Required Version: " : " \n   Required Version: ";
                t += e.version;
                out.push_back({std::move(t), download});
                continue;
            }
            for (std::size_t i : it->second) {
                const InventoryDevice &d = devices[i];
                // Only 1, an installed version older than the required one, is reported; an equal
                // or newer version meets the requirement. Several devices can share one key, and
                // each outdated one adds an entry of its own.
                if (version_compare(d.version, e.version) != 1)
                    continue;
                std::string t;
                if (soft)
                    t = "The prerequisite software version for this update was not found: \n   Software Name: " +
                        pair_device.display + " \n   Current version: " + d.version + " \n   Required version: " + e.version;
                else
                    t = "The Update process cannot proceed till the following requirements are met. \n   Software Name: " +
                        e.componentType + " \n   Current version: " + d.version + " \n   Required version:  " + e.version;
                out.push_back({std::move(t), download});
            }
        }
    }
}

std::string displays_debug(const std::vector<std::pair<std::string, std::string>> &list)
{
    std::string s = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            s += ", ";
        s += "(\"" + list[i].first + "\", \"" + list[i].second + "\")";
    }
    return s + "]";
}

// The qualification text of a system the package does not support.
std::string unsupported_system_text(const ActionInvoker &inv)
{
    log_debug("Product_name : {}, Display list {}", inv.smbios.product_name, displays_debug(inv.supported_system_displays));
    // Distinct supported-system texts, in the order first seen.
    std::vector<std::string> distinct;
    // The set answers whether a text was seen, while the vector keeps the order, which a hash set
    // does not.
    std::unordered_set<std::string> seen;
    for (const auto &d : inv.supported_system_displays)
        if (seen.insert(d.second).second)
            distinct.push_back(d.second);
    std::string text = "This Update Package is not compatible with your system.";
    // Without a product name the list of supported systems is left out as well, and the text is
    // the first sentence alone.
    if (!inv.smbios.product_name.empty()) {
        text += "\n\nYour system: " + one_line_text(inv.smbios.product_name);
        if (!distinct.empty()) {
            text += "\n\nSystem(s) supported by this package: ";
            for (const auto &t : distinct)
                text += one_line_text(t) + " ";
        }
    }
    return text;
}

// Ends the document with a qualification failure.
ValidationDocument &finish_with_qualification(ValidationDocument &doc, DocWriter &w, const std::string &text)
{
    doc.message = doc.details = text;
    qualification(w, text);
    w.close("SVMValidation");
    doc.xml = w.take();
    return doc;
}

void write_operating_systems(DocWriter &w, const std::vector<OsInfo> &systems)
{
    for (const OsInfo &os : systems) {
        w.empty("OperatingSystem", {{"buildNumber", os.buildNumber},
                                    {"spMinorVersion", os.spMinorVersion},
                                    {"spMajorVersion", os.spMajorVersion},
                                    {"minorVersion", os.minorVersion},
                                    {"majorVersion", os.majorVersion},
                                    {"osArch", os.osArch},
                                    {"osVendor", os.osVendor}});
    }
}

// The message and details of the document grow with every matched pair,
// appended in place.
void add_pair_messages(ValidationDocument &doc, const ValidationEntry &entry, const std::vector<DependencyEntry> &deps)
{
    if (!deps.empty()) {
        doc.message += "\n";
        doc.message += entry.message;
        doc.message += "\n";
        doc.message += deps.front().text;
        // The details start afresh for this pair, so after the last pair they describe the latest
        // one that had unmet dependencies.
        doc.details.clear();
        for (const auto &dep : deps) {
            doc.details += dep.text;
            doc.details += "\n";
        }
        // One download path closes the list, after the line break of the last entry.
        doc.details += deps.back().download;
    } else if (doc.message.empty()) {
        doc.message = entry.message;
    } else {
        doc.message += "\n";
        doc.message += entry.message;
    }
}

// The Device element of one matched pair with its validation result.
void write_device(DocWriter &w, const InventoryDevice &d, const std::string &package_version,
                  const ValidationEntry &entry)
{
    Attrs device_attrs{{"display", d.display}};
    // A device is named by its component id when it has one; an id of 0 means there is none, and
    // the four PCI ids are written instead.
    if (d.component_id != 0) {
        device_attrs.push_back({"componentID", std::to_string(d.component_id)});
    } else {
        device_attrs.push_back({"vendorID", strip_leading_0x_chars(d.vendor_id)});
        device_attrs.push_back({"deviceID", strip_leading_0x_chars(d.device_id)});
        device_attrs.push_back({"subVendorID", strip_leading_0x_chars(d.subsystem_vendor_id)});
        device_attrs.push_back({"subDeviceID", strip_leading_0x_chars(d.subsystem_device_id)});
    }
    w.open("Device", device_attrs);
    w.open("Application", {{"display", d.application_display}, {"version", d.version}, {"componentType", d.component_type}});
    w.empty("Package", {{"version", package_version}});
    w.close("Application");
    w.open("Validation", {{"result", entry.result ? "true" : "false"}, {"type", entry.type}});
    w.text_element("Message", entry.message);
    w.close("Validation");
    w.close("Device");
}

}  // namespace

// Builds the document from the flags and lists that the checks left in the context, without
// running a check itself. An invalid system ends it before the operating systems, and an invalid
// operating system before the devices. With both flags true and no matched pair, the document
// still has its device part, with no Device element and a TargetCompareState of -1.
ValidationDocument build_validation_xml(const ActionInvoker &inv)
{
    ValidationDocument doc;
    DocWriter w;
    w.open("SVMValidation", {{"lang", "en"}});
    w.empty("System", {{"systemID", inv.smbios.system_id}});
    if (!inv.system_valid)
        return finish_with_qualification(doc, w, unsupported_system_text(inv));
    write_operating_systems(w, inv.valid_operating_systems);
    if (!inv.os_valid)
        return finish_with_qualification(
            doc, w, "This Update Package cannot be executed under the current operating system.");

    doc.has_device_part = true;
    // Needed before the loop, because the layout of each pair's message depends on the state of
    // all pairs.
    const std::int8_t state = target_compare_state(inv);
    const std::string &package_version = inv.package.vendorVersion;
    const auto &devices = inv.inventory_info.devices;
    // Built once for the loop below, so that each dependency is a hash look-up instead of a walk
    // through the inventory. It holds positions in devices, which stays unchanged meanwhile.
    TypeIdIndex index;
    for (std::size_t i = 0; i < devices.size(); ++i)
        index[type_id_key(devices[i].component_type, devices[i].component_id)].push_back(i);

    for (const auto &[p, d] : inv.matched_devices) {
        doc.device_results.push_back(DeviceResult{first_display_text(p), d.application_display, package_version, d.version});
        std::vector<DependencyEntry> deps;
        dependency_entries(p, d, devices, index, deps);
        const ValidationEntry entry = validation_entry(d, package_version, inv.package.componentType, state);
        // The deps must be complete at this point, as they decide the form of the message. The
        // Device element written next carries entry.message alone, without the dependency texts.
        add_pair_messages(doc, entry, deps);
        write_device(w, d, package_version, entry);
    }
    w.text_element("TargetCompareState", std::to_string(state));
    w.close("SVMValidation");
    doc.xml = w.take();
    return doc;
}

// A file that cannot be created or written is logged and nothing more: message and details are
// returned all the same, and the logger still gets its device list.
std::pair<std::string, std::string> write_validation_xml(const ActionInvoker &invoker)
{
    log_debug("Validation xml Creation");
    ValidationDocument doc = build_validation_xml(invoker);
    switch (write_document("validation.xml", doc.xml)) {
    case DocumentWrite::NotCreated:
        log_debug("Failed to create validation.xml: {}", std::strerror(errno));
        break;
    case DocumentWrite::WriteFailed:
        log_debug("Failed to write validation.xml: {}", std::strerror(errno));
        break;
    case DocumentWrite::Written:
        break;
    }
    // An empty list replaces the old one too, when the device part was reached without matched
    // pairs. Without a logger state the results are dropped.
    if (doc.has_device_part) {
        if (LoggerState *state = logger_state())
            state->device_results = std::move(doc.device_results);
    }
    return {std::move(doc.message), std::move(doc.details)};
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// Common end of a validation run, passed or failed. The code is handed through unchanged; the
// document has no influence on it.
std::pair<std::uint8_t, std::string> finish(ActionInvoker &inv, std::uint8_t code)
{
    auto [message, details] = write_validation_xml(inv);
    // The file is read back, so the support log gets what is on disk rather than the text held in
    // memory.
    auto content = read_file_bytes("validation.xml");
    if (auto *text = std::get_if<std::string>(&content))
        log_support_text(document_log_text(std::move(*text)), true);
    else
        log_debug("Failed to read validation.xml {}", std::get<std::error_code>(content).message());
    if (!details.empty())
        log_support_text(details, true);
    return {code, std::move(message)};
}

// Ends a run whose system, operating system or device check failed, with code 5. The message comes
// from the document, which is built from whatever the checks had stored up to then.
std::pair<std::uint8_t, std::string> fail(ActionInvoker &inv)
{
    log_debug("Validation error ");
    return finish(inv, 5);
}

// Narrows the inventory to the requested devices and keeps their order. An empty request list
// means no filter, not an empty result. Only the device's side is lowered before the comparison,
// so the entries of vec_fqdd have to be in lower case already.
void fqdd_filter(ActionInvoker &inv)
{
    if (inv.vec_fqdd.empty())
        return;
    log_debug("vec_fqdd list {}", inv.vec_fqdd.size());
    std::unordered_set<std::string> wanted(inv.vec_fqdd.begin(), inv.vec_fqdd.end());
    std::vector<InventoryDevice> kept;
    for (InventoryDevice &d : inv.inventory_info.devices) {
        std::string lowered = lowercase_text(d.fqdd);
        if (wanted.count(lowered) != 0) {
            log_debug("Filter fqdd_device {}", lowered);
            kept.push_back(std::move(d));
        }
    }
    // Replaces the list whose kept elements were moved from above; a filter that matches nothing
    // leaves an empty device list.
    inv.inventory_info.devices = std::move(kept);
}

// Compares the system id with the models of each supported brand and stops at the first brand that
// fits. A package that lists no systems passes at once, with inv.system_valid left as it is. The
// display texts gathered on the way feed the message for an unsupported system.
bool check_system(ActionInvoker &inv)
{
    const PackageInfo &pkg = inv.package;
    if (pkg.supportedSystems.empty())
        return true;
    if (inv.smbios == SMBIOSInformation{}) {
        log_debug("Bios info not available");
        return false;
    }
    if (pkg == PackageInfo{}) {
        log_debug("Package.xml info not available");
        return false;
    }
    std::string system_id = inv.smbios.system_id;
    // A "0x" prefix is removed from the system's id but not from the model ids, so "0x0A12"
    // matches a model written "0A12". Letter case counts.
    if (system_id.rfind("0x", 0) == 0)
        system_id = system_id.substr(2);
    for (const BrandInfo &brand : pkg.supportedSystems) {
        // A brand without models covers all systems, so it matches before any id is compared.
        bool matched = brand.models.empty();
        for (const ModelInfo &m : brand.models)
            matched = matched || m.systemID == system_id;
        // Gathered before the match is acted on; when no brand fits, the list therefore holds the
        // texts of all brands and their models.
        for (const DisplayText &d : brand.displays)
            inv.supported_system_displays.emplace_back(d.lang, d.text);
        for (const ModelInfo &m : brand.models)
            for (const DisplayText &d : m.displays)
                inv.supported_system_displays.emplace_back(d.lang, d.text);
        if (matched) {
            log_debug("System Validation Successfull");
            inv.system_valid = true;
            return true;
        }
        inv.system_valid = false;
    }
    return false;
}

// True when both the inventory and package.xml were read; logs each one
// that is missing.
bool have_inventory_and_package(const ActionInvoker &inv)
{
    const bool no_inventory = inv.inventory_info == InventoryInfo{};
    const bool no_package = inv.package == PackageInfo{};
    if (no_inventory)
        log_debug("inventory info not available");
    if (no_package)
        log_debug("Package.xml info not available");
    return !no_inventory && !no_package;
}

// 0 passed, 1 failed (document to be written with code 5).
bool check_os(ActionInvoker &inv)
{
    if (!have_inventory_and_package(inv)) {
        log_debug("os Validation Failed");
        return false;
    }
    const auto &supported = inv.package.supportedOperatingSystems;
    if (supported.empty()) {
        log_debug("OS info not available in package xml");
        return true;
    }
    if (inv.inventory_info.operating_systems.empty()) {
        log_debug("OS info not available in inv xml");
        log_debug("os Validation Failed");
        return false;
    }
    // The first operating system of the inventory is the one compared; further ones are ignored.
    const OsInfo &sys = inv.inventory_info.operating_systems.front();
    log_debug("get_valid_os() - begin");
    // Stays true once an entry has passed the architecture test, so that test is skipped for the
    // entries after it.
    bool arch_accepted = false;
    std::vector<OsInfo> valid;
    const std::string sys_version = sys.majorVersion + "." + sys.minorVersion;
    const std::string sys_sp = sys.spMajorVersion + "." + sys.spMinorVersion;
    for (const OsInfo &p : supported) {
        if (!arch_accepted) {
            if ((p.osArch == "na" && sys.osArch == "x86") || sys.osArch == "na" || sys.osArch == p.osArch) {
                arch_accepted = true;
            } else {
                log_debug("get_valid_os() - Os arch check failed");
                continue;
            }
        }
        if (p.osVendor != sys.osVendor) {
            log_debug("get_valid_os() - Os vendor check failed");
            continue;
        }
        const std::string p_version = p.majorVersion + "." + p.minorVersion;
        const std::string p_sp = p.spMajorVersion + "." + p.spMinorVersion;
        // An entry fits by version, build number and service pack, or as a wildcard when its
        // version and service pack both read "0.0". A wildcard entry still has to get past the
        // vendor test above.
        if ((sys_version == p_version && sys.buildNumber == p.buildNumber && sys_sp >= p_sp) ||
            (p_version == "0.0" && p_sp == "0.0"))
            valid.push_back(p);
    }
    log_debug("get_valid_os() - end");
    if (valid.empty()) {
        inv.os_valid = false;
        log_debug("os Validation Failed");
        return false;
    }
    log_debug("OS Validation Successfull");
    inv.valid_operating_systems = std::move(valid);
    return true;
}

// Pairs inventory devices with package devices and stores the pairs in inv.matched_devices, which
// is left alone on failure. One match is enough to pass; inventory devices without a match are
// skipped. A package device may appear in several pairs.
bool check_devices(ActionInvoker &inv)
{
    if (!have_inventory_and_package(inv))
        return false;

    // For every inventory device the first package device (in document
    // order) that matches it: by PCI identity (letter case ignored), by equal
    // non-zero component ids, or by equal unique identifiers when one of the
    // component ids is 0. The look-ups keep the first package device per key.
    const auto &pkg_devices = inv.package.supportedDevices;
    // Four tables replace a nested walk through the package for each inventory device. The values
    // are positions in pkg_devices, so comparing two of them tells which device comes first in the
    // document. emplace leaves an existing key alone, and that is what keeps the first device.
    std::unordered_map<std::string, std::size_t> by_pci;
    std::unordered_map<std::uint64_t, std::size_t> by_id;
    std::unordered_map<std::string, std::size_t> by_uid_any;
    std::unordered_map<std::string, std::size_t> by_uid_zero_id;
    // About one key per package device: the tables are sized once.
    by_pci.reserve(pkg_devices.size());
    by_id.reserve(pkg_devices.size());
    for (std::size_t i = 0; i < pkg_devices.size(); ++i) {
        const PackageDevice &p = pkg_devices[i];
        for (const PciInfo &pci : p.pciInfos)
            by_pci.emplace(upper_ascii(pci_key(pci)), i);
        if (p.componentID != 0)
            by_id.emplace(p.componentID, i);
        if (!p.uniqueIdentifiers.empty()) {
            by_uid_any.emplace(p.uniqueIdentifiers, i);
            // Separate table for inventory devices that have a component id of their own: for them
            // an equal unique identifier counts just when the package device has id 0. With
            // by_uid_any, two different non-zero ids could be paired.
            if (p.componentID == 0)
                by_uid_zero_id.emplace(p.uniqueIdentifiers, i);
        }
    }
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // At most one pair per inventory device: sized once, so that no pair is
    // moved as the list grows.
    std::vector<std::pair<PackageDevice, InventoryDevice>> pairs;
    pairs.reserve(inv.inventory_info.devices.size());
    for (const InventoryDevice &d : inv.inventory_info.devices) {
        std::size_t best = none;
        const char *how = nullptr;
        // Keeps the lowest position offered. If PCI identity finds device 4 and the component id
        // finds device 2, device 2 wins; if both find device 4, the first line offered stays, so
        // the order of the calls below decides which match is logged.
        auto consider = [&](std::size_t i, const char *line) {
            if (i < best || (i == best && how == nullptr)) {
                best = i;
                how = line;
            }
        };
        if (auto it = by_pci.find(upper_ascii(pci_key(d))); it != by_pci.end())
            consider(it->second, "PCI Info validation successful");
        // An id of 0 means no id, so it is never looked up in by_id; such a device may match any
        // package device with the same unique identifier.
        if (d.component_id != 0) {
            if (auto it = by_id.find(d.component_id); it != by_id.end())
                consider(it->second, "component validation successful");
            if (!d.unique_identifier.empty())
                if (auto it = by_uid_zero_id.find(d.unique_identifier); it != by_uid_zero_id.end())
                    consider(it->second, "unique Identifier validation successful");
        } else if (!d.unique_identifier.empty()) {
            if (auto it = by_uid_any.find(d.unique_identifier); it != by_uid_any.end())
                consider(it->second, "unique Identifier validation successful");
        }
        if (best == none)
            continue;
        if (std::strcmp(how, "component validation successful") == 0)
            log_debug("pkg compId {}, inv compid {}", pkg_devices[best].componentID, d.component_id);
        else if (std::strcmp(how, "unique Identifier validation successful") == 0)
            log_debug("pkg unique Identifier {}, inv unique Identifier {}", pkg_devices[best].uniqueIdentifiers,
                      d.unique_identifier);
        log_debug("{}", how);
        pairs.emplace_back(pkg_devices[best], d);
    }
    if (pairs.empty()) {
        log_debug("Device Validation unSuccessfull");
        return false;
    }
    log_debug("Device Validation Successfull");
    inv.matched_devices = std::move(pairs);
    return true;
}

}  // namespace

// The order of the steps matters. The filter comes first because the device check and the
// dependency texts use the reduced inventory. The package's absence is noticed in check_os, since
// a package without systems passes check_system. Once the three checks pass, the code comes from
// dependency_check, which runs before finish writes the document.
std::pair<std::uint8_t, std::string> validate_loaded_package(ActionInvoker &inv)
{
    fqdd_filter(inv);
    if (!check_system(inv)) {
        log_debug("System Validation Failed");
        return fail(inv);
    }
    if (!check_os(inv))
        return fail(inv);
    if (!check_devices(inv))
        return fail(inv);
    return finish(inv, dependency_check(inv));
}

// A file that cannot be read does not end the run here: it is logged and its part of the context
// stays as it was. The checks afterwards find the gap and turn it into a failure, so a validation
// document is attempted in that case too.
std::pair<std::uint8_t, std::string> validate_package(ActionInvoker &inv)
{
    log_debug("package validation started");
    auto pkg = read_package_xml("package.xml");
    if (auto *p = std::get_if<PackageInfo>(&pkg))
        inv.package = std::move(*p);
    else
        log_debug("Failed to open file with error {}", std::get<std::error_code>(pkg).message());
    auto sp = read_inventory_xml("sp_inv.xml");
    if (auto *i = std::get_if<InventoryInfo>(&sp))
        inv.inventory_info = std::move(*i);
    else
        log_debug("Failed to open file with error {}", std::get<std::error_code>(sp).message());
    // Has to come before the read below, which expects smbios_inv.xml in the working directory.
    ensure_smbios_inventory();
    auto sm = read_smbios_inventory("smbios_inv.xml");
    if (auto *s = std::get_if<SMBIOSInformation>(&sm)) {
        inv.smbios = std::move(*s);
        log_debug("{}", LogLines{debug_form(inv.smbios)});
    } else {
        log_debug("Failed to open file with error {}", std::get<std::error_code>(sm).message());
    }
    return validate_loaded_package(inv);
}
