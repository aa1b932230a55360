// Where the package program ends in a package file: the payload archive is
// appended right after the program's own bytes, so a file that ends there
// carries no payload at all.
#pragma once

#include <cstdint>
#include <optional>

// The end of the program at the start of the file open at fd: the furthest
// byte that its ELF header, program and section header tables, segments and
// sections (other than those that take no room in the file) reach. Nullopt
// when the file does not start with a 64-bit little-endian ELF header, or
// its tables cannot be read or reach past the end of the file (a program
// cut short). Positioned reads only (the file offset stays).
[[nodiscard]] std::optional<std::uint64_t> program_image_end(int fd);
