// ZLQFile: a path object with text operations on the path and file-system
// operations on what it names. It never keeps a file open.
#pragma once

#include <cstdint>

#include "zlq/zlq_export.h"
#include "zlq/zlq_string.h"
#include "zlq/zlq_time.h"

// Error codes of the library. The file operations take a pointer to one and
// never write through it.
enum ZLQErrorCodeEnum
{
    ZLQ_ERROR_NONE = 0,
    ZLQ_ERROR_FAILED = 1
};

class ZLQ_API ZLQFile
{
public:
    enum ZLQFileTimeEnum
    {
        ZLQ_FILE_TIME_CREATED = 0,
        ZLQ_FILE_TIME_MODIFIED = 1,
        ZLQ_FILE_TIME_ACCESSED = 2
    };
    enum ZLQFileBoolEnum
    {
        ZLQ_FILE_BOOL_HIDDEN = 1,
        ZLQ_FILE_BOOL_READ_ONLY = 2,
        ZLQ_FILE_BOOL_SYSTEM = 4,
        ZLQ_FILE_BOOL_ARCHIVE = 8
    };
    enum ZLQFileAccessModeEnum
    {
        ZLQ_FILE_ACCESS_READ = 0,
        ZLQ_FILE_ACCESS_WRITE = 1,
        ZLQ_FILE_ACCESS_READ_WRITE = 2
    };
    enum ZLQFileShareModeEnum
    {
        ZLQ_FILE_SHARE_NONE = 0,
        ZLQ_FILE_SHARE_READ = 1,
        ZLQ_FILE_SHARE_WRITE = 2
    };

    ZLQFile();
    ZLQFile(const ZLQString &path);
    ZLQFile(const ZLQFile &other);
    ZLQFile &operator=(const ZLQFile &other);
    virtual ~ZLQFile();

    bool operator==(const ZLQFile &other) const;
    bool operator!=(const ZLQFile &other) const;

    // Path text.
    bool HasPath() const;
    ZLQString GetPath() const;
    int SetPath(const ZLQString &path);
    ZLQString GetParentPath(bool withSeparator) const;
    ZLQString GetName() const;
    ZLQString GetBaseName() const;
    ZLQString GetExtension() const;
    bool SetName(const ZLQString &name);
    bool AppendName(const ZLQString &name);
    bool RemoveName();
    bool SetExtension(const ZLQString &extension);
    bool IsValidName() const;
    bool HasValidPath() const;
    void ResolvePathAliases();
    bool ResolveAlias();

    // File system.
    bool Exists() const;
    bool ParentExists() const;
    uint64_t GetSize() const;
    bool IsEmpty() const;
    bool IsOpen() const;
    bool CanOpen(ZLQFileAccessModeEnum access, ZLQFileShareModeEnum share) const;
    ZLQTime GetTime(ZLQFileTimeEnum which) const;
    bool SetTime(ZLQFileTimeEnum which, const ZLQTime &time);
    bool GetBool(ZLQFileBoolEnum which) const;
    bool SetBool(ZLQFileBoolEnum which, bool value);
    // Updates the times of an existing file; never creates one.
    bool Touch();
    bool Delete() const;
    bool MakeDirectory(bool recursive, ZLQErrorCodeEnum *error);
    bool Create(bool createParents, ZLQErrorCodeEnum *error);

private:
    ZLQString mPath;
};
