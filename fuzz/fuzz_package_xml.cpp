// package.xml as the package program reads it: the UTF-16 bytes decoded by
// the byte-order-mark rule, then the manifest reader over the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_context_evaluator/package_update_elements.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    PackageInfo info = parse_package_elements(textcodec::decode_document(bytes));
    // The UTF-8 text as it is also fed directly (the seeds are plain text).
    PackageInfo direct = parse_package_elements(bytes);
    // The file reader decodes a piece at a time: any cut of the bytes gives
    // the text and the verdict of the whole.
    bool wholeWellFormed = false;
    const std::string whole = textcodec::decode_document(bytes, &wholeWellFormed);
    const std::size_t piece = size > 0 ? 1 + data[0] % 7 : 1;
    textcodec::DocumentDecoder decoder(size);
    std::string buffer;
    for (std::size_t at = 0;;) {
        const std::string_view next = bytes.substr(at, piece);
        buffer.append(next);
        at += next.size();
        const bool last = next.empty();
        buffer.erase(0, decoder.decode(buffer, last));
        if (last)
            break;
    }
    if (decoder.take_text() != whole || decoder.well_formed() != wholeWellFormed)
        __builtin_trap();
    return info == direct ? 0 : 0;
}
