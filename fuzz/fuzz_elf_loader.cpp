// The reader of the loader an ELF program names (its PT_INTERP), over the
// first bytes of any file a command names: the name it gives lies within
// those bytes, holds no NUL and is no longer than the kernel takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cm_action_invoker/script_start.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const std::string name = elf_loader_name(bytes);
    if (!name.empty() &&
        (name.find('\0') != std::string::npos || name.size() >= 4096 || bytes.find(name) == std::string_view::npos))
        std::abort();
    return 0;
}
