/*
 * Passes static calls on to a single CLinuxImpl, which GetPlatform creates when it is first
 * needed. The forwarding methods add no checks or state of their own, so results, failure values
 * and call pairing are those of the implementation. Two functions work without that object: one
 * creates the marker file for debug logging, the other quotes text for a shell command.
 */
#include "cm_CMBaseUtils/platform/PlatformLayer.h"

#include <fcntl.h>
#include <unistd.h>

#include "cm_CMBaseUtils/platform/LinuxImpl.h"
#include "cm_CMBaseUtils/platform/Logger.h"

IPlatformImpl *CPlatformLayer::m_pPlatformImpl = nullptr;

// The only place that names the concrete class; the rest of the facade sees just IPlatformImpl.
// Nothing here deletes the object.
IPlatformImpl *CPlatformLayer::GetPlatform()
{
    if (m_pPlatformImpl == nullptr)
        m_pPlatformImpl = new CLinuxImpl();
    return m_pPlatformImpl;
}

bool CPlatformLayer::isMORVIInstalled() { return GetPlatform()->isMORVIInstalled(); }
// Calls are counted by the implementation, so each one needs its own UninstallMorvi.
int CPlatformLayer::InstallMorvi() { return GetPlatform()->InstallMorvi(); }
int CPlatformLayer::UninstallMorvi() { return GetPlatform()->UninstallMorvi(); }
LIBHANDLE CPlatformLayer::Load_Library(const std::string &name) { return GetPlatform()->LoadLibrary(name); }
void CPlatformLayer::FreeLibrary(LIBHANDLE handle) { GetPlatform()->FreeLibrary(handle); }
void *CPlatformLayer::GetProcAddress(LIBHANDLE handle, std::string symbol)
{
    return GetPlatform()->GetProcAddress(handle, symbol);
}
// CLinuxImpl ignores flag and value; only the command has an effect.
int CPlatformLayer::ExecuteCmd(std::string command, bool flag, const long &value)
{
    return GetPlatform()->ExecuteCmd(command, flag, value);
}
int CPlatformLayer::ExecuteCmdNoWait(std::string command, bool flag, const long &value)
{
    return GetPlatform()->ExecuteCmdNoWait(command, flag, value);
}
void CPlatformLayer::Sleep(int seconds) { GetPlatform()->Sleep(seconds); }
std::string CPlatformLayer::getCurrentDirectory() { return GetPlatform()->getCurrentDirectory(); }
std::string CPlatformLayer::getCurrentProcessDirectory() { return GetPlatform()->getCurrentProcessDirectory(); }
bool CPlatformLayer::setCurrentDirectory(std::string folder) { return GetPlatform()->setCurrentDirectory(folder); }
std::vector<std::string> CPlatformLayer::GetFileList(std::string &folder) { return GetPlatform()->GetFileList(folder); }
std::vector<std::string> CPlatformLayer::GetFileListName(std::string &folder)
{
    return GetPlatform()->GetFileListName(folder);
}
bool CPlatformLayer::IsFileExits(std::string name) { return GetPlatform()->IsFileExits(name); }
bool CPlatformLayer::IsFileExistsAbs(std::string path) { return GetPlatform()->IsFileExistsAbs(path); }
LIBHANDLE CPlatformLayer::LoadMorviLibrary(std::string name) { return GetPlatform()->LoadMorviLibrary(name); }
bool CPlatformLayer::isUSBblocklisted() { return GetPlatform()->isUSBblocklisted(); }
void CPlatformLayer::unloadUSB() { GetPlatform()->unloadUSB(); }
LIBHANDLE CPlatformLayer::Load_Library_without_Customization(const std::string &name)
{
    return GetPlatform()->LoadLibrarywithoutCustomization(name);
}
// Describes the latest load or symbol lookup only, so read it before making another.
std::string CPlatformLayer::GetLoadError()
{
    return GetPlatform()->GetLoadError();
}

// The name is relative, so the file lands in whatever directory is current at the time of the
// call. Existing content is lost, and a symbolic link under that name makes the open fail and the
// result false.
bool CPlatformLayer::CreateEmptyZELPDebuLogFile()
{
    // The marker is the engine's own file: create or empty it without
    // following a symbolic link planted under its name.
    int fd = ::open(strEnableLogFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::string ShellQuote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Inside single quotes the shell takes every character literally, backslash included, so a
        // quote can't be escaped there. The quoting is closed, an escaped quote added and the
        // quoting reopened: it's becomes 'it'\''s'. Empty text gives '', which the shell still
        // sees as one argument.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    return quoted;
}
