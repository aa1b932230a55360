// Copy completion on controllers without the single-request staging: the
// copy list goes over in passes through one drop box. Each pass fills the
// drop box with what fits (a file too large for it goes one chunk per pass),
// writes the manifest "update.xml" with MD5 digests and hands it to the
// controller with subcommand 9; afterwards every copied file is read back
// from the target partition and compared with its digest.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "staging/CopyList.h"
#include "staging/Digest.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

const char *const updFileName = "update.xml";
constexpr std::size_t kPathBuffer = 1024;

// These numbers are thrown as they stand, and a catch of unsigned char matches that exact type
// only, so a constant of another type would slip past the handler in populateDynPart.
// cleanUpCopyFailure chooses its steps by the number.
constexpr unsigned char kCopyFailed = 31;
constexpr unsigned char kDropBoxNotCreated = 64;
constexpr unsigned char kPassFailed = 27;
constexpr unsigned char kDetachFailed = 23;
constexpr unsigned char kHandOverFailed = 24;
constexpr unsigned char kDeleteFailed = 25;
constexpr unsigned char kVerifyFailed = 47;

constexpr uint8_t kSecureMaserUpdate = 0x09;
// copyState packs two values: the low six bits hold the state, the upper ten the number of the
// next chunk, 0 to 1023. With chunk 3 due next, the value is (3 << 6) | 2 = 194; 194 & 0x3F gives
// 2 and 194 >> 6 gives 3.
constexpr uint16_t kStateBits = 0x3F;
constexpr uint16_t kDone = 1;
constexpr uint16_t kBeingSplit = 2;
constexpr unsigned kChunkShift = 6;
// Four parts of ten hold 40 characters, so a 32-character MD5 text fills three parts and leaves 2
// characters for the fourth.
constexpr unsigned kDigestParts = 4;
constexpr unsigned kCharsPerPart = 10;

// How a pass handles an entry of each mode: its log text, whether its item
// is put onto the drop box, whether it gets a File element, and whether it
// counts as done afterwards.
struct PassRow {
    int mode;
    const char *text;
    bool copy;
    bool element;
    bool done;
};

// A mode without a row, such as EXML_DIRCOPY or EXML_SIGNEDUNZIP, makes passRow return null, and
// populateDynPart logs it as unhandled. Where done is false, the entry keeps the copyState it had.
constexpr PassRow kPassRows[] = {
    {EXML_FILECOPY, "filecopy", true, true, true},    {EXML_FILEMOVE, "filemove", false, true, true},
    {EXML_DIRMOVE, "dirmove", false, true, true},     {EXML_FILEDELETE, "filedelete", false, true, true},
    {EXML_DIRDELETE, "dirdelete", false, true, true}, {EXML_FILEAPPEND, "fileappend ignored", false, false, false},
    {EXML_DIRMAKE, "dirmake", true, true, true},      {EXML_SSIB, "ssib", true, true, false},
};

const PassRow *passRow(int mode)
{
    for (const PassRow &row : kPassRows)
        if (row.mode == mode)
            return &row;
    return nullptr;
}

// Puts an item onto the drop box.
void copyOntoDropBox(const std::string &mountPoint, const cfgEntry &entry)
{
    if (doCopy(mountPoint, entry.destination, entry.source, static_cast<exmlMode>(entry.mode)) < 0) {
        MASER_LOG("doCopy failed");
        // populateDynPart catches this number and returns false, so copyPass reports the failure
        // as kPassFailed, which is the number that gets the drop box detached and deleted.
        throw kCopyFailed;
    }
    MASER_LOG("doCopy succeeded");
}

void addElement(std::ostringstream *manifest, const cfgEntry &entry, const std::string &mountPoint, bool useSource)
{
    if (!AddCfgEntry(manifest, entry, mountPoint, useSource)) {
        MASER_LOG("AddCfgEntry failed");
        throw kCopyFailed;
    }
}

} // namespace

std::string boundedVolumePath(const std::string &path)
{
    // Keeps at most 1023 characters, the room a 1024-byte buffer has beside its terminator; a
    // longer path is cut without notice.
    return path.substr(0, kPathBuffer - 1);
}

