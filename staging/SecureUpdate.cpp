// The signed-unzip road: the drop box is announced and closed with the
// partition service's secure-update requests, and holds the signed payload
// archive, its signature, package.xml and the manifest.
#include <cstdio>
#include <stdexcept>

#include "staging/CopyList.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr uint8_t kBeginSecureUpdate = 0x20;
constexpr uint8_t kProcessSecureUpdate = 0x22;
constexpr uint8_t kEndSecureUpdate = 0x23;
constexpr uint16_t kSecureUpdateTimeout = 1200;
// The shift divides by 32768, so the 33554432 bytes of kEsxiSmallest become 1024 blocks.
constexpr unsigned kBlockShift = 15; // 32768-byte blocks
constexpr uint32_t kEsxiSmallest = 33554432;

constexpr unsigned char kCopyFailed = 31;
constexpr unsigned char kMountFailed = 27;
constexpr unsigned char kTooLarge = 59;
constexpr unsigned char kBeginFailed = 60;
constexpr unsigned char kProcessFailed = 61;
constexpr unsigned char kEndFailed = 62;

// The mask limits the value to four digits, which with the NUL fit into the buffer: 0xC1 becomes
// "00c1".
std::string fourHexDigits(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

// A secure-update request counts by its answer's completion code; a request
// whose answer never arrived is a failure whatever that byte holds.
bool sendSecureUpdate(secureMaser &maser, uint8_t subCommand, uint16_t requestLength, uint16_t responseLength,
                      const char *failureText)
{
    int result = maser.IPMIRequest(subCommand, &IPMIReqBuf, requestLength, responseLength);
    uint8_t cc = IPMIReqBuf.Response[2];
    if (result == kRequestSuccess && cc == 0)
        return true;
    // A completion code is one byte and logs as 00ff at most, so ffff marks a request that got no
    // answer.
    MASER_LOG(std::string(failureText) + fourHexDigits(result == kRequestSuccess ? cc : 0xFFFF));
    return false;
}

// Clearing first keeps bytes of the previous exchange in the shared buffer out of the new request;
// the handle has to be put in afterwards.
void prepareSecureUpdate(uint16_t handle)
{
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, handle);
}

// Copies one file of the signed archive onto the drop box.
void copySignedFile(const std::string &mountPoint, const std::string &destination, const std::string &source, int mode,
                    const char *what)
{
    // The copy-list entry holds its mode as a plain integer, hence the cast. A negative result
    // counts as failure and leaves as an unsigned char, the type that populateDynPart catches.
    if (doCopy(mountPoint, destination, source, static_cast<exmlMode>(mode)) < 0) {
        MASER_LOG(std::string("doCopy of ") + what + " failed");
        throw kCopyFailed;
    }
    MASER_LOG(std::string("doCopy of ") + what + " succeeded");
}

} // namespace

// Announces a drop box of the given size in bytes for the open session. The block count travels in
// 16 bits, so the size must stay below 2 GiB (65536 blocks); CompleteSignedUnzip compares it with
// maxDropBoxSize before calling.
bool secureMaser::beginSecureUpdate(sessionHandle handle, uint32_t size)
{
    MASER_LOG("Entering beginSecureUpdate");
    const uint16_t blocks = static_cast<uint16_t>(size >> kBlockShift);
    // The figure logged here is in blocks, not bytes: 64 MiB shows as 2048.
    MASER_LOG("beginSecureUpdate : Payload Size : " + std::to_string(blocks));
    prepareSecureUpdate(handle.handle);
    // Sent low byte first: 1200 is 0x04B0 and goes out as B0 04. Byte 7, between the timeout and
    // the block count, stays as clearRecord left it.
    putLowFirst(IPMIReqBuf, 5, kSecureUpdateTimeout);
    putLowFirst(IPMIReqBuf, 8, blocks);
    if (!sendSecureUpdate(*this, kBeginSecureUpdate, 12, 8,
                          "beginSecureUpdate : pfnBeginSecureUpdate failed : Return Code - 0x"))
        return false;
    MASER_LOG("beginSecureUpdate Succeeded");
    return true;
}

// Hands over the manifest digest as 16 raw bytes in request bytes 7 to 22, read from the first 32
// characters of the text. A text starting "0aff" puts 0x0A into byte 7 and 0xFF into byte 8. A
// shorter text throws std::invalid_argument before the request buffer is touched.
bool secureMaser::processSecureUpdate(sessionHandle handle, std::string digest)
{
    MASER_LOG("Entering processSecureUpdate");
    if (digest.size() < 32)
        throw std::invalid_argument("digest text too short");
    prepareSecureUpdate(handle.handle);
    for (unsigned i = 0; i < 16; ++i)
        IPMIReqBuf.Request[7 + i] = static_cast<uint8_t>(std::stoul(digest.substr(2 * i, 2), nullptr, 16));
    return sendSecureUpdate(*this, kProcessSecureUpdate, 29, 6,
                            "processSecureUpdate : pfnProcessSecureUpdate failed : Return Code - 0x");
}

