// The rollback staging driver the engine calls after a successful update:
// it chooses the road the controller supports and stages the package
// (package.xml, its signature where the controller checks signatures, and
// every payload file) as the controller's rollback copy.
#include "staging/RewindexWrapper.h"

#include <fstream>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

// A relative name, so the marker lands in the working directory of the process.
const char *const kMarkerFile = "rollback_attempt.txt";
const char *const kPayloadDestination = "/payload";
constexpr int kTarnexServer = 20;
constexpr int kUpdateServiceUnavailable = 69;
constexpr int kNotStaged = -1;
// Returned when AddFile refuses the payload folder or an entry of the file list.
constexpr int kEntryRefused = 84;
// 100 polls with a pause of 5 seconds after each make a wait of about 500 seconds, plus the time
// the polls take.
constexpr int kUpdateServicePolls = 100;
constexpr int kUpdateServicePauseSeconds = 5;
// Update-service states that let the staging go on: ready, in use.
constexpr int kServiceReady = 0;
constexpr int kServiceInUse = 5;
// Stored in updateMethod and compared in addRelativePayloadFile with constants of its own; a new
// value must be entered in both places.
constexpr int kSingleRequestMethod = 2;
constexpr int kOlderMethod = 1;

} // namespace

// The secureMaser constructor has already loaded the IPMI library and left its outcome in the
// error code read first here. When this constructor throws, the finished base object is still
// destroyed, so the base destructor releases the library and the session.
RewindexWrapper::RewindexWrapper() : updateMethod(0)
{
    if (getTORQError() != 0) {
        MASER_LOG("Could not create Secure Maser object");
        // The type is part of the contract: a handler for int would not catch an unsigned char.
        throw static_cast<unsigned char>(getTORQError());
    }
    secureMaserInit();
    // Success is read from this member, which secureMaserInit clears at its start and sets again
    // once a session is open or the generation needs none.
    if (!initialized) {
        int error = getTORQError();
        MASER_LOG(std::string(" Error in Rewindex Wrapper Constructor ") + "Could not initialize Secure Maser" +
                  " error code " + std::to_string(error));
        throw static_cast<unsigned char>(error);
    }
    MASER_LOG("Secure Maser initialized successfully");
}

RewindexWrapper::~RewindexWrapper() {}

// Tests in turn the generation, the update service and the payload list, and only then picks a
// road. The marker file is created even when one of these tests ends the call. pComponentType and
// pUpdateFile are used on the older road only.
int RewindexWrapper::doRollbackAndUpdate(std::vector<std::string> vecPayloadFiles, const char *pComponentType,
                                         const char *pUpdateFile, bool bFileList, std::string &strErrorMsg,
                                         bool bStageAndUpdate, bool bUsePackageXMLPath, std::string strPackageXMLPath)
{
    // The package program looks for this marker after the engine ends; it
    // stays open until the staging returns.
    std::ofstream marker(kMarkerFile, std::ios::out | std::ios::trunc);
    MASER_LOG("Entering to doRollbackAndUpdate");
    // Filled by secureMaserInit in the constructor. For these servers no partition-service session
    // was opened, so the call has to end before anything below uses one.
    if (GenerationType > 5) {
        MASER_LOG("Exiting doRollbackAndUpdate - this is Tarnex server [TORQ_NOMASERPRESENT]");
        return kTarnexServer;
    }
    // The wait returns the same code for a stop request as for a service that never became ready;
    // asking stopRequested again tells the two apart.
    if (waitForUpdateService() != 0)
        return stopRequested() ? torq::kStagingFailed : kUpdateServiceUnavailable;
    if (vecPayloadFiles.empty()) {
        strErrorMsg = "Payload list is empty";
        MASER_LOG(strErrorMsg);
        MASER_LOG("Leaving doRollbackAndUpdate");
        return kNotStaged;
    }
    int generation = GetSystemGeneration();
    int result = kNotStaged;
    // Catches a stop that arrives after the wait has succeeded, before either road is entered.
    if (stopRequested()) {
        result = torq::kStagingFailed;
    } else if (checkIfBorlinPlusIPMISupported()) {
        // Must be set before the road runs: addRelativePayloadFile reads it while the file list is
        // built, to decide where relative paths go.
        updateMethod = kSingleRequestMethod;
        MASER_LOG("Going Through Borlin Path");
        auto digest = static_cast<digestType>(QuerySupportedSecurtyMethod());
        result = rollbackUsingBorlinMethod(vecPayloadFiles, bFileList, strErrorMsg, bStageAndUpdate, bUsePackageXMLPath,
                                           strPackageXMLPath, digest);
        MASER_LOG("Return Value of rollbackUsingBorlinMethod: " + std::to_string(result));
    } else {
        MASER_LOG("Either checkIfBorlinPlusIPMISupported() or QuerySupportedSecurtyMethod() failed. Single IPMI "
                  "command is not supported");
        // An unknown generation (-1) counts as a newer one here.
        if (static_cast<unsigned>(generation) > 2) {
            // The result keeps its starting value of -1 here, and the error text is left as the
            // caller passed it.
            MASER_LOG("Single IPMI command failed and system is Cashet. So Zelp can't proceed with rollback/staging");
        } else {
            updateMethod = kOlderMethod;
            MASER_LOG("Going via older mechanism");
            result = rollbackUsingAnwickMethod(vecPayloadFiles, pComponentType, pUpdateFile, bFileList, strErrorMsg,
                                               bStageAndUpdate, bUsePackageXMLPath, strPackageXMLPath);
            MASER_LOG("Return Value of rollbackUsingAnwickMethod: " + std::to_string(result));
        }
    }
    MASER_LOG("Leaving doRollbackAndUpdate");
    return result;
}

