// Package validation against the system and the validation document.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm_action_invoker/action_invoker.h"
#include "cm_selfextractable/cm_logger/logger.h"

// Address of the maker's public download site (ends in "/").
inline constexpr const char *kDownloadSiteBase = "https://downloads.corvane.example/";

// Loads package.xml, sp_inv.xml and smbios_inv.xml from the working
// directory into the context, checks system model, operating system, devices
// and dependencies, writes validation.xml and returns the internal result
// code (0, 4, 5 or 13) with the message for the user.
std::pair<std::uint8_t, std::string> validate_package(ActionInvoker &invoker);

// The checks on a context whose documents are already loaded (no file is
// read); the FQDD filter is applied here too.
std::pair<std::uint8_t, std::string> validate_loaded_package(ActionInvoker &invoker);

// Builds the validation document from the context: (document text, message,
// details, per-device version list).
struct ValidationDocument {
    std::string xml;
    std::string message;
    std::string details;
    std::vector<DeviceResult> device_results;
    bool has_device_part = false;
};
ValidationDocument build_validation_xml(const ActionInvoker &invoker);

// Writes "validation.xml" in the working directory and returns (message,
// details); the logger's device list is replaced when the device part was
// reached.
std::pair<std::string, std::string> write_validation_xml(const ActionInvoker &invoker);
