// The interactive update of the command-line front end: release notes,
// inventory, validation, the version display, the "Continue? Y/N"
// question, the install phases and the update with progress dots, the
// per-device results, the activation rules and the reboot question.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/controller/package_manifest.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/entry/command_line.h"

// Runs one action of the interactive flow on a worker thread with progress
// dots on standard output; SIGINT and SIGQUIT are taken away from the
// program for the rest of the run and the action's children start with
// both ignored.
// Returns the action's internal result code and the reasons to tell.
ActionResult run_cli_action(const std::string &name, std::string folder, const ActionInvoker &invoker, bool force);

// The interactive road after the option dispatcher answered
// VALD_CMD_OPTION. Answers are read from in, which reads the descriptor
// in_fd where it reads one (a hang-up of that terminal at a question is the
// stop request it sends). Returns the internal result code.
std::uint8_t run_interactive_update(const CommandLineOptions &options, PackageContext &context, std::istream &in,
                                    int in_fd = -1);
