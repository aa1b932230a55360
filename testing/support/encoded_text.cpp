/*
 * Turns one UTF-8 text into the byte forms a reader may meet, building both UTF-16 forms from the
 * same code units.
 */
#include "testing/support/encoded_text.h"

#include "cm_CMBaseUtils/text/TextDecoder.h"

namespace testsupport {

std::string utf16_bytes(std::string_view utf8, bool bigEndian)
{
    std::string out;
    // Splitting by shifts makes the result independent of the host's byte order: U+00E9 gives E9
    // 00 or, big-endian, 00 E9.
    for (char16_t unit : textcodec::utf8_to_utf16(utf8)) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

std::vector<EncodedText> every_encoding(std::string_view utf8)
{
    return {{"UTF-8", std::string(utf8)},
            {"UTF-8+BOM", "\xEF\xBB\xBF" + std::string(utf8)},
            {"UTF-16LE", "\xFF\xFE" + utf16_bytes(utf8, false)},
            {"UTF-16BE", "\xFE\xFF" + utf16_bytes(utf8, true)}};
}

} // namespace testsupport
