/*
 * Writes a CIEException to the debug log as one entry, the explanation first, then the detail and
 * the function name; whatever was gathered before a null text is still logged.
 */
#include "engine/IEException.h"

#include <sstream>

#include "cm_CMBaseUtils/platform/Logger.h"

void CIEException::LogException()
{
    std::ostringstream entry;
    // A missing text ends the entry at that point.
    do {
        entry << "IE Exception Caught :";
        if (what() == nullptr)
            break;
        entry << what();
        if (m_pDetail == nullptr)
            break;
        entry << m_pDetail << "\n" << "Function: ";
        if (m_pFunctionName == nullptr)
            break;
        entry << m_pFunctionName << "\n";
    } while (false);
    CLogger::GetInstance()->log("IEException", __LINE__, entry);
}
