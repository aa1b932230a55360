// The controller side of the package program: one plug-in action at a
// time (inventory, install phases, update), the extraction step before the
// first action, reading and reporting the update result, the payload move
// and the rollback decision, and the clean-up with its optional restart.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/controller/package_manifest.h"

// Action names as the front ends pass them.
inline constexpr const char *kActionInventory = "Inventory";
inline constexpr const char *kActionUnInstall = "UnInstall";
inline constexpr const char *kActionPreInstall = "PreInstall";
inline constexpr const char *kActionPostInstall = "PostInstall";
inline constexpr const char *kActionExecution = "Execution";

// What one plug-in action gives back: its internal result code, and the
// lines that say why it could not do its work (a command the loader could
// not start, a document the run cut or does not read, memory that ran
// out), for the front end to tell once the action and its progress dots
// have ended.
struct ActionResult {
    std::uint8_t code = 1;
    std::vector<std::string> reasons;
};

// Runs one plug-in action; its internal result code is 185 on a
// locked-down system, 173 when the controller's permissions refuse the
// update, otherwise the mapped exit code of the child that ran (1 when the
// action's document is not read). Children start with child_options
// (interactive actions ignore SIGINT in them). Memory that runs out ends
// the action with 1 and its reason.
[[nodiscard]] ActionResult execute_action(const std::string &action, const std::string &folder, bool force,
                                          ActionInvoker invoker, const CommandOptions &child_options = {});

// How the last install-phase command (UnInstall, PreInstall, PostInstall)
// of the run ended, as the line that says why the run stops on its failure:
// the action, the command and its status ("PreInstall command failed:
// ./pre.sh (exit status: 3)"); empty before any ran.
[[nodiscard]] std::string install_phase_failure_line();

// Makes the extraction folder (release build) or takes the current one
// (debug build), unpacks and prepares the payload and writes the
// environment lines. Runs once per context.
[[nodiscard]] std::uint8_t pre_install_check(PackageContext &context);

// Unpacks the payload into folder: 0 success, 1 failure.
[[nodiscard]] std::uint8_t extract(std::string folder);

// One updated device of the execution document.
struct UpdateEntry {
    std::string device_display;
    std::string application_display;
    std::string application_version;
    std::vector<std::string> messages;
};

struct UpdateStatus {
    std::vector<UpdateEntry> entries;
    std::uint8_t status = 1;  // 0 success, 1 failure, 2 reboot required
    bool rollback = false;
};

// The name of the execution document RVXConfig.xml gives ("update.xml"
// when it cannot be read).
[[nodiscard]] std::string get_execxml_filename(const std::string &folder, bool force);

// The update's result as its execution document in the extraction folder
// gives it. A document too large to be read, or one that is there but not
// well-formed XML in UTF-8 or UTF-16, gives a failure with the reason told
// (the fault of the machine that left it so is told later instead).
[[nodiscard]] UpdateStatus get_updatexml_status(const PackageContext &context, bool force);

void log_update_status(bool package_reboot, std::uint8_t status, std::vector<UpdateEntry> entries);

// Removes the extraction folder for the codes 2, 6 and 14 and restarts the
// system for 6; returns the code (1 when the restart cannot be started). A
// run asked to stop starts no restart: 6 then gives pending_code, the code
// of the completed update without the restart (2 or 14).
[[nodiscard]] std::uint8_t cleanup_n_exit(PackageContext &context, std::uint8_t code, std::uint8_t pending_code = 1);

// Lists "payload" into the context's payload file list and, when asked,
// brings its content up into the extraction folder. True on failure.
[[nodiscard]] bool move_payload_dir(PackageContext &context, bool move_requested);

// Decides after a successful update whether the rollback program must run
// and runs it.
void isRollbackSupported(PackageContext &context);

// A file of the run that could not be written since the extraction: prints
// and logs the folder, the file and the system's error (after "Not enough
// space available in Temp folder." for a full file system). False when
// every file was written.
bool tell_unwritten_file();

// The lines that tell a fault of the machine: those of tell_unwritten_file,
// else, for a result document of a plug-in command (in folder) that is
// missing, empty or not well-formed while the folder's file system is full
// (less than 1 MB or fewer than 16 inodes left), "Not enough space
// available in Temp folder." and the document's fault; none otherwise.
std::vector<std::string> machine_fault_lines(const std::string &folder, const std::string &result_document);

// Prints and logs each line as the reason the run ends; true when there
// was any.
bool tell_fault_lines(const std::vector<std::string> &lines);

// Prints and logs machine_fault_lines: true when they told a fault of the
// machine.
bool tell_machine_fault(const std::string &folder, const std::string &result_document);
