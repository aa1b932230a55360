// What the IPMI library needs from the rest of the system, in one place.
#pragma once

#include <string>

namespace zlqipmi {

// Whether the settings file exists, tested the platform layer's way (the
// name is taken relative to the working directory).
bool ConfigFileExists(const std::string& name);

// Whether the debug marker "zelpdebuglog" exists in the working directory.
bool DebugMarkerExists();

}  // namespace zlqipmi