// Closes the manifest, writes it to the drop box and returns its digest. The digest is taken from
// the same string that is written, so the two agree byte for byte; adding to the manifest after
// this call would break that.
std::string writeManifest(std::ostringstream &manifest, const std::string &mountPoint)
{
    static md5wrapper _md5;
    MASER_LOG("Adding the config file footer");
    AddCfgFooter(&manifest);
    const std::string text = manifest.str();
    MASER_LOG("update.xml Contents: ");
    MASER_LOG(text);
    const std::string digest = _md5.getHashFromString(text);
    MASER_LOG("update.xml Hash: ");
    MASER_LOG(digest);
    // The two are joined without a separator, so mountPoint has to end with one.
    const std::string targetFilePath = boundedVolumePath(mountPoint + updFileName);
    MASER_LOG("Dynamic Partition volumeLabel: ");
    MASER_LOG(targetFilePath);
    if (!writeFileBytes(targetFilePath, text.data(), text.size())) {
        MASER_LOG("update.xml could not be written");
        throw kPassFailed;
    }
    // The data must reach the partition before copyPass detaches it.
    syncAll(mountPoint);
    return digest;
}

bool secureMaser::CompleteCopyFile()
{
    return runCopyCompletion(
        *this,
        [&] {
            if (copyList.empty()) {
                // Nothing to hand over, and no partition to verify against.
                MASER_LOG("Copy list is empty");
                throw kCopyFailed;
            }
            uint32_t size = 0;
            CalculateAndAdjustPayloadSize(size);
            // A payload above the limit is not refused here: the loop below spreads it over
            // several passes through the same drop box.
            if (size > maxDropBoxSize)
                size = maxDropBoxSize;
            uint32_t created = 0;
            if (!CreateDropBox(dynDriveName, size, &created) || created == 0)
                throw kDropBoxNotCreated;
            MASER_LOG("CreateDropBox succeeded");
            unsigned long passStart = 0;
            // copyPass moves passStart on to the first entry still to be handled. While a large
            // file is being split, passStart stays on it and copiedBytes grows instead, so each
            // pass that returns has made progress.
            while (passStart < copyList.size())
                copyPass(passStart, created);
            // Verification starts only after the last pass was handed over and the drop box
            // deleted, so a failed verification leaves no drop box to clean up.
            if (!DeleteDropBox(0)) {
                MASER_LOG("DeleteDropBox Failed");
                throw kDeleteFailed;
            }
            MASER_LOG("DeleteDropBox succeeded");
            if (!VerifyCopyFiles()) {
                MASER_LOG("Copy verification Failed");
                throw kVerifyFailed;
            }
            MASER_LOG("Copy verification Succeeded");
            return true;
        },
        [&](unsigned char error) { cleanUpCopyFailure(error); });
}

