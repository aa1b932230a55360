// Layout probe: a plug-in-style module built on its own (with the engine's
// compiler and with clang++) against the device record header alone. It
// reports the size and member offsets of the record as it sees them.
#include <cstddef>

#include "cm_CMBaseUtils/records/DeviceInfo.h"

extern "C" __attribute__((visibility("default"))) std::size_t LayoutProbe(std::size_t *out, std::size_t capacity)
{
    std::size_t count = CDeviceInfoLayout::kCount < capacity ? CDeviceInfoLayout::kCount : capacity;
    for (std::size_t i = 0; i < count; ++i)
        out[i] = CDeviceInfoLayout::values[i];
    return CDeviceInfoLayout::kCount;
}
