#include "staging/MaserPartInfo.h"

#include <cstdio>
#include <cstdlib>

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr uint64_t kMiB = 1048576;

struct DefinedRow {
    uint16_t row;
    const char *description;
    uint16_t sizeMiB;
    int32_t typeCode;
};

const DefinedRow kDefinedRows[] = {
    {1, "UEFI", 25, 1},
    {2, "Service_Diags", 15, 2},
    {3, "TOVA", 100, 3},
    {4, "Online_Diags", 35, 1},
    {5, "WinPE", 200, 1},
    {21, "DriverStore", 150, 1},
    {22, "FirmwareImages", 160, 1},
    {23, "VarnelLog", 2, 1},
};

std::string staticLabel(unsigned row)
{
    char label[8];
    std::snprintf(label, sizeof label, "MAS%03u", row);
    return label;
}

partInfoEntry reservedRow(uint16_t row)
{
    partInfoEntry entry;
    entry.partIndex = row;
    entry.description = "Reserved";
    entry.baseFlag = 1;
    entry.volumeLabel = row == 0 ? "SECUPD" : staticLabel(row);
    entry.flagByte = row <= 20 ? 1 : 0;
    entry.generation = "N/A";
    return entry;
}

} // namespace

PartitionTable buildPartitionTable()
{
    PartitionTable table;
    for (uint16_t row = 0; row < kPartitionRows; ++row)
        table[row] = reservedRow(row);
    for (const DefinedRow &defined : kDefinedRows) {
        partInfoEntry &entry = table[defined.row];
        entry.description = defined.description;
        entry.sizeMiB = defined.sizeMiB;
        entry.typeCode = defined.typeCode;
        entry.generation = "Ulmeth";
        entry.sizeBytes = defined.sizeMiB * kMiB;
    }
    return table;
}

PartitionTable maserPartInfo = buildPartitionTable();
PartitionTable maserDynPartInfo{};
const char *RecordSep = "/";

bool isStaticRow(unsigned row)
{
    return row >= 1 && row <= kLastStaticRow;
}

uint16_t secureMaser::getPartIndex(std::string name)
{
    MASER_LOG("TORQ info : PartName = [" + name + "]");
    if (name.size() < 6) {
        MASER_LOG("TORQ error : PartName length is lesser than expected!!!");
        return 0;
    }
    auto digit = [&](std::size_t i) { return name[i] >= '0' && name[i] <= '9'; };
    if (!digit(3) || !digit(4) || !digit(5))
        return 0;
    return static_cast<uint16_t>(100 * (name[3] - '0') + 10 * (name[4] - '0') + (name[5] - '0'));
}

int16_t GetPartNum(std::string path)
{
    if (path.empty())
        return 0;
    std::string first = path.substr(0, path.find(RecordSep));
    return static_cast<int16_t>(std::strtol(first.c_str(), nullptr, 10));
}
