// libsorvik: update module of the demo drive backplane. Verifies the
// firmware image shipped in the package's "payload" folder (or, after the
// payload was moved up, in the working folder) and records the new version
// and image digest in the backplane's state file, atomically.
#include <cerrno>
#include <string>
#include <vector>

#include <corvane/DeviceModule.h>

#include "testing/demo_modules/backplane.h"

namespace {

void fail(CDeviceInfo &dev, int message_id, const std::string &text)
{
    dev.setStatus(1);
    dev.setUpdateStatus(1);
    dev.setMessageID(message_id);
    dev.setErrorMsg(text);
}

void update_one(CDeviceInfo &dev)
{
    std::string unread;
    int unread_errno = 0;
    const std::vector<std::string> images =
        backplane::find_images({"payload", "."}, dev.getComponentID(), unread, &unread_errno);
    // A folder or an image that cannot be read says nothing of the package.
    if (unread_errno == ENOMEM) {
        fail(dev, 6, "Operation failed. The update module ran out of memory.");
        return;
    }
    if (!unread.empty()) {
        fail(dev, 6, "Operation failed. The firmware image could not be looked for: " + unread);
        return;
    }
    if (images.empty()) {
        fail(dev, 1, "Operation failed. No firmware image for this device was found in the package.");
        return;
    }
    std::string error;
    auto header = backplane::read_image_header(images.front(), error);
    if (!header || !backplane::verify_image(images.front(), *header, error)) {
        fail(dev, 5, "Operation failed. The firmware image was rejected by the device: " + error);
        return;
    }
    backplane::State state{dev.getComponentID(), header->version, "sha256:" + header->sha256};
    if (!backplane::write_state(backplane::kStateDir, state, error)) {
        fail(dev, 4, "Operation failed. The firmware image could not be written: " + error);
        return;
    }
    dev.setVersion(header->version);
    dev.setCurrentVersion(header->version);
    dev.setStatus(0);
    dev.setUpdateStatus(0);
    dev.setRebootRequired(false);
    dev.setMessageID(0);
    dev.setErrorMsg("Operation successful.");
}

} // namespace

CORVANE_MODULE_ENTRY int UpdateDevice(std::vector<CDeviceInfo *> &devices)
{
    for (CDeviceInfo *dev : devices) {
        if (dev == nullptr)
            continue;
        if (dev->getComponentID() != backplane::kComponentID) {
            fail(*dev, 2, "Operation failed. No supported device was found.");
            continue;
        }
        update_one(*dev);
    }
    return 0;
}
