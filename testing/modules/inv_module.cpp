// Test inventory module: appends the devices its scenario file lists.
// Built once per module name; TM_NAME and TM_SCENARIO come from the build.
#include "testing/modules/record.h"
#include "testing/modules/scenario.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A hexadecimal number as the standard conversion reads it (blanks, a sign,
// an optional "0x"); 0 when the text holds none or it does not fit.
unsigned hexNumber(std::string_view text)
{
    // strtoul needs a terminated string, and a view into the middle of a longer text has no end
    // mark of its own.
    const std::string digits(text);
    char *end = nullptr;
    // strtoul leaves errno alone on success, so an old ERANGE would turn a good number into 0.
    errno = 0;
    const unsigned long value = std::strtoul(digits.c_str(), &end, 16);
    // The end pointer stays at the start when no digit was read, as with "" or "zz". Text after
    // the digits is ignored: "12zz" gives 0x12.
    if (end == digits.c_str() || errno == ERANGE)
        return 0;
    return static_cast<unsigned>(value);
}

// Builds one record on the heap and passes it to the caller, which stores the bare pointer in the
// engine's vector. Keys that are absent mostly leave the field as the constructor set it; type and
// status are the exceptions.
CDeviceInfo *makeDevice(const testmodule::Directive &d)
{
    auto *dev = new CDeviceInfo();
    const auto type = d.find("type");
    // A missing type counts as nonpci, while an unknown word sets nothing.
    if (!type || *type == "nonpci")
        dev->setDeviceType(static_cast<CDeviceInfo::eDeviceType>(2));
    else if (*type == "pci")
        dev->setDeviceType(static_cast<CDeviceInfo::eDeviceType>(1));
    if (const auto pci = d.find("pci")) {
        // Four numbers separated by ':'; missing ones are 0.
        unsigned ids[4] = {};
        std::string_view rest = *pci;
        // For "8086:1572" the first round reads 0x8086 and removes it with its colon. The second
        // finds no colon, takes the whole rest as 0x1572 and stops, leaving the last two at 0. An
        // empty piece also gives 0, and anything after a fourth number is ignored.
        for (unsigned &id : ids) {
            const size_t colon = rest.find(':');
            id = hexNumber(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
        dev->setPCIInfo(ids[0], ids[1], ids[2], ids[3]);
    }
    if (const auto value = d.find("component"))
        dev->setComponentID(std::string(*value));
    // Set even without a status key, in which case it is 0.
    dev->setStatus(d.getInt("status", 0));
    if (const auto value = d.find("version"))
        dev->setVersion(std::string(*value));
    if (const auto value = d.find("display"))
        dev->setDisplay(std::string(*value));
    if (const auto value = d.find("name"))
        dev->setDeviceName(std::string(*value));
    if (const auto value = d.find("enum"))
        dev->setEnumId(std::string(*value));
    if (const auto value = d.find("fqdd"))
        dev->setFQDDInfo(std::string(*value));
    // Asked first so that a record without msg keeps its initial message id.
    if (d.has("msg"))
        dev->setMessageID(d.getInt("msg"));
    if (const auto value = d.find("err"))
        dev->setErrorMsg(std::string(*value));
    if (const auto value = d.find("ctype"))
        dev->setComponentType(std::string(*value));
    // With apps=2 this passes app0 and app1 to the record; 0, a negative number or no key adds
    // none.
    for (int i = 0; i < d.getInt("apps", 0); ++i) {
        auto *app = new CDeviceApplicationInfo();
        app->text1 = "app" + std::to_string(i);
        dev->setApplicationInfo(app);
    }
    return dev;
}

} // namespace

// C linkage keeps the exported name plain, so it can be looked up by that name. Directives are
// carried out in file order, and words without a branch below are skipped.
extern "C" TM_EXPORT int GetSelectiveInventory(std::vector<CDeviceInfo *> &devices,
                                               std::vector<std::string> &strings,
                                               std::vector<SPCIInfo> &pcis)
{
    // The caller's vector may already hold devices. With two present and three device lines the
    // log reads before=2 after=5.
    const size_t before = devices.size();
    testmodule::forEachDirective(TM_SCENARIO, [&](const testmodule::Directive &d) {
        if (d.word() == "device") {
            devices.push_back(makeDevice(d));
        } else if (d.word() == "fill-extras") {
            // Puts one entry in each of the other two vectors, which device lines leave alone.
            strings.push_back("left by the module");
            pcis.push_back(SPCIInfo());
        } else if (d.word() == "waitfor") {
            testmodule::waitFor(d);
        } else if (d.word() == "throw") {
            // Logged before the throw because the exception skips the closing log line. Devices
            // added by earlier directives stay in the caller's vector.
            testmodule::appendCall(std::string(TM_NAME) + " inv throw");
            throw std::runtime_error("inventory module failure");
        }
    });
    testmodule::appendCall(std::string(TM_NAME) + " inv before=" + std::to_string(before) +
                           " after=" + std::to_string(devices.size()));
    return 0;
}
