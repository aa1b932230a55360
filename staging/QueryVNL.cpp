// The controller-log query and the dependency check: one request file and
// one answer file exchanged with the controller through the drop box.
#include <fstream>
#include <functional>
#include <iterator>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/CopyList.h"
#include "staging/Digest.h"
#include "staging/IPMIRequest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

// Holds one entry at a time: vnlExchange clears it and pushes the request of the running exchange
// before the document is built from it.
std::vector<cfgEntry> VnlRequest;

namespace {

// The names used for the real paths on the drop box. The requestName and answerName of a
// VnlExchange differ in case for QueryVNL, but they go into log lines and not into paths.
const char *const updFileName = "update.xml";
const char *const curInvFileName = "output.xml";
constexpr uint32_t kOneMeg = 1048576;
// 32 times kOneMeg: 32 * 1048576 = 33554432.
constexpr uint32_t kEsxiDropBox = 33554432;
// The controller's answer is read only up to this size.
constexpr std::streamoff kMaxAnswerBytes = 1 << 20;

// The error numbers of an exchange are thrown as unsigned char, and the type matters:
// runVnlExchange catches exactly that type to store the number. The same number thrown as an int
// would land in its catch-all and be stored as 31.
constexpr unsigned char kNoSession = 2;
constexpr unsigned char kDropBoxTooSmall = 4;
constexpr unsigned char kAttachFailed = 14;
constexpr unsigned char kDetachFailed = 23;
constexpr unsigned char kHandOverFailed = 24;
constexpr unsigned char kDeleteFailed = 25;
constexpr unsigned char kNoMountPoint = 27;
constexpr unsigned char kCopyFailed = 31;
constexpr unsigned char kInvalidQuery = 32;
constexpr unsigned char kNoAnswer = 33;
constexpr unsigned char kWrongDependencyMode = 54;

// The Mode line (and its neighbours) of each request mode.
std::string modeLines(const cfgEntry &entry)
{
    static md5wrapper _md5;
    switch (entry.mode) {
    case 10:
        return "\t\t\t\t<Mode>vnl_update_records</Mode>\n\t\t\t\t<Source>input.xml</Source>\n";
    case 11:
        return "\t\t<Hash>" + entry.hash + "</Hash>\n\t\t<Source>" + entry.source +
               "</Source>\n\t\t<Mode>vnl_update_entire_inventory</Mode>\n";
    case 13:
        return "\t\t\t\t<Mode>vnl_query_history_records</Mode>\n";
    case 14:
        return "\t\t\t\t<Mode>vnl_query_event_records</Mode>\n";
    case 15:
        return "\t\t<Source>package.xml</Source>\n\t\t<Hash>" + _md5.getHashFromFile("package.xml") +
               "</Hash>\n\t\t<Mode>vnl_query_dependency</Mode>\n";
    default:
        return "\t\t\t\t<Mode>vnl_query_current_records</Mode>\n";
    }
}

std::string algorithmLine(int digest)
{
    if (digest == DIGEST_SHA1)
        return "\t\t<Algorithm>SHA1</Algorithm>\n";
    if (digest == DIGEST_MD5)
        return "\t\t<Algorithm>MD5</Algorithm>\n";
    // Another digest leaves the Algorithm element out altogether.
    return "";
}

// Fills what the two exchanges share. The hash is not set, and for modes 12 to 15 modeLines writes
// neither entry.source nor entry.hash, so the names given here do not reach the request text.
cfgEntry requestEntry(int mode, const char *source, const char *destination)
{
    cfgEntry entry;
    entry.order = 1;
    entry.mode = mode;
    entry.digest = DIGEST_MD5;
    entry.source = source;
    entry.destination = destination;
    return entry;
}

// The answer file's text up to its first NUL byte; refused when missing,
// unreadable or larger than the bound.
std::string readAnswer(const std::string &path)
{
    // Opened at its end, so that tellg gives the size before a byte is read; the seek to 0 below
    // is then needed for the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in.is_open()) {
        MASER_LOG("Open of output.xml failed.");
        throw kNoAnswer;
    }
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure, hence the test for a negative size. An answer of exactly 1048576
    // bytes is still accepted.
    if (size < 0 || size > kMaxAnswerBytes) {
        MASER_LOG("output.xml is larger than an answer can be");
        throw kNoAnswer;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(text.data(), size);
    // Without a NUL, find gives npos and substr keeps the whole text. The bytes "ab", NUL, "cd"
    // come back as "ab". The buffer starts out as NULs, so a read that falls short also ends the
    // text where the data ended.
    return text.substr(0, text.find('\0'));
}

} // namespace

