// The partition table: row 0 the drop box "SECUPD", rows 1 to 256 the
// controller's static partitions "MAS001" to "MAS256". Partition bits are
// held in wire order: (1 << position) with its two bytes exchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct partInfoEntry {
    uint16_t partIndex = 0;
    std::string description;
    int32_t baseFlag = 0;
    uint16_t sizeMiB = 0;
    std::string volumeLabel;
    int32_t typeCode = 0;
    uint8_t flagByte = 0;
    std::string generation;
    std::string mountPoint;
    uint16_t bmcPartitionId = 0;
    uint8_t present = 0;
    uint64_t sizeBytes = 0;
    uint64_t reserved64 = 0;
    void *reservedPointer = nullptr;
    uint16_t reserved16 = 0;
};

inline constexpr std::size_t kPartitionRows = 257;
inline constexpr uint16_t kLastStaticRow = 256;

using PartitionTable = std::array<partInfoEntry, kPartitionRows>;

// The start-up contents of the table.
PartitionTable buildPartitionTable();

extern PartitionTable maserPartInfo;
extern PartitionTable maserDynPartInfo; // never filled or read
extern const char *RecordSep;

// True for a row number that names a static partition of the table.
bool isStaticRow(unsigned row);

// The leading decimal number of a path's first component.
int16_t GetPartNum(std::string path);
