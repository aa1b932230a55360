// The rollback staging road of older controllers: the package goes into the
// rollback repository on the firmware-images partition "MAS022" (the
// installed version moved from "current" to "previous" when it differs), and
// the copy list is carried over in hand-overs with MD5 digests.
#include <fstream>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/RewindexWrapper.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

const char *const mas022_lower = "mas022";
const char *const NDir = "current";
const char *const N_1Dir = "previous";
const char *const fileSeparator = "/";
const char *const ssibFile = "ssibinput.xml";
const char *const kLongPathPrefix = "\\\\?\\";

// These numbers are returned, with 0 for success. 65 also arrives as a thrown unsigned char, which
// prepareRepositoryFor turns into a return value.
constexpr int kInternal = 31;
constexpr int kNoComponentId = 53;
constexpr int kUsbBlocklisted = 65;
constexpr int kNoFolder = 81;
constexpr int kWrapperNotWritten = 82;
constexpr int kSsibNotWritten = 83;
constexpr int kNotQueued = 84;
constexpr int kRepositoryFailed = 86;

// What the component wrapper and the SSIB task say for each component type.
struct ComponentKind {
    const char *type;
    // Goes together with guid: wrapperLine tests extension alone and then uses both, so a row must
    // set both or leave both null.
    const char *extension; // null: no firmware-management element
    const char *guid;
    const char *source;
    const char *rebootRequired;
    const char *rebootType;
    const char *extra;
};

const ComponentKind kKinds[] = {
    {"BIOS", ".hdr", "B1FF281A-918F-4603-B8D2-125E02299D50", "Device", "1", "1", ""},
    {"CPLD", ".jbc", "B77ACD42-04B9-4404-8B77-A02DAA872880", "Device", "2", "0",
     "  category=\"CPLD\" taskName=\"CPLD\"  "},
    {"PSU", nullptr, nullptr, "VNL", "", "", ""},
};
// The stand-by for a type not in the table. Its texts are empty and not null, because both line
// builders turn them into std::string, which must not be made from a null pointer.
const ComponentKind kOtherKind{"", nullptr, nullptr, "", "", "", ""};

// The comparison is exact, so "bios" does not find "BIOS" and gets kOtherKind. The reference
// points to a constant of this file and stays valid.
const ComponentKind &kindOf(const std::string &type)
{
    for (const ComponentKind &kind : kKinds)
        if (type == kind.type)
            return kind;
    return kOtherKind;
}

// One attribute as the two files write it: blank, name, "=", quoted value.
std::string attribute(const char *name, const std::string &value)
{
    return std::string(" ") + name + "=\"" + value + "\"";
}

std::string wrapperLine(const std::string &type, const std::string &file, const std::string &id)
{
    const ComponentKind &kind = kindOf(type);
    std::string line = "<Wrapper" + attribute("name", type) + attribute("filePathName", file) +
                       attribute("digitalSignature", "false") + attribute("timeout", "300") + " >" +
                       "<SupportedDevices><Device" + attribute("componentID", id);
    // The Device tag is still open here. Both branches close it with " >"; for BIOS and CPLD two
    // more attributes and an FmpInfo element come with it, while PSU and unknown types get
    // neither.
    if (kind.extension != nullptr)
        line += attribute("impactsTPMmeasurements", "true") + attribute("fieldservice", "forced") + " >" +
                "<FmpInfo vendorcode=\"\"" + attribute("vendorcodetype", "UINT32") +
                attribute("FileExtension", kind.extension) + attribute("fmpGUID", kind.guid) + " />";
    else
        line += " >";
    return line + "</Device></SupportedDevices><Inventory" + attribute("supported", "true") +
           attribute("source", kind.source) + " /><Update" + attribute("supported", "true") +
           attribute("rollback", "true") + attribute("validationNeeded", "true") + " /></Wrapper>";
}

