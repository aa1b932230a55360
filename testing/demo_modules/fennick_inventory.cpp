// libfennick: inventory module of the demo drive backplane. Reports the
// backplane with the firmware version its state file records.
#include <string>
#include <vector>

#include <corvane/DeviceModule.h>

#include "testing/demo_modules/backplane.h"

CORVANE_MODULE_ENTRY int GetSelectiveInventory(std::vector<CDeviceInfo *> &devices, std::vector<std::string> &,
                                               std::vector<SPCIInfo> &)
{
    auto *dev = new CDeviceInfo();
    dev->setDeviceType(CDeviceInfo::DEVICE_TYPE_NON_PCI);
    dev->setComponentID(backplane::kComponentID);
    dev->setComponentType(backplane::kComponentType);
    dev->setDisplay(backplane::kDeviceName);
    dev->setDeviceName(backplane::kDeviceName);
    dev->setFQDDInfo(backplane::kFQDD);

    std::string error;
    auto state = backplane::read_state(backplane::kStateDir, error);
    if (state) {
        dev->setVersion(state->version);
        dev->setCurrentVersion(state->version);
        dev->setStatus(0);
        dev->setMessageID(0);
    } else {
        // The backplane answered with something we cannot trust.
        dev->setStatus(1);
        dev->setMessageID(4);
        dev->setErrorMsg("Operation failed. The device did not answer: " + error);
    }
    devices.push_back(dev);
    return 0;
}
