// Version comparison and the device dependency checks of the validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ActionInvoker;
struct InventoryDevice;
struct PciInfo;

// 0 identical texts; 1 when current is older than new; -1 when current is
// newer, or equal part by part without being the same text.
std::int8_t version_compare(std::string_view current, std::string_view new_version);

// The dependency checks over the context's package and inventory: 0 passed,
// 4 a hard dependency failed, 13 a soft dependency failed (and no hard one).
std::uint8_t dependency_check(const ActionInvoker &invoker);

// The text with its ASCII letters upper-cased (other bytes as they are).
std::string upper_ascii(std::string text);

// The four PCI identifiers (device, vendor, sub-device, sub-vendor) as one
// look-up key, compared as written.
std::string pci_key(const PciInfo &pci);
std::string pci_key(const InventoryDevice &device);
