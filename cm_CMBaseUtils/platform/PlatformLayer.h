// Static platform facade. Every operation forwards to the one implementation
// object behind IPlatformImpl, created on first use and kept until exit.
#pragma once

#include <string>
#include <vector>

typedef void *LIBHANDLE;

// Operating-system interface; the order of the operations is fixed.
class IPlatformImpl {
public:
    virtual bool isMORVIInstalled() = 0;
    virtual int InstallMorvi() = 0;
    virtual int UninstallMorvi() = 0;
    virtual LIBHANDLE LoadLibrary(const std::string &name) = 0;
    virtual void FreeLibrary(LIBHANDLE handle) = 0;
    virtual void *GetProcAddress(LIBHANDLE handle, std::string symbol) = 0;
    virtual int ExecuteCmd(std::string command, bool flag, const long &value) = 0;
    virtual int ExecuteCmdNoWait(std::string command, bool flag, const long &value) = 0;
    virtual void Sleep(int seconds) = 0;
    virtual std::string getCurrentDirectory() = 0;
    virtual std::string getCurrentProcessDirectory() = 0;
    virtual bool setCurrentDirectory(std::string folder) = 0;
    virtual std::vector<std::string> GetFileList(std::string &folder) = 0;
    virtual std::vector<std::string> GetFileListName(std::string &folder) = 0;
    virtual bool IsFileExits(std::string name) = 0;
    virtual bool IsFileExistsAbs(std::string path) = 0;
    virtual LIBHANDLE LoadMorviLibrary(std::string name) = 0;
    virtual bool isUSBblocklisted() = 0;
    virtual void unloadUSB() = 0;
    virtual LIBHANDLE LoadLibrarywithoutCustomization(const std::string &name) = 0;
    // The loader's reason why the last LoadLibrary or GetProcAddress answered
    // null (empty after one that succeeded).
    virtual std::string GetLoadError() = 0;
};

class CPlatformLayer {
public:
    CPlatformLayer() {}
    ~CPlatformLayer() {}

    static IPlatformImpl *GetPlatform();

    static bool isMORVIInstalled();
    static int InstallMorvi();
    static int UninstallMorvi();
    static LIBHANDLE Load_Library(const std::string &name);
    static void FreeLibrary(LIBHANDLE handle);
    static void *GetProcAddress(LIBHANDLE handle, std::string symbol);
    static int ExecuteCmd(std::string command, bool flag, const long &value);
    static int ExecuteCmdNoWait(std::string command, bool flag, const long &value);
    static void Sleep(int seconds);
    static std::string getCurrentDirectory();
    static std::string getCurrentProcessDirectory();
    static bool setCurrentDirectory(std::string folder);
    static std::vector<std::string> GetFileList(std::string &folder);
    static std::vector<std::string> GetFileListName(std::string &folder);
    static bool IsFileExits(std::string name);
    static bool IsFileExistsAbs(std::string path);
    static LIBHANDLE LoadMorviLibrary(std::string name);
    static bool isUSBblocklisted();
    static void unloadUSB();
    static LIBHANDLE Load_Library_without_Customization(const std::string &name);
    static std::string GetLoadError();

    // Creates (or empties) the debug marker file in the working directory.
    static bool CreateEmptyZELPDebuLogFile();

private:
    static IPlatformImpl *m_pPlatformImpl;
};

// Quotes a text for a POSIX shell line: single quotes, with every single
// quote written as '\''.
std::string ShellQuote(const std::string &text);
