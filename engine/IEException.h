// The engine's own exception type.
#pragma once

#include <exception>

class CIEException : public std::exception {
public:
    CIEException(const char *functionName, const char *detail, const char *explanation = "")
        : m_pFunctionName(functionName), m_pDetail(detail), m_pExplanation(explanation)
    {
    }

    const char *what() const noexcept override { return m_pExplanation; }

    // Writes the exception into the debug log as one entry.
    void LogException();

    const char *m_pFunctionName;
    const char *m_pDetail;

private:
    const char *m_pExplanation;
};
