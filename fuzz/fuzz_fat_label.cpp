// The FAT volume-label reader over a device of arbitrary bytes (any USB
// disk may carry the label the staging code looks for).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "staging/volumes/HostVolumes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    hostvolumes::ByteReader reader = [data, size](uint64_t offset, uint8_t *buffer, std::size_t wanted) -> long long {
        if (offset >= size)
            return 0;
        std::size_t n = wanted < size - offset ? wanted : static_cast<std::size_t>(size - offset);
        std::memcpy(buffer, data + offset, n);
        return static_cast<long long>(n);
    };
    std::optional<hostvolumes::FatLabel> label;
    hostvolumes::ReadFatLabel(reader, 0, label);
    return 0;
}
