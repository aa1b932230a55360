// The package's component id (the lowest "componentID" among the devices
// that ./package.xml lists) and the rollback repository that older
// controllers keep on their firmware-images partition "MAS022": per
// component a folder "current" (the installed package) and "previous" (the
// one before it). The host only reads the partition; every change is queued
// in the copy list for the controller to carry out.
#include <dirent.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

// Relative name, so the staged package's own file is looked up in the working directory. The equal
// text in package_xml2 serves as the file's name inside a repository folder.
const char *const package_xml = "package.xml";
const char *const package_xml2 = "package.xml";
const char *const software_component = "SoftwareComponent";
const char *const vendorVersion = "vendorVersion";
const char *const supported_devices = "SupportedDevices";
const char *const device = "Device";
const char *const component_id = "componentID";
// The upper-case label is what attach, detach and the mount-point lookup are given. The lower-case
// form begins the destination of each queued entry, so the two are not interchangeable.
const char *const mas022_upper = "MAS022";
const char *const mas022_lower = "mas022";
const char *const current = "current";
const char *const previous = "previous";

constexpr unsigned char kListingFailed = 31;
constexpr unsigned char kPackageUnreadable = 53;
constexpr unsigned char kUsbBlocklisted = 65;

// The node type is tested before the name because the blanks between elements arrive as text nodes
// in the same sibling list. The name comparison is case-sensitive.
bool named(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Parses a package.xml without network access, DTD loading or entity
// expansion; the parser's global state is cleaned up after every document.
class PackageDocument {
public:
    explicit PackageDocument(const std::string &path) : doc_(xmlguard::read_document_file(path, 0)) {}
    // A destructor's body runs before its members are destroyed, so the tree is released by hand
    // here. Without the reset it would be freed only after xmlCleanupParser had already run.
    ~PackageDocument()
    {
        doc_.reset();
        xmlCleanupParser();
    }
    // A copy would bring a second destructor, and with it a parser cleanup while the other object
    // still holds its tree.
    PackageDocument(const PackageDocument &) = delete;
    PackageDocument &operator=(const PackageDocument &) = delete;

    // The root element when it is a SoftwareComponent; the failure text in
    // error otherwise.
    xmlNode *softwareComponent(std::string &error) const
    {
        if (!doc_) {
            error = "Could not open package.xml";
            return nullptr;
        }
        xmlNode *root = xmlDocGetRootElement(doc_.get());
        if (root == nullptr) {
            error = "Could not get root node";
            return nullptr;
        }
        if (!named(root, software_component)) {
            error = "Root node is not SoftwareComponent";
            return nullptr;
        }
        // On success error is left untouched. get_comp_id and getVendorVersion rely on that and
        // read an empty text as "the document was usable".
        return root;
    }

private:
    // Owns the whole tree. Node and attribute pointers taken from it die with this object, so
    // callers copy the text they want to keep.
    xmlguard::DocumentPtr doc_;
};

// Maps a null pointer to an empty text, since building a std::string from null is undefined. The
// result is a copy that no longer depends on the document.
std::string textOf(const xmlChar *text)
{
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// Every componentID of a Device below any SupportedDevices, in document order.
std::vector<std::string> candidateIds(xmlNode *root)
{
    std::vector<std::string> ids;
    for (xmlNode *list = root->children; list != nullptr; list = list->next) {
        if (!named(list, supported_devices))
            continue;
        for (xmlNode *node = list->children; node != nullptr; node = node->next) {
            if (!named(node, device))
                continue;
            MASER_LOG("Found comp id:");
            if (xmlHasProp(node, reinterpret_cast<const xmlChar *>(component_id)) == nullptr)
                continue;
            std::string id = textOf(GetAttribute(node, component_id));
            MASER_LOG(id);
            ids.push_back(id);
        }
    }
    return ids;
}

// strtol reads the leading digits and stops at the first other character: "28897" gives 28897,
// "12ab" gives 12, and a text without leading digits gives 0.
int32_t idNumber(const std::string &id)
{
    return static_cast<int32_t>(std::strtol(id.c_str(), nullptr, 10));
}

// Needs a non-empty list, because front() on an empty one is undefined; get_comp_id checks this
// first. Ids are compared as numbers, not as text: for "100", "25", "300" the choice goes from
// "100" to "25" and stays there, whereas a text comparison would keep "100". The strict "<" lets
// the earlier of two equal numbers win, and the id is returned in its original spelling.
std::string lowestId(const std::vector<std::string> &ids)
{
    std::string chosen = ids.front();
    MASER_LOG("List of ComponentIds:");
    for (const std::string &id : ids) {
        MASER_LOG(id);
        if (idNumber(id) < idNumber(chosen)) {
            MASER_LOG("Lower component id found: " + id);
            chosen = id;
        }
    }
    return chosen;
}

// Host paths are joined with backslashes in this code and converted just before the file system is
// used: "/mnt\28897\current" becomes "/mnt/28897/current".
std::string slashed(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string lowered(std::string text)
{
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can have.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The bare file name of a host path (after its last "/" or "\").
std::string bareName(const std::string &path)
{
    // Either separator counts, whichever comes last: "payload\fw.bin" and "payload/fw.bin" both
    // give "fw.bin". A path that ends in a separator gives an empty name.
    std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Lets a unique_ptr close the directory on every way out of the listing. unique_ptr does not call
// its deleter for null, so a failed opendir never reaches closedir.
struct DirClose {
    void operator()(DIR *dir) const { closedir(dir); }
};

} // namespace

// Looks for the exact, case-sensitive name, so "Current" does not count as "current". The closing
// log line appears only when nothing matched, because a hit returns at once.
bool string_in_list(std::string name, std::vector<std::string> list)
{
    MASER_LOG("List of folder contents:");
    for (const std::string &element : list) {
        MASER_LOG(element);
        if (element == name)
            return true;
    }
    MASER_LOG("END of List of folder contents:");
    return false;
}

// Returns a pointer into the document's tree, which the caller must neither free nor use after the
// document is gone. A missing attribute and one with an empty value both give null.
const xmlChar *GetAttribute(xmlNode *node, const char *name)
{
    xmlAttr *attribute = xmlHasProp(node, reinterpret_cast<const xmlChar *>(name));
    if (attribute == nullptr || attribute->children == nullptr)
        return nullptr;
    return attribute->children->content;
}

// Writes id only on success, so a caller's earlier value survives a failure. AttachAndCompare and
// AddNFile fill the member componentId through it, while byPassRecoveryState passes a local
// string.
bool secureMaser::get_comp_id(std::string &id)
{
    MASER_LOG("Getting component id from package.xml");
    std::string error;
    std::vector<std::string> ids;
    {
        // The inner scope ends the document, and with it the parser's state, before the ids are
        // evaluated. That works because candidateIds returns copies.
        PackageDocument document(package_xml);
        if (xmlNode *root = document.softwareComponent(error))
            ids = candidateIds(root);
    }
    if (ids.empty()) {
        // An empty error here means that the root was accepted but no id was collected, hence the
        // separate text.
        MASER_LOG(error.empty() ? "Did not find SupportedDevices or Device or componentID" : error);
        storeErrorInfo(torq::kComponentIdNotFound);
        return false;
    }
    id = lowestId(ids);
    MASER_LOG("Component id chosen: " + id);
    return true;
}

// Clears entries before anything can fail, so callers may reuse one vector for several folders and
// never see names left from the previous one. Files and subfolders are listed alike, in whatever
// order the directory delivers them.
bool secureMaser::system_specific_list_dir(std::string path, std::vector<std::string> &entries)
{
    entries.clear();
    MASER_LOG("entering secureMaser::system_specific_list_dir");
    MASER_LOG("path at 1:");
    MASER_LOG(path);
    path = slashed(path) + "/";
    MASER_LOG("path at 2:");
    MASER_LOG(path);
    std::unique_ptr<DIR, DirClose> dir(opendir(path.c_str()));
    if (!dir) {
        storeErrorInfo(kListingFailed);
        MASER_LOG("Exit at 1");
        return false;
    }
    while (const dirent *entry = readdir(dir.get())) {
        // The entry belongs to the directory stream and may be overwritten by the next readdir, so
        // the name is copied at once.
        std::string name = entry->d_name;
        // Callers turn listed names into delete and move entries, so the folder itself and its
        // parent must not appear among them.
        if (name != "." && name != "..")
            entries.push_back(name);
    }
    return true;
}

// Serves both the staged package and the one stored on the partition. The version comes back in
// its original case, and empty on failure; compareVendorVersion does the case folding.
bool secureMaser::getVendorVersion(const std::string path, std::string &version)
{
    MASER_LOG("Entering getVendorVersion");
    version.clear();
    std::string file = path;
    MASER_LOG("path at 1:");
    MASER_LOG(file);
    file = slashed(file);
    MASER_LOG("path at 2:");
    MASER_LOG(file);
    PackageDocument document(file);
    std::string error;
    xmlNode *root = document.softwareComponent(error);
    // A root without the version attribute is as unreadable as one that
    // cannot be parsed: there is nothing to compare.
    if (root != nullptr && GetAttribute(root, vendorVersion) == nullptr)
        error = "vendorVersion attribute not found";
    if (!error.empty()) {
        MASER_LOG(error);
        storeErrorInfo(kPackageUnreadable);
        return false;
    }
    // root cannot be null here, because softwareComponent fills error whenever it returns null and
    // that case has already left.
    version = textOf(GetAttribute(root, vendorVersion));
    MASER_LOG("VendorVersion from ");
    MASER_LOG(path);
    MASER_LOG(version);
    return true;
}

// The return value and match answer different questions. False means that the versions could not
// be compared; true with match false means that "current" has no package.xml or holds a different
// version. componentId must be set before the call.
bool secureMaser::compareVendorVersion(const std::string mountPoint, bool &match)
{
    MASER_LOG("Entering compareVendorVersion");
    match = false;
    std::string currentFolder = mountPoint + "\\" + componentId + "\\" + current;
    std::vector<std::string> listing;
    if (!system_specific_list_dir(currentFolder, listing)) {
        MASER_LOG("List Current folder failed");
        return false;
    }
    // A "current" folder without package.xml is not a failure. It counts as not matching, so
    // nothing in it is taken for the staged version.
    if (!string_in_list(package_xml2, listing)) {
        MASER_LOG("Current folder not there or package.xml not found in MAS partition");
        return true;
    }
    MASER_LOG("Found package.xml");
    std::string stored;
    std::string staged;
    if (!getVendorVersion(currentFolder + "\\" + package_xml2, stored)) {
        MASER_LOG("getVendorVersion from MAS022 Failed");
        return false;
    }
    if (!getVendorVersion(package_xml, staged)) {
        MASER_LOG("getVendorVersion from Zelp Failed");
        return false;
    }
    // Both sides are folded, so "A01" on the partition and "a01" in the package count as the same
    // version.
    stored = lowered(stored);
    staged = lowered(staged);
    MASER_LOG("tolower of Vendor Version from Maser");
    MASER_LOG(stored);
    MASER_LOG("tolower of Vendor Version from Zelp");
    MASER_LOG(staged);
    if (stored == staged) {
        MASER_LOG("Vendor Version Matched");
        match = true;
    }
    return true;
}

// Judges by folder names alone: either "current" or "previous" is enough to make the install not
// fresh. The answer is in fresh, as the return value is true on every path. prepareRepository
// passes the member isFreshInstall for it, which later steps read.
bool secureMaser::IsFreshInstall(const std::string, std::vector<std::string> folderList, bool &fresh)
{
    MASER_LOG("Entering IsFreshInstall");
    fresh = false;
    if (string_in_list(current, folderList)) {
        MASER_LOG("Current dir present in Maser");
        return true;
    }
    MASER_LOG("Current Folder not present in Maser");
    if (string_in_list(previous, folderList)) {
        MASER_LOG("Preivous Folder present in Maser"); // the log's own spelling
        return true;
    }
    MASER_LOG("Previous Folder not present in Maser");
    fresh = true;
    return true;
}

// Queues one repository change (digest type MD5).
bool secureMaser::queueEntry(const std::string &destination, exmlMode mode, const std::string &source)
{
    // AddFile's non-zero result is taken as success, which lets callers chain entries with "&&"
    // and stop at the first one that is refused.
    return AddFile(source, destination, mode, DIGEST_MD5) != 0;
}

// Refuses to work unless isFreshInstall is already set, so callers must settle that flag first.
// Both folders are made because queueCopiesOf fills both on a fresh install.
bool secureMaser::MakeFreshInstall()
{
    MASER_LOG("Entering MakeFreshInstall");
    if (!isFreshInstall) {
        MASER_LOG("isFreshInstall is OFF");
        return false;
    }
    std::string folder = std::string(mas022_lower) + "/" + componentId + "/";
    return queueEntry(folder + previous, EXML_DIRMAKE) && queueEntry(folder + current, EXML_DIRMAKE);
}

// Used when "current" already holds the staged version. Its files are queued for deletion instead
// of being moved, so "previous" keeps the package it has and does not receive a second copy of the
// same version.
bool secureMaser::ReplaceCurrentFolder(std::string mountPoint)
{
    MASER_LOG("Entering ReplaceCurrentFolder");
    std::vector<std::string> listing;
    if (!system_specific_list_dir(mountPoint + "\\" + componentId + "\\" + current, listing)) {
        MASER_LOG("Listing files from MountPoint\\CompId\\current Failed");
        return false;
    }
    std::string folder = std::string(mas022_lower) + "/" + componentId + "/";
    for (const std::string &name : listing)
        if (!queueEntry(folder + current + "/" + name, EXML_FILEDELETE))
            return false;
    // The listing still shows the partition as it was, since the deletions above are only queued.
    // This second look is at the component folder, to see whether "previous" exists.
    if (!system_specific_list_dir(mountPoint + "\\" + componentId, listing))
        return false;
    if (string_in_list(previous, listing))
        return true;
    MASER_LOG("Previous dir not there, so make it");
    return queueEntry(folder + previous, EXML_DIRMAKE);
}

namespace {

// Detaches the repository partition when the preparation leaves its scope.
class RepositoryAttachment {
public:
    // Create it only after attachRepository has returned true, because the destructor detaches
    // unconditionally. Keeping it as a local makes every early return of the preparation detach as
    // well.
    explicit RepositoryAttachment(secureMaser &maser) : maser_(maser) {}
    ~RepositoryAttachment() { maser_.DetachMaserPartition(mas022_upper); }
    RepositoryAttachment(const RepositoryAttachment &) = delete;
    RepositoryAttachment &operator=(const RepositoryAttachment &) = delete;

private:
    secureMaser &maser_;
};

// Attaches "MAS022". A thrown code is stored; USB storage that cannot be used
// on the host (65) is thrown on when passBlocked is set.
bool attachRepository(secureMaser &maser, bool passBlocked)
{
    try {
        if (maser.AttachMaserPartition(mas022_upper))
            return true;
        MASER_LOG("AttachMaserParition Failed"); // the log's own spelling
        return false;
    } catch (unsigned char code) {
        // The code is stored for either value of passBlocked, so a caller that only gets false can
        // still find the reason. AttachAndCompare asks for the rethrow; AddNFile turns the same
        // condition into a plain failure.
        maser.storeErrorInfo(code);
        if (code == kUsbBlocklisted && passBlocked) {
            MASER_LOG("Throwing USBBlocklisted Error from AttachAndCompares");
            throw;
        }
        return false;
    } catch (...) {
        MASER_LOG("TORQ internal error");
        return false;
    }
}

} // namespace

// Reads the repository of the attached partition and queues what the state
// found needs (see AttachAndCompare); forNFile adds AddNFile's own log texts
// and, for another version in "current", its move into "previous".
bool secureMaser::prepareRepository(bool &match, bool forNFile)
{
    // Expects the partition to be attached and componentId to be set.
    std::string mountPoint;
    if (!getPartDrive(mas022_upper, &mountPoint)) {
        MASER_LOG("GetPartDrive Failed");
        return false;
    }
    std::vector<std::string> listing;
    if (!system_specific_list_dir(mountPoint, listing)) {
        MASER_LOG("Listing files from Mount Point Failed");
        return false;
    }
    if (!string_in_list(componentId, listing)) {
        MASER_LOG(forNFile ? "Component ID dir not there, add it and Current"
                           : "Component ID Dir not there, so make it");
        // Set by hand because there is no folder to inspect, and MakeFreshInstall refuses without
        // it. For id 28897 three entries follow in this order: "mas022/28897", then "previous" and
        // "current" below it, so the parent is queued before its children.
        isFreshInstall = true;
        return queueEntry(std::string(mas022_lower) + "/" + componentId, EXML_DIRMAKE) && MakeFreshInstall();
    }
    MASER_LOG("Component ID dir already there");
    if (!system_specific_list_dir(mountPoint + "\\" + componentId, listing)) {
        MASER_LOG("Listing files from MountPoint\\CompId Failed");
        return false;
    }
    IsFreshInstall(mountPoint + "\\" + componentId, listing, isFreshInstall);
    if (!queueForExistingComponent(mountPoint, match, forNFile))
        return false;
    // Room in "previous" is needed in one case only: AddNFile finding a different version. On a
    // match "current" has been queued for emptying, and on a fresh install both folders have just
    // been queued. AttachAndCompare queues nothing for a different version and reports it through
    // match.
    return !forNFile || match || isFreshInstall || queueRoomInPrevious(mountPoint);
}

// The entries for a component folder that exists: the fresh-install
// folders, or the emptying of "current" when it holds the staged version.
bool secureMaser::queueForExistingComponent(const std::string &mountPoint, bool &match, bool forNFile)
{
    // On this branch match keeps the false its caller set, since there is no stored version to
    // compare.
    if (isFreshInstall) {
        if (!forNFile)
            MASER_LOG("isFreshInstall is ON");
        if (MakeFreshInstall())
            return true;
        MASER_LOG("MakeFreshInstall Failed");
        return false;
    }
    // A comparison that could not be made ends the work here, so an unreadable package never leads
    // to queued deletions.
    if (!compareVendorVersion(mountPoint, match)) {
        MASER_LOG("CompareVendorVersion Failed");
        return false;
    }
    if (!match)
        return true;
    if (forNFile)
        MASER_LOG("Vendor Version Matched");
    if (ReplaceCurrentFolder(mountPoint))
        return true;
    MASER_LOG("ReplaceCurrentFolder Failed");
    return false;
}

// AddNFile on another version in "current": "previous" emptied (or made),
// then every name of "current" moved into it (or "current" made).
bool secureMaser::queueRoomInPrevious(const std::string &mountPoint)
{
    // Two spellings of one folder: componentFolder is the host path used for listing, folder is
    // the destination prefix for queued entries.
    std::string componentFolder = mountPoint + "\\" + componentId;
    std::string folder = std::string(mas022_lower) + "/" + componentId + "/";
    std::vector<std::string> listing;
    std::vector<std::string> names;
    if (!system_specific_list_dir(componentFolder, listing))
        return false;
    // The old contents of "previous" are queued for deletion ahead of the moves, so files of two
    // packages do not end up mixed there.
    if (string_in_list(previous, listing)) {
        MASER_LOG("Previous dir already there, delete all files");
        if (!system_specific_list_dir(componentFolder + "\\" + previous, names))
            return false;
        for (const std::string &name : names)
            if (!queueEntry(folder + previous + "/" + name, EXML_FILEDELETE))
                return false;
    } else {
        MASER_LOG("Previous dir not there, make it");
        if (!queueEntry(folder + previous, EXML_DIRMAKE))
            return false;
    }
    if (!system_specific_list_dir(componentFolder, listing))
        return false;
    if (!string_in_list(current, listing)) {
        MASER_LOG("Current dir not there, make it");
        return queueEntry(folder + current, EXML_DIRMAKE);
    }
    MASER_LOG("Current dir already there, move files to Previous");
    if (!system_specific_list_dir(componentFolder + "\\" + current, names))
        return false;
    // For id 28897, "mas022/28897/current/package.xml" becomes
    // "mas022/28897/previous/package.xml". This leaves "current" empty for the copies AddNFile
    // queues next.
    for (const std::string &name : names)
        if (!queueEntry(folder + previous + "/" + name, EXML_FILEMOVE, folder + current + "/" + name))
            return false;
    return true;
}

// Queues the copies of one file into "current" (and "previous" on a fresh
// install).
bool secureMaser::queueCopiesOf(const std::string &source, const std::string &name)
{
    std::string folder = std::string(mas022_lower) + "/" + componentId + "/";
    if (!queueEntry(folder + current + "/" + name, EXML_FILECOPY, source))
        return false;
    // On a fresh install "previous" gets the same file, so both folders start with the same
    // package. The first payload then costs four entries, two for package.xml and two for the
    // payload, against two on an existing component.
    return !isFreshInstall || queueEntry(folder + previous + "/" + name, EXML_FILECOPY, source);
}

bool secureMaser::AttachAndCompare(bool &match)
{
    MASER_LOG("Entering AttachAndCompare");
    match = false;
    if (!get_comp_id(componentId)) {
        MASER_LOG("Get Component ID failed");
        return false;
    }
    MASER_LOG("Attaching MAS022 and getting mount point");
    if (!attachRepository(*this, true))
        return false;
    // Declared only after the attach succeeded. The return value below is computed first and the
    // partition is detached afterwards, while the function returns.
    RepositoryAttachment attached(*this);
    return prepareRepository(match, false);
}

// The first call prepares the repository and queues package.xml along with its payload. Later
// calls queue just their own file and rely on the componentId and isFreshInstall that the first
// call left behind.
bool secureMaser::AddNFile(std::string filePath)
{
    std::string name = bareName(filePath);
    if (nFileStarted != 0) {
        MASER_LOG("Adding subsequent N payload file");
        return queueCopiesOf(filePath, name);
    }
    nFileStarted = 1;
    MASER_LOG("Adding first N payload file");
    if (!get_comp_id(componentId))
        return false;
    MASER_LOG("Attaching MAS022 and getting mount point");
    if (!attachRepository(*this, false))
        return false;
    {
        // The inner scope detaches the partition before the copies are queued; queueing works from
        // names alone and needs no mount.
        RepositoryAttachment attached(*this);
        bool match = false;
        if (!prepareRepository(match, true))
            return false;
    }
    return queueCopiesOf(package_xml, package_xml2) && queueCopiesOf(filePath, name);
}
