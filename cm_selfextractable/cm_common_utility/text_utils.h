// Small text helpers shared by the package program. Decoding and UTF-8
// checks are the shared decoder's (cm_CMBaseUtils/text/TextDecoder.h).
#pragma once

#include <string>
#include <string_view>

// The debug-log form of a text: in double quotes, with '"', '\\', newline,
// carriage return, tab and NUL escaped as \", \\, \n, \r, \t, \0 and the
// other control bytes (and DEL) as \u{hex}.
std::string debug_quoted(std::string_view text);

// A document's bytes as text for the logs: UTF-8 by the shared decoder (its
// byte-order mark, UTF-16 of either byte order, ill-formed bytes as U+FFFD),
// with every control character other than tab, line feed and carriage
// return (C0, DEL, C1) written as \u{hex}, so that no raw byte of the
// document reaches a log.
std::string document_log_text(std::string bytes);

// The text with the ASCII letters A-Z lower-cased; other bytes unchanged.
std::string lower_ascii(std::string text);

// Full lower-casing of UTF-8 text for option matching. Invalid sequences are
// kept byte for byte; ASCII and the Unicode letters are mapped per code point.
std::string lowercase_text(std::string_view text);
