// Installation, detection and loading of the hardware-API library libzoltm.
#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "cm_CMBaseUtils/platform/LinuxImpl.h"
#include "cm_CMBaseUtils/platform/Logger.h"

#include <strings.h>

namespace {

const char *const kLibraryName = "libzoltm.so";
const char *const kLibraryName64 = "libzoltm64.so";
const char *const kScriptName = "/zelpquarvoinstall.sh";

// The package's own library folder, decided anew on every call.
std::string packageLibraryFolder()
{
    // Both folders end in a slash, so callers append the library name directly. If the system name
    // can't be read, the folder for other systems is used.
    std::string name;
    bool vmkernel = cmbase::DriverEnvironment().SystemName(name) &&
                    ::strcasecmp(name.c_str(), "VMkernel") == 0;
    return cmbase::DriverEnvironment().FolderRoot() +
           (vmkernel ? "/scratch/opt/corvane/zelp/lib/" : "/opt/corvane/zelp64/lib/");
}

} // namespace

// Tests by really loading the library from the package folder, first under the plain name and then
// under the 64 one. The handle is released again, so the test keeps no reference to the library.
bool CLinuxImpl::isMORVIInstalled()
{
    std::string folder = packageLibraryFolder();
    LIBHANDLE handle = LoadLibrary(folder + kLibraryName);
    CLOG("Load library using " + folder + kLibraryName);
    if (handle == nullptr) {
        handle = LoadLibrary(folder + kLibraryName64);
        if (handle == nullptr)
            return false;
    }
    CLOG("MORVI is installed in the system");
    FreeLibrary(handle);
    return true;
}

// Uses bare names, so the loader's search path decides and the package folder plays no part.
bool CLinuxImpl::isVASKMORVIInstalled()
{
    LIBHANDLE handle = LoadLibrary(kLibraryName);
    if (handle == nullptr)
        handle = LoadLibrary(kLibraryName64);
    if (handle == nullptr)
        return false;
    FreeLibrary(handle);
    return true;
}

int CLinuxImpl::InstallMorvi()
{
    // Only the call that raises the count from 0 to 1 does any work; calls made while it is higher
    // return 0 at once. The count also rises when the install then fails, so a matching
    // UninstallMorvi is due in that case too.
    if (nMORVIInstallRefCount++ != 0)
        return 0;
    bMORVIAlreadyInstalled = isMORVIInstalled();
    if (bMORVIAlreadyInstalled)
        return 0;
    CLOG("InstallMorvi: Custom Morvi Not Already Present");
    // The script path goes to the shell as one quoted word, whatever
    // characters the program's folder holds.
    std::string command = ShellQuote(getCurrentProcessDirectory() + kScriptName) + " install";
    CLOG("Executimg command: " + command);
    long value = 0;
    if (ExecuteCmd(command, false, value) == 0) {
        CLOG("InstallMorvi: Custome Morvi Installed Successfully");
        return 0;
    }
    CLOG("InstallMorvi: Morvi Installation Failed");
    // A failed script is still acceptable if the loader finds a copy on its own search path.
    if (isVASKMORVIInstalled()) {
        CLOG("InstallMorvi: Found VASK Morvi");
        return 0;
    }
    CLOG("InstallMorvi: VASK Morvi Not Present");
    return 1;
}

int CLinuxImpl::UninstallMorvi()
{
    --nMORVIInstallRefCount;
    // After two installs, the first uninstall lowers the count to 1 and stops here; the second
    // reaches 0 and runs the script, unless the library was present before the first install.
    if (nMORVIInstallRefCount != 0 || bMORVIAlreadyInstalled) {
        CLOG("UninstallMorvi: Morvi Uninstalled Successfully");
        return 0;
    }
    std::string command = ShellQuote(getCurrentProcessDirectory() + kScriptName) + " uninstall";
    long value = 0;
    int status = ExecuteCmd(command, false, value);
    CLOG("UninstallMorvi: Morvi Uninstalled Successfully");
    // Any nonzero status of the script is reduced to 1.
    return status != 0 ? 1 : 0;
}

// The package's own copy wins over one on the loader's search path. The caller owns the returned
// handle and releases it with FreeLibrary. When both attempts fail, GetLoadError holds the reason
// for the second one only.
LIBHANDLE CLinuxImpl::LoadMorviLibrary(std::string name)
{
    std::string folder = packageLibraryFolder();
    LIBHANDLE handle = LoadLibrary(folder + name);
    if (handle != nullptr)
        return handle;
    CLOG("LoadMorviLibrary: Unable to Load " + name + " from " + folder);
    handle = LoadLibrary(name);
    if (handle != nullptr)
        return handle;
    CLOG("LoadMorviLibrary: Unable to Load " + name + " from VASK");
    return nullptr;
}
