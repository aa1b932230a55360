// Copy completion on controllers with the single-request staging service:
// the copy list goes into the drop box together with the manifest
// "input_secupd.xml", the drop box is detached and the manifest's SHA-256
// is handed to the controller in 10-character parts.
#include <cstdio>
#include <fstream>
#include <vector>

#include "staging/CopyList.h"
#include "staging/Digest.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

// The manifest's path on the drop box.
char targetFilePath[1024] = "";

const char *const updFileNameBorlinPlus = "input_secupd.xml";
// undoFailedCopy chooses its steps by these numbers, and the handlers catch unsigned char, so the
// type has to stay as it is.
constexpr unsigned char kDetachFailed = 23;
constexpr unsigned char kSecureCopyFailed = 24;
constexpr unsigned char kMountPointNotFound = 27;
constexpr unsigned char kLargerThanDropBox = 59;
constexpr unsigned char kCreateDropBoxFailed = 64;
// 32 MiB, that is 32 * 1024 * 1024 bytes.
constexpr uint32_t kEsxiSmallestDropBox = 33554432;
constexpr uint8_t kSingleRequest = 0x26;
constexpr uint8_t kDigestHandOver = 0x10;
constexpr std::size_t kDigestPartLength = 10;
// copyState: bits 0-5 the state, bits 6-15 the next chunk's number.
constexpr uint16_t kCopyDone = 1;
constexpr uint16_t kBeingSplit = 2;
constexpr unsigned kChunkShift = 6;

// The false argument marks the first one as the text itself; splitIntoChunk passes true with a
// file path. A SHA-256 in hexadecimal has 64 characters, so the buffer has ample room for it and
// its terminator.
std::string sha256OfText(const std::string &text)
{
    char digest[129] = {};
    CSHA sha;
    sha.CalculateSHA256(text, false, digest);
    return digest;
}

} // namespace

// Runs the whole staging: size and create the drop box, fill it, detach it, hand over the
// manifest's digest and poll for the result. Steps below report failure by throwing a number,
// which is stored and passed to undoFailedCopy here. Each way out sets l_state back to 0.
bool secureMaser::CompleteCopyFileBorlinPlus(digestType digest)
{
    MASER_LOG("Entering CompleteCopyFileBorlinPlus");
    if (stopRequested()) {
        // Nothing made yet, nothing to undo.
        storeErrorInfo(torq::kStagingFailed);
        l_state = 0;
        return false;
    }
    try {
        uint32_t payload = 0;
        CalculateAndAdjustPayloadSize(payload);
        // created, not payload, is the size that the filling works with.
        const uint32_t created = createSinglePassDropBox(payload);
        std::string digestText;
        unsigned long index = 0;
        // createSinglePassDropBox has refused a list that needs a second filling, so one round
        // brings index to the end of the list.
        while (index < copyList.size())
            fillDropBoxPass(index, created, digest, digestText);
        throwIfStopRequested();
        // The controller gets the digest only after the drop box has been detached from the host.
        if (!DetachPartition(0, maserPartInfo[0].bmcPartitionId, 0, false)) {
            MASER_LOG("DetachPartition failed");
            throw kDetachFailed;
        }
        MASER_LOG("DetachPartition succeeded");
        // With a GPG signature fillDropBoxPass neither writes the manifest nor computes its
        // digest, so digestText is empty and the work ends with the detaching.
        if (digest != DIGEST_GPG_SIGNATURE) {
            if (!SecureMaserCopyBorlinPlus(session, digestText, digest)) {
                MASER_LOG("SecureMaserCopy failed");
                throw kSecureCopyFailed;
            }
            uint32_t polled = pollForStatus();
            if (polled == 0 || polled == 1)
                MASER_LOG("SecureMaserCopy succeeded and hash check verification passed");
            else
                MASER_LOG("SecureMaserCopy hash check status " + std::to_string(static_cast<int32_t>(polled)));
            throwIfStopRequested();
        }
        l_state = 0;
        MASER_LOG("Exiting CompleteCopyFileBorlinPlus");
        return true;
    } catch (unsigned char error) {
        // The error is stored before the clean-up, whose own results are only logged and so do not
        // replace it.
        storeErrorInfo(error);
        MASER_LOG("copyPayload failed");
        undoFailedCopy(error);
    } catch (...) {
        storeErrorInfo(torq::kInternalError);
        MASER_LOG("copyPayload failed");
        MASER_LOG(kTorqInternalError);
        MASER_LOG("Exiting CompleteCopyFileBorlinPlus");
    }
    l_state = 0;
    return false;
}