// Waits until the controller's update service is ready or in use: 0, or
// non-zero after the last poll.
int RewindexWrapper::waitForUpdateService()
{
    // The state is asked before the first pause, so a ready service costs no waiting. Any state
    // other than 0 and 5 leads to another poll, and a stop request is noticed between polls.
    for (int poll = 0; poll < kUpdateServicePolls && !stopRequested(); ++poll) {
        int state = pollForVNStatus();
        if (state == kServiceReady || state == kServiceInUse)
            return 0;
        CPlatformLayer::Sleep(kUpdateServicePauseSeconds);
    }
    if (!stopRequested())
        MASER_LOG("Not able to update.Please make the VN available");
    return kUpdateServiceUnavailable;
}

// Runs in two steps: queuePackage fills the copy list, then updateFirmwarePartitionBorlin copies
// it and asks the controller to stage it. If the first step fails, its error text is kept and the
// second does not run.
int RewindexWrapper::rollbackUsingBorlinMethod(std::vector<std::string> vecPayloadFiles, bool bFileList,
                                               std::string &strErrorMsg, bool bStageAndUpdate, bool bUsePackageXMLPath,
                                               std::string strPackageXMLPath, digestType digest)
{
    MASER_LOG("Entering rollbackUsingBorlinMethod");
    int result = queuePackage(vecPayloadFiles, bFileList, strErrorMsg, bUsePackageXMLPath, strPackageXMLPath, digest);
    if (result != 0)
        return result;
    result = updateFirmwarePartitionBorlin(bStageAndUpdate, digest);
    if (result != 0) {
        strErrorMsg = "TORQ updateFirmwarePartition failed";
        MASER_LOG("TORQ updateFirmwarePartitionBorlin failed");
    } else {
        MASER_LOG("Leaving rollbackUsingBorlinMethod");
    }
    return result;
}

// Queues the rollback image in the copy list; a failure is reported in the
// error text.
int RewindexWrapper::queuePackage(const std::vector<std::string> &files, bool bFileList, std::string &strErrorMsg,
                                  bool bUsePackageXMLPath, const std::string &strPackageXMLPath, digestType digest)
{
    int result = addPayloadandPackageFiles(files, bFileList, bUsePackageXMLPath, strPackageXMLPath, digest);
    if (result != 0) {
        strErrorMsg = "TORQ addPayloadFiles failed";
        MASER_LOG("TORQ addPayloadandPackageFiles failed");
    }
    return result;
}

