// The example device of the module template. Its "firmware" is a version
// text in a small state file, so that the template runs anywhere; replace
// the three functions below with your device's own access (its driver,
// its management interface, its flash tool).
#pragma once

#include <optional>
#include <string>

namespace example_device {

// The device's identity: the componentID of its Device element in
// package.xml (a fictional number; use the one your package declares).
inline constexpr const char *kComponentID = "100001";
inline constexpr const char *kDisplayName = "Example Device";

// The version a device that never took an update reports.
inline constexpr const char *kFactoryVersion = "1.0.0";

// The installed firmware version; nullopt with a reason when the device
// cannot be read.
std::optional<std::string> installed_version(std::string &error);

// Checks a firmware image and returns the version it carries; nullopt with
// a reason when it is not an image for this device.
std::optional<std::string> image_version(const std::string &path, std::string &error);

// Writes the image's firmware to the device; false with a reason.
bool write_firmware(const std::string &version, std::string &error);

} // namespace example_device
