#include "cm_CMBaseUtils/platform/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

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

namespace {

// The text after the last '/' of a source path, without a copy.
std::string_view baseName(const char *path)
{
    const std::string_view whole(path != nullptr ? path : "");
    const std::string_view::size_type slash = whole.rfind('/');
    return slash == std::string_view::npos ? whole : whole.substr(slash + 1);
}

// A line put together in a buffer of its own and handed to the stream in as
// few pieces as its length allows: one for a line of usual length.
class LineBuffer {
public:
    explicit LineBuffer(std::FILE *file) : m_file(file) {}

    void put(std::string_view text)
    {
        if (m_used + text.size() > sizeof m_text) {
            pass();
            if (text.size() > sizeof m_text) {
                fwrite_unlocked(text.data(), 1, text.size(), m_file);
                return;
            }
        }
        std::memcpy(m_text + m_used, text.data(), text.size());
        m_used += text.size();
    }
    // `text` right-aligned in `width` columns, padded with blanks on the
    // left; a longer text whole.
    void putRightAligned(std::string_view text, std::size_t width)
    {
        static constexpr std::string_view kBlanks = "                         ";
        for (std::size_t pad = text.size() < width ? width - text.size() : 0; pad > 0;) {
            const std::size_t piece = std::min(pad, kBlanks.size());
            put(kBlanks.substr(0, piece));
            pad -= piece;
        }
        put(text);
    }
    // Hands what the buffer holds to the stream.
    void pass()
    {
        fwrite_unlocked(m_text, 1, m_used, m_file);
        m_used = 0;
    }

private:
    std::FILE *m_file;
    std::size_t m_used = 0;
    char m_text[512];
};

} // namespace

// The line is put together by hand while the stream is held and leaves in
// one write with the flush: formatting with a format string cost more than
// the write itself.
void CLogger::writeLine(const char *file, unsigned int line, const std::string &text)
{
    const char *stamp = timeColumn(std::time(nullptr));
    char digits[16];
    char *const digitsEnd = digits + sizeof digits;
    char *first = digitsEnd;
    do {
        *--first = static_cast<char>('0' + line % 10);
        line /= 10;
    } while (line != 0);

    flockfile(m_file);
    LineBuffer out(m_file);
    out.put(stamp);
    out.put(": ");
    out.putRightAligned(baseName(file), 25);
    out.put(":");
    out.putRightAligned(std::string_view(first, static_cast<std::size_t>(digitsEnd - first)), 5);
    out.put(": ");
    out.put(text);
    out.put("\n");
    out.pass();
    fflush_unlocked(m_file);
    funlockfile(m_file);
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
