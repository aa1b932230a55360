// What the package program prints on its standard output.
#pragma once

#include <string_view>

// Writes the text to standard output and flushes it. The text goes out by
// the one rule for outside text (text_utils.h, log_text): member names,
// documents and module output in it cannot act on the terminal; the
// program's own texts are kept as they are.
void print_text(std::string_view text);