// The command names the wrapper file by the component id, used for both folder and file: id 159
// gives frmw:\159\159.xml, which matches where createComponentIdFile queues it. The extra text
// must consist of attributes, since it lands inside the Record tag.
std::string ssibLine(const std::string &file, const std::string &type, const std::string &id)
{
    const ComponentKind &kind = kindOf(type);
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SSIB><Record") + attribute("type", "0") +
           attribute("blockid", "6") + attribute("reboot_required", kind.rebootRequired) +
           attribute("reboot_type", kind.rebootType) + attribute("timeout", "300") + attribute("returncode", "0") +
           attribute("retrycount", "0") + " cmd=\"" + file + " /u frmw:\\" + id + "\\" + id +
           ".xml ramfs:\\output.xml\"" + kind.extra + " /></SSIB>";
}

// Writes one line and a line feed, replacing the file; false when it could
// not be written.
bool writeLine(const std::string &path, const std::string &line)
{
    std::ofstream out(path, std::ios::trunc);
    if (!out.is_open())
        return false;
    out << line << "\n";
    // Closed before the test, because buffered text may not be written until then; a full disk can
    // show up here and not at the << above.
    out.close();
    return !out.fail();
}

} // namespace

// The order is fixed: addPayloadFiles opens the copy with StartCopyFile, the two task files are
// added to that open copy, and updateFirmwarePartition completes and ends it. The first failing
// step ends the run with its error number and a text in strErrorMsg.
int RewindexWrapper::rollbackUsingAnwickMethod(std::vector<std::string> vecPayloadFiles, const char *pComponentType,
                                               const char *pUpdateFile, bool bFileList, std::string &strErrorMsg,
                                               bool bStageAndUpdate, bool bUsePackageXMLPath,
                                               std::string strPackageXMLPath)
{
    MASER_LOG("Entering to rollbackUsingAnwickMethod Method");
    if (isESXiOS()) {
        MASER_LOG("Rollback Is not Supported On ESXi. Exiting");
        // On ESXi nothing is staged, yet the result is 0; a caller cannot tell this from a
        // finished rollback by the number.
        return 0;
    }
    int result = addPayloadFiles(vecPayloadFiles, bFileList, bUsePackageXMLPath, strPackageXMLPath);
    if (result != 0) {
        strErrorMsg = "TORQ addPayloadFiles failed";
        return result;
    }
    // Both names are needed, as they are turned into strings below. If either is null, the payload
    // is still staged but without the task files, and no error is reported.
    if (bStageAndUpdate && pComponentType != nullptr && pUpdateFile != nullptr) {
        MASER_LOG("Creating the compid.xml & ssibinput.xml for creating the SSIB Task");
        result = createComponentIdFile(pComponentType, pUpdateFile, "");
        if (result != 0) {
            strErrorMsg = "TORQ createComponentIdFile failed";
            return result;
        }
        result = createSSIBUpdateFile(pUpdateFile, "", pComponentType);
        if (result != 0) {
            strErrorMsg = "TORQ createSSIBUpdateFile failed";
            return result;
        }
    }
    result = updateFirmwarePartition();
    if (result != 0)
        strErrorMsg = "TORQ updateFirmwarePartition failed";
    else
        MASER_LOG("Leaving rollbackUsingAnwickMethod Method");
    return result;
}

