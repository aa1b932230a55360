// Progress and interrupt handling of the interactive actions: the action
// runs on a worker thread while the calling thread prints one "." per
// second, and Ctrl-C (SIGINT) and Ctrl-\ (SIGQUIT) are taken away from the
// program for the rest of the run, so that they can interrupt neither the
// action nor the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

// The name handed to the action runner for a name given by the interactive
// flow: "Inventory", "UnInstall", "PreInstall" and "PostInstall" stand for
// themselves (compared exactly); every other name is the update,
// "Execution".
std::string cli_action_name(const std::string &name);

// Takes SIGINT and SIGQUIT away from the program for the rest of the
// process: from the first call on both are ignored. Children started later
// inherit the ignored dispositions across exec, so the terminal's Ctrl-C
// and Ctrl-\ (sent to the foreground process group, the run's) reach
// neither the package program nor a plug-in command in the middle of its
// work. Safe to call more than once.
void wait_for_ctrl_c();

// True once wait_for_ctrl_c has run in this process.
bool ctrl_c_absorbed();

// The body of one interactive action: shields the program from SIGINT,
// runs action(cli_action_name(name)) on a worker thread and, on the calling
// thread, prints "." and waits one tick while the action has not finished,
// flushing after each tick; then prints ".\n" and returns the action's
// result. The calling thread writes no log line while the action runs.
std::uint8_t execute(const std::string &name,
                     const std::function<std::uint8_t(const std::string &action_name)> &action,
                     std::ostream &out, std::chrono::milliseconds tick = std::chrono::seconds(1));
