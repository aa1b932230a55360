// The silent update ("-q"): the whole update run without questions.
#pragma once

#include <cstdint>
#include <string>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/command_line.h"

// Runs the silent flow; returns the internal result code.
std::uint8_t execute_in_silentmode(const CommandLineOptions &options);

// Runs one action (Inventory, UnInstall, PreInstall, Execution,
// PostInstall) on the calling thread; returns its internal result code and
// the reasons to tell.
ActionResult run_silent_action(const std::string &context_type, const std::string &folder, bool force,
                               const ActionInvoker &invoker);
