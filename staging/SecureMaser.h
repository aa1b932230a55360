// The staging object: the session with the controller's partition service,
// the copy list, the TORQ error number and the facts learnt about the host.
// Every staging operation is a method of this class or of RewindexWrapper.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "staging/volumes/HostVolumes.h"

// The partition-service session. The handle travels in request bytes 3 and
// 4, low byte first; the bitmaps are in host order.
struct sessionHandle {
    uint16_t handle = 0;
    bool active = false;
    uint16_t staticPartitions = 0;
    uint16_t dynamicPartitions = 0;
};

// The digest that a copy-list entry names.
enum digestType : int32_t {
    DIGEST_SHA1 = 0,
    DIGEST_MD5 = 1,
    DIGEST_SHA256 = 2,
    DIGEST_GPG_SIGNATURE = 3, // the controller checks the package's signature file
};

// The kind of a copy-list entry.
enum exmlMode : int32_t {
    EXML_FILECOPY = 1,
    EXML_DIRCOPY = 2,
    EXML_FILEMOVE = 3,
    EXML_DIRMOVE = 4,
    EXML_FILEDELETE = 5,
    EXML_DIRDELETE = 6,
    EXML_FILEAPPEND = 7,
    EXML_DIRMAKE = 8,
    EXML_SSIB = 9,
    // Controller-log requests.
    EXML_VNL_UPDATE_RECORDS = 10,
    EXML_VNL_UPDATE_ENTIRE_INVENTORY = 11,
    EXML_VNL_QUERY_CURRENT_RECORDS = 12,
    EXML_VNL_QUERY_HISTORY_RECORDS = 13,
    EXML_VNL_QUERY_EVENT_RECORDS = 14,
    EXML_VNL_QUERY_DEPENDENCY = 15,
    EXML_SIGNEDUNZIP = 16,
};

// One entry of the copy list (a value type).
struct cfgEntry {
    int32_t order = 0;
    int32_t mode = 0;
    int32_t digest = 0;
    int32_t reserved1 = 0;
    uint32_t fileMode = 0;
    uint64_t size = 0;
    int32_t reserved2 = 0;
    int64_t copiedBytes = 0;
    uint16_t partIndex = 0;
    uint16_t copyState = 0;
    std::string source;
    std::string destination;
    std::string hash;
    bool sha256Entry = false;
    int32_t digestUsed = 0;
};

// The drop box's name and volume label, and the reserve it holds beyond
// its items.
extern const char *dynDriveName;
extern const int64_t eps;

// The drop box's host folder, as the volume operations name it (ends in "/").
extern char DynMountPoint[1024];

// Flushes the file systems after writing onto a controller volume.
int syncAll(std::string mountPoint);

// The controller generation: -1 until learnt, 0 pre-Anwick, 1 Anwick,
// 2 Borlin and Borlin Plus, 3 Cashet, 4 Dimrow, 5 Fernoth, 6 Tarnex.
extern int GenerationType;

class secureMaser {
public:
    secureMaser();
    virtual ~secureMaser();

    // Prepares the partition service; sets the initialised state only when
    // the service is ready for staging.
    bool secureMaserInit();

    // Errors.
    void storeErrorInfo(unsigned char error);
    int getTORQError();

    // Controller facts and minor helpers.
    static int GetSystemGeneration();
    bool IsSessionActive();
    void setRestart();
    static uint16_t swapBytes(uint16_t value);

    // Partition-service requests (answers in IPMIReqBuf).
    int IPMIRequest(unsigned char subCommand, void *record, uint16_t requestLength, uint16_t responseLength);
    bool PollMaserCmdComplete(int maxPolls, unsigned char subCommand);

    // Sessions and capabilities.
    bool BeginMaserSession(unsigned short timeout);
    int BeginMaserSessionExtended(unsigned short timeout);
    bool EndMaserSession();
    int GetMaserType();
    bool IsMaserEnabled();
    int IsMaserPresent();
    int16_t iSBorlinKavlo();
    bool byPassRecoveryState();

