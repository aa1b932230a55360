// Sizing and creating the drop box, the dynamic partition "SECUPD" that
// carries the copy list to the controller.
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

const char *dynDriveName = "SECUPD";
const int64_t eps = 1048576;

namespace {

constexpr uint8_t kCreateDynamicPartition = 0x07;
constexpr uint64_t kBlock = 32768;
constexpr uint64_t kSmallest = 65536;
constexpr uint64_t kLargest = 0x80000000u; // 2 GiB
constexpr uint64_t kMostBlocks = 0xFFFF;
constexpr uint8_t kCreateFlags = 0x40;
constexpr unsigned char kTooLarge = 36;
constexpr unsigned char kCreateFailed = 22;
constexpr unsigned char kNotIdentified = 35;

uint64_t roundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// The lowest bit set in a bitmap's positions 0 to 7; 8 when none.
unsigned lowestPosition(uint16_t bits)
{
    unsigned position = 0;
    while (position < 8 && (bits & (1u << position)) == 0)
        ++position;
    return position;
}

} // namespace

void secureMaser::CalculateAndAdjustPayloadSize(uint32_t &size)
{
    // Summed in 64 bits: a payload of 4 GiB or more never wraps to a small
    // drop box; the result is capped at the largest 32-bit size.
    uint64_t total = size;
    for (const cfgEntry &entry : copyList)
        if (entry.mode == EXML_FILECOPY || entry.mode == EXML_SIGNEDUNZIP)
            total += entry.size;
    total = total < kSmallest ? kSmallest : roundUp(total, kBlock);
    total += eps;
    if (!copyList.empty() && copyList.front().mode == EXML_SIGNEDUNZIP)
        total += 4 * eps;
    size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

void secureMaser::sendCreateRequest(uint32_t size, uint16_t &blocks)
{
    if (size > kLargest) {
        MASER_LOG("TORQ size greater than 2GB");
        throw kTooLarge;
    }
    uint64_t count = roundUp(size, kBlock) / kBlock;
    // A count that does not fit its two bytes is refused, never wrapped.
    if (count > kMostBlocks) {
        MASER_LOG("TORQ size greater than 2GB");
        throw kTooLarge;
    }
    blocks = static_cast<uint16_t>(count);
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, session.handle);
    putLowFirst(IPMIReqBuf, 5, blocks);
    for (unsigned i = 0; i < 6; ++i)
        IPMIReqBuf.Request[7 + i] = static_cast<uint8_t>(dynDriveName[i]);
    IPMIReqBuf.Request[13] = kCreateFlags;
    if (IPMIRequest(kCreateDynamicPartition, &IPMIReqBuf, 14, 9) != kRequestSuccess) {
        MASER_LOG("CreateDropBox failed");
        throw kCreateFailed;
    }
    MASER_LOG("CreateDynamicPartition succeeded");
}

// Deletes the partition found new after a failed creation, and only that
// one: without a new partition nothing is sent.
void secureMaser::removeUnidentifiedDropBox(uint16_t before, uint16_t after)
{
    unsigned position = lowestPosition(static_cast<uint16_t>(after & ~before));
    if (position == 8) {
        MASER_LOG("No new partition found; nothing to delete");
        return;
    }
    MASER_LOG("Deleting created partition");
    if (!sendPartitionDelete(swapBytes(static_cast<uint16_t>(1u << position))))
        MASER_LOG("DeleteDynamicPartition failed");
}

bool secureMaser::CreateDropBox(const char *, uint32_t size, uint32_t *created)
{
    *created = 0;
    uint16_t before = 0;
    uint16_t after = 0;
    bool ok = runLoggedOperation(*this, false, "CreateDropBox failed", [&] {
        clearRecord(IPMIReqBuf);
        if (!IsSessionActive()) {
            MASER_LOG("CreateDropBox called with NO active session");
            throw torq::kSessionNotStarted;
        }
        before = getDynPartIndexInfo();
        after = before;
        uint16_t blocks = 0;
        sendCreateRequest(size, blocks);
        after = getDynPartIndexInfo();
        if (after == before) {
            MASER_LOG("getDynPartIndexInfo BitMap = 0. Partition Invalid");
            maserPartInfo[0].bmcPartitionId = 0;
            throw kNotIdentified;
        }
        MASER_LOG("getDynPartIndexInfo BitMap != 0. Partition is Valid");
        getDynPartInfo(static_cast<uint16_t>(before ^ after));
        mountedDevice = maserPartInfo[0].volumeLabel;
        if (maserPartInfo[0].bmcPartitionId == 0) {
            MASER_LOG("DynPartInfo bitmap = 0");
            throw kNotIdentified;
        }
        *created = static_cast<uint32_t>(blocks * kBlock);
        MASER_LOG("CreateDropBox succeeded");
        return true;
    });
    if (!ok && getTORQError() == kNotIdentified)
        removeUnidentifiedDropBox(before, after);
    return ok;
}
