// What the package program prints on its standard output.
#pragma once

#include <string>
#include <string_view>

#include "cm_selfextractable/cm_logger/logger.h"

// Writes the text to standard output and flushes it. The text goes out by
// the one rule for outside text (text_utils.h, log_text): member names,
// documents and module output in it cannot act on the terminal; the
// program's own texts are kept as they are.
void print_text(std::string_view text);

// A line that tells the administrator why the run fails: printed on its own
// line and written to the logs of the target (the package log, the tagged
// support log and the debug log by default).
void tell_reason(const std::string &line, LogTarget target = LogTarget::All);