    // Partition table and partition information.
    uint16_t getPartIndex(std::string name);
    uint16_t getPartIndexInfo();
    uint16_t getDynPartIndexInfo();
    bool getPartInfo(unsigned short staticBitmap);
    bool getDynPartInfo(unsigned short dynamicBitmap);
    int setStateFlag(unsigned char flag);
    bool DeleteMaserFile(std::string path);

    // The package's component id from ./package.xml.
    bool get_comp_id(std::string &id);

    // Copy list.
    int StartCopyFile();
    int AddFile(std::string source, std::string destination, exmlMode mode, digestType digest);
    int AddFile(std::string source, std::string destination, bool unused);
    int EndCopyFile();

    // Drop box.
    void CalculateAndAdjustPayloadSize(uint32_t &size);
    bool CreateDropBox(const char *name, uint32_t size, uint32_t *created);
    bool DeleteDropBox(uint16_t partition);
    bool deleteDynPartWithName(const uint16_t &bitmap, const std::string &wanted);

    // Single-request staging commands and the update-service state.
    bool checkIfBorlinPlusIPMISupported();
    int QuerySupportedSecurtyMethod(); // name as the controller interface spells it
    int pollForVNStatus();
    uint32_t pollForStatus();
    bool sendIPMICommandToStageAndUpdate(bool update, digestType digest);
    bool StagevACResetRequestSIPMI();

    // Power supplies.
    int getPSCount(int &count);
    int getPSUVersion(unsigned char supply, unsigned int &version, std::string &text, unsigned int &flag);

    // --- Life cycle and the single-request copy road ---
    // Binds the IPMI library; called by the constructor.
    bool secureMaserInitIPMI();
    // Carries the copy list into the drop box and hands its manifest digest
    // to the controller; the copy list is closed in every outcome.
    bool CompleteCopyFileBorlinPlus(digestType digest);
    bool populateDynPartBorlinPlus(std::string mountPoint, std::ostringstream *manifest, unsigned long &index,
                                   unsigned long space);
    bool SecureMaserCopyBorlinPlus(sessionHandle handle, std::string digestText, digestType digest);
    bool SendHashPart(sessionHandle handle, std::string digestText);
    // The older road's copy into the drop box (not available yet).
    bool copyPayloadtoDynamicPartition();
    // --- end of life cycle and single-request copy road ---

    // ---- Older controllers: the rollback repository on the firmware-images
    // partition, the copy in several hand-overs with read-back verification,
    // secure update with signed unzip, and the controller-log query.
    bool system_specific_list_dir(std::string path, std::vector<std::string> &entries);
    bool getVendorVersion(const std::string path, std::string &version);
    bool compareVendorVersion(const std::string mountPoint, bool &match);
    bool IsFreshInstall(const std::string path, std::vector<std::string> folderList, bool &fresh);
    bool MakeFreshInstall();
    bool ReplaceCurrentFolder(std::string mountPoint);
    bool AttachAndCompare(bool &match);
    bool AddNFile(std::string filePath);

    bool CompleteCopyFile();
    bool populateDynPart(const std::string &mountPoint, std::ostringstream *manifest, unsigned long &passStart,
                         unsigned long createdSize);
    bool SecureMaserCopy(sessionHandle handle, std::string digest, uint16_t option);
    bool VerifyCopyFiles();
    int regPowerCycle();
    bool deleteDynamicPartition();

    bool beginSecureUpdate(sessionHandle handle, uint32_t size);
    bool processSecureUpdate(sessionHandle handle, std::string digest);
    bool endSecureUpdate(sessionHandle handle);
    bool populateDynPart(std::ostringstream *manifest);
    bool CompleteSignedUnzip();

    bool QueryVNL(std::stringstream &answer, exmlMode mode);
    bool doDepCheck(std::stringstream &answer, exmlMode queryType);
    // ---- end of the older controllers' block

