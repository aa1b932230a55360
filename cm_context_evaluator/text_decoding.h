// The text decoders of the document readers: UTF-16 (package.xml, result
// documents) into UTF-8. The UTF-8 checks and lossy decoding are in the
// package program's text helpers (cm_common_utility/text_utils.h).
#pragma once

#include <string>
#include <string_view>

// UTF-16 code units (no mark) in the given byte order, as UTF-8; a last odd
// byte is dropped and unpaired surrogates become U+FFFD.
std::string decode_utf16_units(std::string_view units_bytes, bool big_endian);

// UTF-16 with the byte order taken from a leading mark (no mark:
// little-endian); the mark itself is not part of the text.
std::string decode_utf16_with_bom(std::string_view bytes);