// Undoes only what still stands at the point of failure. After kPassFailed the partition may still
// be attached, so it is detached before the drop box is deleted; after kHandOverFailed copyPass
// has already detached it, so only the deletion is left.
void secureMaser::cleanUpCopyFailure(unsigned char error)
{
    if (error == kDropBoxNotCreated)
        MASER_LOG("Creat Drop Box Failed"); // the log's own spelling
    if (error == kPassFailed)
        MASER_LOG(DetachPartition(0, maserPartInfo[0].bmcPartitionId, 0, false) ? "DetachPartition succeeded"
                                                                                : "DetachPartition Failed");
    if (error == kPassFailed || error == kHandOverFailed)
        MASER_LOG(DeleteDropBox(0) ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
}

// One pass: fill the attached drop box, write its manifest, detach it and
// hand the manifest's digest to the controller.
void secureMaser::copyPass(unsigned long &passStart, unsigned long createdSize)
{
    std::ostringstream manifest;
    AddCfgHdr(&manifest);
    const uint16_t dropBox = maserPartInfo[0].bmcPartitionId;
    if (!AttachPartition(0, dropBox, 0)) {
        MASER_LOG("AttachPartition failed");
        throw kPassFailed;
    }
    MASER_LOG("AttachPartition succeeded");
    getDynPartDrive(dynDriveName, DynMountPoint);
    std::string mountPoint = DynMountPoint;
    MASER_LOG("Dynamic Partition Mount Point: ");
    MASER_LOG(mountPoint);
    // populateDynPart counts the whole createdSize as free, so what earlier passes left must go
    // before it starts.
    clearEarlierPasses(copyList, passStart, mountPoint);
    removeChunkFiles(mountPoint);
    if (!populateDynPart(mountPoint, &manifest, passStart, createdSize)) {
        MASER_LOG("populateDynPart failed");
        throw kPassFailed;
    }
    const std::string digest = writeManifest(manifest, mountPoint);
    // The order matters: the manifest is written and synced, then the partition is detached, and
    // only then does the controller get the digest that starts its work on the drop box.
    if (!DetachPartition(0, dropBox, 0, false)) {
        MASER_LOG("DetachPartition failed");
        throw kDetachFailed;
    }
    MASER_LOG("DetachPartition succeeded");
    if (!SecureMaserCopy(session, digest, 0)) {
        MASER_LOG("SecureMaserCopy failed");
        throw kHandOverFailed;
    }
    MASER_LOG("SecureMaserCopy succeeded");
}

// Fills the drop box from passStart on and leaves passStart at the entry the next pass begins
// with. True means that the pass may be handed over, not that the list is finished; the caller
// sees the end when passStart reaches copyList.size().
bool secureMaser::populateDynPart(const std::string &mountPoint, std::ostringstream *manifest, unsigned long &passStart,
                                  unsigned long createdSize)
{
    try {
        // Signed, because entries of other modes are subtracted without a check and may take the
        // count below zero; the next file copy then simply finds no room.
        int64_t spaceLeft = static_cast<int64_t>(createdSize);
        // With 1000 bytes created and an eps of 10, files up to 990 bytes go over whole and a file
        // of 991 is split. As the first entry of a pass, a 990-byte file needs 990 + 10 = 1000 and
        // just fits, so an unsplit file cannot hold up the list for ever.
        const uint64_t chunkSize = createdSize - static_cast<uint64_t>(eps);
        for (unsigned long i = passStart; i < copyList.size(); ++i) {
            cfgEntry &entry = copyList[i];
            MASER_LOG("SrcName: " + entry.source);
            MASER_LOG("DstName: " + entry.destination);
            const PassRow *row = passRow(entry.mode);
            if (row == nullptr) {
                MASER_LOG("Unhandled mode");
            } else if (entry.mode == EXML_FILECOPY &&
                       ((entry.copyState & kStateBits) == kBeingSplit || entry.size > chunkSize)) {
                // writeChunk finds its entry through passStart, so this has to be set before the
                // call.
                passStart = i;
                return writeChunk(mountPoint, manifest, passStart, createdSize);
            } else if (entry.mode == EXML_FILECOPY && static_cast<int64_t>(entry.size) + eps > spaceLeft) {
                MASER_LOG("FileSize > AvailableSpace");
                // The file is left untouched and opens the next pass.
                passStart = i;
                return true;
            } else {
                MASER_LOG(row->text);
                if (row->copy)
                    copyOntoDropBox(mountPoint, entry);
                if (row->element)
                    addElement(manifest, entry, mountPoint, false);
                if (row->done)
                    entry.copyState = kDone;
            }
            spaceLeft -= static_cast<int64_t>(entry.size);
        }
        passStart = copyList.size();
        return true;
    } catch (unsigned char) {
        MASER_LOG("populateDynPart failed");
        return false;
    }
}

// Writes the next chunk of the entry at passStart and lists it; the pass
// ends with it.
bool secureMaser::writeChunk(const std::string &mountPoint, std::ostringstream *manifest, unsigned long &passStart,
                             unsigned long createdSize)
{
    static md5wrapper _md5;
    cfgEntry &entry = copyList[passStart];
    MASER_LOG("Split File: Creating Chunk");
    // A file not yet begun has state 0 and so starts with chunk 0.
    const unsigned chunk = entry.copyState >> kChunkShift;
    const std::string chunkName = chunkPrefix + std::to_string(chunk);
    const uint64_t capacity = createdSize - static_cast<uint64_t>(eps);
    std::vector<char> buffer(capacity + 1, 0);
    std::ifstream in(entry.source, std::ios::binary);
    // copiedBytes is the offset at which the previous chunk ended.
    in.seekg(static_cast<std::streamoff>(entry.copiedBytes));
    in.read(buffer.data(), static_cast<std::streamsize>(capacity));
    // The last chunk is usually shorter than the buffer, so the count actually read is what gets
    // written. A source that cannot be opened also ends up here with 0.
    const std::streamsize count = in.gcount();
    if (count <= 0) {
        MASER_LOG("Could not read file");
        throw kCopyFailed;
    }
    // A chunk that does not reach the drop box whole would be reassembled
    // wrongly by the controller: the pass fails instead.
    if (!writeFileBytes(mountPoint + chunkName, buffer.data(), static_cast<std::size_t>(count))) {
        MASER_LOG("Could not write " + chunkName);
        throw kCopyFailed;
    }
    syncAll(mountPoint);
    entry.copiedBytes += count;
    cfgEntry piece;
    // The order is the entry's index in the copy list, not entry.order, and is thus the same for
    // all chunks of one file.
    piece.order = static_cast<int32_t>(passStart);
    // The first chunk creates the destination and later ones are appended to it. At a capacity of
    // 990, a file of 2500 bytes goes over as 990, 990 and 520 bytes, and copyState runs 66, 130
    // and finally 1.
    piece.mode = chunk == 0 ? EXML_FILECOPY : EXML_FILEAPPEND;
    piece.digest = DIGEST_MD5;
    piece.size = static_cast<uint64_t>(count);
    // The digest is taken from the chunk as it lies on the drop box, not from the buffer.
    piece.hash = _md5.getHashFromFile(mountPoint + chunkName);
    piece.source = chunkName;
    piece.destination = entry.destination;
    addElement(manifest, piece, mountPoint, true);
    if (static_cast<uint64_t>(entry.copiedBytes) < entry.size) {
        entry.copyState = static_cast<uint16_t>(((chunk + 1) << kChunkShift) | kBeingSplit);
    } else {
        entry.copyState = kDone;
        MASER_LOG("Last Split File Chunk");
        // passStart is the caller's variable, so this makes the next pass begin with the following
        // entry.
        ++passStart;
    }
    MASER_LOG("Split File: Chunk " + chunkName);
    return true;
}

// Sends one header request with the session handle, the drop box's partition and the option, then
// four requests that carry the digest text in order.
bool secureMaser::SecureMaserCopy(sessionHandle handle, std::string digest, uint16_t option)
{
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, handle.handle);
    // The drop box's partition bits, as the table holds them.
    const uint16_t dropBox = maserPartInfo[0].bmcPartitionId;
    std::memcpy(&IPMIReqBuf.Request[6], &dropBox, sizeof dropBox);
    putLowFirst(IPMIReqBuf, 11, option);
    IPMIRequest(kSecureMaserUpdate, &IPMIReqBuf, 13, 7);
    // Padding to the full 40 characters keeps every index in the loops below in range; the zero
    // characters end the copying of a short part. The string is a copy, so the caller's digest
    // keeps its length.
    digest.resize(kDigestParts * kCharsPerPart, '\0');
    int result = kRequestFailed;
    for (unsigned part = 0; part < kDigestParts; ++part) {
        // The header and all parts share one buffer, so it is cleared before each request to keep
        // bytes of the previous one out.
        clearRecord(IPMIReqBuf);
        putLowFirst(IPMIReqBuf, 3, handle.handle);
        IPMIReqBuf.Request[5] = 0x01;
        std::string logged;
        for (unsigned i = 0; i < kCharsPerPart && digest[part * kCharsPerPart + i] != '\0'; ++i) {
            IPMIReqBuf.Request[6 + i] = static_cast<uint8_t>(digest[part * kCharsPerPart + i]);
            logged += std::string(1, digest[part * kCharsPerPart + i]) + " ";
        }
        MASER_LOG("Secure Maser CopyPart " + std::to_string(part + 1) + " Hash: " + logged);
        result = IPMIRequest(kSecureMaserUpdate, &IPMIReqBuf, 17, 7);
    }
    return result == kRequestSuccess;
}

// Returns 0 for success and -1 for failure, unlike the bool methods around it.
int secureMaser::regPowerCycle()
{
    if (setStateFlag(5) != 0) {
        MASER_LOG("Setting the SSM flag failed");
        return -1;
    }
    MASER_LOG("Setting the SSM flag succeeded");
    return 0;
}

// Deletes the drop box without detaching it first; within the copy itself cleanUpCopyFailure does
// both.
bool secureMaser::deleteDynamicPartition()
{
    bool deleted = DeleteDropBox(0);
    MASER_LOG(deleted ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
    return deleted;
}
