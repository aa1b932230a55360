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
// with every control character (C0, DEL, C1) other than tab, line feed and
// the carriage return of a CR LF pair written as \u{hex}, and so are the
// format characters that reorder or hide text on a terminal (U+061C, U+200B,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069, U+FEFF) and the line
// and paragraph separators U+2028 and U+2029: no raw byte of the document
// reaches a log, and no line of it can show as another.
std::string document_log_text(std::string bytes);

// Text taken from a document (UTF-8, ill-formed bytes as U+FFFD) with the
// same characters escaped as in document_log_text, for a value of a document
// written into a log line of its own.
std::string log_text(std::string_view text);

// The text with the ASCII letters A-Z lower-cased; other bytes unchanged.
std::string lower_ascii(std::string text);

// Full lower-casing of UTF-8 text for option matching. Invalid sequences are
// kept byte for byte; ASCII and the Unicode letters are mapped per code point.
std::string lowercase_text(std::string_view text);
