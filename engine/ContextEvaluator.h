// Loads the contexts of config.xml ordered by priority.
#pragma once

class CSoftwareComponentInfo;

class CContextEvaluator {
public:
    CContextEvaluator();
    virtual ~CContextEvaluator();

    // Reads config.xml; true when at least one context was loaded.
    bool InitContextPrioritySet();

    CSoftwareComponentInfo *m_psoftwareComponentInfo;

private:
    CContextEvaluator(const CContextEvaluator &) = delete;
    CContextEvaluator &operator=(const CContextEvaluator &) = delete;
};
