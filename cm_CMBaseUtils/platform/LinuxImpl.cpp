/*
 * Carries out library loading, shell commands, folder lookups and file checks on Linux through
 * libc and the dynamic loader. LoadLibrary and GetProcAddress share one static error text, which
 * both clear on entry and fill on failure, so a caller reads GetLoadError before the next call of
 * either. The two directory getters return paths ending in a slash, so a file name can be appended
 * directly. Failures show in the return value as null, false, an empty list or a fallback path.
 */
#include "cm_CMBaseUtils/platform/LinuxImpl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"

int CLinuxImpl::nMORVIInstallRefCount = 0;
bool CLinuxImpl::bMORVIAlreadyInstalled = false;
bool CLinuxImpl::bUSBDriverNotLoaded = false;
bool CLinuxImpl::bUSBDriverLoadedByZELP = false;
bool CLinuxImpl::bUSBBlocklistCheckDone = false;
std::string CLinuxImpl::strLoadError;

namespace {
constexpr std::size_t kPathBufferSize = 2048;

// The dynamic loader's text for its last failure, or fallback when it has
// none (dlerror() answers each failure once).
std::string loaderError(const char *fallback)
{
    const char *text = ::dlerror();
    return text != nullptr ? text : fallback;
}
} // namespace

// A name with a slash must open as a file before the loader sees it, which gives a plain reason
// for a missing path. A bare name skips that check, because the loader looks it up along its own
// search path.
LIBHANDLE CLinuxImpl::LoadLibrary(const std::string &name)
{
    strLoadError.clear();
    if (name.find('/') != std::string::npos) {
        if (!IsFileExistsAbs(name)) {
            strLoadError = name + ": no such file, or it cannot be read";
            return nullptr;
        }
    }
    ::dlerror();
    // RTLD_NOW resolves undefined functions here, so a library with a missing dependency fails at
    // load and not at some later call. The dlerror() call before it drops any older message, which
    // could otherwise be reported as this failure.
    LIBHANDLE handle = ::dlopen(name.c_str(), RTLD_NOW);
    if (handle == nullptr)
        strLoadError = loaderError("the loader gave no reason");
    return handle;
}

std::string CLinuxImpl::GetLoadError()
{
    return strLoadError;
}

LIBHANDLE CLinuxImpl::LoadLibrarywithoutCustomization(const std::string &name)
{
    return LoadLibrary(name);
}

// A null handle is ignored, so the result of a failed load may be passed in.
void CLinuxImpl::FreeLibrary(LIBHANDLE handle)
{
    if (handle != nullptr)
        ::dlclose(handle);
}

void *CLinuxImpl::GetProcAddress(LIBHANDLE handle, std::string symbol)
{
    strLoadError.clear();
    if (handle == nullptr) {
        strLoadError = "no library is loaded";
        return nullptr;
    }
    ::dlerror();
    // A symbol whose address really is null counts as a failure too; dlerror() then has no text
    // and the fallback is stored.
    void *address = ::dlsym(handle, symbol.c_str());
    if (address == nullptr)
        strLoadError = loaderError("the symbol's address is null");
    return address;
}

int CLinuxImpl::ExecuteCmd(std::string command, bool, const long &)
{
    return cmbase::RunShellCommand(command);
}

int CLinuxImpl::ExecuteCmdNoWait(std::string command, bool, const long &)
{
    // The ampersand makes the shell return without waiting, so the result tells nothing about how
    // the background command ended. It covers only the last part of a list: with "a; b" the shell
    // still waits for a.
    command += " &";
    return cmbase::RunShellCommand(command);
}

// Every pause of the platform layer goes through the driver environment's
// sleeper, so that tests can record the requested seconds.
void CLinuxImpl::Sleep(int seconds)
{
    // Zero and negative values return at once. Without this test the cast would turn -1 into
    // 4294967295 seconds.
    if (seconds > 0)
        cmbase::DriverEnvironment().SleepSeconds(static_cast<unsigned>(seconds));
}

std::string CLinuxImpl::getCurrentDirectory()
{
    char buffer[kPathBufferSize] = {};
    // On failure, for instance a path too long for the buffer, the text is emptied and the result
    // is just "/".
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        buffer[0] = '\0';
    return std::string(buffer) + "/";
}

// Cuts the program's name off the target of /proc/self/exe: "/opt/app/tool" gives "/opt/app/", and
// "/tool" gives "/". If the link can't be read whole, the working directory is returned instead.
std::string CLinuxImpl::getCurrentProcessDirectory()
{
    char buffer[kPathBufferSize] = {};
    // Leave room for the terminating zero: a path that fills the buffer is
    // treated as unreadable.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer - 1) {
        // readlink() writes no terminating zero, so the string is built from the returned length.
        std::string path(buffer, static_cast<std::size_t>(length));
        std::string::size_type slash = path.rfind('/');
        if (slash != std::string::npos)
            path.erase(slash);
        return path + "/";
    }
    CLOG("CLinuxImpl::getCurrentProcessDirectory() failed via readlink");
    char cwd[kPathBufferSize] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
    return std::string(cwd) + "/";
}

// The change holds for the whole process and moves what getCurrentDirectory and IsFileExits refer
// to.
bool CLinuxImpl::setCurrentDirectory(std::string folder)
{
    return ::chdir(folder.c_str()) == 0;
}

namespace {
// Lists one level, subfolders included, in the order readdir() gives, which is not sorted. A
// folder that can't be opened gives an empty list, just like a folder without entries.
std::vector<std::string> listFolder(const std::string &folder, bool withFolder)
{
    std::vector<std::string> entries;
    std::string toOpen = folder.empty() ? std::string(".") : folder;
    DIR *dir = ::opendir(toOpen.c_str());
    if (dir == nullptr)
        return entries;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (withFolder)
            entries.push_back(folder + "/" + entry->d_name);
        else
            entries.push_back(entry->d_name);
    }
    ::closedir(dir);
    return entries;
}
} // namespace

std::vector<std::string> CLinuxImpl::GetFileList(std::string &folder)
{
    return listFolder(folder, true);
}

std::vector<std::string> CLinuxImpl::GetFileListName(std::string &folder)
{
    return listFolder(folder, false);
}

// Looks under the working directory, since the name is appended to it. The test is opening for
// reading, so a file without read permission counts as missing.
bool CLinuxImpl::IsFileExits(std::string name)
{
    std::string path = getCurrentDirectory() + name;
    std::ifstream stream(path.c_str());
    bool exists = stream.is_open();
    if (exists)
        CLOG("CLinuxImpl::IsFileExits() File name " + path + " exist");
    else
        CLOG("CLinuxImpl::IsFileExits() File name " + path + " doesnt exist");
    stream.close();
    return exists;
}

bool CLinuxImpl::IsFileExistsAbs(std::string path)
{
    std::ifstream stream(path.c_str());
    bool exists = stream.is_open();
    if (exists)
        CLOG("CLinuxImpl::IsFileExistsAbs() File name " + path + " exist");
    else
        CLOG("CLinuxImpl::IsFileExistsAbs() File name " + path + " doesnt exist");
    stream.close();
    return exists;
}
