// The one header a device module includes: the device record it exchanges
// with the engine and the form of the two entry functions the engine calls
// (DeviceInfo.h), the engine's debug logger (Logger.h), and the mark for an
// entry function. A module links the static library corvane_devicemodule
// (CMake: CorvaneModuleKit::DeviceModule; pkg-config: corvane-device-module),
// which holds the record's operations and the logger. Linked so, a module
// exports its entries and nothing else (the kit compiles it with hidden
// visibility and links it with a version script that keeps every C++ symbol
// local), and a symbol that no library of the link defines fails the link.
// A call of a C library function newer than the oldest servers' glibc that
// the kit cannot stand in for stops the compile (GlibcRefusals.h).
#pragma once

#include "DeviceInfo.h"
#include "GlibcRefusals.h"
#include "Logger.h"

// Marks an entry function: C linkage (config.xml names the plain function
// name, which must not begin with "_") and visible outside the module, which
// is built with every other symbol hidden.
#define CORVANE_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
