#include "cm_CMBaseUtils/platform/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

const std::string strEnableLogFileName = "zelpdebuglog";
const std::string strBaseUtilsLogFileName = "baseutils.log";

CLogger *CLogger::m_ptrInstance = nullptr;

CLogger::CLogger() : m_strFileName("debug.log"), m_file(nullptr), m_bOpened(false) {}

CLogger::~CLogger()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

CLogger *CLogger::GetInstance()
{
    if (m_ptrInstance == nullptr)
        m_ptrInstance = new CLogger();
    return m_ptrInstance;
}

bool CLogger::Initialize(const std::string &name)
{
    if (m_bOpened)
        return true;
    m_strFileName = name;
    // The log is the engine's own file in its working directory: never
    // follow a planted symbolic link when creating or emptying it.
    // Opened for appending: every line lands at the end of the file as it
    // stands when the line is written, without a seek of its own.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    m_file = ::fdopen(fd, "a");
    if (m_file == nullptr) {
        ::close(fd);
        return false;
    }
    m_bOpened = true;
    return false;
}

std::string CLogger::getFileName(const std::string &path)
{
    std::string::size_type pos = path.rfind('/');
    if (pos == std::string::npos)
        return path;
    return path.substr(pos + 1);
}

const char *CLogger::timeColumn(std::time_t now)
{
    if (now != m_stampTime) {
        struct tm local {};
        localtime_r(&now, &local);
        std::strftime(m_stamp, sizeof m_stamp, "[%Y-%m-%dT%H:%M:%S] ", &local);
        m_stampTime = now;
    }
    return m_stamp;
}

void CLogger::writeLine(const char *file, unsigned int line, const std::string &text)
{
    const char *stamp = timeColumn(std::time(nullptr));
    std::string base = getFileName(file != nullptr ? file : "");
    std::fprintf(m_file, "%s: %25s:%5u: ", stamp, base.c_str(), line);
    std::fwrite(text.data(), 1, text.size(), m_file);
    std::fputc('\n', m_file);
    std::fflush(m_file);
}

void CLogger::log(const char *file, unsigned int line, const std::string &text)
{
    if (!m_bOpened || m_file == nullptr)
        return;
    writeLine(file, line, text);
}

void CLogger::log(const char *file, unsigned int line, std::ostringstream &stream)
{
    if (!m_bOpened || m_file == nullptr)
        return;
    writeLine(file, line, stream.str());
    stream.str("");
    stream.clear();
}

void CLogger::ResetForTests()
{
    CloseHandle();
    m_bOpened = false;
    m_strFileName.clear();
}

bool CLogger::CloseHandle()
{
    if (m_file == nullptr)
        return true;
    int rc = std::fclose(m_file);
    m_file = nullptr;
    // The opened flag stays set: the log stays silent for good.
    return rc == 0;
}
