/*
 * Deletes dynamic partitions on the controller, chosen by bit or by name. A lookup by name queries
 * the partitions of a bitmap in turn and passes the first match on as a single bit; the deletion
 * then settles the form of that bit for the wire and sends one request. The steps share
 * IPMIReqBuf, which is cleared before a request is filled in, and the handle of the active
 * session.
 */
#include <strings.h>

#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {
constexpr uint8_t kDeleteDynamicPartition = 0x08;
constexpr unsigned char kDeleteFailed = 44;
constexpr uint8_t kDynamicKind = 0x80;
} // namespace

// Expects wireBit in the swapped form already and does not check the session; the callers do both.
bool secureMaser::sendPartitionDelete(uint16_t wireBit)
{
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, session.handle);
    putLowFirst(IPMIReqBuf, 5, wireBit);
    return IPMIRequest(kDeleteDynamicPartition, &IPMIReqBuf, 11, 11) == kRequestSuccess;
}

bool secureMaser::DeleteDropBox(uint16_t partition)
{
    return runLoggedOperation(*this, false, "DeleteDropBox failed", [&] {
        clearRecord(IPMIReqBuf);
        if (!IsSessionActive()) {
            MASER_LOG("DeleteDropBox called with NO active session");
            throw torq::kSessionNotStarted;
        }
        // Row 0 holds its identifier already swapped, as getDynPartInfo stored it, so only a
        // bitmap given by the caller goes through swapBytes.
        uint16_t wireBit = maserPartInfo[0].bmcPartitionId;
        if (partition != 0) {
            MASER_LOG("DeleteDropBox 0 != iBitMap ");
            wireBit = swapBytes(partition);
        } else {
            MASER_LOG("DeleteDropBox 0 == iBitMap ");
        }
        if (!sendPartitionDelete(wireBit)) {
            MASER_LOG("DeleteDynamicPartition failed");
            throw kDeleteFailed;
        }
        MASER_LOG("DeleteDynamicPartition succeeded");
        MASER_LOG("DeleteDropBox succeeded");
        return true;
    });
}

bool secureMaser::deleteDynPartWithName(const uint16_t &bitmap, const std::string &wanted)
{
    return runMaserOperation(*this, false, nullptr, kTorqInternalError, [&] {
        if (!IsSessionActive()) {
            MASER_LOG("MASER session not started");
            return false;
        }
        for (unsigned position = 0; position < 8; ++position) {
            if ((bitmap & (1u << position)) == 0)
                continue;
            std::string name;
            if (!queryPartitionName(kDynamicKind, position, name)) {
                MASER_LOG("secureMaser::deleteDynPartWithName GetPartitionInfo failed");
                // An unreadable name does not end the search; later positions are still tried.
                continue;
            }
            MASER_LOG("deleteDynPartWithName partition name = " + name);
            if (::strcasecmp(name.c_str(), wanted.c_str()) != 0)
                continue;
            bool deleted = DeleteDropBox(static_cast<uint16_t>(1u << position));
            MASER_LOG(deleted ? "deleteDynPartWithName DeleteDropBox successful"
                              : "deleteDynPartWithName DeleteDropBox failed");
            // The first match ends the walk. The result true says that the walk took place, not
            // that a partition was found or deleted.
            break;
        }
        return true;
    });
}