// Caps the drop box at the largest one, refuses a copy list that needs more
// than one filling of it (the controller takes only the last filling) and
// creates it; the size created.
uint32_t secureMaser::createSinglePassDropBox(uint32_t payload)
{
    if (payload > maxDropBoxSize)
        payload = maxDropBoxSize;
    // The check comes before the creation, so a refused list leaves nothing behind and
    // undoFailedCopy has no step for kLargerThanDropBox.
    if (!fitsOnePass(payload)) {
        MASER_LOG("Payload larger than the maximum dynamic partition");
        throw kLargerThanDropBox;
    }
    uint32_t created = 0;
    // A drop box smaller than asked for is not accepted: the request is repeated until created
    // reaches payload. What fitsOnePass found for payload therefore holds for the created size
    // too.
    while (payload > created)
        if (!CreateDropBox(dynDriveName, payload, &created) || created == 0)
            throw kCreateDropBoxFailed;
    MASER_LOG("CreateDropBox succeeded");
    return created;
}

// Whether the copy list fits one filling of a drop box of the given size,
// judged as the pass itself judges every entry.
bool secureMaser::fitsOnePass(uint32_t space) const
{
    // Walks the list with the same running count as populateDynPartBorlinPlus but copies nothing.
    // With a space of 1000 and an eps of 10, files of 600 and 380 bytes fit: 400 bytes remain
    // after the first, and the second needs 390. A second file of 395 would need 405 and makes the
    // answer false.
    uint64_t remaining = space;
    for (const cfgEntry &entry : copyList) {
        if (entry.mode == EXML_FILECOPY) {
            // A file that would have to be split counts as not fitting, since its chunks take one
            // pass each.
            if ((entry.copyState & 0x3F) == kBeingSplit || entry.size + eps > space || entry.size + eps > remaining)
                return false;
            remaining -= entry.size;
        } else {
            // The count is unsigned, so it stops at 0: an entry of 500 with 300 left gives 0,
            // where a plain subtraction would wrap to a huge value. EXML_DIRMAKE entries are
            // counted here too, though the filling does not deduct them, so this check can only be
            // the stricter of the two.
            remaining -= entry.size < remaining ? entry.size : remaining;
        }
    }
    return true;
}

// One filling of the drop box: attach and find it, clear what earlier
// passes left, copy the entries, write the manifest and sync.
void secureMaser::fillDropBoxPass(unsigned long &index, uint32_t created, digestType digest,
                                  std::string &digestText)
{
    if (!AttachPartition(0, maserPartInfo[0].bmcPartitionId, 0)) {
        MASER_LOG("AttachPartition failed");
        // A stop request takes precedence: if one is pending, this throws first and the failure is
        // not recorded as a missing mount point.
        throwIfStopRequested();
        throw kMountPointNotFound;
    }
    MASER_LOG("AttachPartition succeeded");
    throwIfStopRequested();
    if (!getDynPartDrive(dynDriveName, DynMountPoint)) {
        MASER_LOG("Dynamic Partition Mount Point NOT found");
        throw kMountPointNotFound;
    }
    std::string mountPoint = DynMountPoint;
    MASER_LOG("Dynamic Partition Mount Point: " + mountPoint);
    // The filling counts the full created size as free, so leftovers must be cleared before it
    // starts.
    clearEarlierPasses(copyList, index, mountPoint);
    removeChunkFiles(mountPoint);
    std::ostringstream manifest;
    AddCfgHdr(&manifest);
    if (!populateDynPartBorlinPlus(mountPoint, &manifest, index, created)) {
        MASER_LOG("populateDynPart failed");
        // populateDynPartBorlinPlus turns every number it catches into false, a stop request's
        // included. Asking again here lets the stop come out as itself and not as
        // kMountPointNotFound.
        throwIfStopRequested();
        throw kMountPointNotFound;
    }
    throwIfStopRequested();
    MASER_LOG("Adding the config file footer");
    AddCfgFooter(&manifest);
    std::string text = manifest.str();
    MASER_LOG("update.xml Contents: " + text);
    // For a GPG signature the manifest built above is logged but not written to the drop box.
    if (digest != DIGEST_GPG_SIGNATURE) {
        // Taken from the same text that is written below, so that the digest handed over matches
        // the file.
        digestText = sha256OfText(text);
        MASER_LOG("update.xml Hash: " + digestText);
        // snprintf cuts a path that is too long and still terminates it. The mount point must end
        // with a separator, as none is added.
        std::snprintf(targetFilePath, sizeof targetFilePath, "%s%s", mountPoint.c_str(), updFileNameBorlinPlus);
        MASER_LOG(std::string("Dynamic Partition volumeLabel: ") + targetFilePath);
        if (!writeFileBytes(targetFilePath, text.data(), text.size())) {
            MASER_LOG("Could not write " + std::string(targetFilePath));
            // The drop box is still attached at this point, and this number makes undoFailedCopy
            // detach it before deleting it.
            throw kMountPointNotFound;
        }
    }
    // Both callers detach the partition right after this method, so the data has to be on it by
    // then.
    syncAll(mountPoint);
}

