// ZLQFileUtil: static file and directory operations on ZLQString texts and
// ZLQFile paths.
//
// DeleteDirectory, GetFileNamesInDirectory and GetFile return true when they
// FAILED; every other bool result is true on success.
#pragma once

#include <vector>

#include "zlq/zlq_export.h"
#include "zlq/zlq_file.h"
#include "zlq/zlq_string.h"

class ZLQ_API ZLQFileUtil
{
public:
    static ZLQString GetSeparator();
    static std::vector<ZLQString> GetReservedNames();
    static std::vector<ZLQString> GetIllegalCharacters();

    // The running program's path, or its folder (no trailing "/").
    static ZLQString GetCurrentExecutablePath(bool withFileName);
    static bool IsDirectory(const ZLQString &path);

    // True on failure. With removeItself the (empty) directory is removed;
    // otherwise every entry that can be removed goes and the directory stays.
    static bool DeleteDirectory(ZLQFile &directory, bool removeItself);

    // A new directory below parent named prefix + a random name; an empty
    // path on failure.
    static ZLQFile CreateUniqueDirectory(const ZLQString &parent, const ZLQString &prefix);
    static ZLQFile CreateUniqueTemporaryDirectory();

    static bool RenameFile(ZLQFile &file, const ZLQString &newName);
    static bool MakeCopyOfFile(const ZLQFile &source, const ZLQFile &destination, bool failIfExists);
    static bool MoveFile(const ZLQFile &source, const ZLQFile &destination, bool failIfExists);

    static ZLQFile GetSystemTempDirectory();
    // A new empty file folder/prefix + six characters + "." + extension; an
    // empty path on failure.
    static ZLQFile CreateUniqueFile(const ZLQString &folder, const ZLQString &prefix,
                                    const ZLQString &extension);
    static ZLQFile CreateUniqueTemporaryFile(const ZLQString &prefix, const ZLQString &extension);

    // True on failure. Appends the matching names (not directories) to names.
    static bool GetFileNamesInDirectory(const ZLQString &folder, const ZLQString &nameStart,
                                        const ZLQString &nameEnd, const ZLQString &extension,
                                        std::vector<ZLQString> &names, bool fullPaths);

    // Fetches address with wget into target (a folder or a file path). True
    // on failure.
    static bool GetFile(const ZLQString &address, const ZLQFile &target);

    // Copies the contents of source into the existing folder destination.
    // refuseExistingDestination true refuses, as the destination must exist.
    static bool CopyDirectory(const ZLQFile &source, const ZLQFile &destination, bool useShellCopy,
                              bool refuseExistingDestination);
};
