// Inventory module of the example device: reports the device with the
// firmware version it has installed. config.xml names this library as
// INV_MODULE and its entry as INV_INTERFACE.
#include <corvane/DeviceModule.h>

#include "example_device.h"

CORVANE_MODULE_ENTRY int GetExampleInventory(std::vector<CDeviceInfo *> &devices, std::vector<std::string> &,
                                             std::vector<SPCIInfo> &)
{
    // The engine deletes the record; it must come from new.
    auto *device = new CDeviceInfo();
    device->setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI); // identified by componentID
    device->setComponentID(example_device::kComponentID);
    device->setDisplay(example_device::kDisplayName);
    device->setDeviceName(example_device::kDisplayName);

    std::string error;
    if (auto version = example_device::installed_version(error)) {
        device->setVersion(*version);
        device->setStatus(0); // found: the engine's walk may stop here
    } else {
        device->setStatus(1);
        device->setMessageID(4);
        device->setErrorMsg("Operation failed. The device did not answer: " + error);
    }
    devices.push_back(device);
    return 0;
}