    // ---- Volume operations (attach, detach and the host folders of the
    // controller's partitions). Virtual so that tests put the simulator's
    // folders behind them.
    virtual bool AttachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short row);
    virtual bool DetachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short row, bool verbose);
    virtual bool AttachMaserPartition(std::string label);
    virtual bool DetachMaserPartition(std::string label);
    virtual bool getPartDrive(std::string label, std::string *folder);
    virtual bool getDynPartDrive(const char *label, char *folder);
    virtual bool mountDynPartition();
    virtual bool unmountDynPartition();
    virtual void ESX_RemoveEntries(unsigned short staticSet, unsigned short dynamicSet, unsigned short row);
    // ---- end of the volume operations

    // A stop request (SIGTERM, SIGHUP) ends the staging at its next safe
    // point through its clean-up: true once one was recorded (logged the
    // first time); the throwing form throws error 66.
    bool stopRequested();
    void throwIfStopRequested();

    // --- Host side of the controller's volumes ---
    // Operating system (osType) and controller probes.
    bool getLinuxOSVer();
    bool isESXiOS();
    bool isSGDriverLoaded();
    int isMonolithic();
    // 1 the controller can check dependencies, 0 it cannot, -1 not asked.
    int isDepCheckSupported();
    // Finding, mounting and releasing a volume by its label (the drop box's
    // mount and unmount are declared with the volume operations above).
    std::string getDevicePath(std::string &label);
    bool mountStatPartition(std::string label);
    bool unmountStatPartition(std::string label);
    // Attaching and detaching partitions by row (the by-label forms and
    // AttachPartition/DetachPartition are declared with the volume
    // operations above); error 65 (USB storage unusable) leaves the attach
    // operations as a thrown number.
    bool AttachMaserPartition(unsigned short row);
    bool DetachMaserPartition(unsigned short row);
    void DetachAll();
    void CleanMountedPartition();
    void LxGetVolNameInfo(unsigned short row, const char *unused);
    // udev rules and the HAL daemon.
    bool udevhalInstall();
    bool udevhalUninstall();
    bool RestartUdevRules();
    bool CopyFile(const std::string &file, const std::string &folder);
    bool IsHalDaemonRunning();
    bool StartHalDaemon();
    bool StopHalDaemon();

    static constexpr unsigned char kInvalidPartition = 3;
    static constexpr unsigned char kDetachFailed = 23;
    static constexpr unsigned char kMountFailed = 27;
    static constexpr unsigned char kAttachFailed = 37;
    static constexpr unsigned char kUsbBlocklisted = 65;
    // --- end of host side of the controller's volumes ---

    sessionHandle session;
    std::vector<cfgEntry> copyList;
    int l_state = 0;
    unsigned char errorCode = 0;
    unsigned char maserAccessState = 0;
    int maserType = 4; // 4: not yet asked
    int nextOrder = 0;
    std::string mountedDevice;
    int osType = -1;
    int restartRequested = 0;
    int nFileStarted = 0;
    std::string componentId;
    uint32_t maxDropBoxSize = 0;
    bool isFreshInstall = false;
    bool halWasRunning = false;
    bool initialized = false;
    bool stopLogged = false;

