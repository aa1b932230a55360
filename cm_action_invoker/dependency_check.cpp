/*
 * Orders version texts part by part and decides whether the dependencies a package declares are
 * met by the system's inventory. dependency_check builds an InventoryIndex once, walks the
 * package's supported devices, and passes the dependencies of each device found in the inventory
 * to entry_satisfied. That tests the platform, then the operating system, then calls
 * device_and_version, which collects candidate devices through the index and judges their versions
 * with version_compare. The index holds positions in the inventory's device vector, so that vector
 * must stay unchanged while the index is in use. The outcome is a status code; the details go to
 * the debug log.
 */
#include "cm_action_invoker/dependency_check.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_logger/logger.h"

namespace {

// Code point ranges of the Unicode number categories (Nd, Nl, No).
constexpr std::uint32_t kNumericRanges[][2] = {
    {0x30, 0x39}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9},
    {0x966, 0x96F}, {0x9E6, 0x9EF}, {0x9F4, 0x9F9}, {0xA66, 0xA6F}, {0xAE6, 0xAEF}, {0xB66, 0xB6F},
    {0xB72, 0xB77}, {0xBE6, 0xBF2}, {0xC66, 0xC6F}, {0xC78, 0xC7E}, {0xCE6, 0xCEF}, {0xD58, 0xD5E},
    {0xD66, 0xD78}, {0xDE6, 0xDEF}, {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF33}, {0x1040, 0x1049},
    {0x1090, 0x1099}, {0x1369, 0x137C}, {0x16EE, 0x16F0}, {0x17E0, 0x17E9}, {0x17F0, 0x17F9},
    {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19DA}, {0x1A80, 0x1A89}, {0x1A90, 0x1A99},
    {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49}, {0x1C50, 0x1C59}, {0x2070, 0x2070},
    {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B},
    {0x24EA, 0x24FF}, {0x2776, 0x2793}, {0x2CFD, 0x2CFD}, {0x3007, 0x3007}, {0x3021, 0x3029},
    {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3248, 0x324F}, {0x3251, 0x325F},
    {0x3280, 0x3289}, {0x32B1, 0x32BF}, {0xA620, 0xA629}, {0xA6E6, 0xA6EF}, {0xA830, 0xA835},
    {0xA8D0, 0xA8D9}, {0xA900, 0xA909}, {0xA9D0, 0xA9D9}, {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59},
    {0xABF0, 0xABF9}, {0xFF10, 0xFF19}, {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5},
    {0x104A0, 0x104A9}, {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48},
    {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959},
    {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

// The binary search looks at a single range, so the table must stay sorted by range start and free
// of overlaps.
bool is_unicode_numeric(std::uint32_t cp)
{
    if (cp >= '0' && cp <= '9')
        return true;
    // Finds the first range that starts after cp, which leaves the range before it as the only one
    // that can hold cp. For 0x665 the search stops at 0x6F0, the step back gives 0x660 to 0x669,
    // and the answer is true; 0x66A lands on the same range and fails the end test.
    auto it = std::upper_bound(std::begin(kNumericRanges), std::end(kNumericRanges), cp,
                               [](std::uint32_t v, const std::uint32_t(&range)[2]) { return v < range[0]; });
    if (it == std::begin(kNumericRanges))
        return false;
    --it;
    return cp <= (*it)[1];
}

// An empty part passes because the loop does not run, and part_value then makes it 0, so "1..2"
// and "1.0.2" agree part by part.
bool is_numeric_part(std::string_view part)
{
    // An ill-formed sequence is U+FFFD, which is no numeral.
    for (std::size_t i = 0; i < part.size();) {
        const textcodec::Utf8Step step = textcodec::next_utf8(part, i);
        if (!is_unicode_numeric(step.codePoint))
            return false;
        i += step.length;
    }
    return true;
}

// A signed 64-bit decimal; 0 when the part is empty, too large or holds
// numerals other than the ASCII digits.
std::int64_t part_value(std::string_view part)
{
    if (part.empty())
        return 0;
    std::int64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return 0;
        int d = c - '0';
        // Tests before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a digit 7 still fits and gives INT64_MAX, while a digit 8 lowers the
        // limit to 922337203685477579 and the part becomes 0.
        if (v > (INT64_MAX - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    return v;
}

// Empty parts are kept: "1.2-3" gives 1, 2 and 3, and an empty text gives one empty part. The
// parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split_version(std::string_view v)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        // The index runs one past the last character, so the end of the text closes the last part
        // just as a separator would.
        if (i == v.size() || v[i] == '.' || v[i] == '_' || v[i] == '-') {
            parts.push_back(v.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace

std::int8_t version_compare(std::string_view current, std::string_view new_version)
{
    // Only identical texts give 0; texts that merely agree part by part leave through the last
    // return.
    if (current == new_version) {
        log_debug("version_compare() - Same Version. currrent version:{}, new version:{}", current, new_version);
        log_debug("version_compare() - End");
        return 0;
    }
    std::vector<std::string_view> a = split_version(current);
    std::vector<std::string_view> b = split_version(new_version);
    static constexpr std::string_view zero = "0";
    // Missing trailing parts count as 0, and the equal lengths let the loop below index both lists
    // together. "1.2" against "1.2.1" becomes 1, 2, 0 against 1, 2, 1 and returns 1.
    while (a.size() < b.size())
        a.push_back(zero);
    while (b.size() < a.size())
        b.push_back(zero);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Values decide only when both parts are numeric, otherwise the bytes do. "10" against "9"
        // returns -1 by value, whereas "A10" against "A9" returns 1 because '1' sorts before '9'.
        if (is_numeric_part(a[i]) && is_numeric_part(b[i])) {
            std::int64_t x = part_value(a[i]);
            std::int64_t y = part_value(b[i]);
            if (x == y)
                continue;
            return x > y ? -1 : 1;
        }
        int c = a[i].compare(b[i]);  // unsigned byte order
        if (c == 0)
            continue;
        return c > 0 ? -1 : 1;
    }
    // Reached when no pair of parts differed although the texts do, as with "1.01" and "1.1".
    return -1;
}

// ---------------------------------------------------------------------------
// Dependency checks

#include <unordered_map>
#include <unordered_set>

#include "cm_action_invoker/action_invoker.h"

std::string upper_ascii(std::string text)
{
    // Explicit letter ranges keep the result independent of the current locale.
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

namespace {

// The separator keeps field borders visible: without it, device "10" with vendor "2" and device
// "1" with vendor "02" would both start with "102". The extra 3 in the reservation is for the
// three separators.
std::string pci_key(const std::string &device, const std::string &vendor, const std::string &sub_device,
                    const std::string &sub_vendor)
{
    std::string k;
    k.reserve(device.size() + vendor.size() + sub_device.size() + sub_vendor.size() + 3);
    k += device;
    k += '\x1f';
    k += vendor;
    k += '\x1f';
    k += sub_device;
    k += '\x1f';
    k += sub_vendor;
    return k;
}

}  // namespace

// Both overloads must pass the four identifiers in the same order, since keys made from package
// data are looked up among keys made from inventory devices.
std::string pci_key(const PciInfo &p) { return pci_key(p.deviceID, p.vendorID, p.subDeviceID, p.subVendorID); }

std::string pci_key(const InventoryDevice &d)
{
    return pci_key(d.device_id, d.vendor_id, d.subsystem_device_id, d.subsystem_vendor_id);
}

namespace {

// Searching backwards from position 0 is a prefix test, so "0x0A1B" becomes "0A1B" while an id
// starting with "0X" stays as it is.
std::string strip_0x(const std::string &id) { return id.rfind("0x", 0) == 0 ? id.substr(2) : id; }

bool same_os(const OsInfo &a, const OsInfo &b)
{
    return a.majorVersion == b.majorVersion && a.minorVersion == b.minorVersion &&
           a.spMajorVersion == b.spMajorVersion && a.spMinorVersion == b.spMinorVersion &&
           a.osVendor == b.osVendor && a.osArch == b.osArch && a.buildNumber == b.buildNumber;
}

// One operating-system list of a dependency against the system's first entry.
bool os_check(const std::vector<OsInfo> &list, const InventoryInfo &inv)
{
    log_debug("OS check started: ");
    // Without an inventory entry nothing can match, so a dependency that names an operating system
    // fails here.
    if (inv.operating_systems.empty())
        return false;
    const OsInfo &sys = inv.operating_systems.front();
    for (const OsInfo &os : list)
        if (same_os(os, sys))
            return true;
    return false;
}

// Look-ups over the inventory devices that the dependency checks need; built
// once per validation so that large inventories are not scanned per entry.
struct InventoryIndex {
    // Zero is left out because device_present does not accept it as an identity.
    std::unordered_set<std::uint64_t> nonzero_ids;
    // Keys as written, so the presence test of a package device by PCI data is case-sensitive,
    // unlike the look-up in zero_id_by_upper_key.
    std::unordered_set<std::string> exact_keys;
    // Positions in the device vector, ascending within each id. Devices with id 0 are listed here
    // too.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_id;
    // Holds only devices without a component id, so PCI data of a dependency finds those alone; a
    // device with an id is found through by_id.
    std::unordered_map<std::string, std::vector<std::size_t>> zero_id_by_upper_key;

    explicit InventoryIndex(const std::vector<InventoryDevice> &devices)
    {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const InventoryDevice &d = devices[i];
            if (d.component_id != 0)
                nonzero_ids.insert(d.component_id);
            exact_keys.insert(pci_key(d));
            by_id[d.component_id].push_back(i);
            if (d.component_id == 0)
                zero_id_by_upper_key[upper_ascii(pci_key(d))].push_back(i);
        }
    }
};

// Whether the inventory holds the package device itself.
bool device_present(const PackageDevice &p, const InventoryIndex &index)
{
    // PCI data, when given, decides alone and the component id is not consulted. One matching
    // identifier set is enough.
    if (!p.hasPciInfo)
        return p.componentID != 0 && index.nonzero_ids.count(p.componentID) != 0;
    for (const PciInfo &pci : p.pciInfos)
        if (index.exact_keys.count(pci_key(pci)) != 0)
            return true;
    return false;
}

// Whether one inventory device satisfies the entry's device and version test.
bool device_and_version(const DependencyInfo &e, const std::vector<InventoryDevice> &devices,
                        const InventoryIndex &index, bool soft)
{
    std::vector<std::size_t> candidates;
    if (e.hasPciInfo) {
        // A set, so that an identifier listed in both PCI lists, or twice in differing case, adds
        // its devices once.
        std::unordered_set<std::string> keys;
        for (const PciInfo &p : e.pciInfos)
            keys.insert(upper_ascii(pci_key(p)));
        for (const PciInfo &p : e.depPciInfos)
            keys.insert(upper_ascii(pci_key(p)));
        for (const std::string &k : keys) {
            auto it = index.zero_id_by_upper_key.find(k);
            if (it != index.zero_id_by_upper_key.end())
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        }
        // With a nonzero id this list cannot share a device with the PCI matches above, which all
        // have id 0, so no candidate appears twice.
        if (e.componentID != 0) {
            auto it = index.by_id.find(e.componentID);
            if (it != index.by_id.end())
                candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        }
    } else {
        auto it = index.by_id.find(e.componentID);
        if (it != index.by_id.end())
            candidates = it->second;
    }
    // The set is walked in no defined order; sorting restores inventory order, so the candidates
    // are tried and logged in a stable sequence.
    std::sort(candidates.begin(), candidates.end());
    for (std::size_t i : candidates) {
        const InventoryDevice &d = devices[i];
        if (d.component_id == 0 && e.hasPciInfo)
            log_debug("{}", soft ? "Dependent PCIInfo check successfull " : "Dependent PCIInfo device check successfull ");
        else
            log_debug(" Dependent device check successfull");
        // A result of 1 means the installed version is older than the required one: installed
        // "2.1" against required "2.10" compares 1 with 10 and is rejected. Equal or newer
        // versions pass, and an older candidate only moves the search to the next one.
        if (version_compare(d.version, e.version) == 1) {
            log_debug("{}", soft ? "vesrion compare is unsuccessfull" : " Version compare is unsuccessfull ");
            continue;
        }
        log_debug("{}", soft ? "vesrion compare is successfull" : "  Version compare is successfull");
        return true;
    }
    if (!soft)
        log_debug(" Dependent device check unsuccessfull");
    return false;
}

bool entry_satisfied(const DependencyInfo &e, bool soft, const ActionInvoker &inv, const InventoryIndex &index,
                     const std::string &system_id)
{
    log_debug("{}", soft ? "Soft dependency check" : "Hard dependency check");
    // An entry without models applies to every platform. Otherwise one model must equal the system
    // id exactly, letter case included.
    if (!e.depBrand.models.empty()) {
        bool found = false;
        for (const ModelInfo &m : e.depBrand.models)
            if (m.systemID == system_id) {
                found = true;
                break;
            }
        if (!found) {
            log_debug("Platform check failed");
            return false;
        }
    }
    if (e.operatingSystems.empty() && e.depOperatingSystems.empty()) {
        // Either list may supply the match; an empty one yields false and leaves the decision to
        // the other.
        log_debug("No OS node present under Dependency, hence considering this dependency on the current OS");
    } else if (!os_check(e.operatingSystems, inv.inventory_info) && !os_check(e.depOperatingSystems, inv.inventory_info)) {
        log_debug("Os check failed");
        return false;
    }
    return device_and_version(e, inv.inventory_info.devices, index, soft);
}

}  // namespace

std::uint8_t dependency_check(const ActionInvoker &invoker)
{
    const auto &devices = invoker.inventory_info.devices;
    InventoryIndex index(devices);
    // Only the SMBIOS side loses its "0x" prefix; the model ids are compared as the package gives
    // them.
    const std::string system_id = strip_0x(invoker.smbios.system_id);
    int device_value = 0;
    int hard_value = 0;
    int soft_value = 0;
    bool any_satisfied = false;
    for (const PackageDevice &p : invoker.package.supportedDevices) {
        if (p.dependencies.empty() && p.softDependencies.empty()) {
            log_debug("No Dependency available ");
            continue;
        }
        log_debug("device_check started ");
        // Dependencies of a device that is not in the inventory are not evaluated. This sets
        // device_value, which is logged but does not enter the returned code.
        if (!device_present(p, index)) {
            log_debug("Device check Failed");
            device_value = 1;
            continue;
        }
        // There is no early exit, so the log shows the outcome of every entry. Soft and hard
        // failures are kept in separate variables, so their order does not affect the code.
        for (bool soft : {true, false}) {
            for (const DependencyInfo &e : soft ? p.softDependencies : p.dependencies) {
                if (entry_satisfied(e, soft, invoker, index, system_id)) {
                    log_debug("{}", soft ? "soft Device dependency check successfull" : "hard Device dependency check successfull");
                    any_satisfied = true;
                    // A failure already recorded stays: a later success does
                    // not make an unmet dependency met.
                } else if (soft) {
                    log_debug("soft Device dependency check Error");
                    soft_value = 13;
                } else {
                    log_debug("Hard Device dependency check Error");
                    hard_value = 4;
                }
            }
        }
    }
    log_debug("final ret_val {}, hard_dep_result {}, soft_dependeny_result {}", device_value, hard_value, soft_value);
    // A hard failure outranks a soft one: with both recorded the code is 4, not 13.
    std::uint8_t code = hard_value == 4 ? 4 : soft_value == 13 ? 13 : 0;
    log_debug("final ret_val {}", code);
    if (any_satisfied)
        log_debug("dependency check done");
    return code;
}
