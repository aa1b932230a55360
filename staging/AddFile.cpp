// Adding items to the copy list: argument checks, file status and the
// digest taken when the item is added.
#include <sys/stat.h>

#include "staging/Digest.h"
#include "staging/MaserOperation.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"

namespace {

// These codes are thrown as they are, so a handler must name unsigned char exactly: exception
// matching does not convert between integer types, and a constant of another type would pass it
// by.
constexpr unsigned char kNoSource = 6;
constexpr unsigned char kNoDestination = 7;
constexpr unsigned char kNotAccessible = 8;
constexpr unsigned char kListClosed = 9;
constexpr unsigned char kSignatureNotAccessible = 57;
constexpr unsigned char kPackageNotAccessible = 58;
constexpr std::size_t kShaText = 129;

// Modes outside this list, such as EXML_FILEDELETE, which keeps no source, get past the empty-text
// checks in AddFile.
bool needsBothTexts(int mode)
{
    switch (mode) {
    case EXML_FILECOPY:
    case EXML_DIRCOPY:
    case EXML_FILEMOVE:
    case EXML_DIRMOVE:
    case EXML_FILEAPPEND:
    case EXML_SIGNEDUNZIP:
        return true;
    default:
        return false;
    }
}

// File status of a path; the given error when it cannot be had.
struct stat statusOf(const std::string &path, unsigned char error)
{
    // stat follows symbolic links, so size and mode bits are those of the target.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw error;
    return status;
}

// Takes size and mode bits from a file's status.
void takeStatus(cfgEntry &entry, const struct stat &status)
{
    entry.size = static_cast<uint64_t>(status.st_size);
    entry.fileMode = status.st_mode;
}

// MD5 text of a file; a file that cannot be read is not accessible.
std::string md5OfFile(const std::string &path)
{
    static md5wrapper _md5;
    std::string hash = _md5.getHashFromFile(path);
    // The wrapper reports failure as the text "-1", which no MD5 text can equal.
    if (hash == "-1")
        throw kNotAccessible;
    return hash;
}

std::string sha256OfFile(const std::string &path)
{
    char text[kShaText] = {};
    CSHA().CalculateSHA256(path, true, text);
    return text;
}

enum class PartFrom { None, Source, Destination };
enum class HashBy { None, Digest, Md5 };

// What an entry of each mode keeps: the status of its source (size and
// mode bits), its two texts, the text whose first component names its
// partition, and its digest (by the digest type, or always MD5).
struct ModeRow {
    int mode;
    bool status;
    bool keepSource;
    bool keepDestination;
    PartFrom partFrom;
    HashBy hash;
};

// The rows are found by mode, not by position, so their order is free. Hash and status are taken
// from the source even where the partition comes from the destination.
const ModeRow kModeRows[] = {
    {EXML_FILECOPY, true, true, true, PartFrom::Destination, HashBy::Digest},
    {EXML_DIRCOPY, false, false, false, PartFrom::None, HashBy::None},
    {EXML_FILEMOVE, false, true, true, PartFrom::Source, HashBy::None},
    {EXML_DIRMOVE, false, true, true, PartFrom::Source, HashBy::None},
    {EXML_FILEDELETE, false, false, true, PartFrom::Destination, HashBy::None},
    {EXML_DIRDELETE, false, true, false, PartFrom::Source, HashBy::None},
    {EXML_FILEAPPEND, true, true, true, PartFrom::Destination, HashBy::Md5},
    {EXML_DIRMAKE, false, false, true, PartFrom::Destination, HashBy::None},
    {EXML_SSIB, true, true, false, PartFrom::None, HashBy::Md5},
};

// Gives nullptr for a mode without a row; fillByMode then leaves the entry as AddFile prepared it.
const ModeRow *modeRow(int mode)
{
    for (const ModeRow &row : kModeRows)
        if (row.mode == mode)
            return &row;
    return nullptr;
}

// "a/b/c" gives "a"; without a slash find returns npos and the whole text comes back; a leading
// slash gives an empty text.
std::string firstComponent(const std::string &path)
{
    return path.substr(0, path.find('/'));
}

} // namespace

// The row of the partition a path's first component names; 0 for none.
uint16_t secureMaser::partitionRowOf(const std::string &path)
{
    uint16_t row = getPartIndex(firstComponent(path));
    return isStaticRow(row) ? row : 0;
}

// Compares the texts as the entries keep them and ignores the mode, so a pair already kept under
// one mode counts as listed for another.
bool secureMaser::isListed(const std::string &source, const std::string &destination) const
{
    for (const cfgEntry &entry : copyList)
        if (entry.source == source && entry.destination == destination)
            return true;
    return false;
}

