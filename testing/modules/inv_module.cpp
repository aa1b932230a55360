// Test inventory module: appends the devices its scenario file lists.
// Built once per module name; TM_NAME and TM_SCENARIO come from the build.
#include "testing/modules/record.h"
#include "testing/modules/scenario.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

unsigned hexNumber(const std::string &text)
{
    try {
        return static_cast<unsigned>(std::stoul(text, nullptr, 16));
    } catch (...) {
        return 0;
    }
}

CDeviceInfo *makeDevice(const testmodule::Directive &d)
{
    auto *dev = new CDeviceInfo();
    const std::string type = d.get("type", "nonpci");
    if (type == "pci")
        dev->setDeviceType(static_cast<CDeviceInfo::eDeviceType>(1));
    else if (type == "nonpci")
        dev->setDeviceType(static_cast<CDeviceInfo::eDeviceType>(2));
    if (const std::string *pci = d.find("pci")) {
        std::vector<std::string> ids;
        std::string cur;
        for (char c : *pci + ":") {
            if (c == ':') {
                ids.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        ids.resize(4);
        dev->setPCIInfo(hexNumber(ids[0]), hexNumber(ids[1]), hexNumber(ids[2]), hexNumber(ids[3]));
    }
    if (const std::string *value = d.find("component"))
        dev->setComponentID(*value);
    dev->setStatus(d.getInt("status", 0));
    if (const std::string *value = d.find("version"))
        dev->setVersion(*value);
    if (const std::string *value = d.find("display"))
        dev->setDisplay(*value);
    if (const std::string *value = d.find("name"))
        dev->setDeviceName(*value);
    if (const std::string *value = d.find("enum"))
        dev->setEnumId(*value);
    if (d.has("msg"))
        dev->setMessageID(d.getInt("msg"));
    if (const std::string *value = d.find("err"))
        dev->setErrorMsg(*value);
    if (const std::string *value = d.find("ctype"))
        dev->setComponentType(*value);
    for (int i = 0; i < d.getInt("apps", 0); ++i) {
        auto *app = new CDeviceApplicationInfo();
        app->text1 = "app" + std::to_string(i);
        dev->setApplicationInfo(app);
    }
    return dev;
}

} // namespace

extern "C" TM_EXPORT int GetSelectiveInventory(std::vector<CDeviceInfo *> &devices,
                                               std::vector<std::string> &strings,
                                               std::vector<SPCIInfo> &pcis)
{
    const size_t before = devices.size();
    testmodule::forEachDirective(TM_SCENARIO, [&](const testmodule::Directive &d) {
        if (d.word == "device") {
            devices.push_back(makeDevice(d));
        } else if (d.word == "fill-extras") {
            strings.push_back("left by the module");
            pcis.push_back(SPCIInfo());
        } else if (d.word == "throw") {
            testmodule::appendCall(std::string(TM_NAME) + " inv throw");
            throw std::runtime_error("inventory module failure");
        }
    });
    testmodule::appendCall(std::string(TM_NAME) + " inv before=" + std::to_string(before) +
                           " after=" + std::to_string(devices.size()));
    return 0;
}
