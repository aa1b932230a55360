/*
 * Drives the static ZLQLogger through its life cycle and compares what lands in the user log, the
 * internal log and standard error, often byte for byte. That works because the fixture pins the
 * clock and the time zone and gives each test its own scratch folder, so a line head is fully
 * predictable. A test builds options, calls Initialize, logs, then reads the files back while the
 * logger is still open or after Terminate. The logger's streams are shared by the whole process,
 * so the fixture closes them after each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/scratch_folder.h"
#include "zlq/zlq_logger.h"
#include "zlq/zlq_time.h"

namespace fs = std::filesystem;

namespace {

// Takes a std::string so that joined paths can be passed, but goes through c_str(), so text after
// a zero byte would be lost.
ZLQString U8(const std::string &text)
{
    return ZLQString(text.c_str(), ZLQString::ZLQ_ENCODING_UTF8);
}

uint64_t FixedClock()
{
    return 1704467220; // 5 January 2024 15:07:00 UTC
}

class ZLQLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Setting TZ has no sure effect on the C library until tzset() runs, so the pair stays
        // together. With UTC0 the fixed clock prints as 03:07PM on any machine.
        setenv("TZ", "UTC0", 1);
        tzset();
        zlq::SetClockSource(&FixedClock);
    }
    void TearDown() override
    {
        // Runs even when an ASSERT ended the test early, so no open stream reaches the next test.
        // It also comes before mFolder is destroyed, so the log files are closed by then.
        ZLQLogger::Terminate();
        zlq::SetClockSource(nullptr);
    }
    // The threshold is the one setting that varies between tests; a test that needs another path
    // or name changes the returned copy before Initialize.
    ZLQLoggingOptions Options(int shown)
    {
        ZLQLoggingOptions options;
        options.SetApplicationName(U8("ZLQIPMILibrary"));
        options.SetNumberOfSupportedLevels(5);
        options.SetNumberOfLevelsToShowInUserLog(shown);
        options.SetUserLogFile(ZLQFile(U8(User())));
        options.SetInternalLogFile(ZLQFile(U8(Internal())));
        return options;
    }
    std::string User() const { return mDir + "/zlqipmi.log"; }
    std::string Internal() const { return mDir + "/zlqipmi_internal.log"; }
    // A file that does not exist also reads as an empty string. Where the difference matters, the
    // tests ask fs::exists as well.
    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The message goes in as an argument to "%s", so a percent sign in it would not be taken as a
    // format. The fixed function, file and line number let callers spell out the expected head.
    static void LogAt(int level, const char *message)
    {
        ZLQLogger::Log(U8("Fn"), U8("src.cpp"), 9, level, "%s", message);
    }
    // Must stay declared before mDir, whose initialiser reads it; members are initialised in order
    // of declaration.
    testsupport::ScratchFolder mFolder{"zlq-logger-test-"};
    std::string mDir = mFolder.str();
};

// The function name is padded with blanks to 40 columns (30 characters plus 10) and the file name
// below to 30 (29 plus 1). The same widths explain the 38 and 23 blanks after "Fn" and "src.cpp"
// in later tests.
const std::string kFn40 = "ZLQIPMISession::ProcessCommand" + std::string(10, ' ');
const std::string kFile30 = "zlq/ipmi/zlq_ipmi_session.cpp" + std::string(1, ' ');

TEST_F(ZLQLoggerTest, WritesTheExactLineHeads)
{
    ASSERT_TRUE(ZLQLogger::Initialize(Options(6)));
    ZLQLogger::Log(U8("ZLQIPMISession::ProcessCommand"), U8("zlq/ipmi/zlq_ipmi_session.cpp"), 7, ZLQ_LOG_INFO,
                   "request %d of %s", 3, "five");
    const std::string tail = kFn40 + "() " + kFile30;
    // The two logs differ in the line number alone: the internal log pads it to three columns (":
    // 7"), the user log does not (":7").
    EXPECT_EQ(Read(Internal()), "ZLQIPMILibrary INFO  : 1/5/2024 03:07PM " + tail + ":  7 request 3 of five\n");
    EXPECT_EQ(Read(User()), "ZLQIPMILibrary INFO  : 1/5/2024 03:07PM " + tail + ":7 request 3 of five\n");

    // Long texts are not cut; wide line numbers are not cut either.
    ZLQLogger::Log(U8("F"), U8("f.cpp"), 12345, ZLQ_LOG_ERROR, "x\n");
    const std::string internal = Read(Internal());
    EXPECT_NE(internal.find("ZLQIPMILibrary ERROR : 1/5/2024 03:07PM F" + std::string(39, ' ') + "() f.cpp"
                            + std::string(25, ' ') + ":12345 x\n"),
              std::string::npos);
    EXPECT_EQ(internal.find("x\n\n"), std::string::npos); // no second newline
    // The newline rule looks at the format, not at the text it produced.
    ZLQLogger::Log(U8("F"), U8("f.cpp"), 1, ZLQ_LOG_ERROR, "%s", "y\n");
    // The format "%s" does not end in a newline, so the logger adds one after the newline that
    // came with the argument, which gives two.
    EXPECT_NE(Read(Internal()).find(" y\n\n"), std::string::npos);
}

TEST_F(ZLQLoggerTest, RoutesLevelsToTheUserLog)
{
    // A level reaches the user log when it is not above the threshold. With 3, levels 0 to 3
    // appear there, while 4 and 6 go to the internal log alone.
    struct Case {
        int shown;
        std::vector<int> inUserLog;
    };
    const Case cases[] = {
        {6, {0, 1, 2, 3, 4, 6}},
        {3, {0, 1, 2, 3}},
        {4, {0, 1, 2, 3, 4}},
    };
    for (const Case &c : cases) {
        // The logger appends, so lines of the previous threshold would still be there. Removing a
        // file that does not exist yet, as in the first round, is no error.
        fs::remove(User());
        fs::remove(Internal());
        ASSERT_TRUE(ZLQLogger::Initialize(Options(c.shown)));
        for (int level = 0; level <= 6; ++level) {
            if (level == ZLQ_LOG_TRACE)
                continue; // would move the user log to standard error
            LogAt(level, ("level " + std::to_string(level)).c_str());
        }
        std::string expected;
        for (int level : c.inUserLog) {
            // Indexed by level number; each name is padded to five characters so that the colons
            // line up.
            static const char *names[] = {"NONE ", "FATAL", "ERROR", "WARN ", "INFO ", "TRACE", "DEBUG"};
            expected += std::string("ZLQIPMILibrary ") + names[level] + " : 1/5/2024 03:07PM Fn" + std::string(38, ' ')
                        + "() src.cpp" + std::string(23, ' ') + ":9 level " + std::to_string(level) + "\n";
        }
        EXPECT_EQ(Read(User()), expected) << "threshold " << c.shown;
        std::istringstream internal(Read(Internal()));
        int lines = 0;
        for (std::string line; std::getline(internal, line);)
            ++lines;
        // Levels 0 to 6 without the skipped trace level make six lines, whatever the threshold,
        // because the internal log is not filtered by it.
        EXPECT_EQ(lines, 6) << "threshold " << c.shown;
        // Needed before the next round: Initialize keeps streams that are already open, so without
        // this the next case would go on writing to the removed files.
        ZLQLogger::Terminate();
    }
}

TEST_F(ZLQLoggerTest, TraceLinesMoveTheUserLogToStandardError)
{
    // At threshold 5 the trace lines are the ones shown to the user. The INFO lines, though lower
    // in number, are expected neither in the user log file nor on standard error, so 5 does not
    // act as a plain upper bound.
    ASSERT_TRUE(ZLQLogger::Initialize(Options(5)));
    testing::internal::CaptureStderr();
    LogAt(ZLQ_LOG_INFO, "info only internal");
    LogAt(ZLQ_LOG_TRACE, "trace line");
    LogAt(ZLQ_LOG_INFO, "info again");
    LogAt(ZLQ_LOG_TRACE, "second trace");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ZLQIPMILibrary TRACE : 1/5/2024 03:07PM Fn" + std::string(38, ' ') + "() src.cpp"
                       + std::string(23, ' ') + ":9 trace line\n" + "ZLQIPMILibrary TRACE : 1/5/2024 03:07PM Fn"
                       + std::string(38, ' ') + "() src.cpp" + std::string(23, ' ') + ":9 second trace\n");
    EXPECT_EQ(Read(User()), "");
    const std::string internal = Read(Internal());
    for (const char *text : {"info only internal", "trace line", "info again", "second trace"})
        EXPECT_NE(internal.find(text), std::string::npos) << text;
    // Once a trace line has been logged, the user stream is stderr itself rather than a file of
    // the logger's own. Terminate must still succeed and reset both pointers.
    EXPECT_EQ(ZLQLogger::mUserLogFile, stderr);
    EXPECT_TRUE(ZLQLogger::Terminate());
    EXPECT_EQ(ZLQLogger::mUserLogFile, nullptr);
    EXPECT_EQ(ZLQLogger::mInternalLogFile, nullptr);
}

TEST_F(ZLQLoggerTest, SilentBeforeInitializeAfterTerminateAndWithoutUserLog)
{
    LogAt(ZLQ_LOG_ERROR, "before");
    EXPECT_FALSE(fs::exists(Internal()));

    // Threshold 0 means no user log: its file is not even created. The internal file is created
    // but stays empty, since a line is written only when both streams are open.
    ASSERT_TRUE(ZLQLogger::Initialize(Options(0)));
    EXPECT_TRUE(fs::exists(Internal()));
    EXPECT_FALSE(fs::exists(User()));
    LogAt(ZLQ_LOG_ERROR, "threshold zero");
    EXPECT_EQ(Read(Internal()), "");
    ZLQLogger::Terminate();

    ASSERT_TRUE(ZLQLogger::Initialize(Options(4)));
    ZLQLogger::Terminate();
    LogAt(ZLQ_LOG_ERROR, "after");
    EXPECT_EQ(Read(Internal()), "");
    EXPECT_EQ(Read(User()), "");
}

TEST_F(ZLQLoggerTest, AppendsToExistingFilesAndHandlesEmptyFormats)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the logger opens the file.
    std::ofstream(Internal()) << "earlier\n";
    ASSERT_TRUE(ZLQLogger::Initialize(Options(4)));
    ZLQLogger::Log(U8("F"), U8("f"), 1, ZLQ_LOG_INFO, "%s", "");
    const std::string internal = Read(Internal());
    // rfind with position 0 can match at the start alone, so this is a "starts with" test: the old
    // line is kept and the new one follows it.
    EXPECT_EQ(internal.rfind("earlier\nZLQIPMILibrary INFO  : ", 0), 0u);
    EXPECT_EQ(internal.back(), '\n');
    // An empty message still gives a complete line: colon, padded line number, blank, newline,
    // which are these six characters.
    EXPECT_EQ(internal.substr(internal.size() - 6), ":  1 \n");

    // A second Initialize keeps the open streams and only replaces the options.
    ZLQLoggingOptions other = Options(4);
    other.SetApplicationName(U8("Other"));
    other.SetInternalLogFile(ZLQFile(U8(mDir + "/elsewhere.log")));
    EXPECT_TRUE(ZLQLogger::Initialize(other));
    LogAt(ZLQ_LOG_INFO, "renamed");
    // The new internal path is ignored because the old stream is still open, while the new
    // application name shows up in the next line.
    EXPECT_FALSE(fs::exists(mDir + "/elsewhere.log"));
    EXPECT_NE(Read(Internal()).find("Other INFO  : "), std::string::npos);
}

TEST_F(ZLQLoggerTest, ReportsFilesThatCannotBeOpened)
{
    ZLQLoggingOptions options = Options(4);
    // The parent folder "missing" does not exist, so opening the file must fail. Initialize then
    // returns false and names the path on standard error.
    options.SetUserLogFile(ZLQFile(U8(mDir + "/missing/user.log")));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZLQLogger::Initialize(options));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error in Initialize opening user log file: " + mDir + "/missing/user.log\n");
    LogAt(ZLQ_LOG_ERROR, "dropped");
    EXPECT_EQ(Read(Internal()), ""); // both streams are needed
}

TEST_F(ZLQLoggerTest, LinesOfThreadsDoNotInterleave)
{
    ASSERT_TRUE(ZLQLogger::Initialize(Options(4)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                ZLQLogger::Log(U8("T"), U8("t.cpp"), t, ZLQ_LOG_INFO, "thread %d line %d", t, i);
        });
    }
    // Terminating while others log must be safe too.
    std::thread closer([] { ZLQLogger::Terminate(); });
    for (std::thread &th : threads)
        th.join();
    closer.join();
    std::istringstream internal(Read(Internal()));
    // The number of lines is left unchecked, because the closing thread may end logging at any
    // point between 0 and 800 lines. What must hold is that each line present has its own head and
    // message, with no other line mixed in.
    for (std::string line; std::getline(internal, line);) {
        ASSERT_EQ(line.rfind("ZLQIPMILibrary INFO  : ", 0), 0u) << line;
        ASSERT_NE(line.find(" thread "), std::string::npos) << line;
    }
    // Threads can exclude each other only if each call hands out the same lock object.
    EXPECT_EQ(&ZLQLogger::GetLockObject(), &ZLQLogger::GetLockObject());
}

} // namespace