// Clean-up after a failed copy, by its error number. A staging that a stop
// request ended is undone like a failed filling: unmounted, detached and
// the drop box deleted.
void secureMaser::undoFailedCopy(unsigned char error)
{
    // No drop box was made, so there is nothing to detach or delete.
    if (error == kCreateDropBoxFailed) {
        MASER_LOG("create drop box failed");
        return;
    }
    // These are the failures that can leave the partition attached. After kSecureCopyFailed it is
    // already detached, so only the deletion below applies. The other numbers lead to no call.
    const bool filling = error == kMountPointNotFound || error == torq::kStagingFailed;
    if (filling) {
        bool detached = DetachPartition(0, maserPartInfo[0].bmcPartitionId, 0, false);
        MASER_LOG(detached ? "DetachPartition succeeded" : "DetachPartition Failed");
    }
    if (filling || error == kSecureCopyFailed)
        MASER_LOG(DeleteDropBox(0) ? "DeleteDropBox succeeded" : "DeleteDropBox Failed");
}

// Copies entries from index on until the list ends, the space runs out or a chunk has been
// written, and leaves index at the entry to go on with. Numbers thrown inside are logged and
// turned into false, so the caller picks the number that decides the clean-up.
bool secureMaser::populateDynPartBorlinPlus(std::string mountPoint, std::ostringstream *manifest, unsigned long &index,
                                            unsigned long space)
{
    MASER_LOG("Entering populateDynPartBorlinPlus");
    try {
        uint64_t remaining = space;
        // The loop header does not advance i, because splitIntoChunk takes it by reference and
        // moves it only after a file's last chunk; entries handled whole advance it at the foot of
        // the loop.
        for (unsigned long i = index; i < copyList.size();) {
            // Checked before each entry, so a stop takes effect between two files and not in the
            // middle of a copy.
            throwIfStopRequested();
            cfgEntry &entry = copyList[i];
            MASER_LOG("SrcName: ");
            MASER_LOG(entry.source);
            MASER_LOG("DstName: ");
            MASER_LOG(entry.destination);
            if (entry.mode == EXML_FILECOPY) {
                // eps is kept free in the drop box: with a space of 1000 and an eps of 10, a file
                // of 991 bytes is split and one of 990 is copied whole.
                if ((entry.copyState & 0x3F) == kBeingSplit || entry.size > space - eps) {
                    splitIntoChunk(entry, i, mountPoint, manifest, space);
                    // i is still this entry while chunks remain, and the one after it once the
                    // last chunk is written.
                    index = i;
                    MASER_LOG("Leaving populateDynPartBorlinPlus");
                    return true;
                }
                // The file does not fit beside those already copied, so the pass ends before it
                // and the entry stays unchanged.
                if (entry.size + eps > remaining) {
                    MASER_LOG("FileSize > AvailableSpace");
                    index = i;
                    MASER_LOG("Leaving populateDynPartBorlinPlus");
                    return true;
                }
                MASER_LOG("filecopy");
                if (doCopy(mountPoint, entry.destination, entry.source, EXML_FILECOPY) < 0) {
                    MASER_LOG("doCopy failed");
                    throw torq::kInternalError;
                }
                MASER_LOG("doCopy succeeded");
                if (!AddCfgEntry(manifest, entry, mountPoint, false)) {
                    MASER_LOG("AddCfgEntry failed");
                    throw torq::kInternalError;
                }
                entry.copyState = kCopyDone;
                remaining -= entry.size;
            } else if (entry.mode == EXML_DIRMAKE) {
                // The directory is made on the drop box, but it gets no File element in the
                // manifest and takes nothing from the remaining space.
                MASER_LOG("dirmake");
                if (doCopy(mountPoint, entry.destination, entry.source, EXML_DIRMAKE) < 0) {
                    MASER_LOG("doCopy failed");
                    throw torq::kInternalError;
                }
                MASER_LOG("doCopy succeeded");
                entry.copyState = kCopyDone;
            } else {
                MASER_LOG("Unhandled mode");
                // Nothing is copied or listed for other modes, yet their size is deducted, down to
                // 0 at the lowest so that the unsigned count cannot wrap.
                remaining -= entry.size < remaining ? entry.size : remaining;
            }
            ++i;
        }
        index = copyList.size();
    } catch (unsigned char error) {
        MASER_LOG("populateDynPart failed with error code " + std::to_string(error));
        MASER_LOG("Leaving populateDynPartBorlinPlus");
        return false;
    }
    MASER_LOG("Leaving populateDynPartBorlinPlus");
    return true;
}

