/*
 * Turns argv into flags, file names and a device list that the getters hand out afterwards.
 * parseCLI walks the arguments with m_nArgIndex, which starts at 1 to skip the program name and is
 * not reset, so a parser object serves one command line. Each branch moves the index past what it
 * consumed; a refusal leaves it on the offending argument for stoppedAt.
 */
#include "engine/CommandLineParser.h"

#include <cstdio>
#include <cstring>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"

namespace {
const char kUsageText[] = "\n"
                          "Usage: -h\n"
                          "\tProvides detailed help information\n"
                          "\n"
                          "Usage: -i [-o <output filename>] [-debug]\n"
                          "\tProvides inventory information of all identified devices.\n"
                          "\t-o Specifies the output filename.\n"
                          "\t-d Specifies to create a debug log file.\n"
                          "\n"
                          "Usage: -u [-s <image folder>] [-f] [-o <output filename>] [-debug [filename]]\n"
                          "==========================================================================="
                          "\n";
const char kSelectiveUpdateOption[] = "-su=";

// The entries of a "-su=" list, in order; empty entries name no device.
std::vector<std::string> splitDeviceList(const std::string &list)
{
    std::vector<std::string> entries;
    // For "a,,b" the commas at 1 and 2 give "a", then an empty range that is skipped, then "b" up
    // to the end. The last step sets start to size + 1, which ends the loop; an empty list yields
    // no entries.
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma > start)
            entries.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return entries;
}
} // namespace

CCommandLineParser::CCommandLineParser()
    : m_strDebugFileName("debug.log"), m_bForce(false), m_bDebug(false), m_bInventory(false), m_bUpdate(false),
      m_bVerify(false), m_nArgIndex(1)
{
}

CCommandLineParser::~CCommandLineParser() {}

void CCommandLineParser::printUsage()
{
    // The array size includes the terminating null, which must not be written.
    std::fwrite(kUsageText, 1, sizeof kUsageText - 1, stdout);
    std::fflush(stdout);
}

bool CCommandLineParser::parseCLI(int argc, char **argv)
{
    if (argc <= 1 || argv == nullptr) {
        printUsage();
        return false;
    }
    // Holds the log name of the mode option seen last, so order matters: "-d" picks up the name
    // set before it.
    std::string candidate;
    while (m_nArgIndex < argc) {
        const char *raw = argv[m_nArgIndex];
        std::string argument = raw != nullptr ? raw : "";
        if (argument == "-u") {
            m_bUpdate = true;
            candidate = "debug_update.log";
            ++m_nArgIndex;
        } else if (argument == "-i") {
            m_bInventory = true;
            candidate = "debug_inv.log";
            ++m_nArgIndex;
        } else if (argument == "-o") {
            if (m_nArgIndex + 1 >= argc) {
                printUsage();
                return false;
            }
            const char *name = argv[m_nArgIndex + 1];
            m_strOutputFileName = name != nullptr ? name : "";
            m_nArgIndex += 2;
        } else if (argument == "-f") {
            m_bForce = true;
            ++m_nArgIndex;
        } else if (argument == "-d") {
            CPlatformLayer::CreateEmptyZELPDebuLogFile();
            m_strDebugFileName = candidate;
            m_bDebug = true;
            ++m_nArgIndex;
            if (m_nArgIndex >= argc)
                return true;
            const char *next = argv[m_nArgIndex];
            // A word after "-d" replaces the default log name, so "-i -d trace.log" logs to
            // trace.log. Anything starting with "-" is left for the next pass as an option.
            if (next != nullptr && next[0] != '-') {
                m_strDebugFileName = next;
                ++m_nArgIndex;
            }
        } else if (argument == "-v") {
            m_bVerify = true;
            ++m_nArgIndex;
        } else if (argument.rfind(kSelectiveUpdateOption, 0) == 0) {
            m_bSelectiveUpdate = true;
            // Cutting the 4 prefix characters turns "-su=A,B" into "A,B". A repeated option
            // replaces the earlier list.
            m_vSelectedDevices = splitDeviceList(argument.substr(sizeof kSelectiveUpdateOption - 1));
            ++m_nArgIndex;
        } else if (argument == "-h") {
            printUsage();
            return true;
        } else {
            printUsage();
            return false;
        }
    }
    if (m_bDebug)
        return true;
    // The presence of this file switches debugging on without "-d"; a name chosen through "-d" has
    // already returned above.
    if (CPlatformLayer::IsFileExits(strEnableLogFileName)) {
        m_strDebugFileName = candidate;
        m_bDebug = true;
    }
    return true;
}
