#include "engine/RVXCoreMain.h"

#include "cm_CMBaseUtils/platform/ChildSignals.h"
#include "cm_CMBaseUtils/platform/SpawnChild.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <new>
#include <string>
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

// Whether the address space or the data of the process is limited (ulimit
// -v, ulimit -d; true where that cannot be told).
bool AddressSpaceLimited()
{
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY)
            return true;
    }
    return false;
}

// The heap grows in one large step backed by huge pages where the system
// offers them on request. An inventory module hands over one record of about
// a kilobyte per device, all alive at once, and the result document is as
// large again: in pages of 4 KiB every first touch of fresh memory is a
// fault of its own, which costs the engine more than the work done in it.
// Large blocks come from the same heap and are reused once freed, instead of
// being mapped and unmapped each time. Not under a limit of the address
// space or the data: each step counts whole against it, touched or not, and
// a heap that cannot grow by the whole step does not grow at all (the C
// library asks the same step of mmap then), so a small block would fail
// where the limit leaves room for it.
void KeepHeapInHugePages()
{
    if (AddressSpaceLimited())
        return;
    constexpr int kHeapStep = 64 << 20;
    constexpr int kHugePage = 2 << 20;
    ::mallopt(M_MMAP_THRESHOLD, kHeapStep / 2);
    ::mallopt(M_TRIM_THRESHOLD, kHeapStep * 2);
    ::mallopt(M_TOP_PAD, kHeapStep);
    // A block larger than what the heap holds free makes it grow now by the
    // whole step, so that the step can be marked while nothing lives there.
    const auto start = reinterpret_cast<uintptr_t>(::sbrk(0));
    void *block = std::malloc(kHugePage);
    const auto at = reinterpret_cast<uintptr_t>(block);
    const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
    std::free(block);
    // The block may begin in the free end of the heap as it stood before.
    if (block == nullptr || end <= start || at >= end)
        return;
    const auto first = std::min(at, start) & ~static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE) - 1);
    if (::madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE) != 0)
        return;
    // Only whole aligned huge pages are backed by one, and only while none of
    // their small pages has been touched: the free end of the heap is made to
    // begin at the first boundary past the page the block's end mark was
    // written to, by a block that is held to the end and never touched.
    static void *alignment = nullptr;
    constexpr uintptr_t kChunkHeaders = 64;
    const uintptr_t boundary =
        (at + kHugePage + kChunkHeaders + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
    if (alignment == nullptr && boundary - at > kChunkHeaders)
        alignment = std::malloc(boundary - at - kChunkHeaders);
}

// The explanatory text of the exception being handled, when it is a
// standard exception (a module's entry may throw one); empty otherwise.
std::string HandledExceptionText()
{
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what() != nullptr ? e.what() : "";
    } catch (...) {
        return {};
    }
}

} // namespace

void PrepareEngineProcess()
{
    // SIGTERM and SIGHUP ignored: a stop that reaches the engine (sent to
    // its pid, or to every process of a service) interrupts no wait of the
    // engine, its libraries or a module, and never cuts its step short;
    // the package program, which took the same request, starts no further
    // step. A handler would interrupt every sleeping call SA_RESTART does
    // not restart. What the engine and its modules start gets both back at
    // their defaults (ChildSignals), and what the modules start every
    // disposition set here as the engine's starter gave it
    // (ChildStartSignals.h). The package program starts the engine with both
    // blocked, so none arrives before the shield is in place; the mask is
    // emptied after it.
    cmbase::ShieldStopSignals();
    cmbase::TakeSignalsAsTheProgramNeeds();
    ::signal(SIGPIPE, SIG_IGN);
    cmbase::PassInterruptsToChildren();
    KeepInheritedDescriptorsFromCommands();
    KeepHeapInHugePages();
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
        const std::string text = HandledExceptionText();
        if (!text.empty())
            CLOG("Exception Is: " + text);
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
