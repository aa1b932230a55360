// The update-control file of the controller's personality module
// (ZELPCtrl.xml) as the collector reads it.
#include "identity/pmdata/pm_collector.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::FILE *file = ::fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (file == nullptr)
        return 0;
    pmdata::reset_update_control_flags_for_test();
    pmdata::apply_update_control(file);
    std::fclose(file);
    return 0;
}
