// What the package program asks of the Redfish client: the update
// permissions of the controller's identity module on Tarnex servers.
#pragma once

#include <string>

namespace KRVIDModule {

// The permission mask (bit 0 updates, 1 BIOS updates, 2 and 3 controller
// updates, 4 Kavlo controller, 5 Redfish service answered). The flags are
// process-wide, all set at start and only cleared by what the controller
// reports. Never throws.
int GetIDModuleUpdateFlags() noexcept;
// Applies the attribute tests of one identity-module answer to the flags.
void ParseIDModuleAttributes(const std::string &body);
// Test seam: sets every flag again, as at process start.
void ResetFlagsForTests();

// The resource read.
inline constexpr const char *kIDModuleAttributesUri =
    "/redfish/v1/Managers/Kavlo.Embedded.1/Oem/Corvane/CorvaneAttributes/Kavlo.Embedded.1?$select=Attributes/"
    "IDModule.1.AllowUpdate,Attributes/IDModule.1.BrandStatus,Attributes/IDModule.1.AllowBIOSUpdate,Attributes/"
    "IDModule.1.AllowKAVLOUpdate";

} // namespace KRVIDModule
