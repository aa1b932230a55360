// The staging file list: the rollback image's files as source and
// destination paths, collected before they are handed to the copy list.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "staging/RewindexWrapper.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

const char *const PAYLOAD_FOLDER_PATH = "payload";
const char *const fileSeparator = "/";
const char *const pkgFile = "package.xml";
const char *const strPkgSignFile = "package.xml.sign";
// Added to whatever source path package.xml has, while the destination name is fixed: a source
// "/tmp/a.xml" brings "/tmp/a.xml.sign", stored as "package.xml.sign".
const char *const kSignSuffix = ".sign";
// The failure codes 85 to 87 travel unchanged through addPayloadandPackageFiles to the engine, so
// they must stay different from each other and from the 84 used there for a refused entry.
constexpr int kPackageMissing = 85;
constexpr int kCannotStat = 86;
constexpr int kEmptyFolder = 87;
// Compared with updateMethod, which doRollbackAndUpdate sets from constants of its own with the
// same values; the two sets have to change together.
constexpr int kOlderMethod = 1;
constexpr int kSingleRequestMethod = 2;

// stat follows symbolic links, so a dangling link counts as missing and a link to a folder is
// reported as a folder. A path that may not be searched reads as missing too.
bool exists(const std::string &path, struct stat &info)
{
    return ::stat(path.c_str(), &info) == 0;
}

// The entries of a folder in listing order, released together.
class FolderListing {
public:
    // Without a filter the listing holds "." and ".." as well, and without a comparison function
    // it is unsorted. A folder that cannot be read leaves the count at -1.
    explicit FolderListing(const std::string &folder)
        : count_(::scandir(folder.c_str(), &entries_, nullptr, nullptr))
    {
    }
    ~FolderListing()
    {
        // A failed scan has a count of -1, so the loop is skipped.
        for (int i = 0; i < count_; ++i)
            std::free(entries_[i]);
        std::free(entries_);
    }
    // A copy would free the same entries a second time.
    FolderListing(const FolderListing &) = delete;
    FolderListing &operator=(const FolderListing &) = delete;
    int count() const { return count_; }
    std::string name(int i) const { return entries_[i]->d_name; }

private:
    // Has to stay declared before count_: members are initialised in this order, and the scan that
    // yields count_ writes its result through this pointer.
    dirent **entries_ = nullptr;
    int count_;
};

} // namespace

// The list owns the new entry until freeUpList deletes it; clearing or dropping the list by other
// means leaks the entries. Folder entries (EXML_DIRMAKE) are added with an empty source.
void RewindexWrapper::addToList(StagingFileList &list, std::string source, std::string destination, exmlMode mode)
{
    MASER_LOG("Entering RewindexWrapper::addToList");
    MASER_LOG(source);
    MASER_LOG(destination);
    list.push_back(new fDetails{source, destination, mode});
    MASER_LOG("Leaving RewindexWrapper::addToList");
}

void RewindexWrapper::freeUpList(StagingFileList &list)
{
    for (fDetails *entry : list)
        delete entry;
    // Leaves no dangling pointers behind, so the list can be filled again or freed twice without
    // harm.
    list.clear();
}

int RewindexWrapper::addPackageXMLToList(std::string baseFolder, std::string destinationFolder,
                                         StagingFileList &list, bool bUsePackageXMLPath, std::string packageXMLPath,
                                         digestType digest)
{
    std::string path = packageXMLPath;
    // Only the path built from baseFolder is checked for existence. A path given by the caller is
    // queued as it is, and whatever its file name, it arrives as "package.xml".
    if (!bUsePackageXMLPath) {
        path = baseFolder + fileSeparator + pkgFile;
        struct stat info {};
        if (!exists(path, info)) {
            MASER_LOG("Could not stat file " + path);
            return kPackageMissing;
        }
    }
    MASER_LOG("PackageXMLPath  " + path);
    addToList(list, path, destinationFolder + fileSeparator + pkgFile, EXML_FILECOPY);
    if (digest == DIGEST_GPG_SIGNATURE) {
        // The signature is not looked up here: the copy list refuses it
        // when it is missing.
        MASER_LOG("Adding Package.xml Sign File to file list");
        addToList(list, path + kSignSuffix, destinationFolder + fileSeparator + strPkgSignFile, EXML_FILECOPY);
    }
    return 0;
}