// The log texts of the two attaches of an exchange.
struct ExchangeBoxTexts {
    const char *attached;
    const char *finding; // before the folder is looked up, or null
    const char *mountPoint;
    const char *noMountPoint;
    const char *noLabel;
    const char *noPath; // after noLabel, or null
};

namespace {
const ExchangeBoxTexts kFirstAttach{"AttachPartition succeeded",
                                    "Finding where the dynamic partition was attached.",
                                    "Dynamic Partition Mount Point: ",
                                    "Unable to find Mount Point of the Dynamic Partition",
                                    "Dynamic Partition volumeLabel is empty",
                                    "update.xml path could not be constructed"};
const ExchangeBoxTexts kSecondAttach{"AttachPartition succeeded.",         nullptr,
                                     "Dynamic Partition mount point: ",    "Dynamic Partition mount point NOT found",
                                     "DynamicPartition volumeLabel empty", nullptr};
} // namespace

// What differs between the two exchanges.
struct VnlExchange {
    const char *name;        // "QueryVNL" or "doDepCheck"
    const char *requestName; // as the log names the request file
    const char *answerName;  // as the log names the answer file
    // Both the size asked for and the least that vnlExchange accepts.
    uint32_t dropBoxSize;
    // When true, package.xml is copied onto the drop box beside the request.
    bool sendsPackage;
    cfgEntry request;
    // Called while the drop box is still attached. The lambdas given here capture the caller's
    // locals by reference, so an exchange must not outlive the call that built it.
    std::function<void(const std::string &)> handOver; // receives the answer text
};

// Writes one File element per entry, in the order of the vector. The result is 1 in every case and
// tells nothing about the stream.
int CreateVNLConfigFile(std::ostringstream *out, std::vector<cfgEntry> entries)
{
    *out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASER_Update>\n";
    for (const cfgEntry &entry : entries)
        *out << "\t<File order=\"" << entry.order << "\">\n"
             << modeLines(entry) << algorithmLine(entry.digest) << "\t</File>\n";
    *out << "</MASER_Update>\n\n";
    return 1;
}

// The checks sit inside the body given to runVnlExchange, so that their thrown numbers are stored
// and logged like those of the exchange itself. The answer is filled before the drop box is
// detached and deleted, so a false result can come with text already in it.
bool secureMaser::QueryVNL(std::stringstream &answer, exmlMode mode)
{
    VnlExchange exchange{"QueryVNL",
                         "Update.xml",
                         "Output.xml",
                         osType == hostvolumes::ESXi ? kEsxiDropBox : kOneMeg,
                         false,
                         requestEntry(mode, "Update.xml", "Output.xml"),
                         [&](const std::string &text) {
                             answer << text;
                             MASER_LOG("Contents of Output.xml");
                             MASER_LOG(answer.str());
                         }};
    return runVnlExchange(exchange.name, [&] {
        clearRecord(IPMIReqBuf);
        if (!IsSessionActive()) {
            MASER_LOG("QueryVNL called with NO active session");
            throw kNoSession;
        }
        // Modes 12, 13 and 14 pass; 11 and 15, for example, end with error 32.
        if (mode < 12 || mode > 14) {
            MASER_LOG("Invalid update VNL request.");
            throw kInvalidQuery;
        }
        return vnlExchange(exchange);
    });
}