int RewindexWrapper::addPayloadFiles(std::vector<std::string> vecPayloadFiles, bool bFileList, bool bUsePackageXMLPath,
                                     std::string strPackageXMLPath)
{
    MASER_LOG("Entering addPayloadFiles");
    // The copy calls answer 0 for failure, while the methods here return 0 for success; mind this
    // when adding a step.
    if (StartCopyFile() == 0) {
        int error = getTORQError();
        MASER_LOG("StartCopyFile Error : " + std::to_string(error));
        MASER_LOG("Leaving addPayloadFiles");
        return error;
    }
    MASER_LOG("StartCopyFile done successfully");
    StagingFileList list;
    int result = createFileList(vecPayloadFiles, list, bFileList, bUsePackageXMLPath, strPackageXMLPath);
    if (result != 0) {
        MASER_LOG("Could not create FileList");
    } else {
        MASER_LOG("FileList constructed successfully");
        for (const fDetails *entry : list) {
            if (AddFile(entry->source, entry->destination, entry->mode, DIGEST_MD5) == 0) {
                MASER_LOG("Could not add files to FileList");
                result = kNotQueued;
                // Leaves the loop instead of returning, so that the list still reaches freeUpList
                // below. A list that createFileList left half built is released there too.
                break;
            }
        }
    }
    freeUpList(list);
    MASER_LOG("Leaving addPayloadFiles");
    return result;
}

// Attaches and examines the repository; the result of the file list when it
// cannot be prepared, else 0 with match set.
int RewindexWrapper::prepareRepositoryFor(bool &match)
{
    try {
        // False becomes 86. Of the thrown codes 65 is passed on and the others become 31, so match
        // has a meaning only when the result is 0.
        return AttachAndCompare(match) ? 0 : kRepositoryFailed;
    } catch (unsigned char code) {
        if (code == kUsbBlocklisted) {
            MASER_LOG("Caught USB Blocklisted Exception in CreateFile List: returning error");
            return kUsbBlocklisted;
        }
        return kInternal;
    } catch (...) {
        MASER_LOG("TORQ Internal Error");
        return kInternal;
    }
}

int RewindexWrapper::createFileList(std::vector<std::string> vecPayloadFiles, StagingFileList &list, bool bFileList,
                                    bool bUsePackageXMLPath, std::string strPackageXMLPath)
{
    MASER_LOG("Entering RewindexWrapper::createFileList");
    std::string id;
    if (!get_comp_id(id)) {
        MASER_LOG("Could not get Component ID");
        return kNoComponentId;
    }
    std::string strSrcDir;
    if (bFileList) {
        strSrcDir = CPlatformLayer::getCurrentProcessDirectory();
        // rfind with start 0 looks at the beginning alone, so this is a test for the prefix:
        // \\?\C:\work becomes C:\work.
        if (strSrcDir.rfind(kLongPathPrefix, 0) == 0)
            strSrcDir.erase(0, 4);
    }
    MASER_LOG("strSrcDir is ");
    MASER_LOG(strSrcDir);
    // With id 159 the three paths are mas022/159, mas022/159/current and mas022/159/previous.
    const std::string component = std::string(mas022_lower) + fileSeparator + id;
    const std::string n = component + fileSeparator + NDir;
    const std::string n1 = component + fileSeparator + N_1Dir;
    bool match = false;
    // Has to run before the list is built, since match decides whether the installed version is
    // moved aside.
    int result = prepareRepositoryFor(match);
    if (result != 0)
        return result;
    if (!isFreshInstall && !match) {
        MASER_LOG("Creating CompID DIR and moving content from current to preivous"); // the log's own spelling
        // These entries are queued here and not yet carried out, and their order matters: the
        // component folder is made, the old "previous" deleted to clear the way, "current" moved
        // into its place, and then a new "current" made for the files below. When the versions
        // match, this is skipped and "previous" is kept.
        addToList(list, strSrcDir + fileSeparator + id, component, EXML_DIRMAKE);
        addToList(list, n1, "", EXML_DIRDELETE);
        addToList(list, n, n1, EXML_DIRMOVE);
        addToList(list, strSrcDir + fileSeparator + id, n, EXML_DIRMAKE);
    }
    // package.xml, then the payload, into "current" (and "previous" on a
    // fresh install); the first file that cannot be listed fails the list.
    const std::string base = bFileList ? strSrcDir : strSrcDir + fileSeparator + "..";
    const std::vector<std::string> folders =
        isFreshInstall ? std::vector<std::string>{n, n1} : std::vector<std::string>{n};
    // Package files for all folders come before any payload. A fresh install with payloads a and b
    // lists package.xml for current and previous, then a and b for current, then a and b for
    // previous.
    for (const std::string &folder : folders) {
        result = addPackageXMLToList(base, folder, list, bUsePackageXMLPath, strPackageXMLPath, DIGEST_SHA256);
        if (result != 0)
            return result;
    }
    for (const std::string &folder : folders) {
        for (const std::string &payload : vecPayloadFiles) {
            result = addPayloadToFileList(payload, folder, list, bFileList);
            if (result != 0)
                return result;
        }
    }
    return 0;
}

