// What the engine uses of the rollback staging: the staging object's base
// class secureMaser and the rollback staging driver RewindexWrapper.
#pragma once

#include <string>
#include <vector>

#include "staging/SecureMaser.h"

class RewindexWrapper : public secureMaser {
public:
    // Throws the TORQ error number (unsigned char) when the staging object
    // cannot be made ready. A constructor that returns leaves the object
    // initialised.
    RewindexWrapper();
    virtual ~RewindexWrapper();

    // Stages the listed payload files as the controller's rollback copy.
    // 0 on success; 20 without a partition service; 69 when the update
    // service does not become ready; -1 for an empty list or an unsupported
    // server; otherwise a TORQ error number.
    int doRollbackAndUpdate(std::vector<std::string> vecPayloadFiles, const char *pComponentType,
                            const char *pUpdateFile, bool bFileList, std::string &strErrorMsg, bool bStageAndUpdate,
                            bool bUsePackageXMLPath, std::string strPackageXMLPath);

private:
    int m_stagingMode;
};
