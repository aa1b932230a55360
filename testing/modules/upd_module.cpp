// Test update module: sets the outcome of each device from its scenario file.
// Built once per module name; TM_NAME and TM_SCENARIO come from the build.
#include "testing/modules/record.h"
#include "testing/modules/scenario.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays a device update module from a script: each call reads the scenario, logs the devices'
// keys, then walks the directives twice. The first walk carries out the pauses, waits, tools and
// commands in written order, before any device is touched. The second gives each device its
// outcome from a matching "result" directive. Failures show only on the devices or as an
// exception, since the return value is 0 whenever the call returns.
std::string keyOf(CDeviceInfo &dev)
{
    if (!dev.getComponentID().empty())
        return dev.getComponentID();
    SPCIInfo p = dev.getPCIInfo();
    return p.deviceID + ":" + p.subDeviceID + ":" + p.vendorID + ":" + p.subVendorID;
}

// Touches only the fields the directive names, so a device keeps its earlier values for the rest.
void apply(CDeviceInfo &dev, const testmodule::Directive &d)
{
    if (d.has("update"))
        dev.setUpdateStatus(d.getInt("update"));
    if (d.has("status"))
        dev.setStatus(d.getInt("status"));
    if (d.has("reboot"))
        dev.setRebootRequired(d.getInt("reboot") != 0);
    if (d.has("msg"))
        dev.setMessageID(d.getInt("msg"));
    if (d.has("err"))
        dev.setErrorMsg(d.get("err"));
    if (d.has("version"))
        dev.setVersion(d.get("version"));
}

} // namespace

extern "C" TM_EXPORT int UpdateDevice(std::vector<CDeviceInfo *> &devices)
{
    const auto scenario = testmodule::readScenario(TM_SCENARIO);
    std::string keys;
    for (auto *dev : devices)
        keys += (keys.empty() ? "" : ",") + keyOf(*dev);
    testmodule::appendCall(std::string(TM_NAME) + " update count=" + std::to_string(devices.size()) +
                           " keys=" + keys);
    bool toolFailed = false;
    for (const auto &d : scenario) {
        // Directives written before the throw have already taken effect, but no device has
        // received a result.
        if (d.word() == "throw")
            throw std::runtime_error("update module failure");
        if (d.word() == "sleep")
            std::this_thread::sleep_for(std::chrono::milliseconds(d.getInt("ms")));
        if (d.word() == "waitfor")
            testmodule::waitFor(d);
        if (d.word() == "wait")
            testmodule::waitAs(d, TM_NAME);
        if (d.word() == "start")
            testmodule::startAs(d);
        if (d.word() == "disposition")
            testmodule::dispositionAs(d);
        if (d.word() == "cancel-system")
            testmodule::cancelSystemAs(d);
        if (d.word() == "query")
            testmodule::readQuery(d);
        // The failure is remembered instead of ending the loop, so later directives still run.
        if (d.word() == "tool" && testmodule::runTool(d, TM_NAME) != 0)
            toolFailed = true;
        // Logs the raw wait status: on Linux a command that exits with 1 shows as status=256.
        if (d.word() == "system")
            std::ofstream(d.get("out", "calls.log"), std::ios::app)
                << TM_NAME << " system" << (d.has("label") ? " label=" + d.get("label") : "")
                << " status=" << std::system(d.get("cmd").c_str()) << '\n';
    }
    for (auto *dev : devices) {
        // A failed tool overrides every "result" directive, for all devices alike.
        if (toolFailed) {
            dev->setUpdateStatus(1);
            dev->setStatus(1);
            dev->setErrorMsg("the device's tool failed");
            continue;
        }
        const std::string key = keyOf(*dev);
        for (const auto &d : scenario) {
            // The first match wins, so a "*" line hides any line for a specific key written after
            // it. A device without a match is left as it came.
            if (d.word() == "result" && (d.get("match") == "*" || d.get("match") == key)) {
                apply(*dev, d);
                break;
            }
        }
    }
    return 0;
}
