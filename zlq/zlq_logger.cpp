/*
 * Writes formatted log lines to two streams shared by the whole process, an internal log and a
 * filtered user log. Initialize opens the streams and copies the options; Log builds the message
 * once, writes it to the internal log and then decides whether the user log gets it too; Terminate
 * closes the files and clears the pointers. Opening, writing and closing happen under one lock.
 * Lines logged before Initialize or after Terminate are dropped, because Log needs both streams.
 */
#include "zlq/zlq_logger.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "zlq/zlq_time.h"

namespace {

// Indexed by level, so the order must match ZLQLogLevel.
const char *const kLevelNames[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "TRACE", "DEBUG"};

const char *LevelName(int level)
{
    // An unknown level gets an empty name, which the %-5s column pads with blanks.
    if (level < 0 || level > 6)
        return "";
    return kLevelNames[level];
}

// The user log file as opened by Initialize; it stays ours to close after
// TRACE lines moved the user log to standard error.
FILE *gOpenedUserLog = nullptr;

FILE *OpenLog(const ZLQFile &file)
{
    const std::string path = file.GetPath().GetUTF8String();
    // An existing file is appended to, so its earlier lines survive; a missing one is created.
    FILE *stream = std::fopen(path.c_str(), file.Exists() ? "a+" : "w");
    if (stream == nullptr)
        std::fprintf(stderr, "Error in %s opening user log file: %s\n", "Initialize", path.c_str());
    return stream;
}

// The line ends with a newline unless the caller's format already ends with one.
void WriteMessage(FILE *stream, const std::string &message, bool formatEndsWithNewline)
{
    // fwrite is given the length, so a zero character produced by %c does not cut the message
    // short.
    std::fwrite(message.data(), 1, message.size(), stream);
    if (!formatEndsWithNewline)
        std::fputc('\n', stream);
    // Flushing here hands the line over before Log releases the lock.
    std::fflush(stream);
}

} // namespace

FILE *ZLQLogger::mUserLogFile = nullptr;
FILE *ZLQLogger::mInternalLogFile = nullptr;
ZLQLoggingOptions ZLQLogger::mOptions;

ZLQLoggingOptions::ZLQLoggingOptions() : mNumberOfSupportedLevels(0), mNumberOfLevelsToShowInUserLog(0) {}
ZLQLoggingOptions::~ZLQLoggingOptions() = default;

ZLQString ZLQLoggingOptions::GetApplicationName() const { return mApplicationName; }

bool ZLQLoggingOptions::SetApplicationName(const ZLQString &name)
{
    mApplicationName = name;
    return true;
}

int ZLQLoggingOptions::NumberOfSupportedLevels() const { return mNumberOfSupportedLevels; }

bool ZLQLoggingOptions::SetNumberOfSupportedLevels(int levels)
{
    mNumberOfSupportedLevels = levels;
    return true;
}

int ZLQLoggingOptions::NumberOfLevelsToShowInUserLog() const { return mNumberOfLevelsToShowInUserLog; }

bool ZLQLoggingOptions::SetNumberOfLevelsToShowInUserLog(int levels)
{
    mNumberOfLevelsToShowInUserLog = levels;
    return true;
}

ZLQFile ZLQLoggingOptions::GetUserLogFile() const { return mUserLogFile; }

bool ZLQLoggingOptions::SetUserLogFile(const ZLQFile &file)
{
    mUserLogFile = file;
    return true;
}

ZLQFile ZLQLoggingOptions::GetInternalLogFile() const { return mInternalLogFile; }

bool ZLQLoggingOptions::SetInternalLogFile(const ZLQFile &file)
{
    mInternalLogFile = file;
    return true;
}

ZLQLock &ZLQLogger::GetLockObject()
{
    // Created once and never destroyed, so that logging during exit is safe.
    static ZLQLock *lock = new ZLQLock();
    return *lock;
}