// With isFile false the path is taken as a folder and walked by addPayloadFolder, which calls back
// here for each subfolder. Entries added before a failure stay in the list; the caller frees them.
int RewindexWrapper::addPayloadToFileList(std::string payloadPath, std::string destinationFolder,
                                          StagingFileList &list, bool isFile)
{
    MASER_LOG("Entering RewindexWrapper::addPayloadToFileList");
    MASER_LOG(payloadPath);
    MASER_LOG(destinationFolder);
    if (!isFile)
        return addPayloadFolder(payloadPath, destinationFolder, list);
    struct stat info {};
    if (!exists(payloadPath, info)) {
        MASER_LOG("Could not stat file " + payloadPath + " in the Payload Directory");
        return kCannotStat;
    }
    // An absolute path loses its folders: "/tmp/x/a.bin" goes to "/payload/a.bin" when the
    // destination is "/payload".
    if (isAbsolutePath(payloadPath))
        addToList(list, payloadPath, destinationFolder + fileSeparator + getFileNameFromPath(payloadPath),
                  EXML_FILECOPY);
    else
        addRelativePayloadFile(payloadPath, destinationFolder, list);
    return 0;
}

// A relative payload path is placed by the road that was chosen.
void RewindexWrapper::addRelativePayloadFile(const std::string &path, const std::string &destinationFolder,
                                             StagingFileList &list)
{
    const std::string &D = destinationFolder;
    std::string F = getFileNameFromPath(path);
    std::string d = getDirectoryFromPath(path);
    if (updateMethod == kOlderMethod) {
        // "./payload/fw/a.bin" gives d "./payload/fw", then "payload/fw", then s "fw", and ends as
        // "/payload/fw/a.bin". For "./payload/a.bin" s stays "payload", as there is no separator
        // left to strip at, and the file goes straight into the destination folder. The first
        // folder is dropped here whatever its name.
        std::string s = d.empty() ? std::string() : stripBaseFolder(replaceWith(d, "./", ""));
        if (!s.empty() && s != PAYLOAD_FOLDER_PATH) {
            // The folder entry comes before its file because queueFileList hands the entries over
            // in list order.
            addToList(list, "", D + fileSeparator + s, EXML_DIRMAKE);
            addToList(list, path, D + fileSeparator + s + fileSeparator + F, EXML_FILECOPY);
        } else {
            addToList(list, path, D + fileSeparator + F, EXML_FILECOPY);
        }
        return;
    }
    if (updateMethod != kSingleRequestMethod)
        return;
    MASER_LOG("Rollback Update Method is Single_IPMI_HOH");
    MASER_LOG("src file name  : " + path);
    MASER_LOG("dirFile after getDirectoryFromPath: " + d);
    if (!d.empty()) {
        std::string folder = replaceWith(d, "./", "");
        // Unlike the older road, only a first folder called "payload" is stripped: "payload/fw"
        // becomes "fw", but "drivers/net" stays whole. A bare "payload" has no separator, so its
        // base folder is empty and it is left for the next test, which then adds no folder entry.
        if (getBaseFolder(folder) == PAYLOAD_FOLDER_PATH) {
            folder = stripBaseFolder(folder);
            MASER_LOG("dirFile After strpping base folder  : " + folder); // spelling as in the existing logs
        }
        if (folder != PAYLOAD_FOLDER_PATH) {
            MASER_LOG("adding dirmake: " + D + fileSeparator + folder);
            addToList(list, "", D + fileSeparator + folder, EXML_DIRMAKE);
        }
    }
    // The source is queued without its "./" and stays relative to the working directory.
    // "./payload/fw/a.bin" gives the source "payload/fw/a.bin" and r "fw/a.bin", which matches the
    // folder entry added above.
    std::string p = replaceWith(path, "./", "");
    std::string r = getBaseFolder(p) == PAYLOAD_FOLDER_PATH ? stripBaseFolder(p) : p;
    addToList(list, p, D + fileSeparator + r, EXML_FILECOPY);
}

