#include "engine/RVXCoreMain.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <vector>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "engine/CommandLineParser.h"
#include "engine/IEException.h"
#include "engine/RVXController.h"

int CopyDebugLogs()
{
    CLOG("CIEController::CopyDebugLogs() - Begin");
    CLOG("CIEController::CopyDebugLogs() - Os Type is not WinPE");
    CLOG("CIEController::CopyDebugLogs() - End");
    return 0;
}

bool IsWinPE()
{
    return false;
}

std::string GetSupportLogsPath()
{
    return std::string();
}

bool ValidateAndCopy(std::string file, std::string folder)
{
    const std::string separator = "/";
    if (!CPlatformLayer::IsFileExits(file)) {
        CLOG("CIEController::ValidateAndCopy() - Copy of " + file + " doesn't exits");
        return false;
    }
    std::string destination = folder + separator + file;
    std::ifstream source(file.c_str());
    std::ofstream target(destination.c_str(), std::ios::out | std::ios::trunc);
    bool copied = false;
    if (source.fail() || target.fail()) {
        CLOG("CIEController::ValidateAndCopy() - Source or destination directory doesn't exits");
    } else {
        std::string line;
        while (std::getline(source, line))
            target << line << '\n';
        CLOG("CIEController::ValidateAndCopy() -" + file + " success");
        copied = true;
    }
    source.close();
    target.close();
    return copied;
}

namespace {

// Marks every open descriptor from 3 up close-on-exec, listed through
// /proc/self/fd where the system call that does it at once is missing.
void KeepInheritedDescriptorsFromCommands()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    std::vector<int> fds;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (dirent *entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != ::dirfd(dir))
                fds.push_back(fd);
        }
        ::closedir(dir);
    }
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

void PrepareEngineProcess()
{
    ::signal(SIGPIPE, SIG_IGN);
    KeepInheritedDescriptorsFromCommands();
}

int RVXCoreMain(int argc, char **argv)
{
    CIEController *controller = nullptr;
    bool executeEntered = false;
    try {
        CCommandLineParser parser;
        if (!parser.parseCLI(argc, argv)) {
            CLOG("CIEController::Execute -> ParseCLI : Failed");
            return 1;
        }
        if (parser.isDebug()) {
            CLogger::GetInstance()->Initialize(parser.getDebugFilename());
            CLOG("CIEController::Execute Debug Logger -> initialized");
        }
        controller = new (std::nothrow) CIEController();
        if (controller == nullptr) {
            CLOG("Controller Init Failure");
            return 1;
        }
        executeEntered = true;
        int status = controller->Execute(parser);
        delete controller;
        controller = nullptr;
        CopyDebugLogs();
        return status;
    } catch (CIEException &e) {
        CLOG("Caught Exception of type - CIEException");
        e.LogException();
        return 1;
    } catch (...) {
        CLOG("Caught Exception of type - Unknown");
        CopyDebugLogs();
        if (executeEntered && controller != nullptr) {
            try {
                delete controller;
            } catch (...) {
            }
        }
        return 1;
    }
}
