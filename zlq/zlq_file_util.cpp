/*
 * Provides file and folder operations that keep no state between calls: unique names, copying,
 * moving, listing, deleting and downloading. Results do not share one meaning: DeleteDirectory,
 * GetFileNamesInDirectory and GetFile return true for failure, while RenameFile, MakeCopyOfFile
 * and MoveFile return true for success. The functions that create something return a ZLQFile
 * without a path when they fail, so callers test HasPath. MakeCopyOfFile is the common base of
 * MoveFile and of the directory copy without shell style.
 */
#include "zlq/zlq_file_util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zlq/zlq_process.h"

namespace {

ZLQString Utf8(const std::string &text)
{
    return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until all are filled; 6 words need 24 bytes. On false the array may be partly filled.
bool RandomWords(uint32_t *words, size_t count)
{
    unsigned char *out = reinterpret_cast<unsigned char *>(words);
    size_t done = 0;
    const size_t total = count * sizeof(uint32_t);
    while (done < total) {
        const ssize_t got = getrandom(out + done, total - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool HasIllegalCharacter(const ZLQString &text)
{
    for (const ZLQString &illegal : ZLQFileUtil::GetIllegalCharacters()) {
        if (text.find(static_cast<const std::u16string &>(illegal)) != ZLQString::npos)
            return true;
    }
    return false;
}

bool IsDirectoryEntry(DIR *dir, const struct dirent *entry)
{
    // Some file systems report no type, and only then is the extra fstatat needed. Both ways leave
    // links unfollowed, so a link to a folder is not a directory here.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat info {};
    return fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// True when path is, or lies inside, the directory dir.
bool IsWithin(const std::filesystem::path &path, const std::filesystem::path &dir)
{
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty())
            continue; // trailing separator
        // Compares whole components, not characters, so "/a/bc" does not count as inside "/a/b".
        if (p == path.end() || *p != *d)
            return false;
    }
    return true;
}

// Copies the entries of source into destination, recursively. With
// shellStyle the top level leaves out names starting with "." and symbolic
// links are copied as links, as a recursive cp of "source/*" does.
void CopyTree(const std::string &source, const std::string &destination,
              const std::filesystem::path &destinationRoot, bool shellStyle, bool topLevel)
{
    DIR *dir = opendir(source.c_str());
    if (dir == nullptr)
        return;
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (shellStyle && topLevel && name[0] == '.')
            continue;
        const std::string from = source + "/" + name;
        const std::string to = destination + "/" + name;
        std::error_code ec;
        if (IsDirectoryEntry(dir, entry)) {
            // Never copy a folder into itself.
            const std::filesystem::path canonical = std::filesystem::weakly_canonical(from, ec);
            // Skips an entry that is, or contains, the destination. Copying "/a" into "/a/b/c"
            // leaves out "/a/b"; otherwise the recursion would keep finding the folders it has
            // just made. The root is passed down unchanged so that the test holds at each depth.
            if (ec || IsWithin(destinationRoot, canonical))
                continue;
            std::filesystem::create_directories(to, ec);
            CopyTree(from, to, destinationRoot, shellStyle, false);
        } else if (shellStyle) {
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(from, ec))) {
                // copy_symlink fails when the target name exists, so an old entry has to go first.
                std::filesystem::remove(to, ec);
                std::filesystem::copy_symlink(from, to, ec);
            } else {
                std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
            }
        } else {
            // This mode follows links: a link to a file is copied as its content, while
            // MakeCopyOfFile refuses a link to a folder. Its result is dropped, so one failed
            // entry does not stop the rest.
            ZLQFileUtil::MakeCopyOfFile(ZLQFile(Utf8(from)), ZLQFile(Utf8(to)), false);
        }
    }
    closedir(dir);
}

} // namespace

ZLQString ZLQFileUtil::GetSeparator()
{
    return Utf8("/");
}

// With an empty list, ZLQFile::HasValidPath is decided by the illegal characters alone.
std::vector<ZLQString> ZLQFileUtil::GetReservedNames()
{
    return {};
}