// Writes the next chunk of a file that does not fit the drop box (one chunk
// per pass) and describes it in the manifest.
bool secureMaser::splitIntoChunk(cfgEntry &entry, unsigned long &index, const std::string &mountPoint,
                                 std::ostringstream *manifest, unsigned long space)
{
    MASER_LOG("Split File: Creating Chunk");
    // The chunk number comes from the upper bits of copyState, and a file not yet begun has 0
    // there.
    unsigned number = entry.copyState >> kChunkShift;
    std::string name = chunkPrefix + std::to_string(number);
    std::vector<char> buffer(space - eps + 1, 0);
    std::ifstream source(entry.source, std::ios::binary);
    // Continues where the previous chunk ended; copiedBytes is raised only after a chunk was
    // written in full.
    source.seekg(entry.copiedBytes);
    source.read(buffer.data(), static_cast<std::streamsize>(space - eps));
    std::streamsize got = source.gcount();
    // A source that cannot be opened also gives a count of 0 and fails here, before an empty chunk
    // could be listed.
    if (got <= 0) {
        MASER_LOG("Could not read file");
        throw torq::kInternalError;
    }
    if (!writeFileBytes(mountPoint + name, buffer.data(), static_cast<std::size_t>(got))) {
        MASER_LOG("Could not write " + mountPoint + name);
        throw torq::kInternalError;
    }
    entry.copiedBytes += got;
    cfgEntry chunk;
    // All chunks of one file carry the same order, the entry's index in the copy list.
    chunk.order = static_cast<int32_t>(index);
    // Chunk 0 creates the destination file; each later chunk is listed as an append to it, so the
    // chunks have to go over in ascending order.
    chunk.mode = number == 0 ? entry.mode : EXML_FILEAPPEND;
    chunk.digest = DIGEST_SHA256;
    chunk.size = static_cast<uint64_t>(got);
    chunk.source = name;
    chunk.destination = entry.destination;
    // The chunk is tagged SHA256, so its digest is a SHA-256 digest.
    char digestText[129] = {};
    CSHA sha;
    // The true argument makes this a digest of the file at that path, so it covers the chunk as
    // written to the drop box.
    sha.CalculateSHA256(mountPoint + name, true, digestText);
    chunk.hash = digestText;
    // useSource is true so that the Source element names the chunk file; with false it would be
    // derived from the destination.
    if (!AddCfgEntry(manifest, chunk, mountPoint, true)) {
        MASER_LOG("AddCfgEntry failed");
        throw torq::kInternalError;
    }
    if (static_cast<uint64_t>(entry.copiedBytes) < entry.size) {
        // After chunk 2 this stores (3 << 6) + 2 = 194: chunk 3 comes next, and the file is still
        // being split.
        entry.copyState = static_cast<uint16_t>(((number + 1) << kChunkShift) + kBeingSplit);
    } else {
        entry.copyState = kCopyDone;
        MASER_LOG("Last Split File Chunk");
        // Moves the caller's loop variable on to the next entry; until then it stays on this file.
        ++index;
    }
    MASER_LOG("Split File: Chunk " + name);
    return true;
}

