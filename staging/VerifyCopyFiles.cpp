// Reads every copied file back from the target partition and compares its
// MD5 with the digest the copy list recorded when the file was added.
#include "staging/CopyList.h"
#include "staging/Digest.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr unsigned char kNoPartition = 3;
constexpr unsigned char kDetachFailed = 23;
constexpr unsigned char kInternal = 31;
constexpr unsigned char kAttachFailed = 37;
constexpr unsigned char kMismatch = 47;

// The label of a static partition row; a row outside the table's static
// partitions names no partition at all.
std::string labelOfRow(uint16_t row)
{
    if (!isStaticRow(row)) {
        MASER_LOG("Copy list names no partition to verify");
        throw kNoPartition;
    }
    return maserPartInfo[row].volumeLabel;
}

} // namespace

bool secureMaser::VerifyCopyFiles()
{
    static md5wrapper _md5;
    std::string label;
    try {
        if (copyList.empty())
            throw kNoPartition;
        label = labelOfRow(copyList.front().partIndex);
        if (!AttachMaserPartition(label)) {
            MASER_LOG("Attach partition failed");
            throw kAttachFailed;
        }
        MASER_LOG("AttachPartition succeeded");
        std::string mountPoint;
        getPartDrive(label, &mountPoint);
        MASER_LOG("Dynamic Partition Mount Point found");
        MASER_LOG(mountPoint);
        for (const cfgEntry &entry : copyList) {
            if (entry.mode != EXML_FILECOPY && entry.mode != EXML_FILEAPPEND)
                continue;
            MASER_LOG("Constructing the target file name");
            std::string path = mountPoint + pathOnVolume(entry.destination);
            std::string hash = _md5.getHashFromFile(path);
            MASER_LOG("Verifying: ");
            MASER_LOG(path);
            if (hash != entry.hash) {
                MASER_LOG("File: " + path + "Target File Hash: " + hash + ", Payload File Hash: " + entry.hash);
                MASER_LOG("The file copied to the maser did not match the original file.");
                // The partition named by the failing entry is let go again.
                DetachMaserPartition(maserPartInfo[isStaticRow(entry.partIndex) ? entry.partIndex : 0].volumeLabel);
                throw kMismatch;
            }
            MASER_LOG("Verify Successful");
        }
        if (!DetachMaserPartition(label)) {
            MASER_LOG("DetachPartition failed");
            throw kDetachFailed;
        }
        MASER_LOG("DetachPartition succeeded");
        MASER_LOG("VerifyCopyFiles Succeeded");
        return true;
    } catch (unsigned char error) {
        storeErrorInfo(error);
    } catch (...) {
        storeErrorInfo(kInternal);
    }
    MASER_LOG("Verification failed.");
    return false;
}
