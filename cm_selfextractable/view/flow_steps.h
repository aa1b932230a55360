// Steps the interactive and the silent front end take alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm_action_invoker/installed_versions.h"

struct ActionInvoker;
struct CommandLineOptions;
struct PackageInfo;

// Sets the inventory and update time-outs given on the command line.
void apply_timeout_options(const CommandLineOptions &options, ActionInvoker &invoker);

// The version records of the devices read from the inventory in the folder,
// with the status of reading them.
std::pair<std::uint8_t, std::vector<VersionRecord>> get_invxml_status(const std::string &folder);

// Writes the "Verification Result" block of a check to the support log.
void log_verification_result(bool valid);

// After an update: reads the package's activation rules when it has any,
// logs their message and resets the management controller when a rule asks
// for it. Debug lines carry the caller's name. Returns the rule bits (0 when
// the package has no rules).
std::uint32_t apply_activation_rules(const PackageInfo &package, const char *caller);
