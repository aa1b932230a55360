// Asking the partition service to present partitions to the host, and
// mounting what it presents; an attach that mounts nothing is undone and
// tried again.
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/StagingHost.h"

namespace {

// Counts attach-and-mount rounds. Only a failed mount uses up a round and leads to another; a
// refused request ends the whole attach.
constexpr unsigned kAttachAttempts = 5;
constexpr unsigned kSettleSeconds = 10;

} // namespace

bool secureMaser::sendPartitionRequest(unsigned char subCommand, unsigned short staticSet, unsigned short dynamicSet)
{
    // IPMIReqBuf is shared with the session and probe requests, so it is cleared before the handle
    // and the two sets are written.
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, session.handle);
    putLowFirst(IPMIReqBuf, 5, staticSet);
    putLowFirst(IPMIReqBuf, 9, dynamicSet);
    return IPMIRequest(subCommand, &IPMIReqBuf, 13, 7) == kRequestSuccess;
}

void secureMaser::detachForRetry(unsigned short staticSet, unsigned short dynamicSet, unsigned short row)
{
    // The outcome is only logged, so a failed detach does not stop the next round.
    MASER_LOG(DetachPartition(staticSet, dynamicSet, row, false) ? "DetachPartition succeeded"
                                                                 : "DetachPartition failed");
}

// One attach request and the mounts it calls for; false when a mount
// failed (the partitions are then detached again).
bool secureMaser::attachAndMount(unsigned short staticSet, unsigned short dynamicSet, unsigned short row)
{
    if (!sendPartitionRequest(kAttachPartitions, staticSet, dynamicSet)) {
        MASER_LOG("AttachPartitions IPMI Request failed");
        // Thrown, not returned as false, because false means "mount failed, try again" to
        // attachWithRetries.
        throw kAttachFailed;
    }
    MASER_LOG("AttachPartitions IPMI Request succeeded");
    // A set of 0 means that nothing of that kind was asked for. The static half is therefore
    // skipped for a purely dynamic attach, and row matters only here.
    if (staticSet != 0) {
        partInfoEntry &entry = maserPartInfo[row];
        // Writes the mount point into the table row itself, so it stays available there after the
        // call.
        getPartDrive(entry.volumeLabel, &entry.mountPoint);
        MASER_LOG("Mount Point: " + entry.mountPoint);
        if (!mountStatPartition(entry.volumeLabel)) {
            MASER_LOG("mountStatPartition did not succeed. Detaching partition and Retrying");
            detachForRetry(staticSet, 0, row);
            return false;
        }
        MASER_LOG("AttachPartition succeeded");
    }
    // The short circuit keeps mountDynPartition from running when no dynamic partition was
    // requested.
    if (dynamicSet == 0 || mountDynPartition())
        return true;
    MASER_LOG("mountDynPartition did not succeed. Detaching partition and Retrying");
    detachForRetry(0, dynamicSet, 0);
    return false;
}

bool secureMaser::attachWithRetries(unsigned short staticSet, unsigned short dynamicSet, unsigned short row)
{
    // Checked before any request is sent, so blocked USB storage causes no attach that would have
    // to be undone.
    if (CPlatformLayer::isUSBblocklisted()) {
        MASER_LOG("USB is blocklisted so stop the Zelp update");
        throw kUsbBlocklisted;
    }
    MASER_LOG("USB not blocklisted so continue Zelp update");
    // attachAndMount indexes the table with the row unchecked. A dynamic-only caller must pass a
    // valid row as well, such as 0.
    if (row > kLastStaticRow) {
        MASER_LOG("Invalid Partition Id specfied"); // the log's own spelling
        throw kInvalidPartition;
    }
    if (!IsSessionActive()) {
        MASER_LOG("AttachPartition called with NO active session");
        throw torq::kSessionNotStarted;
    }
    for (unsigned attempt = 0; attempt < kAttachAttempts; ++attempt) {
        if (attachAndMount(staticSet, dynamicSet, row)) {
            MASER_LOG("AttachPartition succeeded");
            // The settling time of ten seconds follows a successful mount only, and is dropped
            // when a stop is pending.
            if (!stopRequested())
                StagingHost().Sleeper().SleepSeconds(kSettleSeconds);
            return true;
        }
        // The failed attempt is detached again already; a stop asks for no
        // further one.
        throwIfStopRequested();
    }
    // After the last failed round one more detach is sent, for the static set if there is one and
    // otherwise for the dynamic set. Its result changes only the log; the call ends with
    // kMountFailed either way.
    bool detached =
        staticSet != 0 ? DetachPartition(staticSet, 0, row, false) : DetachPartition(0, dynamicSet, 0, false);
    if (!detached)
        MASER_LOG("DetachPartition failed");
    throw kMountFailed;
}

bool secureMaser::AttachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short row)
{
    try {
        return attachWithRetries(staticSet, dynamicSet, row);
    } catch (unsigned char error) {
        // Turns the codes thrown below into a stored error and false. Blocked USB storage is
        // stored too but thrown on, since callers treat it differently.
        storeErrorInfo(error);
        MASER_LOG("AttachPartition failed");
        if (error == kUsbBlocklisted) {
            MASER_LOG("USB Blocklisted. Update failure");
            throw;
        }
    } catch (...) {
        MASER_LOG("AttachPartition failed");
        MASER_LOG(kTorqInternalError);
        storeErrorInfo(torq::kInternalError);
    }
    return false;
}

void secureMaser::CleanMountedPartition()
{
    if (osType != hostvolumes::ESXi)
        return;
    const hostvolumes::HostEnvironment &host = StagingHost();
    // Ends early once a successful rescan no longer lists the volume. A failed rescan uses up a
    // try like any other, so at worst there are five tries with two seconds after each, ten
    // seconds of waiting.
    for (unsigned attempt = 0; attempt < 5; ++attempt) {
        MASER_LOG("Running Rescan command to remove stale folder name : Try");
        if (!hostvolumes::EsxFilesystemCommand(host, "rescan")) {
            MASER_LOG("Rescan Failed.");
        } else if (!hostvolumes::VmfsVolumeListed(host, dynDriveName)) {
            MASER_LOG("SECUPD Removed");
            break;
        }
        host.Sleeper().SleepSeconds(2);
    }
    MASER_LOG("Leaving CleanMountedPartition");
}

void secureMaser::ESX_RemoveEntries(unsigned short staticSet, unsigned short dynamicSet, unsigned short row)
{
    if (osType == hostvolumes::ESX) {
        // An out-of-range row gives an empty label instead of an access past the table.
        std::string label = row <= kLastStaticRow ? maserPartInfo[row].volumeLabel : std::string();
        MASER_LOG("Removing " + label + " from /proc/scsi/scsi");
        // The static set takes precedence: its label is the pattern even if a dynamic set is given
        // too. With a dynamic set alone the pattern is dynDriveName, and with neither it is empty.
        std::string pattern = staticSet != 0 ? label : dynamicSet != 0 ? std::string(dynDriveName) : std::string();
        hostvolumes::RemoveScsiEntry(StagingHost(), pattern, label);
    } else if (osType == hostvolumes::ESX4) {
        hostvolumes::RescanScsiAdapters(StagingHost());
    }
    MASER_LOG("done");
}
