// The kernel's random source, as the package program draws on it for the
// names only it may know (its temporary folder's, the fresh names the
// mount questions look up).
#pragma once

#include <cstddef>

// Fills the bytes from getrandom(2): 0 once they are filled, or the error
// number with which the kernel refused (a seccomp filter may refuse the
// call: EPERM, ENOSYS). Never falls back to a predictable source.
[[nodiscard]] int fill_random(unsigned char *bytes, std::size_t size);
