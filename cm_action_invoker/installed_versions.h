// Package and installed versions paired per device, from package.xml and the
// system inventory document of the extraction folder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/package_update_elements.h"

struct VersionRecord {
    std::string device;
    std::string package_version;
    std::string application;
    std::string installed_version;
    std::vector<std::string> messages;
    bool operator==(const VersionRecord &) const = default;
};

std::string get_invxml_filename();

// (status, records): 0 matched, 1 versions not available, 5 no device of the
// package is installed.
std::pair<std::uint8_t, std::vector<VersionRecord>> get_versions(const std::string &folder);

// The matching step: inventory devices that match the package, once per equal
// component id and once per equal PCI key, in inventory order.
std::vector<InventoryDevice> get_installed_version(const PackageInfo &package, const InventoryInfo &inventory);
