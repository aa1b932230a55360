// Attaching and detaching a static partition by table row or volume label.
#include <sys/statvfs.h>

#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/StagingHost.h"

// A row the partition table holds and the controller reported.
bool secureMaser::knownStaticRow(unsigned short row)
{
    // The range test has to come first, because the next test indexes maserPartInfo with the row.
    if (row > kLastStaticRow) {
        MASER_LOG("Invalid Maser partition specfied"); // the log's own spelling
        storeErrorInfo(kInvalidPartition);
        return false;
    }
    if (maserPartInfo[row].present == 0) {
        MASER_LOG("Maser partition is not present.");
        storeErrorInfo(kInvalidPartition);
        return false;
    }
    return true;
}

bool secureMaser::AttachMaserPartition(unsigned short row)
{
    try {
        if (!knownStaticRow(row))
            return false;
        bool attached = false;
        try {
            // Only the blocklisted code leaves AttachPartition as an exception. Its other failures
            // come back as false and are reported below as kAttachFailed.
            attached = AttachPartition(maserPartInfo[row].bmcPartitionId, 0, row);
        } catch (unsigned char error) {
            storeErrorInfo(error);
            MASER_LOG("Throwing USBBlocklisted Error from attachmaser(PartId) partition");
            throw;
        }
        if (!attached) {
            MASER_LOG("AttachMaserPartition failed");
            storeErrorInfo(kAttachFailed);
            return false;
        }
        MASER_LOG("AttachMaserPartition successful");
        return true;
    } catch (unsigned char error) {
        // Blocked USB storage travels on to the caller, so that attachRepository can tell it from
        // an ordinary failure. Another code is stored and ends as false.
        if (error == kUsbBlocklisted)
            throw;
        storeErrorInfo(error);
    } catch (...) {
        MASER_LOG(kTorqInternalError);
        storeErrorInfo(torq::kInternalError);
    }
    return false;
}

// Resolves the label to a row and shares the checks of the row version, including its exception
// for blocked USB storage.
bool secureMaser::AttachMaserPartition(std::string label)
{
    return AttachMaserPartition(getPartIndex(std::move(label)));
}

bool secureMaser::DetachMaserPartition(unsigned short row)
{
    return runMaserOperation(*this, false, nullptr, kTorqInternalError, [&] {
        if (!knownStaticRow(row))
            return false;
        // The row's own partition id is passed as the static set, with 0 for the dynamic one,
        // mirroring the attach.
        if (!DetachPartition(maserPartInfo[row].bmcPartitionId, 0, row, false)) {
            MASER_LOG("Maser partition did not got detached.");
            storeErrorInfo(kDetachFailed);
            return false;
        }
        MASER_LOG("Maser partition got detached.");
        return true;
    });
}

bool secureMaser::DetachMaserPartition(std::string label)
{
    return DetachMaserPartition(getPartIndex(std::move(label)));
}

// Attaches a static partition, reads its file-system figures and detaches
// it again; a failed attach or detach is thrown as error 37.
void secureMaser::LxGetVolNameInfo(unsigned short row, const char *)
{
    // The attach also validates the row, which is why the table may be indexed further down.
    // Blocked USB storage leaves as its own code, not as kAttachFailed.
    if (!AttachMaserPartition(row))
        throw kAttachFailed;
    struct statvfs figures {};
    std::string folder;
    getPartDrive(maserPartInfo[row].volumeLabel, &folder);
    ::statvfs(folder.c_str(), &figures);
    // Reached whatever statvfs returned, so a failed query does not leave the partition attached.
    if (!DetachMaserPartition(row))
        throw kAttachFailed;
}
