// Small text helpers shared by the package program. Decoding and UTF-8
// checks are the shared decoder's (cm_CMBaseUtils/text/TextDecoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The one rule by which text that comes from outside (payload member names,
// documents, module output) is shown on the console and written to the
// logs: a character is written as \u{hex} when it is a control character
// (C0, DEL, C1) other than tab and line feed, a carriage return that does
// not end a CR LF pair, one of the format characters that reorder or hide
// text on a terminal (U+061C, U+200B, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069, U+FEFF) or a line or paragraph separator (U+2028,
// U+2029); each byte of a sequence that is not well-formed UTF-8 is written
// as \x{hh}. Everything else stays as it is: no raw byte of the text can
// act on a terminal, and no line of it can show as another.
std::string log_text(std::string_view text);

// The rule of log_text for a text that is one line (a name, a version, a
// path, a command-line argument): its tabs, line feeds and carriage returns
// are written as \u{hex} too, so that it cannot start a line of its own
// nor shift the columns of the line that holds it.
std::string one_line_text(std::string_view text);

// A document's bytes as text for the logs: UTF-8 by the shared decoder (its
// byte-order mark, UTF-16 of either byte order, also without a mark as XML
// detects it, ill-formed bytes as U+FFFD), escaped by the rule of log_text.
std::string document_log_text(std::string bytes);

// The debug-log form of a text: in double quotes, with '"', '\\', line feed,
// carriage return, tab and NUL written as \", \\, \n, \r, \t, \0 and every
// other character that log_text escapes written as log_text writes it.
std::string debug_quoted(std::string_view text);

// A text from outside that is shown as one line and must not fill screens
// or log files: one longer than max_bytes is cut at the end of the last
// whole character within that many bytes and followed by the marker
// "...[cut, N bytes in all]"; what is kept is escaped by the rule of
// one_line_text.
std::string bounded_one_line_text(std::string_view text, std::size_t max_bytes);
// The same for a text of which only the first bytes were kept (a child's
// output read to its end): total_bytes, the size of the whole text, is the
// count the marker gives.
std::string bounded_one_line_text(std::string_view kept, std::size_t max_bytes, std::uint64_t total_bytes);

// Names taken from outside (a payload member's stored name) as the console
// and the logs show them: cut at kShownNameBytes as bounded_one_line_text
// cuts, so that one name cannot fill screens or log files.
inline constexpr std::size_t kShownNameBytes = 512;
// The name escaped by the rule of one_line_text.
std::string shown_name(std::string_view name);
// The name in the form of debug_quoted (the marker after the quotes).
std::string quoted_name(std::string_view name);

// A system error number as the console and the logs give it: the system's
// text and the number, "No space left on device (os error 28)".
std::string os_error_text(int err);

// The text with the ASCII letters A-Z lower-cased; other bytes unchanged.
std::string lower_ascii(std::string text);

// Full lower-casing of UTF-8 text for option matching. Invalid sequences are
// kept byte for byte; ASCII and the Unicode letters are mapped per code point.
std::string lowercase_text(std::string_view text);