void secureMaser::fillByMode(cfgEntry &entry, const std::string &source, const std::string &destination, int digest)
{
    if (entry.mode == EXML_SIGNEDUNZIP) {
        fillSignedArchive(entry, source, destination);
        return;
    }
    const ModeRow *row = modeRow(entry.mode);
    if (row == nullptr)
        return;
    if (row->status)
        takeStatus(entry, statusOf(source, kNotAccessible));
    // Tests the caller's digest and not entry.digest, which AddFile has already reduced to two
    // values: a digest that is neither MD5 nor SHA256 leaves a HashBy::Digest row without a hash.
    if (row->hash == HashBy::Md5 || (row->hash == HashBy::Digest && digest == DIGEST_MD5)) {
        entry.hash = md5OfFile(source);
        // 0 marks an MD5 that the mode itself demands: EXML_FILEAPPEND added with DIGEST_SHA256
        // still gets an MD5 text and 0 here.
        entry.digestUsed = row->hash == HashBy::Digest ? DIGEST_MD5 : 0;
    } else if (row->hash == HashBy::Digest && digest == DIGEST_SHA256) {
        entry.hash = sha256OfFile(source);
        entry.digestUsed = DIGEST_SHA256;
    }
    if (row->keepSource)
        entry.source = source;
    if (row->keepDestination)
        entry.destination = destination;
    if (row->partFrom != PartFrom::None)
        entry.partIndex = partitionRowOf(row->partFrom == PartFrom::Source ? source : destination);
}

void secureMaser::fillSignedArchive(cfgEntry &entry, const std::string &source, const std::string &destination)
{
    // The order decides which error is reported when several files are missing: archive, then
    // signature, then package.xml, which is looked up in the working folder.
    struct stat archive = statusOf(source, kNotAccessible);
    struct stat signature = statusOf(source + ".sig", kSignatureNotAccessible);
    struct stat package = statusOf("package.xml", kPackageNotAccessible);
    entry.fileMode = archive.st_mode;
    // The entry's size covers all three files: 1000, 200 and 50 bytes give 1250.
    entry.size = static_cast<uint64_t>(archive.st_size) + static_cast<uint64_t>(signature.st_size) +
                 static_cast<uint64_t>(package.st_size);
    entry.source = source;
    entry.destination = destination;
    entry.partIndex = partitionRowOf(destination);
}

int secureMaser::AddFile(std::string source, std::string destination, exmlMode mode, digestType digest)
{
    return runMaserOperation(*this, 0, nullptr, kTorqInternalError, [&] {
        // An empty text is reported before a closed list, so an empty source gives 6 even when
        // l_state is 0.
        if (needsBothTexts(mode) && source.empty())
            throw kNoSource;
        if (needsBothTexts(mode) && destination.empty())
            throw kNoDestination;
        if (l_state == 0)
            throw kListClosed;
        // A repeated item returns 1 like a new one, but adds nothing and uses up no order number.
        if (isListed(source, destination))
            return 1;
        cfgEntry entry;
        entry.mode = mode;
        entry.digest = digest == DIGEST_SHA256 ? DIGEST_SHA256 : DIGEST_MD5;
        entry.sha256Entry = digest == DIGEST_SHA256;
        // May throw, so it comes before the number is taken and the entry is stored: a failed item
        // leaves both nextOrder and copyList unchanged.
        fillByMode(entry, source, destination, digest);
        entry.order = nextOrder++;
        copyList.push_back(entry);
        return 1;
    });
}

// Adds a plain file copy that is hashed with MD5 whatever the flag says, and fills the entry here
// without the mode table.
int secureMaser::AddFile(std::string source, std::string destination, bool)
{
    return runMaserOperation(*this, 0, nullptr, kTorqInternalError, [&] {
        if (source.empty())
            throw kNoSource;
        if (destination.empty())
            throw kNoDestination;
        if (l_state == 0)
            throw kListClosed;
        if (isListed(source, destination))
            return 1;
        cfgEntry entry;
        entry.mode = EXML_FILECOPY;
        entry.digest = DIGEST_MD5;
        takeStatus(entry, statusOf(source, kNotAccessible));
        entry.source = source;
        entry.destination = destination;
        entry.hash = md5OfFile(source);
        int16_t row = GetPartNum(destination);
        // The sign is tested before the cast, since a negative row would turn into a huge unsigned
        // one; zero, negative and non-static rows all become 0.
        entry.partIndex = row > 0 && isStaticRow(static_cast<unsigned>(row)) ? static_cast<uint16_t>(row) : 0;
        entry.order = ++nextOrder; // this form numbers from 2 after StartCopyFile
        copyList.push_back(entry);
        return 1;
    });
}
