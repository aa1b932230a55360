// Free functions of the support library: process and terminal queries, a
// reboot, number and text conversions, a UTF-16 to UTF-8 converter,
// splitters and a UTF-16 file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activationrule/sp_string.h"

bool SPIsRoot();
// sync, then restart the machine; returns only when the restart fails.
int SPRebootSystem();
SPString SPGetDefaultLanguage();
// Columns of the terminal on standard input; 80 when it is none.
std::uint16_t SPGetTerminalWidth();
int SPFormat(char *buffer, std::size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The number-to-text helpers take the size of the caller's buffer.
void SPIntToText(std::int32_t value, char *buffer, std::size_t size);
void SPFloatToText(char *buffer, std::size_t size, float value);
// Decimal value of at most seven leading characters; -1 for null.
std::int32_t SPWideToLong(const wchar_t *text);
// UTF-16LE input that starts with the byte-order mark to UTF-8 by the shared
// decoder; advances neither pointer; the number of bytes written, 0 on any
// failure (no mark, nothing after it, a high surrogate cut off at the end, a
// character that does not fit).
std::size_t SPUTF16ToUTF8(const unsigned char **input, std::size_t length, unsigned char **output,
                          std::size_t capacity);
// The library's parameterless no-op; always 0.
int SPNoOperation();

void Split(const char *text, const SPString &delimiters, std::vector<SPString> &list);
void Split(const wchar_t *text, const SPUString &delimiters, std::vector<SPUString> &list);
void SplitMultiString(const char *text, std::vector<SPString> &list);
void SplitMultiString(const wchar_t *text, std::vector<SPUString> &list);

// The whole file decoded as SPDecodeFileText does; empty when it cannot be
// opened.
SPUString SPReadUnicodeFile(const SPString &path);

// A file's bytes decoded by the shared decoder (UTF-16 of either byte order
// or UTF-8, by the byte-order mark; ill-formed text as U+FFFD) into wide
// text holding one UTF-8 byte per character, so that narrowing gives the
// UTF-8 text. NUL characters are left out of UTF-16 text; UTF-8 text ends
// at its first NUL byte, as a C text does.
SPUString SPDecodeFileText(std::string_view bytes);
// The same text as UTF-8 bytes, one per character of SPDecodeFileText.
std::string SPDecodeFileBytes(std::string bytes);
// The file's whole content, or false when it cannot be opened or read.
bool SPReadWholeFile(const std::string &path, std::string &content);
bool SPReadDescriptor(int fd, std::string &content);
