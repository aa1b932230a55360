/*
 * Edits paths as plain text and runs file-system calls on what they name. SetName, RemoveName and
 * ParentExists measure the result of GetName and count that many characters back from the end of
 * mPath, so they depend on how it treats a trailing separator. The file-system methods convert
 * mPath to UTF-8 and ask the system afresh on each call; no result is cached. The list of illegal
 * characters, the directory test and the emptying of folders come from ZLQFileUtil, which in turn
 * works with ZLQFile objects.
 */
#include "zlq/zlq_file.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zlq/zlq_file_util.h"

namespace {

const char16_t kSeparator = u'/';

ZLQString Utf8(const char *text)
{
    return ZLQString(text, ZLQString::ZLQ_ENCODING_UTF8);
}

bool EndsWithSeparator(const ZLQString &path)
{
    return !path.empty() && path.back() == kSeparator;
}

// stat follows symbolic links, so a link whose target is missing counts as absent.
bool StatOk(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

bool ContainsIllegalCharacter(const ZLQString &text)
{
    for (const ZLQString &illegal : ZLQFileUtil::GetIllegalCharacters()) {
        if (text.find(static_cast<const std::u16string &>(illegal)) != ZLQString::npos)
            return true;
    }
    return false;
}

} // namespace

ZLQFile::ZLQFile() = default;
ZLQFile::ZLQFile(const ZLQString &path) : mPath(path) {}
ZLQFile::ZLQFile(const ZLQFile &other) : mPath(other.mPath) {}

ZLQFile &ZLQFile::operator=(const ZLQFile &other)
{
    mPath = other.mPath;
    return *this;
}

ZLQFile::~ZLQFile() = default;

// Compares the path text only: "a/b" and "a/./b" differ although they can name the same file.
bool ZLQFile::operator==(const ZLQFile &other) const
{
    return static_cast<const std::u16string &>(mPath) == static_cast<const std::u16string &>(other.mPath);
}

bool ZLQFile::operator!=(const ZLQFile &other) const
{
    return !(*this == other);
}

bool ZLQFile::HasPath() const
{
    return !mPath.empty();
}

ZLQString ZLQFile::GetPath() const
{
    return mPath;
}

int ZLQFile::SetPath(const ZLQString &path)
{
    mPath = path;
    return 0;
}

// "/a/b" gives "/a/" with the separator and "/a" without it. "/b" without it gives an empty text,
// which RenameFile turns into a path below the root by adding its own "/".
ZLQString ZLQFile::GetParentPath(bool withSeparator) const
{
    if (mPath.empty())
        return ZLQString();
    const size_t last = mPath.find_last_of(kSeparator);
    if (last == ZLQString::npos) {
        // A bare name lives in the current directory.
        return Utf8(withSeparator ? "./" : ".");
    }
    return mPath.SubString(0, withSeparator ? last + 1 : last);
}

ZLQString ZLQFile::GetName() const
{
    if (mPath.empty())
        return ZLQString();
    ZLQString path = mPath;
    // For "a/b/" the separator goes first, so the name is "b". A lone "/" leaves an empty name,
    // which callers treat as having no name.
    if (EndsWithSeparator(path))
        path.pop_back();
    const size_t last = path.find_last_of(kSeparator);
    if (last == ZLQString::npos)
        return path;
    return path.SubString(last + 1, ZLQString::npos);
}

ZLQString ZLQFile::GetBaseName() const
{
    if (mPath.empty())
        return ZLQString();
    const size_t last = mPath.find_last_of(kSeparator);
    ZLQString name = last == ZLQString::npos ? mPath : mPath.SubString(last + 1, ZLQString::npos);
    // Only the last dot splits the name: "x.tar.gz" gives "x.tar", and ".rc" gives an empty base
    // name.
    const size_t dot = name.find_last_of(u'.');
    if (dot == ZLQString::npos)
        return name;
    return name.SubString(0, dot);
}

ZLQString ZLQFile::GetExtension() const
{
    const ZLQString name = GetName();
    if (name.empty())
        return ZLQString();
    const size_t dot = name.find_last_of(u'.');
    if (dot == ZLQString::npos)
        return ZLQString();
    return name.SubString(dot + 1, ZLQString::npos);
}

bool ZLQFile::SetName(const ZLQString &name)
{
    const ZLQString current = GetName();
    if (name.empty() || current.empty())
        return false;
    // A trailing separator belongs to the name being replaced.
    const size_t end = mPath.size() - (EndsWithSeparator(mPath) ? 1 : 0);
    // Renaming "a/b/" to "c": the size is 4, end is 3 and the current name has 1 character, so
    // erasing from 2 leaves "a/" and the result is "a/c", without the trailing separator.
    mPath.erase(end - current.size());
    mPath.append(name);
    return true;
}

bool ZLQFile::AppendName(const ZLQString &name)
{
    if (name.empty() || mPath.empty() || !name.IsPermissableFileName())
        return false;
    // Added only when missing, so "a" and "a/" both become "a/b".
    if (!EndsWithSeparator(mPath))
        mPath.push_back(kSeparator);
    mPath.append(name);
    return true;
}

bool ZLQFile::RemoveName()
{
    if (mPath.empty())
        return false;
    // Signed numbers are needed because keep can fall below zero. "/a/b" gives 4 - 1 - 1 = 2 and
    // leaves "/a"; "a/b/" gives 4 - 1 - 2 = 1 and leaves "a". A bare "b" gives -1, so the path
    // stays as it is and the result is still true.
    const long long n = static_cast<long long>(GetName().size());
    const long long length = static_cast<long long>(mPath.size());
    const long long keep = EndsWithSeparator(mPath) ? length - n - 2 : length - n - 1;
    if (keep >= 0)
        mPath.erase(static_cast<size_t>(keep));
    return true;
}

bool ZLQFile::SetExtension(const ZLQString &extension)
{
    if (extension.empty())
        return false;
    const ZLQString current = GetExtension();
    if (current.empty()) {
        mPath.push_back(u'.');
        mPath.append(extension);
        return true;
    }
    const size_t end = mPath.size() - (EndsWithSeparator(mPath) ? 1 : 0);
    // The dot stays in place: for "a/b.txt" 7 - 3 = 4 characters remain, "a/b.", and the new
    // extension follows.
    mPath.erase(end - current.size());
    mPath.append(extension);
    return true;
}

bool ZLQFile::IsValidName() const
{
    if (mPath.empty())
        return false;
    const ZLQString name = GetName();
    return !name.empty() && !ContainsIllegalCharacter(name);
}

bool ZLQFile::HasValidPath() const
{
    if (mPath.empty())
        return false;
    const std::vector<ZLQString> reserved = ZLQFileUtil::GetReservedNames();
    size_t begin = 0;
    while (true) {
        const size_t end = mPath.find(kSeparator, begin);
        // "/a//b" is checked as "", "a", "" and "b", and the empty components pass. The split
        // takes out each "/", so that entry of the illegal list cannot match here.
        const ZLQString component = mPath.SubString(begin, end == ZLQString::npos ? ZLQString::npos : end - begin);
        if (ContainsIllegalCharacter(component))
            return false;
        for (const ZLQString &name : reserved) {
            if (static_cast<const std::u16string &>(name) == static_cast<const std::u16string &>(component))
                return false;
        }
        if (end == ZLQString::npos)
            break;
        begin = end + 1;
    }
    return true;
}

void ZLQFile::ResolvePathAliases() {}

bool ZLQFile::ResolveAlias()
{
    return false;
}

bool ZLQFile::Exists() const
{
    return !mPath.empty() && StatOk(mPath.GetUTF8String());
}

bool ZLQFile::ParentExists() const
{
    if (mPath.empty())
        return false;
    const size_t n = GetName().size();
    if (n == 0)
        return false;
    if (mPath.find(kSeparator) == ZLQString::npos)
        return StatOk(".");
    if (mPath.size() < n + 1)
        return false;
    // Drops the name and the separator before it. "a/b" has size 3 and n is 1, so one character,
    // "a", is kept; "/a" leaves nothing. The size test above keeps the unsigned subtraction from
    // wrapping.
    ZLQString parent = mPath.SubString(0, mPath.size() - (n + 1));
    if (parent.empty())
        return StatOk("/"); // a name directly below the root
    return StatOk(parent.GetUTF8String());
}

// Counts bytes for a file but direct entries for a directory, which lets IsEmpty put the same
// question to both. Zero is also the answer when the path cannot be opened or examined.
uint64_t ZLQFile::GetSize() const
{
    if (mPath.empty())
        return 0;
    const std::string path = mPath.GetUTF8String();
    if (ZLQFileUtil::IsDirectory(mPath)) {
        DIR *dir = opendir(path.c_str());
        if (dir == nullptr)
            return 0;
        uint64_t count = 0;
        while (const struct dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                ++count;
        }
        closedir(dir);
        return count;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

bool ZLQFile::IsEmpty() const
{
    return !mPath.empty() && GetSize() == 0;
}

bool ZLQFile::IsOpen() const
{
    return false;
}

bool ZLQFile::CanOpen(ZLQFileAccessModeEnum, ZLQFileShareModeEnum) const
{
    return false;
}

ZLQTime ZLQFile::GetTime(ZLQFileTimeEnum) const
{
    return ZLQTime();
}

bool ZLQFile::SetTime(ZLQFileTimeEnum, const ZLQTime &)
{
    return false;
}

bool ZLQFile::GetBool(ZLQFileBoolEnum) const
{
    return false;
}

bool ZLQFile::SetBool(ZLQFileBoolEnum which, bool)
{
    return !mPath.empty() && Exists() && which == 8;
}

bool ZLQFile::Touch()
{
    if (mPath.empty() || !Exists() || ZLQFileUtil::IsDirectory(mPath))
        return false;
    // Like "touch -c": set both times to now, create nothing.
    utimensat(AT_FDCWD, mPath.GetUTF8String().c_str(), nullptr, 0);
    return true;
}

bool ZLQFile::Delete() const
{
    if (mPath.empty())
        return false;
    if (!ZLQFileUtil::IsDirectory(mPath))
        return std::remove(mPath.GetUTF8String().c_str()) == 0;
    // DeleteDirectory takes a non-const reference, so this const method passes a copy. The folder
    // itself stays, and the result is false whatever was removed.
    ZLQFile copy(*this);
    ZLQFileUtil::DeleteDirectory(copy, false);
    return false;
}

bool ZLQFile::MakeDirectory(bool recursive, ZLQErrorCodeEnum *)
{
    // A directory that already exists is a failure for the call as a whole, while existing parents
    // are accepted further down.
    if (mPath.empty() || ZLQFileUtil::IsDirectory(mPath))
        return false;
    if (!recursive) {
        if (!ParentExists())
            return false;
        return mkdir(mPath.GetUTF8String().c_str(), 0775) == 0;
    }
    // Makes one level and reports whether it is there afterwards. A prefix such as "c:/" counts as
    // present and is not passed to mkdir. EEXIST alone is not enough, since a plain file of that
    // name raises it too.
    auto create = [](const ZLQString &prefix) {
        if (prefix.size() >= 2 && prefix[prefix.size() - 2] == u':')
            return true;
        if (ZLQFileUtil::IsDirectory(prefix))
            return true;
        if (mkdir(prefix.GetUTF8String().c_str(), 0775) == 0)
            return true;
        // Someone else may have made it in the meantime.
        return errno == EEXIST && ZLQFileUtil::IsDirectory(prefix);
    };
    // Works from the top down because mkdir makes one level only: "/a/b" tries "/", then "/a/",
    // and the call after the loop makes "/a/b".
    for (size_t i = 0; i < mPath.size(); ++i) {
        if (mPath[i] == kSeparator && !create(mPath.SubString(0, i + 1)))
            return false;
    }
    return create(mPath);
}

bool ZLQFile::Create(bool createParents, ZLQErrorCodeEnum *)
{
    if (mPath.empty())
        return false;
    const std::string path = mPath.GetUTF8String();
    if (!createParents) {
        if (!ParentExists())
            return false;
        // Exclusive creation: an existing file is left as it is.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }
    // The result of MakeDirectory is not needed: if the parent is still missing, fopen fails and
    // reports it.
    if (!ParentExists()) {
        ZLQFile parent(GetParentPath(false));
        parent.MakeDirectory(true, nullptr);
    }
    // Unlike the exclusive branch above, mode "w" accepts an existing file and cuts it to zero
    // length.
    FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}
