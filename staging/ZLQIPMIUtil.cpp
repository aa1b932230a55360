/*
 * Gives the staging code one shared debug log and one shared IPMI library object. The log opens
 * only when the marker is found in the working directory; until then log calls return without
 * writing. InitZLQIPMILibrary replaces the shared object, requests go through it, and
 * ReleaseZLQIPMILibrary deletes it and clears the pointer. Nothing here takes a lock, so callers
 * must not overlap on this state.
 */
#include "staging/ZLQIPMIUtil.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <utility>

bool bMaserDebugLog = false;
std::ofstream LogFile;
const char *LogFilePath = "TORQ_DBG.log";
ZLQIPMIInterfaceImpl *pZLQIPMILibHandle = nullptr;

namespace {

// The marker that switches the engine's debug logs on.
const char *const kDebugMarker = "zelpdebuglog";

// Built on the first call, so it is ready whenever a factory is set; it starts empty, which
// selects the production object.
IPMILibraryFactory &libraryFactory()
{
    static IPMILibraryFactory factory;
    return factory;
}

std::string timeStamp()
{
    char buffer[80] = {};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(buffer, sizeof buffer, "[%Y-%m-%dT%H:%M:%S] ", &local);
    return buffer;
}

} // namespace

std::string getFileName(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hexByte(unsigned value)
{
    char text[3];
    // The mask keeps the text to two digits, which fill the buffer together with the terminator:
    // 0x1A5 gives "a5".
    std::snprintf(text, sizeof text, "%02x", value & 0xFFu);
    return text;
}

void logMaserMsg(const char *sourcePath, unsigned sourceLine, std::string message)
{
    if (!bMaserDebugLog)
        return;
    LogFile << timeStamp() << ": " << getFileName(sourcePath) << ":" << sourceLine << ": " << message << "\n";
    LogFile.flush();
}

void openMaserDebugLog()
{
    if (bMaserDebugLog)
        return;
    struct stat marker {};
    if (::stat(kDebugMarker, &marker) != 0)
        return;
    LogFile.clear();
    LogFile.open(LogFilePath, std::ios::out | std::ios::app);
    // Set before the next line, since logMaserMsg drops messages while this is false.
    bMaserDebugLog = true;
    MASER_LOG("Debug message logging started.");
}

void closeMaserDebugLog()
{
    if (!bMaserDebugLog)
        return;
    LogFile.close();
    bMaserDebugLog = false;
}

void SetIPMILibraryFactory(IPMILibraryFactory factory)
{
    libraryFactory() = std::move(factory);
}

int InitZLQIPMILibrary()
{
    _ZLQIPMIConfiguration configuration{};
    configuration.PollingInterval = 60;
    configuration.PollingCount = 5;
    configuration.RetryCount = 5;
    configuration.RetryInterval = 50;
    configuration.PollingByte = 0;
    configuration.PollingStatus = 0;
    // A second initialisation replaces the object; before the first there
    // is nothing to release, so nothing is said about it.
    if (pZLQIPMILibHandle != nullptr)
        ReleaseZLQIPMILibrary();
    // Release frees the object with delete, so a factory must return one made with new and give up
    // ownership.
    pZLQIPMILibHandle = libraryFactory() ? libraryFactory()() : new ZLQIPMIInterfaceImpl();
    int result = pZLQIPMILibHandle->Initialize(&configuration);
    // "Intialization" is the library's own spelling in these lines.
    MASER_LOG(result == 0 ? "Intialization of ZLQ IPMI Library successful"
                          : "Intialization of ZLQ IPMI Library failed");
    return result;
}

int ReleaseZLQIPMILibrary()
{
    MASER_LOG("InstallIPMI CPlatformLayer:UninstallMorvi success");
    if (pZLQIPMILibHandle != nullptr) {
        pZLQIPMILibHandle->Release();
        delete pZLQIPMILibHandle;
        // Null marks the library as gone, so a second release or a later request touches no
        // deleted object.
        pZLQIPMILibHandle = nullptr;
    }
    return 0;
}

bool ProcessIPMIReuestResponseUsingZLQIPMI(_ZLQIPMICommandData *command)
{
    // No library object: nothing can be sent.
    if (pZLQIPMILibHandle == nullptr)
        return false;
    return pZLQIPMILibHandle->IPMIRequest(command) == 0;
}