// The whole file list is built before its first entry goes to AddFile, so a missing payload file
// is found while only the "/payload" folder has been queued. StartCopyFile has to come first, as
// it opens the copy list.
int RewindexWrapper::addPayloadandPackageFiles(std::vector<std::string> vecPayloadFiles, bool bFileList,
                                               bool bUsePackageXMLPath, std::string strPackageXMLPath,
                                               digestType digest)
{
    MASER_LOG("Entering addPayloadandPackageFiles");
    if (StartCopyFile() == 0) {
        int error = getTORQError();
        MASER_LOG("StartCopyFile Error : " + std::to_string(error));
        MASER_LOG("Leaving addPayloadandPackageFiles because of StartCopyFile error");
        return error;
    }
    MASER_LOG("StartCopyFile done successfully");
    // Goes in ahead of everything else because package.xml and the payload files are placed inside
    // this folder.
    if (AddFile("", kPayloadDestination, EXML_DIRMAKE, digest) == 0) {
        MASER_LOG("Leaving addPayloadandPackageFiles as AddFile failed");
        return kEntryRefused;
    }
    std::string folder = CPlatformLayer::getCurrentProcessDirectory();
    // Removes the Windows extended-length prefix: "\\?\C:\fw" becomes "C:\fw". Searching backwards
    // from position 0 can match only at the start of the text.
    if (folder.rfind("\\\\?\\", 0) == 0)
        folder.erase(0, 4);
    MASER_LOG("Current process directory is " + folder);
    StagingFileList list;
    // Decides only whether the signature is added next to package.xml; the copy list below still
    // gets the digest the caller passed.
    digestType packageDigest = digest == DIGEST_GPG_SIGNATURE ? DIGEST_GPG_SIGNATURE : DIGEST_SHA256;
    int code =
        addPackageXMLToList(folder, kPayloadDestination, list, bUsePackageXMLPath, strPackageXMLPath, packageDigest);
    // The list fails on the first payload entry that cannot be added: a
    // rollback copy without it would be incomplete.
    for (std::size_t i = 0; code == 0 && i < vecPayloadFiles.size(); ++i)
        code = addPayloadToFileList(vecPayloadFiles[i], kPayloadDestination, list, bFileList);
    if (code != 0) {
        MASER_LOG("Could not create FileList");
        freeUpList(list);
        MASER_LOG("Leaving addPayloadandPackageFiles because of file list error");
        return code;
    }
    MASER_LOG("FileList constructed successfully");
    code = queueFileList(list, digest);
    // Needed on success and failure alike, as the list holds raw pointers.
    freeUpList(list);
    MASER_LOG(code == 0 ? "Leaving addPayloadandPackageFiles"
                        : "Leaving addPayloadandPackageFiles because of AddFile error");
    return code;
}

// Hands the file list to the copy list in its order; the first refused
// entry ends it (the entries before it stay queued).
int RewindexWrapper::queueFileList(const StagingFileList &list, digestType digest)
{
    for (const fDetails *entry : list) {
        // AddFile reports a refusal with 0, the reverse of the codes returned by this method.
        // Folder entries carry the same digest type as files.
        if (AddFile(entry->source, entry->destination, entry->mode, digest) == 0) {
            MASER_LOG("Could not add files to FileList");
            return kEntryRefused;
        }
    }
    return 0;
}

// The calls made here report failure as false or 0, and the number is fetched with getTORQError
// right after each one, before the next call can replace it.
int RewindexWrapper::updateFirmwarePartitionBorlin(bool bStageAndUpdate, digestType digest)
{
    MASER_LOG("Entering updateFirmwarePartitionBorlin");
    if (!CompleteCopyFileBorlinPlus(digest)) {
        int error = getTORQError();
        MASER_LOG(std::string("CompleteCopyFile Error : ") + " with error code " + std::to_string(error));
        return error;
    }
    MASER_LOG("Payload copied and copy verified successfully");
    int result = 0;
    // A refused request does not end the method: the drop box is still deleted and the copy
    // closed, and the error is returned afterwards.
    if (!sendIPMICommandToStageAndUpdate(bStageAndUpdate, digest)) {
        result = getTORQError();
        MASER_LOG(std::string("CompleteCopyFile Error : ") + " with error code " + std::to_string(result));
    }
    // A failed deletion is only logged and does not change the result.
    MASER_LOG(DeleteDropBox(0) ? "DeleteDropBox Success" : "DeleteDropBox Failed");
    if (EndCopyFile() == 0) {
        // An error on closing replaces one from the staging request, so the caller sees the later
        // of the two.
        result = getTORQError();
        MASER_LOG(std::string("EndCopyFile Error : ") + " with error code " + std::to_string(result));
    }
    MASER_LOG("Leaving updateFirmwarePartitionBorlin");
    return result;
}

// Shares the queueing step with the single-request road but ends with the copy to the dynamic
// partition, sending no staging request. A failed copy gives -1 and no TORQ number; queueing
// failures keep their own codes.
int RewindexWrapper::populateDynamicPartition(std::vector<std::string> vecPayloadFiles, bool bFileList,
                                              std::string &strErrorMsg, bool bUsePackageXMLPath,
                                              std::string strPackageXMLPath, digestType digest)
{
    MASER_LOG("Entering populateDynamicPartition");
    int result = queuePackage(vecPayloadFiles, bFileList, strErrorMsg, bUsePackageXMLPath, strPackageXMLPath, digest);
    if (result != 0)
        return result;
    if (!copyPayloadtoDynamicPartition()) {
        strErrorMsg = "TORQ populateDynamicPartition failed";
        MASER_LOG(strErrorMsg);
        result = -1;
    }
    MASER_LOG("Leaving populateDynamicPartition");
    return result;
}
