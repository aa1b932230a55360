// Which partitions the controller reports: the index information (static
// and dynamic bitmaps) and one partition's name.
#include <cstring>

#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr uint8_t kIndexInfo = 3;
constexpr uint8_t kPartitionInfo = 4;
constexpr uint8_t kStaticKind = 0x00;
constexpr uint8_t kDynamicKind = 0x80;
// The bitmaps have 16 bits, but only positions 0 to 7 are looked at.
constexpr unsigned kPositions = 8;
// Answer bytes read: the bitmaps end at byte 10, the name at byte 12.
constexpr unsigned kIndexAnswerBytes = 11;
constexpr unsigned kNameFirstByte = 7;
constexpr unsigned kNameLength = 6;

// The byte at index is the high one: 0x12 followed by 0x34 gives 0x1234.
uint16_t highFirst(const _ZLQIPMICommandData &record, unsigned index)
{
    return static_cast<uint16_t>((record.Response[index] << 8) | record.Response[index + 1]);
}

// The form kept in bmcPartitionId, which DeleteDropBox sends unchanged when it is called with 0.
uint16_t wireBit(unsigned position)
{
    return secureMaser::swapBytes(static_cast<uint16_t>(1u << position));
}

} // namespace

// One partition-information request; false when it failed.
bool secureMaser::sendPartitionQuery(uint8_t kind, unsigned position)
{
    // The buffer is shared by the requests of this class, so what the previous one left is cleared
    // before the fields are set.
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, session.handle);
    IPMIReqBuf.Request[5] = kind;
    IPMIReqBuf.Request[6] = static_cast<uint8_t>(position);
    return IPMIRequest(kPartitionInfo, &IPMIReqBuf, 9, 14) == kRequestSuccess;
}

// Asks for the name of the partition at a position of the static (0x00)
// or dynamic (0x80) bitmap; false when the request failed or the answer
// does not hold the name.
bool secureMaser::queryPartitionName(uint8_t kind, unsigned position, std::string &name)
{
    // The length is checked after the request, since it concerns the answer: 7 + 6 means that 13
    // bytes must be there.
    if (!sendPartitionQuery(kind, position) || !answerHolds(IPMIReqBuf, kNameFirstByte + kNameLength))
        return false;
    const char *text = reinterpret_cast<const char *>(IPMIReqBuf.Response + kNameFirstByte);
    // A name of six characters such as "SECUPD" fills the field without a closing NUL, so strnlen
    // bounds the search.
    name.assign(text, strnlen(text, kNameLength));
    return true;
}

// One answer carries both bitmaps. They are replaced together, after the request and the length
// check have succeeded, so a failure leaves the earlier pair in place.
bool secureMaser::sendIndexInfoQuery()
{
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, session.handle);
    if (IPMIRequest(kIndexInfo, &IPMIReqBuf, 7, 13) != kRequestSuccess || !answerHolds(IPMIReqBuf, kIndexAnswerBytes))
        return false;
    session.staticPartitions = highFirst(IPMIReqBuf, 5);
    session.dynamicPartitions = highFirst(IPMIReqBuf, 9);
    return true;
}

uint16_t secureMaser::getPartIndexInfo()
{
    return runMaserOperation(*this, uint16_t(0), nullptr, kTorqInternalError, [&] {
        if (!IsSessionActive()) {
            MASER_LOG("MASER session not started");
            return uint16_t(0);
        }
        sendIndexInfoQuery(); // a failed query leaves the held bitmaps
        return session.staticPartitions;
    });
}

// CreateDropBox calls this before and after its request and compares the results. A failed second
// query returns the held bitmap, which there looks like no new partition.
uint16_t secureMaser::getDynPartIndexInfo()
{
    return runMaserOperation(*this, uint16_t(0), nullptr, kTorqInternalError, [&] {
        if (!IsSessionActive()) {
            MASER_LOG("MASER session not started");
            return uint16_t(0);
        }
        sendIndexInfoQuery();
        return session.dynamicPartitions;
    });
}

// Fills in the table rows of the static partitions whose bits are set. Rows of other partitions
// are not touched or reset, and a position whose name cannot be read is passed over.
bool secureMaser::getPartInfo(unsigned short staticBitmap)
{
    return runMaserOperation(*this, false, nullptr, kTorqInternalError, [&] {
        if (!IsSessionActive()) {
            MASER_LOG("MASER session not started");
            return false;
        }
        for (unsigned position = 0; position < kPositions; ++position) {
            if ((staticBitmap & (1u << position)) == 0)
                continue;
            std::string name;
            if (!queryPartitionName(kStaticKind, position, name))
                continue;
            uint16_t row = getPartIndex(name);
            // The row is the index used below, so a name that has no static row must not get past
            // this point.
            if (!isStaticRow(row)) {
                MASER_LOG("The partition name [" + name + "]is inconsistent with the standard.");
                continue;
            }
            maserPartInfo[row].bmcPartitionId = wireBit(position);
            maserPartInfo[row].present = 1;
        }
        return true;
    });
}

// Takes the lowest set bit and records that partition in row 0: 0x06 selects position 1.
// CreateDropBox passes the bits that changed during creation.
bool secureMaser::getDynPartInfo(unsigned short dynamicBitmap)
{
    return runMaserOperation(*this, false, nullptr, kTorqInternalError, [&] {
        if (!IsSessionActive()) {
            MASER_LOG("MASER session not started");
            return false;
        }
        unsigned position = 0;
        while (position < kPositions && (dynamicBitmap & (1u << position)) == 0)
            ++position;
        // No bit among the eight is set: row 0 stays as it is and the result is still true.
        if (position == kPositions)
            return true;
        // A failed query also ends in true, so the result does not tell whether row 0 was filled;
        // CreateDropBox looks at bmcPartitionId instead.
        if (sendPartitionQuery(kDynamicKind, position)) {
            maserPartInfo[0].bmcPartitionId = wireBit(position);
            maserPartInfo[0].present = 1;
        }
        return true;
    });
}