std::vector<ZLQString> ZLQFileUtil::GetIllegalCharacters()
{
    // "/" is on the list, so CreateUniqueFile rejects a prefix or extension that would lead into
    // another folder.
    std::vector<ZLQString> list;
    for (const char *c : {"\\", "/", "?", "*", "<", "\"", ">", "|"})
        list.push_back(Utf8(c));
    return list;
}

ZLQString ZLQFileUtil::GetCurrentExecutablePath(bool withFileName)
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return ZLQString();
    // readlink adds no terminating zero, so the text is built from the returned length. Without
    // the file name, "/opt/x/prog" becomes "/opt/x", with no trailing separator.
    std::string path(buffer, static_cast<size_t>(length));
    if (!withFileName) {
        const size_t last = path.rfind('/');
        if (last != std::string::npos)
            path.erase(last);
    }
    return Utf8(path);
}

bool ZLQFileUtil::IsDirectory(const ZLQString &path)
{
    ZLQString text = path;
    // One trailing backslash is ignored, so "/tmp\" is tested as "/tmp". stat follows links, so a
    // link to a folder counts as a directory, unlike in IsDirectoryEntry.
    if (!text.empty() && text.back() == u'\\')
        text.pop_back();
    struct stat info {};
    return stat(text.GetUTF8String().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True means failure. With removeItself, std::remove takes the folder away only if it is already
// empty; without it the direct entries are removed and the folder stays.
bool ZLQFileUtil::DeleteDirectory(ZLQFile &directory, bool removeItself)
{
    const ZLQString path = directory.GetPath();
    if (path.empty() || !IsDirectory(path))
        return true;
    const std::string text = path.GetUTF8String();
    if (removeItself)
        return std::remove(text.c_str()) != 0;
    DIR *dir = opendir(text.c_str());
    if (dir == nullptr)
        return true;
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Not recursive: a subfolder that still has entries stays, and the result is false all the
        // same.
        std::remove((text + "/" + name).c_str());
    }
    closedir(dir);
    return false;
}

ZLQFile ZLQFileUtil::CreateUniqueDirectory(const ZLQString &parent, const ZLQString &prefix)
{
    const std::string parentText = parent.GetUTF8String();
    if (parentText.empty() || !IsDirectory(parent))
        return ZLQFile();
    const std::string base = parentText + "/" + prefix.GetUTF8String();
    // The name is random; a clash with an existing entry draws a new one.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint32_t r[6];
        if (!RandomWords(r, 6))
            return ZLQFile();
        for (uint32_t &word : r)
            word &= 0x7FFFFFFF;
        char name[80];
        // The masked fields run from 4000 to 4fff in hex: 0x12345678 gives 0x678 | 0x4000 =
        // 0x4678. The fourth field runs from 8000 to bffe. At most 36 characters are written, well
        // within the buffer.
        std::snprintf(name, sizeof name, "%x-%x-%x-%x-%x%x", r[5], (r[4] & 0xFFF) | 0x4000,
                      (r[3] & 0xFFF) | 0x4000, r[2] % 0x3FFF + 0x8000, r[1], (r[0] & 0xFFF) | 0x4000);
        const std::string path = base + name;
        // mkdir tests the name and claims it in one step, so two processes cannot both get the
        // same folder. Only EEXIST is worth another try; other errors would come back with a new
        // name too.
        if (mkdir(path.c_str(), 0775) == 0)
            return ZLQFile(Utf8(path));
        if (errno != EEXIST)
            return ZLQFile();
    }
    return ZLQFile();
}

ZLQFile ZLQFileUtil::CreateUniqueTemporaryDirectory()
{
    return CreateUniqueDirectory(GetSystemTempDirectory().GetPath(), ZLQString());
}

bool ZLQFileUtil::RenameFile(ZLQFile &file, const ZLQString &newName)
{
    const std::string path = file.GetPath().GetUTF8String();
    const std::string name = newName.GetUTF8String();
    if (path.empty() || name.empty())
        return false;
    if (IsDirectory(file.GetPath()) || !file.Exists())
        return false;
    if (!ZLQFile(newName).IsValidName())
        return false;
    // The file stays in its folder: "/d/a" renamed to "b" gives "/d/b", and a bare "a" gives
    // "./b". The file object is not updated and still holds the old path.
    const std::string target = file.GetParentPath(false).GetUTF8String() + "/" + name;
    return std::rename(path.c_str(), target.c_str()) == 0;
}

