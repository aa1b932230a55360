// Reading a whole file for its digest: a worker thread reads the next piece
// while the caller works on the current one, so the copy out of the page
// cache overlaps the digest. Memory stays at two pieces whatever the size.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

enum class ReadAheadResult { Done, CannotOpen, CannotRead };

// Hands every byte of the file at path to consume, in order, in pieces of
// up to a few hundred KiB. CannotRead after a read error: the bytes handed
// over so far are then not the whole file.
ReadAheadResult readFileAhead(const std::string &path,
                              const std::function<void(const unsigned char *, std::size_t)> &consume);
