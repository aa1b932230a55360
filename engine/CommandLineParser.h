// Command line of the engine.
#pragma once

#include <string>
#include <vector>

class CCommandLineParser {
public:
    CCommandLineParser();
    virtual ~CCommandLineParser();

    // Parses the command line once; false means the run ends with status 1.
    bool parseCLI(int argc, char **argv);
    void printUsage();

    std::string getDebugFilename() const { return m_strDebugFileName; }
    std::string getOutputFileName() const { return m_strOutputFileName; }
    bool isForceMode() const { return m_bForce; }
    bool isDebug() const { return m_bDebug; }
    bool isInventory() const { return m_bInventory; }
    bool isUpdate() const { return m_bUpdate; }
    bool isVerify() const { return m_bVerify; }
    // "-su=LIST": the update is limited to the devices whose FQDD LIST
    // names (entries separated by ","; the package program appends it to
    // the update command for its own "-su=").
    bool isSelectiveUpdate() const { return m_bSelectiveUpdate; }
    const std::vector<std::string> &getSelectedDevices() const { return m_vSelectedDevices; }
    // Where parseCLI stopped: on a refused command line, the index in argv
    // of the argument it refused (an unknown one, or "-o" without a file
    // name after it); argc when it was given none.
    int stoppedAt() const { return m_nArgIndex; }

private:
    std::string m_strDebugFileName;
    std::string m_strOutputFileName;
    bool m_bForce;
    bool m_bDebug;
    bool m_bInventory;
    bool m_bUpdate;
    bool m_bVerify;
    int m_nArgIndex;
    bool m_bSelectiveUpdate = false;
    std::vector<std::string> m_vSelectedDevices;
};
