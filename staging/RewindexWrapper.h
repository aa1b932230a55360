// What the engine uses of the rollback staging: the staging object's base
// class secureMaser and the rollback staging driver RewindexWrapper.
#pragma once

#include <string>
#include <vector>

#include "staging/SecureMaser.h"

// One entry of the staging file list.
struct fDetails {
    std::string source;
    std::string destination;
    exmlMode mode;
};

using StagingFileList = std::vector<fDetails *>;

class RewindexWrapper : public secureMaser {
public:
    // Throws the TORQ error number (unsigned char) when the staging object
    // cannot be made ready. A constructor that returns leaves the object
    // initialised.
    RewindexWrapper();
    virtual ~RewindexWrapper();
    RewindexWrapper(const RewindexWrapper &) = delete;
    RewindexWrapper &operator=(const RewindexWrapper &) = delete;

    // Stages the listed payload files as the controller's rollback copy.
    // 0 on success; 20 without a partition service; 69 when the update
    // service does not become ready; -1 for an empty list or an unsupported
    // server; otherwise a TORQ error number.
    int doRollbackAndUpdate(std::vector<std::string> vecPayloadFiles, const char *pComponentType,
                            const char *pUpdateFile, bool bFileList, std::string &strErrorMsg, bool bStageAndUpdate,
                            bool bUsePackageXMLPath, std::string strPackageXMLPath);

    // The road of controllers with the single-request staging service.
    int rollbackUsingBorlinMethod(std::vector<std::string> vecPayloadFiles, bool bFileList, std::string &strErrorMsg,
                                  bool bStageAndUpdate, bool bUsePackageXMLPath, std::string strPackageXMLPath,
                                  digestType digest);
    // The road of older controllers.
    int rollbackUsingAnwickMethod(std::vector<std::string> vecPayloadFiles, const char *pComponentType,
                                  const char *pUpdateFile, bool bFileList, std::string &strErrorMsg,
                                  bool bStageAndUpdate, bool bUsePackageXMLPath, std::string strPackageXMLPath);
    // Opens the copy list and queues package.xml (with its signature for
    // digest type 3) and every payload file under "/payload".
    int addPayloadandPackageFiles(std::vector<std::string> vecPayloadFiles, bool bFileList, bool bUsePackageXMLPath,
                                  std::string strPackageXMLPath, digestType digest);
    int updateFirmwarePartitionBorlin(bool bStageAndUpdate, digestType digest);

    // ---- Older controllers' road: the repository on the firmware-images
    // partition and the copy in hand-overs (0 or a failure code each).
    int addPayloadFiles(std::vector<std::string> vecPayloadFiles, bool bFileList, bool bUsePackageXMLPath,
                        std::string strPackageXMLPath);
    int createFileList(std::vector<std::string> vecPayloadFiles, StagingFileList &list, bool bFileList,
                       bool bUsePackageXMLPath, std::string strPackageXMLPath);
    // The SSIB task's two files in the folder (empty: the working directory).
    int createComponentIdFile(std::string type, std::string file, std::string folder);
    int createSSIBUpdateFile(std::string file, std::string folder, std::string type);
    int updateFirmwarePartition();
    bool deleteDynPartition();
    // ---- end of the older controllers' road
    int populateDynamicPartition(std::vector<std::string> vecPayloadFiles, bool bFileList, std::string &strErrorMsg,
                                 bool bUsePackageXMLPath, std::string strPackageXMLPath, digestType digest);

    // The staging file list.
    void addToList(StagingFileList &list, std::string source, std::string destination, exmlMode mode);
    void freeUpList(StagingFileList &list);
    int addPackageXMLToList(std::string baseFolder, std::string destinationFolder, StagingFileList &list,
                            bool bUsePackageXMLPath, std::string packageXMLPath, digestType digest);
    int addPayloadToFileList(std::string payloadPath, std::string destinationFolder, StagingFileList &list,
                             bool isFile);
    std::string getBaseFolder(std::string path);
    std::string stripBaseFolder(std::string path);
    std::string getDirectoryFromPath(std::string path);
    std::string getFileNameFromPath(std::string path);
    std::string replaceWith(std::string text, std::string find, std::string replacement);
    std::string getCurrentDir();
    bool isAbsolutePath(std::string path);

    // 0 not chosen yet, 1 older road, 2 single-request road.
    int updateMethod;

private:
    int prepareRepositoryFor(bool &match);
    int taskFileFolder(std::string &folder, std::string &id);
    int waitForUpdateService();
    int queuePackage(const std::vector<std::string> &files, bool bFileList, std::string &strErrorMsg,
                     bool bUsePackageXMLPath, const std::string &strPackageXMLPath, digestType digest);
    int queueFileList(const StagingFileList &list, digestType digest);
    int addPayloadFolder(const std::string &folder, const std::string &destinationFolder, StagingFileList &list);
    void addRelativePayloadFile(const std::string &path, const std::string &destinationFolder,
                                StagingFileList &list);
};
