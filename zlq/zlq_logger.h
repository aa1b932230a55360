// ZLQLogger: the process-wide logger of the ZLQ library, with an internal
// log (every line) and a level-filtered user log.
#pragma once

#include <cstdio>

#include "zlq/zlq_export.h"
#include "zlq/zlq_file.h"
#include "zlq/zlq_lock.h"
#include "zlq/zlq_string.h"

// Levels of ZLQLogger::Log.
enum ZLQLogLevel
{
    ZLQ_LOG_NONE = 0,
    ZLQ_LOG_FATAL = 1,
    ZLQ_LOG_ERROR = 2,
    ZLQ_LOG_WARN = 3,
    ZLQ_LOG_INFO = 4,
    ZLQ_LOG_TRACE = 5,
    ZLQ_LOG_DEBUG = 6
};

class ZLQ_API ZLQLoggingOptions
{
public:
    ZLQLoggingOptions();
    ~ZLQLoggingOptions();

    ZLQString GetApplicationName() const;
    bool SetApplicationName(const ZLQString &name);
    int NumberOfSupportedLevels() const;
    bool SetNumberOfSupportedLevels(int levels);
    // The user-log threshold; 0 means no user log and no logging at all.
    int NumberOfLevelsToShowInUserLog() const;
    bool SetNumberOfLevelsToShowInUserLog(int levels);
    ZLQFile GetUserLogFile() const;
    bool SetUserLogFile(const ZLQFile &file);
    ZLQFile GetInternalLogFile() const;
    bool SetInternalLogFile(const ZLQFile &file);

private:
    ZLQString mApplicationName;
    int mNumberOfSupportedLevels;
    int mNumberOfLevelsToShowInUserLog;
    ZLQFile mUserLogFile;
    ZLQFile mInternalLogFile;
};

class ZLQ_API ZLQLogger
{
public:
    // Opens the log files the options name; true when every file it tried
    // to open opened. Open streams stay open; the options are replaced.
    static bool Initialize(const ZLQLoggingOptions &options);
    // Writes one line, unless the logs are not both open.
    static void Log(const ZLQString &function, const ZLQString &file, long long line, int level,
                    const char *format, ...) __attribute__((format(printf, 5, 6)));
    static bool Terminate();
    static ZLQLock &GetLockObject();

    static FILE *mUserLogFile;
    static FILE *mInternalLogFile;

private:
    __attribute__((visibility("hidden"))) static ZLQLoggingOptions mOptions;
};
