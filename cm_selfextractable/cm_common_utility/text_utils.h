// Small text helpers shared by the package program: UTF-8 checks and lossy
// conversion of byte strings.
#pragma once

#include <string>
#include <string_view>

// True when the bytes form valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text; every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the code point as UTF-8 (1 to 4 bytes; no check of its range).
void append_utf8(std::string &out, char32_t cp);

// The debug-log form of a text: in double quotes, with '"', '\\', newline,
// carriage return, tab and NUL escaped as \", \\, \n, \r, \t, \0 and the
// other control bytes (and DEL) as \u{hex}.
std::string debug_quoted(std::string_view text);

// The text with the ASCII letters A-Z lower-cased; other bytes unchanged.
std::string lower_ascii(std::string text);

// Full lower-casing of UTF-8 text for option matching. Invalid sequences are
// kept byte for byte; ASCII and the Unicode letters are mapped per code point.
std::string lowercase_text(std::string_view text);

// The text with '&', '<' and '>' written as entities for an XML document.
// Each character of `also` that is one of '"', '\'', '\n', '\r' or '\t' is
// written as an entity too ("&quot;", "&apos;", "&#xA;", "&#xD;", "&#x9;"),
// for attribute values; other characters in `also` are ignored.
std::string xml_escape(std::string_view text, std::string_view also = {});