// Walks a payload folder recursively in listing order.
int RewindexWrapper::addPayloadFolder(const std::string &folder, const std::string &destinationFolder,
                                      StagingFileList &list)
{
    FolderListing listing(folder);
    // "." and ".." make up the first two entries, so a count of 2 is an empty folder. The -1 of a
    // failed scan ends here too, with the same code.
    if (listing.count() <= 2) {
        MASER_LOG("No Files found in Payload Directory");
        return kEmptyFolder;
    }
    for (int i = 0; i < listing.count(); ++i) {
        std::string name = listing.name(i);
        struct stat info {};
        if (!exists(folder + fileSeparator + name, info)) {
            MASER_LOG("Could not stat file " + name + " in the Payload Directory");
            return kCannotStat;
        }
        if (S_ISDIR(info.st_mode)) {
            if (name == "." || name == "..")
                continue;
            // Queued before the walk goes down, so that a folder comes ahead of its contents in
            // the copy list.
            addToList(list, "", destinationFolder + fileSeparator + name, EXML_DIRMAKE);
            int code = addPayloadToFileList(folder + fileSeparator + name, destinationFolder + fileSeparator + name,
                                            list, false);
            // Any failure below ends the whole walk, including the code for an empty subfolder.
            if (code != 0)
                return code;
        } else {
            addToList(list, folder + fileSeparator + name, destinationFolder + fileSeparator + name, EXML_FILECOPY);
        }
    }
    MASER_LOG("Leaving RewindexWrapper::addPayloadToFileList");
    return 0;
}

// The part before the first '/'; a backslash counts only when the path has no '/'.
// "payload/fw/a.bin" gives "payload", while "a.bin" and "/a.bin" both give an empty text.
std::string RewindexWrapper::getBaseFolder(std::string path)
{
    std::size_t at = path.find('/');
    if (at == std::string::npos)
        at = path.find('\\');
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The counterpart of getBaseFolder: "payload/fw" gives "fw". Without a separator the path comes
// back whole, not empty, which is why the callers still compare the result with "payload".
std::string RewindexWrapper::stripBaseFolder(std::string path)
{
    std::size_t at = path.find('/');
    if (at == std::string::npos)
        at = path.find('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Cuts at the last separator of either kind: "a/b.bin" gives "a" and "b.bin" gives an empty text.
// A path that ends in a separator counts as a folder already and loses just that one character.
std::string RewindexWrapper::getDirectoryFromPath(std::string path)
{
    if (path.empty())
        return path;
    if (path.back() == '/' || path.back() == '\\')
        return path.substr(0, path.size() - 1);
    std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? std::string() : path.substr(0, at);
}

// A path ending in a separator has no file name and gives an empty text.
std::string RewindexWrapper::getFileNameFromPath(std::string path)
{
    std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Replaces every occurrence, searching again from the start after each
// replacement. An empty search text, or a replacement that brings the
// searched text back, would never end: the text is then returned as it is.
std::string RewindexWrapper::replaceWith(std::string text, std::string find, std::string replacement)
{
    if (find.empty() || replacement.find(find) != std::string::npos)
        return text;
    for (std::size_t at = text.find(find); at != std::string::npos; at = text.find(find))
        text.replace(at, find.size(), replacement);
    return text;
}

std::string RewindexWrapper::getCurrentDir()
{
    // A working directory that does not fit with its closing null, so longer than 1023 characters,
    // makes getcwd fail and the result empty.
    char buffer[1024];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        MASER_LOG("Could not get current working directory");
        return std::string();
    }
    return buffer;
}

bool RewindexWrapper::isAbsolutePath(std::string path)
{
    // Only a leading '/' counts; a path with a drive letter or a leading backslash is treated as
    // relative.
    return !path.empty() && path[0] == '/';
}
