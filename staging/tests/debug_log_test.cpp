// The staging debug log and the IPMI library binding.
#include <signal.h>

#include <regex>
#include <sstream>

#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace

TEST_F(StagingTest, NoMarkerNoDebugLog)
{
    StartController();
    {
        std::unique_ptr<secureMaser> owned = MakeMaser();
        EXPECT_EQ(2, secureMaser::GetSystemGeneration());
        MASER_LOG("nothing");
    }
    EXPECT_FALSE(std::ifstream("TORQ_DBG.log").good());
}

TEST_F(StagingTest, DebugLogLinesAreAppendedRunAfterRun)
{
    MarkDebugLog();
    StartController();
    for (int run = 0; run < 2; ++run) {
        std::unique_ptr<secureMaser> owned = MakeMaser();
        secureMaser &maser = *owned;
        EXPECT_EQ(1, maser.BeginMaserSessionExtended(1200));
        EXPECT_TRUE(maser.EndMaserSession());
        MASER_LOG("ends in a line feed\n");
    }
    std::vector<std::string> log = lines(DebugLog());
    const std::regex format(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\] : [^/:]+:\d+: .*)");
    int starts = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(log[i]);
        if (log[i].empty() || log[i] == " ")
            continue;
        EXPECT_TRUE(std::regex_match(log[i], format));
        starts += log[i].find(": Debug message logging started.") != std::string::npos;
        if (log[i].find(": ends in a line feed") != std::string::npos) {
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ("", log[i + 1]);
        }
    }
    EXPECT_EQ(2, starts);
}

// The library is released once, when the staging object goes; the start of
// the log says nothing about releasing what was never bound.
TEST_F(StagingTest, LogStartSaysNothingAboutARelease)
{
    MarkDebugLog();
    StartController();
    ReleaseZLQIPMILibrary(); // as in the engine: nothing bound before the staging object
    const std::string release = ": InstallIPMI CPlatformLayer:UninstallMorvi success";
    {
        std::unique_ptr<secureMaser> owned = MakeMaser();
        EXPECT_EQ(std::string::npos, DebugLog().find(release));
    }
    std::string log = DebugLog();
    std::size_t first = log.find(release);
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find(release, first + 1));
    EXPECT_LT(log.find(": Intialization of ZLQ IPMI Library successful"), first);
}

TEST(StagingDebugLog, FileNameOfAPath)
{
    EXPECT_EQ("c.cpp", getFileName("/a/b/c.cpp"));
    EXPECT_EQ("c.cpp", getFileName("c.cpp"));
    EXPECT_EQ("", getFileName("/a/b/"));
}

TEST_F(StagingTest, LibraryIsBoundWithTheStagingConfiguration)
{
    MarkDebugLog();
    NewMaser();
    initializeResult = 274;
    StartController();
    ASSERT_TRUE(library->configuration.has_value());
    const _ZLQIPMIConfiguration &c = *library->configuration;
    EXPECT_EQ(60u, c.PollingInterval);
    EXPECT_EQ(5u, c.PollingCount);
    EXPECT_EQ(5u, c.RetryCount);
    EXPECT_EQ(50u, c.RetryInterval);
    EXPECT_EQ(0u, c.PollingByte);
    EXPECT_EQ(0u, c.PollingStatus);
    EXPECT_EQ(pZLQIPMILibHandle, library);
    EXPECT_EQ(0, ReleaseZLQIPMILibrary());
    EXPECT_EQ(nullptr, pZLQIPMILibHandle);
    EXPECT_EQ(0, ReleaseZLQIPMILibrary());
    std::string log = DebugLog();
    EXPECT_NE(std::string::npos, log.find(": Intialization of ZLQ IPMI Library failed\n"));
    EXPECT_NE(std::string::npos, log.find(": InstallIPMI CPlatformLayer:UninstallMorvi success\n"));
}

TEST_F(StagingTest, InterruptSignalIsIgnored)
{
    CSignalHandler handler;
    EXPECT_TRUE(handler.setupSignalHandlers());
    struct sigaction current {};
    ASSERT_EQ(0, sigaction(SIGINT, nullptr, &current));
    EXPECT_EQ(SIG_IGN, current.sa_handler);
    // The stop handlers it also installs go with a staging object's end;
    // without one they are put back here.
    hostvolumes::RestoreStopHandlers();
}

TEST_F(StagingTest, NewStagingObject)
{
    std::unique_ptr<secureMaser> owned = MakeMaser();
    secureMaser &maser = *owned;
    // Bound to the library, the service type and the host's system learnt
    // (Red Hat is what a system without a known release file counts as).
    EXPECT_TRUE(maser.initialized);
    EXPECT_EQ(2, maser.maserType);
    EXPECT_EQ(hostvolumes::REDHAT, maser.osType);
    EXPECT_FALSE(maser.IsSessionActive());
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_EQ(0x1F, Ascii2Hex("1f"));
    EXPECT_EQ(0, Ascii2Hex("xyz"));
}