// Hands the digest over in two stages: an 8-byte header request that names the kind of digest,
// then the text itself through SendHashPart.
bool secureMaser::SecureMaserCopyBorlinPlus(sessionHandle handle, std::string digestText, digestType digest)
{
    MASER_LOG("input_secupd.xm HASH Value: " + digestText + " "); // spelling as in the existing logs
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, handle.handle);
    IPMIReqBuf.Request[5] = kDigestHandOver;
    // Byte 6 tells the two kinds of request apart: 0x00 in this header, 0x01 in the parts that
    // SendHashPart sends.
    IPMIReqBuf.Request[6] = 0x00;
    IPMIReqBuf.Request[7] = digest == DIGEST_GPG_SIGNATURE ? 0x01 : 0x00;
    if (OEMIPMIRequest(OEM_PARTITION_SERVICE, kSingleRequest, &IPMIReqBuf, 8, 8) != kRequestSuccess)
        MASER_LOG("HASH header IPMI Command Failed");
    return SendHashPart(handle, digestText);
}

bool secureMaser::SendHashPart(sessionHandle handle, std::string digestText)
{
    MASER_LOG("Entering SendHashPart()");
    // The loop runs to parts inclusive so that the remainder goes over too: 64 characters give 6,
    // hence seven requests, six with 10 characters and a last one with 4.
    std::size_t parts = digestText.size() / kDigestPartLength;
    bool sent = false;
    for (std::size_t part = 0; part <= parts; ++part) {
        MASER_LOG("Sending Part" + std::to_string(part));
        // Clearing the shared buffer each time keeps characters of the previous part from trailing
        // behind a shorter last one.
        clearRecord(IPMIReqBuf);
        putLowFirst(IPMIReqBuf, 3, handle.handle);
        IPMIReqBuf.Request[5] = kDigestHandOver;
        IPMIReqBuf.Request[6] = 0x01;
        // The start never exceeds the text's length, so substr does not throw. A length that is a
        // multiple of ten makes the last piece empty, and that request goes out without
        // characters.
        std::string piece = digestText.substr(part * kDigestPartLength, kDigestPartLength);
        std::string logged = "Secure Maser CopyPart " + std::to_string(part) + " Hash: ";
        for (std::size_t i = 0; i < piece.size(); ++i) {
            IPMIReqBuf.Request[7 + i] = static_cast<uint8_t>(piece[i]);
            logged += piece.substr(i, 1) + " ";
        }
        MASER_LOG(logged);
        sent = OEMIPMIRequest(OEM_PARTITION_SERVICE, kSingleRequest, &IPMIReqBuf, 18, 8) == kRequestSuccess;
    }
    MASER_LOG("Exiting SendHashPart()");
    return sent;
}

// The whole payload into a drop box that stays for the controller: filled
// as the single-request road fills it, detached after each filling, nothing
// handed over.
bool secureMaser::copyPayloadtoDynamicPartition()
{
    MASER_LOG("Entering copyPayloadtoDynamicPartition");
    return runCopyCompletion(
        *this,
        [&] {
            uint32_t payload = 0;
            CalculateAndAdjustPayloadSize(payload);
            // The size is raised before the drop box is made, so the upper limit and the fit check
            // are applied to the raised value.
            if (osType == hostvolumes::ESXi && payload < kEsxiSmallestDropBox) {
                payload = kEsxiSmallestDropBox;
                MASER_LOG("Resetting PayloadSize for ESXi");
            }
            // Each filling clears the one before it, so a payload that needs
            // several would leave only its last part: refused as on the
            // single-request road.
            const uint32_t created = createSinglePassDropBox(payload);
            std::string digestText;
            unsigned long index = 0;
            while (index < copyList.size()) {
                // DIGEST_SHA256 makes the filling write the manifest to the drop box; the digest
                // text it returns is not used afterwards.
                fillDropBoxPass(index, created, DIGEST_SHA256, digestText);
                // Detaching ends the work on success: the drop box itself is deleted only by
                // undoFailedCopy after a failure.
                if (!DetachPartition(0, maserPartInfo[0].bmcPartitionId, 0, false)) {
                    MASER_LOG("DetachPartition failed");
                    throw kDetachFailed;
                }
                MASER_LOG("DetachPartition succeeded");
            }
            MASER_LOG("Exiting copyPayloadtoDynamicPartition");
            return true;
        },
        [&](unsigned char error) { undoFailedCopy(error); });
}