private:
    // The staging's end: the stop handlers go and the earlier handling is
    // back (see signalHandler.cpp).
    void logStopAfterStaging();
    void endStopHandling();
    bool sendIndexInfoQuery();
    bool sendPartitionQuery(uint8_t kind, unsigned position);
    bool queryPartitionName(uint8_t kind, unsigned position, std::string &name);
    uint16_t partitionRowOf(const std::string &path);
    bool isListed(const std::string &source, const std::string &destination) const;
    void fillByMode(cfgEntry &entry, const std::string &source, const std::string &destination, int digest);
    void fillSignedArchive(cfgEntry &entry, const std::string &source, const std::string &destination);
    void sendCreateRequest(uint32_t size, uint16_t &blocks);
    bool sendPartitionDelete(uint16_t wireBit);
    void removeUnidentifiedDropBox(uint16_t before, uint16_t after);
    void requireSession(const char *text);
    bool stagingAccepted(uint8_t status);
    bool sendSessionBegin(unsigned char subCommand, unsigned char mode, unsigned short timeout);
    void storeBeginFailure();
    // Life cycle and the single-request copy road.
    bool usbArbitratorRunning();
    bool openSessionRounds();
    void forgetStaleDropBox();
    void waitForControllerReset();
    bool fitsOnePass(uint32_t space) const;
    uint32_t createSinglePassDropBox(uint32_t payload);
    void fillDropBoxPass(unsigned long &index, uint32_t created, digestType digest, std::string &digestText);
    void undoFailedCopy(unsigned char error);
    bool splitIntoChunk(cfgEntry &entry, unsigned long &index, const std::string &mountPoint,
                        std::ostringstream *manifest, unsigned long space);
    // Host side of the controller's volumes.
    static constexpr unsigned char kAttachPartitions = 0x05;
    static constexpr unsigned char kDetachPartitions = 0x06;
    std::string searchEsxiVolume(const std::string &label);
    std::string searchLinuxDevice(const std::string &label);
    bool releaseVolume(const std::string &label, unsigned busyRetries);
    bool mountVolume(const hostvolumes::MountRequest &request);
    bool sendPartitionRequest(unsigned char subCommand, unsigned short staticSet, unsigned short dynamicSet);
    void detachForRetry(unsigned short staticSet, unsigned short dynamicSet, unsigned short row);
    bool attachAndMount(unsigned short staticSet, unsigned short dynamicSet, unsigned short row);
    bool attachWithRetries(unsigned short staticSet, unsigned short dynamicSet, unsigned short row);
    bool detachRequest(unsigned short staticSet, unsigned short dynamicSet, unsigned short row, bool verbose);
    bool knownStaticRow(unsigned short row);
    void copyRuleFiles(const char *folder);
    hostvolumes::RuleInstallation installedRules; // the rule files this object wrote
    std::set<std::string> madeLinks;              // the volume links this object made (host paths)
    // Older controllers' road.
    bool prepareRepository(bool &match, bool forNFile);
    bool queueForExistingComponent(const std::string &mountPoint, bool &match, bool forNFile);
    bool queueRoomInPrevious(const std::string &mountPoint);
    bool queueCopiesOf(const std::string &source, const std::string &name);
    bool queueEntry(const std::string &destination, exmlMode mode, const std::string &source = "");
    void copyPass(unsigned long &passStart, unsigned long createdSize);
    bool writeChunk(const std::string &mountPoint, std::ostringstream *manifest, unsigned long &passStart,
                    unsigned long createdSize);
    void cleanUpCopyFailure(unsigned char error);
    std::string signedArchiveOntoDropBox();
    bool runVnlExchange(const char *name, const std::function<bool()> &body);
    bool vnlExchange(const struct VnlExchange &exchange);
    std::string attachExchangeBox(const struct ExchangeBoxTexts &texts);
    void detachExchangeBox();
    void receiveVnlAnswer(const struct VnlExchange &exchange);
};

// Runs a command (split at blanks, no shell) and returns the start of its
// output: at most 512 bytes of the first read, up to a NUL.
std::string executeCmd(const std::string &command);

// ---- Older controllers' road: helpers of the rollback repository.
struct _xmlNode;
// True when an element of the list equals the name.
bool string_in_list(std::string name, std::vector<std::string> list);
// The text of an element's attribute; null when missing or empty.
const unsigned char *GetAttribute(_xmlNode *node, const char *name);
// The controller-log request document; always 1.
int CreateVNLConfigFile(std::ostringstream *out, std::vector<cfgEntry> entries);
// The entry of the last controller-log exchange.
extern std::vector<cfgEntry> VnlRequest;
// ---- end of the older controllers' block

// Reads a text as a hexadecimal number (0 when it starts with no digit).
int Ascii2Hex(std::string text);

// Installs "ignore" for the interrupt signal.
class CSignalHandler {
public:
    CSignalHandler() {}
    ~CSignalHandler() {}
    bool setupSignalHandlers();
};
