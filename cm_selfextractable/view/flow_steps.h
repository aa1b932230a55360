// The flow record both front ends carry from phase to phase, the phase
// runner, and the phases and steps the interactive and the silent front end
// take alike.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cm_action_invoker/evaluation.h"
#include "cm_selfextractable/cm_common_utility/stop_report.h"
#include "cm_selfextractable/controller/package_manifest.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"

struct CommandLineOptions;

// Runs one plug-in action the way the front end runs it (on the calling
// thread, or on a worker with progress dots); returns its internal code
// and the reasons to tell.
using ActionRunner = ActionResult (*)(const std::string &action, const std::string &folder, bool force,
                                      const ActionInvoker &invoker);

// What one run of a front end's flow knows so far.
struct FlowState {
    FlowState(const CommandLineOptions &options_, PackageContext &context_, ActionInvoker invoker_,
              ActionRunner run_action_)
        : options(options_), context(context_), invoker(std::move(invoker_)), run_action(run_action_)
    {
    }

    const CommandLineOptions &options;
    PackageContext &context;
    ActionInvoker invoker;
    ActionRunner run_action;
    RvxConfigInfo config;
    std::uint8_t pre_install_result = 0;
    bool force = false;
    bool disable_force = false;
    bool check_passthrough = false;
    std::uint8_t validation_code = 0;
    std::string validation_message;
    std::vector<VersionRecord> versions;
    std::uint8_t version_result = 0;
    bool versions_exhausted = true;
    std::uint8_t action_code = 0; // the internal code of the last plug-in action a phase started
    std::uint8_t exec_status = 0;
    UpdateStatus update;
    std::vector<std::string> update_fault; // why a failed update failed, when the machine is at fault
    std::uint32_t activation = 0;
    std::istream *answers = nullptr; // the interactive flow's questions read here
    int answers_fd = -1;             // the descriptor answers reads, when it reads one

    const std::string &folder() const { return context.extraction_folder; }

    // Runs the action's step; its internal code. Why the action could not
    // do its work (a child the loader could not start, a document not read)
    // is told once the action and its progress dots have ended. A stop
    // request that came as the step's child was to start kept the step from
    // starting: the stop report names it (kept_from_starting), and nothing
    // is told of it as a fault.
    std::uint8_t run(const char *action, bool force_action) const;

    // Whether the flow goes on to the update: it is no check (-c) and no
    // inventory query (-qi).
    bool updates() const;

    // Whether a stop request keeps the step from starting, asked before the
    // step and its console lines: the stop report then names the step, and
    // the update where the step leads to it, as not started.
    bool stop_keeps_from_starting(RunStep step) const;

private:
    void keep_from_starting(RunStep step) const;
};

// A phase lets the flow go on (no value) or stops it with the code the flow
// returns.
using PhaseResult = std::optional<std::uint8_t>;
using Phase = PhaseResult (*)(FlowState &state);
inline constexpr PhaseResult kNextPhase{};

// One phase of a flow, by name. A phase that starts a step of the run (the
// extraction, a plug-in action, the question that leads to the update)
// names the step; the runner, not the phase, asks whether a stop request
// keeps it from starting: before the phase's work (and its console lines),
// and after it, whether the request kept the step's child from starting.
// Either way the stop report names the step and the flow ends with
// CODE_FAILURE, but where the phase has a kept handler: the handler then
// stands in for the work a request came before (an install-phase command
// counts as failed), and a command whose child the request kept from
// starting goes on as failed. What the phase makes of its step's result
// comes after, in then.
struct FlowPhase {
    const char *name;
    Phase work;
    std::optional<RunStep> step = std::nullopt;
    // Whether the phase takes its turn at all in this run (null: always);
    // asked before the stop request is.
    bool (*wanted)(const FlowState &state) = nullptr;
    Phase kept = nullptr;
    Phase then = nullptr;
};

// Runs the phases in order until one stops the flow; that phase's code is
// the flow's result (CODE_SUCCESS when none stops it).
std::uint8_t run_phases(FlowState &state, std::initializer_list<FlowPhase> phases);

// What both flows' phases ask: whether "-x" asked for the uninstall, and
// whether config.xml has a pre- or post-install command.
bool uninstall_asked(const FlowState &state);
bool has_preinstall_command(const FlowState &state);
bool has_postinstall_command(const FlowState &state);

// A kept handler: the install-phase command a stop request kept from
// starting counts as failed (as a command not started), and the flow goes
// on to what the failure means.
PhaseResult count_as_failed(FlowState &state);

// Sets the inventory and update time-outs given on the command line.
void apply_timeout_options(const CommandLineOptions &options, ActionInvoker &invoker);

// The time-outs of the command line and, for a check with a passthrough
// text, that text for the inventory.
PhaseResult prepare_inventory_options(FlowState &state);

// Validates the package against the inventory (validate_package) into the
// state. The inventory's records, which grow with the server's devices,
// are not kept past the validation (the matched devices are): every later
// action gets a copy of the invoker.
void validate_against_inventory(FlowState &state);

// A file the run could not write (sp_inv.xml, smbios_inv.xml,
// validation.xml, ...) ends the run with 1 and its reason told: a fault of
// the machine is never read as a verdict on the package.
PhaseResult stop_on_unwritten_file(FlowState &state);

// After the inventory: a file the run could not write, or an inventory
// document left missing, empty or incomplete by a full file system, ends
// the run with 1, the fault told.
PhaseResult stop_on_machine_fault_in_inventory(FlowState &state);

// After a failed update: keeps in state.update_fault the fault of the
// machine that caused it (a file the run could not write, or the execution
// document left missing, empty or incomplete by a full file system), found
// before the post-install command can change the file system.
PhaseResult note_machine_fault_in_update(FlowState &state, bool force);

// After the post-install command: an update that failed by a fault of the
// machine ends the run with 1, the fault told.
PhaseResult stop_on_machine_fault_in_update(FlowState &state);

// The package type allows an uninstall ("-x") only for a driver or an
// application; otherwise says so on the console and in the logs.
bool uninstall_supported_for_type(const PackageInfo &package);

// Says on the console and in the logs which install-phase command failed
// and how it ended, when the run stops on that failure.
void tell_install_phase_failure();

// The version records of the devices read from the inventory in the folder,
// with the status of reading them.
std::pair<std::uint8_t, std::vector<VersionRecord>> get_invxml_status(const std::string &folder);

// Writes the "Verification Result" block of a check to the support log.
void log_verification_result(bool valid);

// Lists (and when RVXConfig.xml asks, brings up) the payload and hands a
// passthrough text to the update. True when the payload move failed.
bool prepare_update_payload(FlowState &state);

// After a successful update: runs the rollback program when the result asks
// for it, then applies the package's activation rules into state.activation.
void finish_successful_update(FlowState &state, const char *caller);

// After an update: reads the package's activation rules when it has any,
// logs their message and resets the management controller when a rule asks
// for it. Debug lines carry the caller's name. Returns the rule bits (0 when
// the package has no rules).
std::uint32_t apply_activation_rules(const PackageInfo &package, const char *caller);