// True means the dependencies hold or the firmware cannot check them; in both cases answer is left
// untouched. When the exchange itself fails, the result is false, again with answer untouched and
// the reason in the stored error, if there is one. Text is put into answer when the controller
// replied with something other than status 0.
bool secureMaser::doDepCheck(std::stringstream &answer, exmlMode queryType)
{
    if (isDepCheckSupported() == 0) {
        MASER_LOG("Dependency Checking is NOT supported by the Kavlo FW.  Reporting success");
        return true;
    }
    MASER_LOG("Dependency Checking is supported by the Kavlo FW");
    std::string received;
    VnlExchange exchange{"doDepCheck",
                         "update.xml",
                         "output.xml",
                         kOneMeg,
                         true,
                         requestEntry(15, "update.xml", "output.xml"),
                         [&](const std::string &text) {
                             received = text;
                             MASER_LOG("Contents of output.xml");
                             MASER_LOG(received);
                         }};
    bool exchanged = runVnlExchange(exchange.name, [&] {
        clearRecord(IPMIReqBuf);
        // The request is already fixed to mode 15 above, so queryType does not shape it; it is
        // checked to refuse a caller that meant another query.
        if (queryType != 15) {
            MASER_LOG("doDepCheck called with incorrect queryType");
            throw kWrongDependencyMode;
        }
        if (!IsSessionActive()) {
            MASER_LOG("doDepCheck called with NO active session");
            throw kNoSession;
        }
        return vnlExchange(exchange);
    });
    if (!exchanged)
        return false;
    if (received.find("<status>0</status>") != std::string::npos) {
        MASER_LOG("Dependency Check successful");
        return true;
    }
    MASER_LOG("Dependency Check failed");
    // The XML declaration is cut off so that the report can be placed inside another document. The
    // + 2 steps over "?>" itself: "<?xml version="1.0"?><status>5</status>" becomes
    // "<status>5</status>". Without a declaration the text is passed on whole.
    std::size_t declarationEnd = received.find("?>");
    std::string report = declarationEnd == std::string::npos ? received : received.substr(declarationEnd + 2);
    MASER_LOG(report);
    answer << report;
    return false;
}

// The failure handling of an exchange: a numbered error is stored, the drop
// box detached (for the errors that leave it attached) and deleted.
bool secureMaser::runVnlExchange(const char *name, const std::function<bool()> &body)
{
    try {
        return body();
    } catch (unsigned char error) {
        storeErrorInfo(error);
        MASER_LOG(std::string(name) + " failed");
        // The detach has to come before the delete. Errors 24 and 25 are thrown after
        // detachExchangeBox has done its work, and 23 means that a detach has just failed, so none
        // of these asks for another one.
        if ((error == kAttachFailed || error == kNoMountPoint || error == kNoAnswer) &&
            !DetachPartition(0, maserPartInfo[0].bmcPartitionId, 0, false))
            MASER_LOG("DetachPartition Failed.");
        if (!DeleteDropBox(0))
            MASER_LOG("DeleteDropBox Failed.");
        // The clean-up's own failures leave the exchange's error to be read.
        storeErrorInfo(error);
    } catch (...) {
        MASER_LOG(std::string(name) + " failed");
        MASER_LOG(kTorqInternalError);
        // Exceptions of other types, such as std::bad_alloc, carry no number and are reported as
        // 31.
        storeErrorInfo(kCopyFailed);
    }
    return false;
}