bool ZLQFileUtil::MakeCopyOfFile(const ZLQFile &source, const ZLQFile &destination, bool failIfExists)
{
    const std::string from = source.GetPath().GetUTF8String();
    const std::string to = destination.GetPath().GetUTF8String();
    if (from.empty() || to.empty())
        return false;
    if (IsDirectory(source.GetPath()) || IsDirectory(destination.GetPath()) || !source.Exists())
        return false;
    if (failIfExists && destination.Exists())
        return false;

    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // The destination is never reached through a symbolic link.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (failIfExists ? O_EXCL : 0), 0644);
    // The destination is opened without O_TRUNC because its content must survive until the
    // same-file test below has passed. O_EXCL also catches a file that appears after the Exists
    // test above.
    if (out < 0) {
        close(in);
        return false;
    }
    // Both descriptors are examined rather than the paths, so the comparison concerns exactly the
    // files that are open. Device and inode together also recognise a hard link to the source.
    struct stat inInfo {}, outInfo {};
    bool ok = fstat(in, &inInfo) == 0 && fstat(out, &outInfo) == 0;
    // Copying a file onto itself would empty it.
    if (ok && inInfo.st_dev == outInfo.st_dev && inInfo.st_ino == outInfo.st_ino)
        ok = false;
    if (ok)
        ok = ftruncate(out, 0) == 0;
    off_t remaining = ok ? inInfo.st_size : 0;
    // sendfile may send less than asked: 10 bytes can go as 6 and then 4. Zero sent while bytes
    // remain means the source has shrunk, and the copy fails. With a null offset the read position
    // of in moves along by itself.
    while (ok && remaining > 0) {
        const ssize_t sent = sendfile(out, in, nullptr, static_cast<size_t>(remaining));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            ok = false;
        else
            remaining -= sent;
    }
    close(in);
    // Some write errors show up only on close, so its result counts. After a failure a partly
    // written destination stays behind.
    if (close(out) != 0)
        ok = false;
    return ok;
}

bool ZLQFileUtil::MoveFile(const ZLQFile &source, const ZLQFile &destination, bool failIfExists)
{
    // The source is removed only after a complete copy. If that removal fails, both files exist
    // and the result is false.
    if (!MakeCopyOfFile(source, destination, failIfExists))
        return false;
    return std::remove(source.GetPath().GetUTF8String().c_str()) == 0;
}

ZLQFile ZLQFileUtil::GetSystemTempDirectory()
{
    // A fixed folder; the TMPDIR variable is not consulted.
    return ZLQFile(Utf8("/tmp"));
}

ZLQFile ZLQFileUtil::CreateUniqueFile(const ZLQString &folder, const ZLQString &prefix,
                                      const ZLQString &extension)
{
    if (folder.empty() || !IsDirectory(folder))
        return ZLQFile();
    if (HasIllegalCharacter(prefix) || HasIllegalCharacter(extension))
        return ZLQFile();
    // Created exclusively, in place, under its final name.
    const std::string suffix = "." + extension.GetUTF8String();
    // mkostemps replaces the six X characters inside path itself, so path holds the real name
    // afterwards. It must be told how many characters follow them: 4 for ".txt", and 1 for the
    // lone "." of an empty extension.
    std::string path = folder.GetUTF8String() + "/" + prefix.GetUTF8String() + "XXXXXX" + suffix;
    const int fd = mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return ZLQFile();
    close(fd);
    return ZLQFile(Utf8(path));
}

ZLQFile ZLQFileUtil::CreateUniqueTemporaryFile(const ZLQString &prefix, const ZLQString &extension)
{
    return CreateUniqueFile(GetSystemTempDirectory().GetPath(), prefix, extension);
}

