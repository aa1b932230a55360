// Test stand-in for the rollback staging, linked into a test build of the
// engine in place of the real staging library. It records every call in
// "stage_calls.log" and takes its behaviour from "stage.scn" in the working
// folder:
//   ctor-throw N        the constructor throws N (unsigned char)
//   not-initialised N   the constructor returns an object that is not ready,
//                       with TORQ error N
//   result N            doRollbackAndUpdate returns N (default 0)
//   error TEXT          doRollbackAndUpdate sets this error text
#include "staging/RewindexWrapper.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string scenarioValue(const std::string &key)
{
    std::ifstream in("stage.scn");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == key) {
            std::string rest;
            std::getline(words, rest);
            rest.erase(0, rest.find_first_not_of(' '));
            return rest;
        }
    }
    return std::string();
}

void record(const std::string &line)
{
    std::ofstream out("stage_calls.log", std::ios::app);
    out << line << '\n';
}

std::string text(const char *p)
{
    return p == nullptr ? "null" : "'" + std::string(p) + "'";
}

} // namespace

secureMaser::secureMaser() {}

secureMaser::~secureMaser()
{
    record("~secureMaser");
}

int secureMaser::getTORQError()
{
    return errorCode;
}

bool secureMaser::secureMaserInit()
{
    const std::string notReady = scenarioValue("not-initialised");
    if (!notReady.empty()) {
        errorCode = static_cast<unsigned char>(std::stoi(notReady));
        initialized = false;
    } else {
        initialized = true;
    }
    return initialized;
}

// The volume operations are virtual; the stand-in reaches no controller
// volume, so its object answers them as a host without one would.
bool secureMaser::AttachPartition(unsigned short, unsigned short, unsigned short) { return false; }
bool secureMaser::DetachPartition(unsigned short, unsigned short, unsigned short, bool) { return false; }
bool secureMaser::AttachMaserPartition(std::string) { return false; }
bool secureMaser::DetachMaserPartition(std::string) { return false; }
bool secureMaser::getPartDrive(std::string, std::string *) { return false; }
bool secureMaser::getDynPartDrive(const char *, char *) { return false; }
bool secureMaser::mountDynPartition() { return false; }
bool secureMaser::unmountDynPartition() { return true; }
void secureMaser::ESX_RemoveEntries(unsigned short, unsigned short, unsigned short) {}

RewindexWrapper::RewindexWrapper() : updateMethod(0)
{
    record("RewindexWrapper");
    const std::string thrown = scenarioValue("ctor-throw");
    if (!thrown.empty())
        throw static_cast<unsigned char>(std::stoi(thrown));
    secureMaserInit();
}

RewindexWrapper::~RewindexWrapper()
{
    record("~RewindexWrapper");
}

int RewindexWrapper::doRollbackAndUpdate(std::vector<std::string> files, const char *componentType,
                                         const char *updateFile, bool fileList, std::string &errorText,
                                         bool stageAndUpdate, bool usePackageXMLPath, std::string packageXMLPath)
{
    std::sort(files.begin(), files.end());
    std::string joined;
    for (const auto &f : files)
        joined += (joined.empty() ? "" : ",") + f;
    record("doRollbackAndUpdate files=" + joined + " componentType=" + text(componentType) +
           " updateFile=" + text(updateFile) + " fileList=" + std::to_string(fileList) + " error='" + errorText +
           "' stageAndUpdate=" + std::to_string(stageAndUpdate) + " usePackageXMLPath=" +
           std::to_string(usePackageXMLPath) + " packageXMLPath='" + packageXMLPath + "'");
    std::ofstream("rollback_attempt.txt").close();
    errorText = scenarioValue("error");
    const std::string result = scenarioValue("result");
    return result.empty() ? 0 : std::stoi(result);
}
