// Linux implementation of the platform interface.
#pragma once

#include "cm_CMBaseUtils/platform/PlatformLayer.h"

// Holds its state in static members, so it belongs to the process and not to an object: a second
// CLinuxImpl would share the same counts, flags and error text. The four non-virtual methods are
// helpers outside IPlatformImpl and can't be reached through CPlatformLayer.
class CLinuxImpl : public IPlatformImpl {
public:
    CLinuxImpl() {}
    ~CLinuxImpl() {}

    bool isMORVIInstalled() override;
    int InstallMorvi() override;
    int UninstallMorvi() override;
    LIBHANDLE LoadLibrary(const std::string &name) override;
    void FreeLibrary(LIBHANDLE handle) override;
    void *GetProcAddress(LIBHANDLE handle, std::string symbol) override;
    int ExecuteCmd(std::string command, bool flag, const long &value) override;
    int ExecuteCmdNoWait(std::string command, bool flag, const long &value) override;
    void Sleep(int seconds) override;
    std::string getCurrentDirectory() override;
    std::string getCurrentProcessDirectory() override;
    bool setCurrentDirectory(std::string folder) override;
    std::vector<std::string> GetFileList(std::string &folder) override;
    std::vector<std::string> GetFileListName(std::string &folder) override;
    bool IsFileExits(std::string name) override;
    bool IsFileExistsAbs(std::string path) override;
    LIBHANDLE LoadMorviLibrary(std::string name) override;
    bool isUSBblocklisted() override;
    void unloadUSB() override;
    LIBHANDLE LoadLibrarywithoutCustomization(const std::string &name) override;
    std::string GetLoadError() override;

    bool isESXiSystem();
    bool isESXSystem();
    bool isUSBStorageStaticallyLinked();
    bool isVASKMORVIInstalled();

    // InstallMorvi calls not yet matched by UninstallMorvi; the script runs only on the way up
    // from 0 and back down to 0.
    static int nMORVIInstallRefCount;
    // Set by the first InstallMorvi when the library was there beforehand, which keeps
    // UninstallMorvi from removing it.
    static bool bMORVIAlreadyInstalled;
    // The cached answer of isUSBblocklisted, valid while bUSBBlocklistCheckDone is set.
    static bool bUSBDriverNotLoaded;
    // True only if modprobe was run here and the module then appeared; unloadUSB removes nothing
    // otherwise.
    static bool bUSBDriverLoadedByZELP;
    static bool bUSBBlocklistCheckDone;
    // The loader's reason for the last null answer of LoadLibrary or
    // GetProcAddress.
    static std::string strLoadError;
};
