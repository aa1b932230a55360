/*
 * Owns the config.xml reader and asks it for the supported contexts. The public pointer is null
 * until InitContextPrioritySet has built a reader, and a later call may replace that object, so
 * callers must not keep a copy of the pointer across calls.
 */
#include "engine/ContextEvaluator.h"

#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"

CContextEvaluator::CContextEvaluator()
{
    CLOG("CContextEvaluator::CContextEvaluator() - Begin");
    m_psoftwareComponentInfo = nullptr;
    CLOG("CContextEvaluator::CContextEvaluator() - End");
}

CContextEvaluator::~CContextEvaluator()
{
    CLOG("CContextEvaluator::CContextEvaluator() - Begin");
    delete m_psoftwareComponentInfo;
    m_psoftwareComponentInfo = nullptr;
    CLOG("CContextEvaluator::CContextEvaluator() - End");
}

bool CContextEvaluator::InitContextPrioritySet()
{
    CLOG("CContextEvaluator::InitContextPrioritySet() - Begin");
    bool result = false;
    CSoftwareComponentInfo *reader = nullptr;
    try {
        reader = new CSoftwareComponentInfo("config.xml");
    } catch (const std::bad_alloc &e) {
        if (e.what() != nullptr)
            CLOG(e.what());
        CLOG("Bad Allocation for m_psoftwareComponentInfo");
    } catch (...) {
        CLOG("Unknown Exception");
    }
    // Without a new reader, the one from an earlier call answers instead; with neither, the result
    // stays false.
    if (reader == nullptr) {
        if (m_psoftwareComponentInfo != nullptr)
            result = m_psoftwareComponentInfo->GetSupportedContextTypes();
    } else {
        // The old reader is released only now that its replacement exists.
        delete m_psoftwareComponentInfo;
        m_psoftwareComponentInfo = reader;
        result = m_psoftwareComponentInfo->GetSupportedContextTypes();
    }
    CLOG("CContextEvaluator::InitContextPrioritySet() - End");
    return result;
}
