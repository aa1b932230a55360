/*
 * Checks the process-wide logger and the static calls of CPlatformLayer against real files,
 * folders, commands and libraries. A TempFolder serves as the working directory of the tests that
 * touch files, so relative names land in it. The logger outlives a single test, so a test that
 * opens a log first calls ResetForTests and then Initialize, whose opening call answers false even
 * when it succeeds. Some tests then read the log back as text to see which path the platform code
 * took.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "cm_CMBaseUtils/tests/temp_folder.h"

namespace {

using testsupport::readFile;
using testsupport::TempFolder;

// getline drops the newline and adds no empty entry after a final one, so the count equals the
// lines written.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

void touch(const std::string &name, const std::string &content = "")
{
    std::ofstream out(name);
    out << content;
}

} // namespace

// The logger is one per process: its whole life cycle is one test, started
// from a fresh logger.
TEST(DebugLogger, LifeCycleAndLineFormat)
{
    TempFolder folder;
    CLogger *logger = CLogger::GetInstance();
    logger->ResetForTests();
    EXPECT_EQ(logger, CLogger::GetInstance());

    logger->log("src/lost.cpp", 1, "before any file is open");
    EXPECT_FALSE(logger->Initialize("/nonexistent-folder/x.log"));
    EXPECT_FALSE(logger->Initialize("first.log")); // the opening call answers false
    // A file is already open, so the call answers true and opens nothing; the missing second.log
    // shows it.
    EXPECT_TRUE(logger->Initialize("second.log"));
    EXPECT_NE(0, ::access("second.log", F_OK));

    logger->log("/a/b/RVXController.cpp", 42, "Ready");
    logger->log("exactly_twenty_five_c.cpp", 7, "");
    logger->log("/x/a_name_that_is_thirty_chars.cpp", 123456, "long");
    std::ostringstream stream;
    stream << "from a stream";
    logger->log("IEException", 9, stream);
    // Logging a stream empties it. With the log closed, further down, the stream keeps its text.
    EXPECT_TRUE(stream.str().empty());
    const std::string longer(700, 'x'); // longer than the line's own buffer
    logger->log("/long/text.cpp", 5, longer);

    EXPECT_TRUE(logger->CloseHandle());
    logger->log("after.cpp", 1, "after close");
    // After a close the logger stays shut: Initialize answers true without creating a file. Later
    // tests reset the logger before they open another.
    EXPECT_TRUE(logger->Initialize("third.log"));
    EXPECT_NE(0, ::access("third.log", F_OK));
    std::ostringstream untouched;
    untouched << "kept";
    logger->log("after.cpp", 2, untouched);
    EXPECT_EQ("kept", untouched.str());

    std::vector<std::string> got = lines(readFile("first.log"));
    // These are the lines logged between opening and closing; the one before and the two after are
    // dropped.
    ASSERT_EQ(5u, got.size());
    // "[YYYY-MM-DDTHH:MM:SS] " then ": "
    const std::string shape = "[dddd-dd-ddTdd:dd:dd] : ";
    for (const std::string &line : got) {
        // Stops the test on a short line, since the loop below indexes up to the length of the
        // shape.
        ASSERT_GE(line.size(), shape.size());
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == 'd')
                EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
            else
                EXPECT_EQ(shape[i], line[i]) << line;
        }
    }
    // Position 22 is the colon after the time stamp. The name is set right in 25 columns, so the
    // 17 characters of RVXController.cpp get 8 spaces, and the number is set right in 5. Longer
    // names and numbers widen the line instead of being cut.
    EXPECT_EQ(":         RVXController.cpp:   42: Ready", got[0].substr(22));
    EXPECT_EQ(": exactly_twenty_five_c.cpp:    7: ", got[1].substr(22));
    EXPECT_EQ(": a_name_that_is_thirty_chars.cpp:123456: long", got[2].substr(22));
    EXPECT_EQ(":               IEException:    9: from a stream", got[3].substr(22));
    EXPECT_EQ(":                  text.cpp:    5: " + longer, got[4].substr(22));
}

TEST(DebugLogger, RefusesSymbolicLinkAsLogFile)
{
    TempFolder folder;
    touch("target.txt", "keep me");
    ASSERT_EQ(0, ::symlink("target.txt", "debug_inv.log"));
    CLogger::GetInstance()->ResetForTests();
    // False is also what a successful first opening answers, so the target's text is checked too:
    // opening through the link with truncation would empty it.
    EXPECT_FALSE(CLogger::GetInstance()->Initialize("debug_inv.log"));
    EXPECT_EQ("keep me", readFile("target.txt"));
}

TEST(DebugLogger, FileNameIsTextAfterLastSlash)
{
    EXPECT_EQ("c.cpp", CLogger::getFileName("/a/b/c.cpp"));
    EXPECT_EQ("plain", CLogger::getFileName("plain"));
    EXPECT_EQ("", CLogger::getFileName("dir/"));
}

TEST(PlatformLayer, FacadeCreatesOneImplementation)
{
    IPlatformImpl *first = CPlatformLayer::GetPlatform();
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(first, CPlatformLayer::GetPlatform());
}

TEST(PlatformLayer, CommandsReturnRawWaitStatus)
{
    EXPECT_EQ(0, CPlatformLayer::ExecuteCmd("true", false, 300000));
    // A wait status keeps the exit code in its second byte, so exit 1 reads as 256 and exit 3 as
    // 768.
    EXPECT_EQ(256, CPlatformLayer::ExecuteCmd("exit 1", false, 0));
    EXPECT_EQ(3 * 256, CPlatformLayer::ExecuteCmd("exit 3", true, 0));
}

TEST(PlatformLayer, LibraryLoading)
{
    TempFolder folder;
    CLogger::GetInstance()->ResetForTests();
    ASSERT_FALSE(CLogger::GetInstance()->Initialize("lib.log"));
    EXPECT_EQ(nullptr, CPlatformLayer::Load_Library("/nonexistent/x.so"));
    EXPECT_EQ(nullptr, CPlatformLayer::Load_Library("libdefinitely-not-here-xyz.so"));
    EXPECT_EQ(nullptr, CPlatformLayer::GetProcAddress(nullptr, "anything"));
    CPlatformLayer::FreeLibrary(nullptr);

    LIBHANDLE libc = CPlatformLayer::Load_Library("libc.so.6");
    ASSERT_NE(nullptr, libc);
    EXPECT_NE(nullptr, CPlatformLayer::GetProcAddress(libc, "strlen"));
    EXPECT_EQ(nullptr, CPlatformLayer::GetProcAddress(libc, "no_such_symbol_here"));
    CPlatformLayer::FreeLibrary(libc);

    std::string log = readFile("lib.log");
    EXPECT_NE(std::string::npos, log.find("CLinuxImpl::IsFileExistsAbs() File name /nonexistent/x.so doesnt exist"));
    // A bare name goes to the loader without an existence test.
    EXPECT_EQ(std::string::npos, log.find("libdefinitely-not-here-xyz.so"));
}

TEST(PlatformLayer, DirectoriesEndWithSlash)
{
    TempFolder folder;
    EXPECT_EQ(folder.path() + "/", CPlatformLayer::getCurrentDirectory());
    std::string exeDir = CPlatformLayer::getCurrentProcessDirectory();
    ASSERT_FALSE(exeDir.empty());
    EXPECT_EQ('/', exeDir.back());
    char self[4096] = {};
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(0u, std::string(self).find(exeDir));

    EXPECT_FALSE(CPlatformLayer::setCurrentDirectory(folder.path() + "/missing"));
    EXPECT_EQ(folder.path() + "/", CPlatformLayer::getCurrentDirectory());
    ::mkdir("sub", 0755);
    EXPECT_TRUE(CPlatformLayer::setCurrentDirectory("sub"));
    EXPECT_EQ(folder.path() + "/sub/", CPlatformLayer::getCurrentDirectory());
}

TEST(PlatformLayer, FolderListing)
{
    TempFolder folder;
    ::mkdir("a", 0755);
    touch("a/x");
    touch("a/.hidden");
    ::mkdir("a/sub", 0755);
    std::string name = folder.path() + "/a";
    std::vector<std::string> full = CPlatformLayer::GetFileList(name);
    // The order of directory entries is unspecified, hence the sort. Hidden files and subfolders
    // are listed, while \".\" and \"..\" are left out.
    std::sort(full.begin(), full.end());
    EXPECT_EQ((std::vector<std::string>{name + "/.hidden", name + "/sub", name + "/x"}), full);
    std::vector<std::string> names = CPlatformLayer::GetFileListName(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".hidden", "sub", "x"}), names);
    std::string slash = name + "/";
    // A slash is added without regard to one already there, hence the double slash. After sorting,
    // x comes last, behind .hidden and sub.
    EXPECT_EQ(name + "//x", [&] {
        std::vector<std::string> list = CPlatformLayer::GetFileList(slash);
        std::sort(list.begin(), list.end());
        return list.back();
    }());
    std::string missing = folder.path() + "/none";
    EXPECT_TRUE(CPlatformLayer::GetFileList(missing).empty());
}

TEST(PlatformLayer, FileExistenceTests)
{
    TempFolder folder;
    CLogger::GetInstance()->ResetForTests();
    ASSERT_FALSE(CLogger::GetInstance()->Initialize("exists.log"));
    touch("a.xml");
    EXPECT_TRUE(CPlatformLayer::IsFileExits("a.xml"));
    EXPECT_FALSE(CPlatformLayer::IsFileExits("b.xml"));
    EXPECT_TRUE(CPlatformLayer::IsFileExistsAbs(folder.path()));
    EXPECT_FALSE(CPlatformLayer::IsFileExistsAbs(folder.path() + "/b.xml"));
    std::string log = readFile("exists.log");
    // The name was given relative, but the log shows it with the current directory in front.
    EXPECT_NE(std::string::npos, log.find("CLinuxImpl::IsFileExits() File name " + folder.path() + "/a.xml exist"));
    EXPECT_NE(std::string::npos,
              log.find("CLinuxImpl::IsFileExits() File name " + folder.path() + "/b.xml doesnt exist"));
    EXPECT_NE(std::string::npos,
              log.find("CLinuxImpl::IsFileExistsAbs() File name " + folder.path() + "/b.xml doesnt exist"));
}

TEST(PlatformLayer, DebugMarkerIsCreatedEmptyAndNeverThroughALink)
{
    TempFolder folder;
    touch("zelpdebuglog", "old content");
    EXPECT_TRUE(CPlatformLayer::CreateEmptyZELPDebuLogFile());
    EXPECT_EQ("", readFile("zelpdebuglog"));
    ::unlink("zelpdebuglog");
    EXPECT_TRUE(CPlatformLayer::CreateEmptyZELPDebuLogFile());
    EXPECT_EQ(0, ::access("zelpdebuglog", F_OK));

    ::unlink("zelpdebuglog");
    touch("victim", "precious");
    ASSERT_EQ(0, ::symlink("victim", "zelpdebuglog"));
    // The marker's old content is dropped when it is a plain file, as above; through a link that
    // would empty the victim, so the call must fail and leave the text as it was.
    EXPECT_FALSE(CPlatformLayer::CreateEmptyZELPDebuLogFile());
    EXPECT_EQ("precious", readFile("victim"));
}

TEST(PlatformLayer, ShellQuoting)
{
    EXPECT_EQ("'/tmp/x/'", ShellQuote("/tmp/x/"));
    // Inside single quotes the shell expands nothing, but a single quote ends them. An embedded
    // one is therefore written as a closing quote, an escaped quote and an opening quote.
    EXPECT_EQ("'/a b/it'\\''s $(x)/'", ShellQuote("/a b/it's $(x)/"));
    TempFolder folder;
    // If the quoting let the substitution through, the shell would run touch and leave a file
    // named pwned in the current folder, which the last check looks for.
    std::string odd = folder.path() + "/we ird $(touch pwned) 'q'";
    ::mkdir(odd.c_str(), 0755);
    EXPECT_EQ(0, CPlatformLayer::ExecuteCmd("test -d " + ShellQuote(odd), false, 0));
    EXPECT_NE(0, ::access("pwned", F_OK));
}
