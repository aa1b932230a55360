// The staging manifest (root MASER_Update): its head and one File element
// per copy-list entry, byte for byte as the controller reads them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "staging/SecureMaser.h"

void AddCfgHdr(std::ostringstream *manifest);
// mountPoint is not used; useSource chooses the Source text.
bool AddCfgEntry(std::ostringstream *manifest, cfgEntry entry, std::string mountPoint, bool useSource);
// The foot that ends a manifest.
void AddCfgFooter(std::ostringstream *manifest);

// Puts one item onto the volume mounted at mountPoint (ends in "/"): the
// destination's path after its first component, made as a folder (dirmake)
// or copied from source (filecopy, signedunzip; ssib by the source's bare
// name). 0 on success, -1 on any failure.
int doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode);

// A destination's path on a mounted volume: the text after its first "/"
// (which names the partition), or the whole text when it holds none.
std::string pathOnVolume(const std::string &destination);

// Files of the drop-box passes. Chunk files are named chunkPrefix followed
// by the chunk's number.
extern const char *const chunkPrefix;
// Removes from the drop box the files that the passes before passStart
// copied into it (filecopy and fileappend entries).
void clearEarlierPasses(const std::vector<cfgEntry> &copyList, unsigned long passStart, const std::string &mountPoint);
// Removes every chunk file, synchronously and without a shell.
void removeChunkFiles(const std::string &mountPoint);
// Writes bytes into a new or replaced file, never through a link, and
// forces them to the volume; false when not all of them reached it.
bool writeFileBytes(const std::string &path, const char *data, std::size_t count);

// A path cut to the 1023 characters the controller-side buffers hold.
std::string boundedVolumePath(const std::string &path);

// Ends a drop-box manifest, writes it as "update.xml" into the mounted drop
// box and flushes the volume; the manifest's MD5 text. A manifest that
// cannot be written is TORQ error 27.
std::string writeManifest(std::ostringstream &manifest, const std::string &mountPoint);
