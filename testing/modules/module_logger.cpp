// Silent debug logger for the test modules: the record operations a module
// compiles log through CLogger, and a module keeps its own hidden copy. This
// one writes nothing and allocates nothing, so a module leaves no memory
// behind when the engine unloads it.
#include "cm_CMBaseUtils/platform/Logger.h"

CLogger *CLogger::m_ptrInstance = nullptr;

CLogger::CLogger() : m_strFileName(), m_file(nullptr), m_bOpened(false) {}

CLogger::~CLogger() {}

CLogger *CLogger::GetInstance()
{
    static CLogger instance;
    return &instance;
}

bool CLogger::Initialize(const std::string &)
{
    return false;
}

void CLogger::log(const char *, unsigned int, const std::string &) {}

void CLogger::log(const char *, unsigned int, std::ostringstream &stream)
{
    stream.str(std::string());
}

bool CLogger::CloseHandle()
{
    return true;
}

std::string CLogger::getFileName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void CLogger::writeLine(const char *, unsigned int, const std::string &) {}