// True means failure. Matches are added to names without clearing it, in the order the system
// lists them. Subfolders are left out, but a link to a folder is listed.
bool ZLQFileUtil::GetFileNamesInDirectory(const ZLQString &folder, const ZLQString &nameStart,
                                          const ZLQString &nameEnd, const ZLQString &extension,
                                          std::vector<ZLQString> &names, bool fullPaths)
{
    const std::string folderText = folder.GetUTF8String();
    if (folderText.empty())
        return true;
    DIR *dir = opendir(folderText.c_str());
    if (dir == nullptr)
        return true;
    const std::string start = nameStart.GetUTF8String();
    const std::string end = nameEnd.GetUTF8String();
    const std::string ext = extension.GetUTF8String();
    enum { kBaseName, kEverything, kWholeName } mode;
    std::string pattern;
    // Without an extension, the pattern is tested against the name up to its last dot: start "log"
    // and end "1" take "log-1.txt". With extension "txt" the pattern "log*1.txt" is tested against
    // the whole name.
    if (ext.empty() && (!start.empty() || !end.empty())) {
        mode = kBaseName;
        pattern = start + "*" + end;
    } else if (ext.empty()) {
        mode = kEverything;
    } else {
        mode = kWholeName;
        pattern = start + "*" + end + "." + ext;
    }
    while (const struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || IsDirectoryEntry(dir, entry))
            continue;
        bool take = true;
        if (mode == kBaseName) {
            const std::string base = ZLQFile(Utf8(name)).GetBaseName().GetUTF8String();
            // FNM_PERIOD keeps "*" from matching a leading dot, so hidden files need a start that
            // names the dot. With all three texts empty no pattern is used and hidden files are
            // listed too.
            take = fnmatch(pattern.c_str(), base.c_str(), FNM_PERIOD) == 0;
        } else if (mode == kWholeName) {
            take = fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
        }
        if (take)
            names.push_back(Utf8(fullPaths ? folderText + "/" + name : name));
    }
    closedir(dir);
    return false;
}

bool ZLQFileUtil::GetFile(const ZLQString &address, const ZLQFile &target)
{
    const std::string url = address.GetUTF8String();
    if (url.empty() || !target.HasPath())
        return true;
    std::string local;
    std::string folder;
    // A folder as target takes the file name from the address: one ending in "/y.bin" saved into
    // "/tmp" gives "/tmp/y.bin". An address ending in "/" has no name to use and fails.
    if (IsDirectory(target.GetPath())) {
        const size_t last = url.rfind('/');
        const std::string name = last == std::string::npos ? url : url.substr(last + 1);
        if (name.empty())
            return true;
        folder = target.GetPath().GetUTF8String();
        local = folder + "/" + name;
    } else {
        if (!target.ParentExists())
            return true;
        local = target.GetPath().GetUTF8String();
        folder = target.GetParentPath(false).GetUTF8String();
    }
    ZLQFile localFile(Utf8(local));
    // An old file must go before the download starts. If local names a folder, Delete returns
    // false and the call ends here.
    if (localFile.Exists() && !localFile.Delete())
        return true;
    // The output document is named in full: wget writes it relative to the
    // current directory and ignores the prefix folder for it.
    const int status = zlq::GetCommandRunner().Run({"wget", "-P", folder, "-O", local, "--", url});
    // The "--" in the command ends the options, so an address starting with "-" is not read as
    // one. The result is negated because true means failure here.
    return !zlq::ExitedSuccessfully(status);
}

bool ZLQFileUtil::CopyDirectory(const ZLQFile &source, const ZLQFile &destination, bool useShellCopy,
                                bool refuseExistingDestination)
{
    const ZLQString from = source.GetPath();
    const ZLQString to = destination.GetPath();
    if (from.empty() || to.empty() || !IsDirectory(from) || !IsDirectory(to))
        return false;
    if (static_cast<const std::u16string &>(from) == static_cast<const std::u16string &>(to))
        return false;
    // The destination is known to be an existing folder by now, so this flag alone ends the call.
    if (refuseExistingDestination)
        return false;
    std::error_code ec;
    // Resolved once, before anything is copied, because CopyTree compares it with resolved source
    // paths; a destination reached through a link is then still recognised inside the source.
    const std::filesystem::path root = std::filesystem::weakly_canonical(to.GetUTF8String(), ec);
    if (ec)
        return true;
    CopyTree(from.GetUTF8String(), to.GetUTF8String(), root, useShellCopy, true);
    return true;
}
