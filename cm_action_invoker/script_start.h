// Why the kernel could not start a program file of the package as a
// script: its first line read the way the kernel reads it to start it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The bytes of a file the kernel reads to tell how to start it, the #!
// line among them (BINPRM_BUF_SIZE).
inline constexpr std::size_t kScriptStartBytes = 256;

// What the first line of the program (a path relative to the folder, as
// the child runner starts it) tells about an exec of it that failed with
// the error number exec_errno, for the reason after the system's error:
//  - ENOENT, where its #! line names an interpreter that cannot be found
//    from the folder: 'its #! line names the interpreter "/bin/sh\r",
//    which cannot be found' (the name as the debug log quotes a name, a
//    carriage return written as \r); where it is an ELF program whose
//    loader cannot be found: 'it names the loader "/opt/x/ld.so" (its
//    PT_INTERP), which cannot be found';
//  - ENOEXEC, where the file has no #! line: "it has no #! line naming its
//    interpreter", or "a UTF-8 byte-order mark comes before its #! line,
//    which the kernel reads only at the start of the file"; where its #!
//    line names no interpreter: "its #! line names no interpreter"; where
//    the interpreter's name runs past the bytes the kernel reads: "its #!
//    line is longer than the 256 bytes the kernel reads".
// Empty for any other error, and where the file is not a regular file
// there, cannot be read, or tells nothing more than the error (an ELF
// program whose loader is there, an interpreter that is there). Reads at
// most kScriptStartBytes bytes of the file (kElfStartBytes of an ELF
// program), only after the failed start, in the caller.
std::string script_start_reason(const std::string &folder, const std::string &program, int exec_errno);

// The bytes of an ELF program read for the loader it names: its header,
// its program headers and the loader's name lie within them in every
// program a linker lays out.
inline constexpr std::size_t kElfStartBytes = std::size_t{64} * 1024;

// The loader an ELF program names, read from its first bytes as the kernel
// reads it to start the program (fs/binfmt_elf.c): a little-endian 32- or
// 64-bit program or position-independent program, its program headers of
// their class's size, the first PT_INTERP among them holding 2 to 4096
// bytes that end with a NUL; the name is the text before the first NUL.
// Empty where the bytes are no such program, name no loader, or where the
// headers or the name lie beyond them.
std::string elf_loader_name(std::string_view start);
