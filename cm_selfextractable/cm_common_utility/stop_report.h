// What a stop request (SIGTERM, SIGHUP) ended or shortened, in one rule and
// one wording: the steps of a run, the one the run stopped after (the last
// it completed; a step under way when the request came is let finish) or
// at (a question whose wait the request ended), and those the request kept
// from starting. The exit tail tells it in one line, on the console and in
// the package and support logs:
//   The run stopped on a stop request (signal 15, SIGTERM) after the
//   inventory; the update was not started.
// A step the request kept from starting is named there, never told as a
// failure: the flows end where it was kept, with the exit status a step
// that was not started gives.
#pragma once

#include <functional>
#include <string>

// The steps a run can stop after, at or before, in the order a run takes
// them.
enum class RunStep {
    // The file systems the run's folders lie on asked whether they answer,
    // the folders of killed runs removed, the free space counted.
    StartChecks,
    // The payload unpacked into its folder (the temporary folder, or the
    // folder of --extract).
    Extraction,
    Uninstall,
    Inventory,
    // "Continue? Y/N": the question before the interactive update.
    UpdateQuestion,
    PreInstall,
    Update,
    PostInstall,
    RollbackProgram,
    // The reset of the management controller an activation rule asks for
    // after the update.
    ControllerReset,
    // "Would you like to reboot your system now?"
    RebootQuestion,
    Reboot,
    // What a one-shot option asks for (--list, -v, -h, ...).
    Request,
};

// The run reached the step: it completed it, or, for a question, the stop
// request ended its wait. The report names the last step reached.
void reach_step(RunStep step);

// When a stop request was received: the step is named as kept from starting
// by it, and true. False, recording nothing, when none was.
bool stop_keeps_from_starting(RunStep step);

// Names the step as kept from starting by the stop request (a child the
// request kept from starting as the step was under way).
void keep_from_starting(RunStep step);

// Whether the step was named as kept from starting.
bool kept_from_starting(RunStep step);

// Runs the step's work (what starts the step's child) unless a stop request
// was received. The step is then reached once the work ran, or named as
// kept from starting when the request kept it from starting, before the
// work or as its child was to start (the child runner's count,
// children_kept_from_starting). True when the step ran.
bool run_step(RunStep step, const std::function<void()> &work);

// The line that tells the stop request: the signal by number and name, the
// step the run stopped after or at, and the steps kept from starting; empty
// when no stop request was received.
std::string stop_report_line();

// The line that tells a stop request as it arrives: the signal by number
// and name, and that the step under way finishes first and the run stops
// after it; empty when no stop request was received.
//   A stop request was received (signal 15, SIGTERM): the step under way
//   finishes first, and the run stops after it.
std::string stop_notice_line();

// Forgets the steps reached and kept (for tests).
void clear_stop_report();
