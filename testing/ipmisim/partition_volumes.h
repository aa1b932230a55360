// The contents of the controller's partitions, held in host folders: the
// controller's side of the drop-box hand-over. A staging manifest left on
// the drop box is checked against the digest the host sent and carried out
// on the partitions it names, as the controller would.
#pragma once

#include <map>
#include <string>

namespace ipmisim {

struct PartitionVolumes {
    // Host folder of each partition's contents, by volume label ("SECUPD",
    // "MAS022", ...).
    std::map<std::string, std::string> folders;
    // Flips the first byte of every file the controller copies (a faulty copy).
    bool corruptCopies = false;
    // The answer file ("output.xml") a controller-log or dependency request
    // leaves on the drop box; none when empty.
    std::string vnlAnswer = "<?xml version=\"1.0\"?><VNL><status>0</status></VNL>";
    // Manifests carried out so far.
    int handOvers = 0;
};

// MD5 of a file as 32 lower-case hexadecimal characters; empty when it
// cannot be read.
std::string Md5OfFile(const std::string &path);

// Carries out the manifest "update.xml" of the drop box on the partitions
// that its destinations name; false with the reason when it cannot.
bool ExecuteManifest(PartitionVolumes &volumes, std::string &error);

} // namespace ipmisim
