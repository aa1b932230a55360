// Update module of the example device: writes the firmware image of the
// package to each device of the list that it is responsible for. config.xml
// names this library as UPDATE_MODULE and its entry as UPDATE_INTERFACE.
#include <corvane/DeviceModule.h>

#include "example_device.h"

namespace {

// The image as package.xml names it; the engine runs in the extraction
// folder, where it stays in "payload" (RVXConfig.xml: CopyRequired 0).
constexpr const char *kImage = "payload/example_firmware.img";

void fail(CDeviceInfo &device, int message_id, const std::string &text)
{
    device.setStatus(1);
    device.setUpdateStatus(1); // anything but 0, 2 and 88 is a failure
    device.setMessageID(message_id);
    device.setErrorMsg(text);
}

void update(CDeviceInfo &device)
{
    std::string error;
    const auto version = example_device::image_version(kImage, error);
    if (!version) {
        fail(device, 5, "Operation failed. The firmware image was rejected: " + error);
        return;
    }
    if (!example_device::write_firmware(*version, error)) {
        fail(device, 4, "Operation failed. The firmware image could not be written: " + error);
        return;
    }
    device.setVersion(*version);
    device.setStatus(0);
    device.setUpdateStatus(0); // 2: reboot required, 88: cold power cycle required
    device.setRebootRequired(false);
    device.setMessageID(0);
    device.setErrorMsg("Operation successful.");
}

} // namespace

CORVANE_MODULE_ENTRY int UpdateExampleDevice(std::vector<CDeviceInfo *> &devices)
{
    // The list holds the devices of every inventory module that package.xml
    // supports; leave the others as they are.
    for (CDeviceInfo *device : devices) {
        if (device != nullptr && device->getComponentID() == example_device::kComponentID)
            update(*device);
    }
    return 0;
}
