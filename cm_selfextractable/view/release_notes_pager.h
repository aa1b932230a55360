// Pages a text through the system pager "less" and returns when the pager
// has ended: left by the user, or ended by a hang-up or a stop request.
// The run never waits for a pager stopped for good (Ctrl-Z where no shell
// can continue the job, a pager that ends from the background).
#pragma once

#include <string>

// Prompt settings given to the pager (value of LESS).
extern const char *const kReleaseNotesLessValue;

// Shows text (followed by one line feed) in "less" found through the search
// path. LESSSECURE is set to "1" in the program's own environment first.
// Where "less" cannot be started (not found or not runnable, or its child
// ends with exit status 127, the status of a program that could not be
// run) the text is printed to standard output instead.
void show_release_notes(const std::string &text);
