// Process-wide debug log of the engine and of the device-level libraries.
// Silent until a file is opened with Initialize; the first successful
// Initialize fixes the file for the whole process.
#pragma once

#include <cstdio>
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

    static CLogger *m_ptrInstance;

    std::string m_strFileName;
    std::FILE *m_file;
    bool m_bOpened;
};

// One debug line naming the calling source file and line.
#define CLOG(text) CLogger::GetInstance()->log(__FILE__, __LINE__, (text))
