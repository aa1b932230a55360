// Process-wide debug log of the engine and of the device-level libraries.
// Silent until a file is opened with Initialize; the first successful
// Initialize fixes the file for the whole process.
#pragma once

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

// Name of the marker file whose presence in the working directory switches
// the debug logs on.
extern const std::string strEnableLogFileName;
// Log file the package reader opens when the marker is present.
extern const std::string strBaseUtilsLogFileName;

class CLogger {
public:
    static CLogger *GetInstance();

    // Opens the log file once per process. Returns true when a file is
    // already open, false on the call that opens it (and when the open fails).
    bool Initialize(const std::string &name);

    void log(const char *file, unsigned int line, const std::string &text);
    // Writes the stream's text as one entry, then empties the stream.
    void log(const char *file, unsigned int line, std::ostringstream &stream);

    bool CloseHandle();

    // True while lines reach the file; CLOG builds its text only then.
    bool IsWriting() const { return m_bOpened && m_file != nullptr; }

    // Closes the file and forgets it, so that the next Initialize opens a
    // file again. For tests only: the program opens its log once.
    void ResetForTests();

    static std::string getFileName(const std::string &path);

    ~CLogger();

private:
    CLogger();
    CLogger(const CLogger &) = delete;
    CLogger &operator=(const CLogger &) = delete;

    void writeLine(const char *file, unsigned int line, const std::string &text);
    // The time column of a line written at `now`, formatted once a second.
    const char *timeColumn(std::time_t now);

    static CLogger *m_ptrInstance;

    std::string m_strFileName;
    std::FILE *m_file;
    bool m_bOpened;
    std::time_t m_stampTime = -1;
    char m_stamp[80] = {};
};

// One debug line naming the calling source file and line.
#define CLOG(text)                                                                                                     \
    do {                                                                                                               \
        CLogger *clog_logger_ = CLogger::GetInstance();                                                                \
        if (clog_logger_->IsWriting())                                                                                 \
            clog_logger_->log(__FILE__, __LINE__, (text));                                                             \
    } while (0)
