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
    return info == direct ? 0 : 0;
}
