// What the package program prints on its standard output.
#pragma once

#include <string>
#include <string_view>

#include "cm_selfextractable/cm_logger/logger.h"

// Makes std::cout and std::cerr, and the C library's stdout and stderr,
// write through the console writer: what is put into them goes out at each
// line end and each flush, every byte of it, serialised with every other
// console write of the process. A console write that a signal interrupts
// (a stop request while standard output is a full pipe: a slow reader, a
// stalled `| tee`, a terminal held with Ctrl-S) is finished, not taken as
// the console's end; a console that is gone (a closed pipe, a hung-up
// terminal) loses only the text of that write. The program calls it once,
// first thing.
void install_console_writer();

// Writes the text to standard output and flushes it. The text goes out by
// the one rule for outside text (text_utils.h, log_text): member names,
// documents and module output in it cannot act on the terminal; the
// program's own texts are kept as they are.
void print_text(std::string_view text);

// print_text for a line that may come while other text is on the console's
// last line (a question waiting for its answer): it starts a line of its
// own and ends it.
void print_line_apart(std::string_view line);

// A line that tells the administrator why the run fails: printed on its own
// line and written to the logs of the target (the package log, the tagged
// support log and the debug log by default).
void tell_reason(const std::string &line, LogTarget target = LogTarget::All);
