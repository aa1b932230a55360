/*
 * Repeats getrandom until the buffer is full, because one call may deliver fewer bytes or be
 * interrupted by a signal.
 */
#include "cm_selfextractable/cm_common_utility/random_source.h"

#include <sys/random.h>

#include <cerrno>

int fill_random(unsigned char *bytes, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno != EINTR)
            return errno != 0 ? errno : EIO;
        got += n > 0 ? static_cast<std::size_t>(n) : 0U;
    }
    return 0;
}
