// Releasing partitions: unmount on the host, ask the partition service to
// detach, and clean up what VMware hosts keep of the gone disk.
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"

// Works in a fixed order: host unmounts first, then the detach request, then the cleanup of host
// entries, which is reached only when the request succeeded.
bool secureMaser::detachRequest(unsigned short staticSet, unsigned short dynamicSet, unsigned short row, bool verbose)
{
    // Stores the error and gives the false that the caller returns. The text of kDetachFailed is
    // logged only when verbose; other errors are logged either way.
    auto fail = [&](const char *text, unsigned char error) {
        if (text != nullptr && (verbose || error != kDetachFailed))
            MASER_LOG(text);
        storeErrorInfo(error);
        if (verbose)
            MASER_LOG("DetachPartition failed");
        return false;
    };
    clearRecord(IPMIReqBuf);
    if (!IsSessionActive())
        return fail("DetachPartition called with NO active session", torq::kSessionNotStarted);
    if (staticSet != 0) {
        // Must come before the next use of row, which indexes maserPartInfo.
        if (row > kLastStaticRow)
            return fail("Invalid partition Id specfied", kInvalidPartition); // the log's own spelling
        if (!unmountStatPartition(maserPartInfo[row].volumeLabel))
            MASER_LOG("umountStatPartition volumeLabel NOT found");
    }
    // A failed unmount, static or dynamic, is logged and the detach request is still sent.
    if (dynamicSet != 0 && !unmountDynPartition())
        MASER_LOG("umountDynPartition failed.");
    if (!sendPartitionRequest(kDetachPartitions, staticSet, dynamicSet))
        return fail("DetachPartitions IPMI Request failed", kDetachFailed);
    MASER_LOG("DetachPartitions IPMI Request succeeded");
    // Checked again because a row given with an empty staticSet has not passed the check above.
    if (row <= kLastStaticRow)
        maserPartInfo[row].mountPoint.clear();
    MASER_LOG("DetachPartition succeeded");
    ESX_RemoveEntries(staticSet, dynamicSet, row);
    CleanMountedPartition();
    return true;
}

bool secureMaser::DetachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short row, bool verbose)
{
    return runLoggedOperation(*this, false, "DetachPartition failed",
                              [&] { return detachRequest(staticSet, dynamicSet, row, verbose); });
}

void secureMaser::DetachAll()
{
    // Both sets are non-zero, so the static unmount (for row 1) and the dynamic one are both
    // tried.
    DetachPartition(0xFF00, 0xFF00, 1, false);
}
