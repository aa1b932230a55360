// Copying one copy-list item into a mounted controller volume. No shell
// ever sees a name: folders are made with mkdir(2) and files are copied
// with checked reads and writes, never through a link at the target, and
// forced to the volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"
#include "zlq/zlq_file.h"
#include "zlq/zlq_file_util.h"

namespace {

constexpr int kCopyFailed = -1;

std::string afterFirstSlash(const std::string &path)
{
    std::size_t slash = path.find('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string afterLastSlash(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes the parent folders of the destination below the mount point, one
// level at a time: /payload/a/b.bin makes mountPoint + payload and
// mountPoint + payload/a.
void makeParentFolders(const std::string &mountPoint, const std::string &destination)
{
    std::size_t first = destination.find('/');
    if (first == std::string::npos)
        return;
    for (std::size_t slash = destination.find('/', first + 1); slash != std::string::npos;
         slash = destination.find('/', slash + 1)) {
        std::string folder = mountPoint + destination.substr(first + 1, slash - first - 1);
        MASER_LOG("Creating directory");
        MASER_LOG(folder);
        bool made = ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
        MASER_LOG(made ? "succeeded" : "failed");
    }
}

bool copyFile(const std::string &source, const std::string &target)
{
    auto utf8 = [](const std::string &text) { return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8); };
    if (!ZLQFileUtil::MakeCopyOfFile(ZLQFile(utf8(source)), ZLQFile(utf8(target)), false))
        return false;
    int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

bool makeFolder(const std::string &folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return !error && std::filesystem::is_directory(folder, error);
}

} // namespace

int doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode)
{
    MASER_LOG("doCopy");
    makeParentFolders(mountPoint, destination);
    std::string target = mountPoint + afterFirstSlash(destination);
    bool done = true;
    switch (mode) {
    case EXML_DIRMAKE:
        MASER_LOG("Cmd: make folder " + target);
        done = makeFolder(target);
        break;
    case EXML_FILECOPY:
    case EXML_SIGNEDUNZIP:
        MASER_LOG("Cmd: copy " + source + " to " + target);
        done = copyFile(source, target);
        break;
    case EXML_SSIB:
        target = mountPoint + afterLastSlash(source);
        MASER_LOG("Cmd: copy " + source + " to " + target);
        done = copyFile(source, target);
        break;
    default:
        break; // nothing beyond the parent folders
    }
    MASER_LOG(done ? "doCopy done" : "doCopy could not copy " + source);
    return done ? 0 : kCopyFailed;
}
