// The engine's result documents as the package program reads them: the
// inventory (inv.xml, sp_inv.xml), the SMBIOS inventory and the execution
// document (update.xml).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cm_context_evaluator/inventory.h"
#include "cm_context_evaluator/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    parse_inventory_bytes(bytes);
    parse_update_bytes(bytes);
    parse_smbios_inventory(bytes);
    return 0;
}
