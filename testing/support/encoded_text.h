// A document's text in each encoding our readers take, for tests that feed
// the same document to a reader in every form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct EncodedText {
    std::string name;  // "UTF-8", "UTF-8+BOM", "UTF-16LE", "UTF-16BE"
    std::string bytes; // UTF-16 forms always carry their byte-order mark
};

// The UTF-8 text as UTF-16 code units in the given byte order, no mark.
std::string utf16_bytes(std::string_view utf8, bool bigEndian);

// The four forms of the text, in the order of the names above.
std::vector<EncodedText> every_encoding(std::string_view utf8);

} // namespace testsupport
