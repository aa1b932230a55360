// The C++ runtime that the shipped programs and device modules link in
// refers to the C library's arc4random (symbol version GLIBC_2.36) for one
// source of std::random_device, which nothing here uses. This definition
// over getrandom(2) binds that reference inside the program or module, so
// that it loads on glibc 2.34 and 2.35 as well (docs/operators.md,
// "Target servers"). It is hidden: the C library's own stays in force for
// every other library of the process.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept
{
    std::uint32_t value = 0;
    auto *bytes = reinterpret_cast<unsigned char *>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got < 0 && errno != EINTR)
            std::abort(); // as the C library's own does: no randomness, no value
    }
    return value;
}
