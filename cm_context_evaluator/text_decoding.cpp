/*
 * Turns UTF-16 bytes into UTF-8 in one pass: the mark-aware function settles the byte order and
 * skips the mark, then hands the rest to the unit decoder.
 */
#include "cm_context_evaluator/text_decoding.h"

#include <cstdint>

#include "cm_selfextractable/cm_common_utility/text_utils.h"

std::string decode_utf16_units(std::string_view units_bytes, bool big_endian)
{
    std::string out;
    const std::size_t units = units_bytes.size() / 2;
    out.reserve(units + units / 2);
    auto unit_at = [&](std::size_t i) -> std::uint32_t {
        auto b0 = static_cast<unsigned char>(units_bytes[2 * i]);
        auto b1 = static_cast<unsigned char>(units_bytes[2 * i + 1]);
        return big_endian ? (static_cast<std::uint32_t>(b0) << 8 | b1) : (static_cast<std::uint32_t>(b1) << 8 | b0);
    };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit_at(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            std::uint32_t lo = unit_at(i + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                // increment steps over the low half just used.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // A high surrogate without its partner also ends up here; the unit after it is then
        // decoded on its own, not swallowed.
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    return out;
}

std::string decode_utf16_with_bom(std::string_view bytes)
{
    bool big_endian = false;
    std::size_t start = 0;
    if (bytes.size() >= 2) {
        auto b0 = static_cast<unsigned char>(bytes[0]);
        auto b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFE && b1 == 0xFF) {
            big_endian = true;
            start = 2;
        } else if (b0 == 0xFF && b1 == 0xFE) {
            start = 2;
        }
    }
    return decode_utf16_units(bytes.substr(start), big_endian);
}