bool ZLQLogger::Initialize(const ZLQLoggingOptions &options)
{
    bool ok = true;
    {
        zlq::ScopedLock hold(GetLockObject());
        // A stream that is already open is kept, even when the options name another file.
        if (mInternalLogFile == nullptr) {
            mInternalLogFile = OpenLog(options.GetInternalLogFile());
            if (mInternalLogFile == nullptr)
                ok = false;
        }
    }
    {
        zlq::ScopedLock hold(GetLockObject());
        // With a threshold of 0 no user log is opened, and while that pointer is null Log drops
        // internal lines too.
        if (mUserLogFile == nullptr && options.NumberOfLevelsToShowInUserLog() != 0) {
            mUserLogFile = OpenLog(options.GetUserLogFile());
            gOpenedUserLog = mUserLogFile;
            if (mUserLogFile == nullptr)
                ok = false;
        }
    }
    mOptions.SetApplicationName(options.GetApplicationName());
    mOptions.SetNumberOfSupportedLevels(options.NumberOfSupportedLevels());
    mOptions.SetNumberOfLevelsToShowInUserLog(options.NumberOfLevelsToShowInUserLog());
    mOptions.SetUserLogFile(options.GetUserLogFile());
    mOptions.SetInternalLogFile(options.GetInternalLogFile());
    return ok;
}

void ZLQLogger::Log(const ZLQString &function, const ZLQString &file, long long line, int level,
                    const char *format, ...)
{
    zlq::ScopedLock hold(GetLockObject());
    if (mUserLogFile == nullptr || mInternalLogFile == nullptr)
        return;

    const std::string application = mOptions.GetApplicationName().GetUTF8String();
    const ZLQTime now(ZLQTime::CurrentTime());
    ZLQString dateText;
    ZLQString timeText;
    now.DateToString(dateText, true);
    now.TimeToString(timeText);
    const std::string date = dateText.GetUTF8String();
    const std::string time = timeText.GetUTF8String();
    const std::string functionText = function.GetUTF8String();
    const std::string fileText = file.GetUTF8String();
    const char *levelName = LevelName(level);

    const size_t formatLength = format != nullptr ? std::strlen(format) : 0;
    // The format is tested, not the finished message: "%s" with an argument ending in a newline
    // gives two newlines.
    const bool endsWithNewline = formatLength > 0 && format[formatLength - 1] == '\n';
    std::string message;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        // This first pass just measures. It works on a copy because vsnprintf uses up its argument
        // list and the second pass needs a fresh one.
        const int size = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (size > 0) {
            // One byte more than measured, for the terminating zero, which the message itself
            // leaves out.
            std::vector<char> buffer(static_cast<size_t>(size) + 1);
            std::vsnprintf(buffer.data(), buffer.size(), format, args);
            message.assign(buffer.data(), static_cast<size_t>(size));
        }
        va_end(args);
    }

    std::fprintf(mInternalLogFile, "%s %-5s : %s %s %-40s() %-30s:%3lld ", application.c_str(), levelName,
                 date.c_str(), time.c_str(), functionText.c_str(), fileText.c_str(), line);
    WriteMessage(mInternalLogFile, message, endsWithNewline);

    const int shown = mOptions.NumberOfLevelsToShowInUserLog();
    const bool trace = level == ZLQ_LOG_TRACE;
    // Threshold 4 passes levels 0 to 4; threshold 5 passes TRACE alone; threshold 6 passes 0 to 4
    // and 6, but not TRACE.
    if (shown == 0 || level > shown || trace != (shown == ZLQ_LOG_TRACE))
        return;
    if (trace)
        mUserLogFile = stderr; // TRACE lines, and all that follow, go to standard error
    std::fprintf(mUserLogFile, "%s %-5s : %s %s %-40s() %-30s:%lld ", application.c_str(), levelName,
                 date.c_str(), time.c_str(), functionText.c_str(), fileText.c_str(), line);
    WriteMessage(mUserLogFile, message, endsWithNewline);
}

bool ZLQLogger::Terminate()
{
    zlq::ScopedLock hold(GetLockObject());
    // Closes the remembered file rather than mUserLogFile, which may by now be stderr and must
    // stay open.
    if (gOpenedUserLog != nullptr)
        std::fclose(gOpenedUserLog);
    gOpenedUserLog = nullptr;
    mUserLogFile = nullptr;
    if (mInternalLogFile != nullptr)
        std::fclose(mInternalLogFile);
    // Null pointers make Log return early and let a later Initialize open the files again.
    mInternalLogFile = nullptr;
    return true;
}
