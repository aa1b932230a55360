/*
 * Checks the parts of the engine that need no device: command line, string helpers, exit status,
 * package and context data, the log and the process start. Most tests are tables of input and
 * expected result, run through one loop whose failure message names the row. Command lines go
 * through parse(), which captures standard output to see whether the usage text was printed. Tests
 * that read or write files by relative name first make a TempFolder, so that a file such as the
 * debug marker cannot reach another test. The start-up test changes signal and descriptor state of
 * the whole process and puts the SIGPIPE handling back at its end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "engine/CommandLineParser.h"
#include "engine/ContextEvaluator.h"
#include "engine/DeviceInfoManager.h"
#include "engine/IEException.h"
#include "engine/RVXController.h"
#include "engine/RVXCoreMain.h"
#include "engine/stringutils.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "cm_CMBaseUtils/tests/temp_folder.h"

namespace {

using testsupport::readFile;
using testsupport::TempFolder;
using testsupport::writeFile;

bool exists(const std::string &name)
{
    return ::access(name.c_str(), F_OK) == 0;
}

// The parser is kept beside its return value because its getters are checked after a failed parse
// too.
struct ParseResult {
    bool ok;
    std::string usage;
    CCommandLineParser parser;
};

// Takes args by value, since the parser gets writable pointers into these strings.
void parse(ParseResult &result, std::vector<std::string> args)
{
    std::vector<char *> argv;
    // The program name must go in before any pointer is taken, because the insertion moves the
    // strings.
    args.insert(args.begin(), "./Runvex.bin");
    for (std::string &a : args)
        argv.push_back(a.data());
    // Ends argv with a null pointer, as for main; the count passed below leaves it out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    result.ok = result.parser.parseCLI(static_cast<int>(args.size()), argv.data());
    result.usage = testing::internal::GetCapturedStdout();
}

// A command line as one text, for the failure messages of a case table.
std::string joinedArgs(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &a : args)
        text += a + " ";
    return text;
}

} // namespace

// Options are read from left to right, and what was read before a stop or an error stays in force.
// "-h" ends the reading: in "-u -h -o u.xml" the update flag is set, but the output name is still
// empty and the marker file is not applied.
TEST(CommandLine, OptionTable)
{
    // The debug name depends on the action known so far. "-i -d" gives "debug_inv.log", while "-d
    // -i" gives an empty name because no action has been seen yet. "-o" takes the next word
    // whatever it is, so "-o -i" names the file "-i", and without a next word it is an error.
    struct Case {
        std::vector<std::string> args;
        bool marker;
        bool ok, usage;
        std::string output;
        bool debug;
        std::string debugName;
        bool update;
    } cases[] = {
        {{}, false, false, true, "", false, "debug.log", false},
        {{"-i", "-o", "inv.xml"}, false, true, false, "inv.xml", false, "debug.log", false},
        {{"-i", "-o", "inv.xml"}, true, true, false, "inv.xml", true, "debug_inv.log", false},
        {{"-u", "-f", "-o", "update.xml"}, true, true, false, "update.xml", true, "debug_update.log", true},
        {{"-o", "x.xml"}, true, true, false, "x.xml", true, "", false},
        {{"-i", "-o"}, false, false, true, "", false, "debug.log", false},
        {{"-o", "-i"}, false, true, false, "-i", false, "debug.log", false},
        {{"-i", "-x"}, false, false, true, "", false, "debug.log", false},
        {{"-s", "folder"}, false, false, true, "", false, "debug.log", false},
        {{"-debug"}, false, false, true, "", false, "debug.log", false},
        {{"-I"}, false, false, true, "", false, "debug.log", false},
        {{"-i", "-d"}, false, true, false, "", true, "debug_inv.log", false},
        {{"-d", "-i"}, false, true, false, "", true, "", false},
        {{"-u", "-d", "my.log", "-o", "u.xml"}, false, true, false, "u.xml", true, "my.log", true},
        {{"-d", "-u"}, false, true, false, "", true, "", true},
        {{"-h"}, false, true, true, "", false, "debug.log", false},
        {{"-u", "-h", "-o", "u.xml"}, true, true, true, "", false, "debug.log", true},
        {{"-d", "-h"}, false, true, true, "", true, "", false},
        {{"-h", "-d"}, false, true, true, "", false, "debug.log", false},
        {{"-f", "-v", "-i"}, false, true, false, "", false, "debug.log", false},
    };
    for (const Case &c : cases) {
        TempFolder folder;
        // An empty marker file turns debug on without "-d", provided that the parse reaches its
        // end.
        if (c.marker)
            writeFile("zelpdebuglog", "");
        ParseResult r;
        parse(r, c.args);
        const std::string label = joinedArgs(c.args);
        EXPECT_EQ(c.ok, r.ok) << label;
        EXPECT_EQ(c.usage, !r.usage.empty()) << label;
        EXPECT_EQ(c.output, r.parser.getOutputFileName()) << label;
        EXPECT_EQ(c.debug, r.parser.isDebug()) << label;
        EXPECT_EQ(c.debugName, r.parser.getDebugFilename()) << label;
        EXPECT_EQ(c.update, r.parser.isUpdate()) << label;
    }
}

// "-su=LIST", the selective update the package program appends to the
// update command: the names of LIST in order, empty ones dropped, the last
// such option wins; spelt otherwise it is an unknown option.
TEST(CommandLine, SelectiveUpdateList)
{
    // "-su=" makes the update selective with no names, which is different from leaving the option
    // out. Callers must therefore ask isSelectiveUpdate() and not judge by an empty list.
    struct Case {
        std::vector<std::string> args;
        bool ok, selective;
        std::vector<std::string> names;
    } cases[] = {
        {{"-u", "-o", "update.xml", "-su=backplane.demo.1"}, true, true, {"backplane.demo.1"}},
        {{"-u", "-su=a.1,B.2", "-o", "u.xml"}, true, true, {"a.1", "B.2"}},
        {{"-u", "-su=,a,,b,"}, true, true, {"a", "b"}},
        {{"-u", "-su="}, true, true, {}},
        {{"-u", "-su=a", "-su=b"}, true, true, {"b"}},
        {{"-u", "-o", "update.xml"}, true, false, {}},
        {{"-u", "-SU=a"}, false, false, {}},
        {{"-u", "-su", "a"}, false, false, {}},
    };
    for (const Case &c : cases) {
        TempFolder folder;
        ParseResult r;
        parse(r, c.args);
        const std::string label = joinedArgs(c.args);
        EXPECT_EQ(c.ok, r.ok) << label;
        EXPECT_EQ(c.selective, r.parser.isSelectiveUpdate()) << label;
        EXPECT_EQ(c.names, r.parser.getSelectedDevices()) << label;
    }
}

// "-d" empties an existing marker as soon as it is read. The unknown "-x" after it makes the parse
// fail, but the marker is not removed again.
TEST(CommandLine, DebugOptionCreatesMarkerThatStays)
{
    TempFolder folder;
    writeFile("zelpdebuglog", "content");
    ParseResult r;
    parse(r, {"-i", "-d", "-x"});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(exists("zelpdebuglog"));
    EXPECT_EQ("", readFile("zelpdebuglog"));
}

// The length is checked as well as the golden file, so a change to the usage text needs both
// updated.
TEST(CommandLine, UsageTextIsExact)
{
    ParseResult r;
    parse(r, {});
    EXPECT_EQ(381u, r.usage.size());
    EXPECT_EQ(readFile(std::string(CORVANE_SOURCE_DIR) + "/engine/tests/golden/usage.txt"), r.usage);
}

TEST(StringUtils, Tables)
{
    EXPECT_EQ("1f53", CStringUtils::toLowerCase("1F53"));
    // Only ASCII letters change. The two-byte UTF-8 letters around the T must come through byte
    // for byte.
    EXPECT_EQ("\xC3\x89t\xC3\xA9 abc", CStringUtils::toLowerCase("\xC3\x89T\xC3\xA9 ABC"));
    struct Trim {
        const char *in, *out;
    } trims[] = {{"  ab c ", "ab c"}, {"x", "x"}, {"   ", "  "}, {"\t", "\t"}, {"", ""}, {"\n a\r\n", "a"}};
    for (const Trim &t : trims)
        EXPECT_EQ(t.out, CStringUtils::trim_string(t.in)) << "[" << t.in << "]";
    // Reading stops at the first character that is not a hex digit, so "12zz" gives 0x12 = 18 and
    // "z1" gives 0. Leading blanks and a 0x prefix are skipped, and a value too large for 64 bits
    // ends at the maximum.
    struct Hex {
        const char *in;
        std::uint64_t out;
    } hexes[] = {{"1f53", 8019},  {"0x00A0", 160}, {"12zz", 18},  {"z1", 0},
                 {"  ff", 255},   {"0XfF", 255},   {"", 0},       {"ffffffffffffffffff", UINT64_MAX}};
    for (const Hex &h : hexes)
        EXPECT_EQ(h.out, CStringUtils::Hex2Dec(h.in)) << h.in;
}

// Of the statuses 2 and 88 the later one wins: {0, 2, 88} gives 88 and {88, 2} gives 2. Any other
// value except 0 makes the result 1 wherever it stands, as the 5 does in {2, 5, 88}. An empty list
// counts as success.
TEST(Controller, ExitStatusRule)
{
    struct Case {
        std::vector<int> statuses;
        int exit;
    } cases[] = {{{0, 2, 88}, 88}, {{88, 2}, 2}, {{2, 5, 88}, 1}, {{0, 0}, 0}, {{}, 0}, {{88, 88}, 88}, {{-1}, 1}};
    TempFolder folder;
    CIEController controller;
    for (const Case &c : cases) {
        // Sized once at the start, so the pointers collected below stay valid; the list owns
        // nothing.
        std::vector<CDeviceInfo> records(c.statuses.size());
        std::vector<CDeviceInfo *> list;
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].setUpdateStatus(c.statuses[i]);
            list.push_back(&records[i]);
        }
        EXPECT_EQ(c.exit, controller.setExecutionStatus(list));
    }
}

TEST(Controller, InvalidActionLeavesNoExecutor)
{
    TempFolder folder;
    CIEController controller;
    EXPECT_TRUE(controller.InitDeviceAction(INVENTORY_ACTION, ""));
    // The cast makes an action value that has no executor, which must be refused by the return
    // value.
    EXPECT_FALSE(controller.InitDeviceAction(static_cast<eActionType>(7), ""));
}

// The package's type overwrites what a record had, so "APAC" becomes "FRMW". A package without a
// type clears it too, and an empty list is accepted. The records live on the stack, so the manager
// must not delete them.
TEST(ComponentTypes, EveryRecordGetsThePackageType)
{
    TempFolder folder;
    writeFile("package.xml", "<SoftwareComponent><ComponentType value=\"FRMW\"/></SoftwareComponent>");
    CDeviceInfoManager manager;
    CDeviceInfo a, b;
    a.setComponentType("APAC");
    manager.SetBasicDeviceInfo({&a, &b});
    EXPECT_EQ("FRMW", a.getComponentType());
    EXPECT_EQ("FRMW", b.getComponentType());
    manager.SetBasicDeviceInfo({});

    writeFile("package.xml", "<SoftwareComponent/>");
    manager.SetBasicDeviceInfo({&a});
    EXPECT_EQ("", a.getComponentType());
}

TEST(ContextPriorities, EvaluatorLoadsConfig)
{
    TempFolder folder;
    CContextEvaluator missing;
    EXPECT_FALSE(missing.InitContextPrioritySet());

    // The contexts stand in the file with priority 5 before 2. The map is keyed by priority, so
    // walking it gives A first and then B.
    writeFile("config.xml", "<CONTEXT><CONTEXT_TYPE name=\"B\"><Priority value=\"5\"/></CONTEXT_TYPE>"
                            "<CONTEXT_TYPE name=\"A\"><Priority value=\"2\"/></CONTEXT_TYPE></CONTEXT>");
    CContextEvaluator evaluator;
    ASSERT_TRUE(evaluator.InitContextPrioritySet());
    ASSERT_NE(nullptr, evaluator.m_psoftwareComponentInfo);
    const ContextMap &map = evaluator.m_psoftwareComponentInfo->m_mapContextList;
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ("A", map.begin()->second.contextName);
    EXPECT_EQ(5u, map.rbegin()->first);
}

TEST(EngineException, LogEntry)
{
    TempFolder folder;
    ASSERT_FALSE(CLogger::GetInstance()->Initialize("exception.log"));
    // The third argument is logged before the second, which makes "badx". With a null second
    // argument the entry holds the third alone.
    CIEException("f", "x", "bad").LogException();
    CIEException("f", nullptr, "half").LogException();
    std::string log = readFile("exception.log");
    EXPECT_NE(std::string::npos, log.find(":               IEException:"));
    EXPECT_NE(std::string::npos, log.find(": IE Exception Caught :badx\nFunction: f\n\n"));
    EXPECT_NE(std::string::npos, log.find(": IE Exception Caught :half\n"));
}

// The copy goes line by line: the carriage return survives, and a last line without an end gets
// one. A missing source must not leave an empty file in the target folder.
TEST(DebugLogCopy, ValidateAndCopy)
{
    TempFolder folder;
    ::mkdir("dest", 0755);
    writeFile("two.txt", "one\r\ntwo");
    EXPECT_TRUE(ValidateAndCopy("two.txt", "dest"));
    EXPECT_EQ("one\r\ntwo\n", readFile("dest/two.txt"));
    EXPECT_FALSE(ValidateAndCopy("none.txt", "dest"));
    EXPECT_FALSE(exists("dest/none.txt"));
    EXPECT_FALSE(ValidateAndCopy("two.txt", "no-such-folder"));
    EXPECT_EQ(0, CopyDebugLogs());
    EXPECT_FALSE(IsWinPE());
    EXPECT_EQ("", GetSupportLogsPath());
}

// Inherited descriptors stay open in the engine but reach none of the
// commands it runs; a write to a closed pipe is an error, not the end.
TEST(EngineStart, InheritedDescriptorsStayButAreNotPassedOn)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Makes sure that pipe() left the flag clear, or the check after the call would prove nothing.
    ASSERT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    PrepareEngineProcess();
    for (int fd : fds) {
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "still open";
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    // Commands started by the engine still need their standard input and output.
    EXPECT_EQ(::fcntl(1, F_GETFD) & FD_CLOEXEC, 0) << "standard descriptors are left alone";
    ::close(fds[0]);
    // The read end is closed, so this write raises SIGPIPE. With the default handling it would end
    // the test program; EPIPE comes back only because PrepareEngineProcess changed that.
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
    ::signal(SIGPIPE, SIG_DFL);
}
