// RVXConfig.xml through its reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cm_rvxconfig_evaluator/rvx_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The view carries the length, so empty input and zero bytes reach the reader unaltered.
    parse_rvx_config_bytes(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
