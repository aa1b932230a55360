// Puts one copy-list item onto a mounted controller volume. No shell sees a
// name: folders are made and files copied with system calls, every write is
// checked and the copy reaches the volume (fsync) before it counts.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cm_CMBaseUtils/platform/Descriptor.h"
#include "staging/CopyList.h"
#include "staging/ZLQIPMIUtil.h"
#include "staging/volumes/HostVolumes.h"

namespace {

// One write may take fewer bytes than asked, so the loop goes on with the rest: of 1000 bytes with
// 600 taken, data moves on by 600 and count falls to 400.
bool writeAll(int fd, const char *data, ssize_t count)
{
    while (count > 0) {
        ssize_t written = ::write(fd, data, static_cast<size_t>(count));
        // A signal came before anything was written; the same bytes are tried again.
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, since repeating a write that makes no progress could loop
        // forever.
        if (written <= 0)
            return false;
        data += written;
        count -= written;
    }
    return true;
}

bool copyFile(const std::string &source, const std::string &target)
{
    cmbase::Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    // O_TRUNC empties an existing target, so a shorter copy keeps no tail of the old file.
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
    cmbase::Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (in.get() < 0 || out.get() < 0)
        return false;
    // The buffer size, 1 MiB, also bounds how much is copied between two looks at the stop
    // request.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // A stop request ends a long copy between two pieces.
        if (hostvolumes::StopRequested() != 0)
            return false;
        ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!writeAll(out.get(), buffer.data(), got))
            return false;
    }
    return ::fsync(out.get()) == 0;
}

bool makeFolders(const std::filesystem::path &folder)
{
    std::error_code error;
    // The return value is false for a folder that already exists as well, so success is read from
    // the error code instead.
    std::filesystem::create_directories(folder, error);
    return !error;
}

} // namespace

const char *const chunkPrefix = "FileChunk";

bool writeFileBytes(const std::string &path, const char *data, std::size_t count)
{
    cmbase::Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The steps run left to right and stop at the first failure. A count of 0 writes nothing and
    // leaves an empty file.
    return out.get() >= 0 && writeAll(out.get(), data, static_cast<ssize_t>(count)) && ::fsync(out.get()) == 0;
}

void clearEarlierPasses(const std::vector<cfgEntry> &copyList, unsigned long passStart, const std::string &mountPoint)
{
    // Entries before passStart are visited: 3 means entries 0, 1 and 2. The result of unlink is
    // ignored, so a file that is already gone does no harm.
    for (unsigned long i = 0; i < passStart && i < copyList.size(); ++i)
        if (copyList[i].mode == EXML_FILECOPY || copyList[i].mode == EXML_FILEAPPEND)
            ::unlink((mountPoint + pathOnVolume(copyList[i].destination)).c_str());
}

void removeChunkFiles(const std::string &mountPoint)
{
    // Lets unique_ptr close the directory on whichever way the function is left.
    struct DirClose {
        void operator()(DIR *dir) const { closedir(dir); }
    };
    std::unique_ptr<DIR, DirClose> dir(opendir(mountPoint.c_str()));
    if (!dir)
        return;
    // Names are gathered first and removed afterwards, because POSIX leaves open what readdir
    // returns for entries removed during the walk.
    std::vector<std::string> chunks;
    while (const dirent *entry = readdir(dir.get()))
        if (std::string(entry->d_name).rfind(chunkPrefix, 0) == 0)
            chunks.push_back(entry->d_name);
    // The name is appended directly, so mountPoint has to end in "/".
    for (const std::string &name : chunks)
        ::unlink((mountPoint + name).c_str());
}

std::string pathOnVolume(const std::string &destination)
{
    std::size_t slash = destination.find('/');
    // "A/b/c.txt" gives "b/c.txt", "c.txt" stays as it is, and "A/" gives an empty text, which
    // doCopy handles on its own.
    return slash == std::string::npos ? destination : destination.substr(slash + 1);
}

int doCopy(std::string mountPoint, std::string destination, std::string source, exmlMode mode)
{
    MASER_LOG("doCopy");
    std::filesystem::path target = mountPoint + pathOnVolume(destination);
    bool done = false;
    switch (mode) {
    case EXML_DIRMAKE:
        done = makeFolders(target);
        break;
    case EXML_FILECOPY:
    case EXML_SIGNEDUNZIP:
        // A destination with no path on the volume copies into its top folder.
        if (pathOnVolume(destination).empty())
            target = mountPoint + getFileName(source);
        // Opening the target creates the file but not its folders, so these come first; if they
        // fail, no copy is tried.
        done = makeFolders(target.parent_path()) && copyFile(source, target);
        break;
    case EXML_SSIB:
        done = copyFile(source, mountPoint + getFileName(source));
        break;
    default:
        // Other modes get just the parent folder here; no file is written for them.
        done = makeFolders(target.parent_path());
        break;
    }
    MASER_LOG(std::string("Executing command ") + (done ? "succeeded" : "failed") + " for " + target.string());
    return done ? 0 : -1;
}