// Writes the request onto a new drop box and hands it to the controller;
// then reads the controller's answer back and deletes the drop box. False
// without an error number when the drop box cannot be created.
bool secureMaser::vnlExchange(const VnlExchange &exchange)
{
    static md5wrapper _md5;
    VnlRequest.clear();
    VnlRequest.push_back(exchange.request);
    std::ostringstream document;
    CreateVNLConfigFile(&document, VnlRequest);
    uint32_t obtained = 0;
    // Returns instead of throwing: with no drop box made, the detach and delete in runVnlExchange
    // have nothing to work on.
    if (!CreateDropBox(dynDriveName, exchange.dropBoxSize, &obtained)) {
        MASER_LOG("CreateDropBox failed");
        MASER_LOG(std::string(exchange.name) + " failed");
        return false;
    }
    // A box smaller than asked for is refused with error 4 before it is attached. The log text
    // speaks of one meg even when 32 were asked for.
    if (obtained < exchange.dropBoxSize) {
        MASER_LOG("PartitionSize obtained is < ONE MEG");
        throw kDropBoxTooSmall;
    }
    // Taken from the text in memory, not from the written file. The same digest goes to
    // SecureMaserCopy below, so the bytes written must be exactly document.str().
    const std::string digest = _md5.getHashFromString(document.str());
    MASER_LOG(digest);
    MASER_LOG("Initiating the update.");
    const std::string mountPoint = attachExchangeBox(kFirstAttach);
    const std::string requestPath = boundedVolumePath(mountPoint + updFileName);
    MASER_LOG("update.xml path: " + requestPath);
    MASER_LOG(std::string(exchange.requestName) + " Hash: " + digest);
    MASER_LOG(std::string(exchange.requestName) + " Content: " + document.str());
    // As on the controller's side: a request that was not written fails its
    // digest check there, and the hand-over with it.
    writeFileBytes(requestPath, document.str().data(), document.str().size());
    MASER_LOG("update.xml written");
    if (exchange.sendsPackage) {
        if (doCopy(mountPoint, "package.xml", "package.xml", EXML_FILECOPY) < 0) {
            MASER_LOG("doCopy failed");
            throw kCopyFailed;
        }
        MASER_LOG("package.xml written");
    }
    // Written data must reach the partition before it is detached, and it must be detached from
    // the host before the controller is told to take it over.
    syncAll(mountPoint);
    detachExchangeBox();
    if (!SecureMaserCopy(session, digest, 0)) {
        MASER_LOG("SecureMaserCopy failed");
        throw kHandOverFailed;
    }
    MASER_LOG("SecureMaserCopy succeeded");
    receiveVnlAnswer(exchange);
    return true;
}

// Attaches the drop box and names its folder.
std::string secureMaser::attachExchangeBox(const ExchangeBoxTexts &texts)
{
    // A throw from this call or from the tests below is cleaned up by runVnlExchange, which
    // detaches for errors 14 and 27.
    if (!AttachPartition(0, maserPartInfo[0].bmcPartitionId, 0)) {
        MASER_LOG("AttachPartition failed.");
        throw kAttachFailed;
    }
    MASER_LOG(texts.attached);
    if (texts.finding != nullptr)
        MASER_LOG(texts.finding);
    if (!getDynPartDrive(dynDriveName, DynMountPoint)) {
        MASER_LOG(texts.noMountPoint);
        throw kNoMountPoint;
    }
    MASER_LOG(texts.mountPoint);
    MASER_LOG(DynMountPoint);
    // An empty label is treated like a missing mount point, with the same error 27, although the
    // folder has been found by now.
    if (maserPartInfo[0].volumeLabel.empty()) {
        MASER_LOG(texts.noLabel);
        if (texts.noPath != nullptr)
            MASER_LOG(texts.noPath);
        throw kNoMountPoint;
    }
    return DynMountPoint;
}

void secureMaser::detachExchangeBox()
{
    if (!DetachPartition(0, maserPartInfo[0].bmcPartitionId, 0, false)) {
        MASER_LOG("DetachPartition failed");
        throw kDetachFailed;
    }
    MASER_LOG("DetachPartition succeeded");
}

void secureMaser::receiveVnlAnswer(const VnlExchange &exchange)
{
    // The drop box was detached for the hand-over, so it is attached anew and its folder looked up
    // again; the path from the first attach is not reused.
    const std::string mountPoint = attachExchangeBox(kSecondAttach);
    const std::string answerPath = boundedVolumePath(mountPoint + curInvFileName);
    MASER_LOG("output.xml path: " + answerPath);
    if (!CPlatformLayer::IsFileExistsAbs(answerPath)) {
        MASER_LOG(std::string(exchange.answerName) + " file does NOT exist");
        // Thrown with the drop box still attached; error 33 is among those for which
        // runVnlExchange detaches. The same holds for the throws in readAnswer.
        throw kNoAnswer;
    }
    // The answer is read while its folder is still mounted, then the box is detached, then
    // deleted. A failure in either later step makes the exchange fail even though the answer has
    // been handed over.
    exchange.handOver(readAnswer(answerPath));
    detachExchangeBox();
    if (!DeleteDropBox(0)) {
        MASER_LOG("Delete Drop Box Failed.");
        throw kDeleteFailed;
    }
    MASER_LOG("Delete Drop Box succeeded.");
    MASER_LOG(std::string(exchange.name) + " succeeded");
}