// The folder of the SSIB task files (the given one, or the working
// directory) and the component id that names them; 0, 81 without a folder
// or 53 without a component id.
int RewindexWrapper::taskFileFolder(std::string &folder, std::string &id)
{
    // A given folder is kept; an empty one is replaced in the caller's own string, which the
    // caller then uses to build its path.
    if (folder.empty())
        folder = getCurrentDir();
    if (folder.empty())
        return kNoFolder;
    if (!get_comp_id(id)) {
        MASER_LOG("Could not get Component ID");
        return kNoComponentId;
    }
    return 0;
}

// Takes type, file, folder, while createSSIBUpdateFile takes file, folder, type. All are strings,
// so a mixed-up call still compiles.
int RewindexWrapper::createComponentIdFile(std::string type, std::string file, std::string folder)
{
    std::string id;
    if (int missing = taskFileFolder(folder, id))
        return missing;
    const std::string path = folder + fileSeparator + id + ".xml";
    if (!writeLine(path, wrapperLine(type, file, id))) {
        MASER_LOG("Could not open file " + path + " for writing");
        return kWrapperNotWritten;
    }
    // For id 159 the local file 159.xml is queued as mas022/159/159.xml, beside "current" and
    // "previous" and not inside them, so moving the versions does not touch it.
    if (AddFile(path, std::string(mas022_lower) + fileSeparator + id + fileSeparator + id + ".xml", EXML_FILECOPY,
                DIGEST_MD5) == 0) {
        MASER_LOG("Could not add component ID file to FileList");
        return kNotQueued;
    }
    return 0;
}

int RewindexWrapper::createSSIBUpdateFile(std::string file, std::string folder, std::string type)
{
    std::string id;
    if (int missing = taskFileFolder(folder, id))
        return missing;
    const std::string path = folder + fileSeparator + ssibFile;
    // The file name is the same for every component, so a second call with the same folder
    // overwrites the first one's file.
    if (!writeLine(path, ssibLine(file, type, id))) {
        MASER_LOG("Could not open file " + path + " for writing");
        return kSsibNotWritten;
    }
    if (AddFile(path, "", EXML_SSIB, DIGEST_MD5) == 0) {
        MASER_LOG("Could not add SSIB file to FileList");
        return kNotQueued;
    }
    return 0;
}

int RewindexWrapper::updateFirmwarePartition()
{
    // EndCopyFile is reached only after CompleteCopyFile has succeeded. In both failure branches
    // the error number is fetched before anything is logged, so that it belongs to the call that
    // failed.
    if (!CompleteCopyFile()) {
        int error = getTORQError();
        MASER_LOG("CompleteCopyFile Error :  with error code " + std::to_string(error));
        return error;
    }
    MASER_LOG("Payload copied and copy verified successfully");
    if (EndCopyFile() == 0) {
        int error = getTORQError();
        MASER_LOG("EndCopyFile Error :  with error code " + std::to_string(error));
        return error;
    }
    return 0;
}

bool RewindexWrapper::deleteDynPartition()
{
    MASER_LOG("Entering deleteDynPartition");
    // The result is passed on unchanged; the method adds only the log lines.
    bool deleted = deleteDynamicPartition();
    MASER_LOG(deleted ? "SECUPD delete Successful" : "SECUPD delete Unsuccessful");
    return deleted;
}