// Closes the secure update with nothing but the session handle. CompleteSignedUnzip calls it both
// as the last step of a good run and to clean up after some failures.
bool secureMaser::endSecureUpdate(sessionHandle handle)
{
    MASER_LOG("Entering endSecureUpdate");
    prepareSecureUpdate(handle.handle);
    if (!sendSecureUpdate(*this, kEndSecureUpdate, 9, 6,
                          "endSecureUpdate : pfnEndSecureUpdate failed : Return Code - 0x"))
        return false;
    MASER_LOG("endSecureUpdate Succeeded");
    return true;
}

// Copies the archive, its signature and package.xml, then lists the archive in the manifest.
// DynMountPoint must already name the mounted drop box, and the copy list must hold an entry,
// because at(0) throws on an empty list and the handler below catches only error numbers.
bool secureMaser::populateDynPart(std::ostringstream *manifest)
{
    MASER_LOG("Entering populateDynPart");
    try {
        const cfgEntry &archive = copyList.at(0);
        const std::string mountPoint = DynMountPoint;
        copySignedFile(mountPoint, archive.destination, archive.source, archive.mode, "Payload zip");
        // The signature is expected beside the archive under the same name plus ".sig", and keeps
        // that pairing on the drop box.
        copySignedFile(mountPoint, archive.destination + ".sig", archive.source + ".sig", archive.mode,
                       "Signature file");
        // The package file goes into the first folder of the archive's destination, whichever
        // slash ends it: "repo/sub/a.zip" gives "repo/package.xml". Without a slash the
        // destination is empty.
        std::size_t separator = archive.destination.find_first_of("/\\");
        std::string packageDestination =
            separator == std::string::npos ? "" : archive.destination.substr(0, separator + 1) + "package.xml";
        copySignedFile(mountPoint, packageDestination, "package.xml", archive.mode, "Package XML file");
        // Only the archive gets a manifest entry; the signature and package.xml are copied without
        // one.
        if (!AddCfgEntry(manifest, archive, mountPoint, false)) {
            MASER_LOG("AddCfgEntry failed");
            throw kCopyFailed;
        }
        return true;
    } catch (unsigned char) {
        MASER_LOG("populateDynPart failed");
        return false;
    }
}

// Runs begin, copy, process and end in that order, since the digest to process exists only once
// the manifest is written. Each failing step throws its own error number, from which the second
// function decides what to undo.
bool secureMaser::CompleteSignedUnzip()
{
    MASER_LOG("CompleteSighnedUnzip Started"); // the log's own spelling
    return runCopyCompletion(
        *this,
        [&] {
            uint32_t size = 0;
            CalculateAndAdjustPayloadSize(size);
            // The size is raised before the limit is checked, so an ESXi host whose maxDropBoxSize
            // is under 32 MiB ends with error 59 even for a small payload.
            if (osType == hostvolumes::ESXi && size < kEsxiSmallest) {
                size = kEsxiSmallest;
                MASER_LOG("Resetting PayloadSize for ESXi");
            }
            if (size > maxDropBoxSize) {
                MASER_LOG("Payload size exceeds Maximum Dynamic partition size.");
                throw kTooLarge;
            }
            if (!beginSecureUpdate(session, size)) {
                MASER_LOG("Begin Secure Update failed.");
                throw kBeginFailed;
            }
            const std::string digest = signedArchiveOntoDropBox();
            if (!processSecureUpdate(session, digest)) {
                MASER_LOG("processSecureUpdate failed");
                throw kProcessFailed;
            }
            if (!endSecureUpdate(session)) {
                MASER_LOG("EndSecureUpdate Failed");
                throw kEndFailed;
            }
            MASER_LOG("EndSecureUpdate succeeded");
            return true;
        },
        [&](unsigned char error) {
            // These two errors arise after a successful begin and before any end request, so the
            // update is still open on the controller. After a failed begin there is nothing to
            // close, and after a failed end the request has already been sent.
            if (error == kMountFailed || error == kProcessFailed)
                MASER_LOG(endSecureUpdate(session) ? "EndSecureUpdate succeeded" : "EndSecureUpdate Failed");
        });
}

// Mounts the drop box the secure update made available, puts the signed
// archive and its manifest onto it and lets it go again.
std::string secureMaser::signedArchiveOntoDropBox()
{
    std::ostringstream manifest;
    AddCfgHdr(&manifest);
    if (!mountDynPartition()) {
        MASER_LOG("mountDynPartition did not succeed.");
        throw kMountFailed;
    }
    // Fills DynMountPoint, which populateDynPart and writeManifest then use, so it has to follow
    // the mount and precede both.
    getDynPartDrive(dynDriveName, DynMountPoint);
    MASER_LOG("Dynamic Partition Mount Point: ");
    MASER_LOG(DynMountPoint);
    // A failed copy is reported with the mount error number, which also makes CompleteSignedUnzip
    // close the secure update.
    if (!populateDynPart(&manifest)) {
        MASER_LOG("populateDynPart failed");
        throw kMountFailed;
    }
    const std::string digest = writeManifest(manifest, DynMountPoint);
    // A failed unmount is only logged; the digest is still returned and the update goes on.
    if (!unmountDynPartition())
        MASER_LOG("umountDynPartition failed.");
    ESX_RemoveEntries(0, maserPartInfo[0].bmcPartitionId, 0);
    return digest;
}
