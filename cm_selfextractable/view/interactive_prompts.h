// The console side of the interactive update: the Y/N answer rule and the
// release-notes text shown before anything is installed.
#pragma once

#include <iosfwd>
#include <string>

#include "cm_action_invoker/evaluation.h"

enum class AnswerKind {
    Yes,
    No,
    // Standard input ended or could not be read: counts as "no".
    EndOfInput,
    // A stop request (SIGTERM, SIGHUP) ended the question unanswered.
    Stopped,
};

struct Answer {
    AnswerKind kind = AnswerKind::EndOfInput;
    std::string text;  // the accepted answer as typed (empty at end of input)
};

// Reads lines from in until one is an accepted answer: one trailing line
// feed and then one trailing carriage return are removed and the rest is
// compared exactly with "Y", "Yes", "y", "yes" (yes) and "N", "No", "n",
// "no" (no). Any other line prints "Invalid input.\n" on out and the next
// line is read. End of input or a read error ends the question as
// EndOfInput, so a closed or empty standard input never loops. A stop
// request (SIGTERM, SIGHUP), before or while the line is read, ends it as
// Stopped; so does the end of input of in_fd (the descriptor in reads,
// where given) when that is a terminal that hung up and the program takes
// SIGHUP as a stop request: the request is recorded
// (record_hang_up_of_terminal).
Answer read_yes_no(std::istream &in, std::ostream &out, int in_fd = -1);

// The release notes assembled from the package record: the maker's notice
// line, then the sections Release Title, Release Date, Reboot Required,
// Description, Supported Device(s), Supported Systems, Supported Operating
// System(s), Fixes / Enhancements and Important Device Information (the
// last four only when they have content).
std::string release_notes_text(const PackageInfo &package);
