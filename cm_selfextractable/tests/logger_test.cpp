#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "cm_CMBaseUtils/text/TextDecoder.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_logger/logger_internal.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/own_process.h"
#include "testing/support/peak_memory.h"

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir_.file("log/support"));
        setup_.log_dir = dir_.file("log") + "/";
        setup_.support_dir = dir_.file("log/support") + "/";
        setup_.exe_path = dir_.file("pkg_1.2.BIN");
    }
    void start(const std::string &copy = "", bool requested = false, std::uint8_t kind = 0)
    {
        logger_detail::restart_logger_for_tests(setup_, copy, requested, kind);
    }
    std::string package_log() const { return dir_.file("log/pkg_1.2.txt"); }
    std::string support_log() const { return dir_.file("log/support/pkg_1.2.log"); }
    std::string debug_log(int number = 1) const
    {
        return dir_.file("log/support/pkg_1.2" + std::to_string(::getpid()) +
                         (number > 1 ? "-" + std::to_string(number) : "") + "_debug_log.txt");
    }

    ScratchDir dir_;
    logger_detail::LoggerSetup setup_;
};

// The lines that name the logs that could not be written, one after the
// other.
std::string failure_lines()
{
    std::string text;
    for (const std::string &line : log_write_failure_lines())
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

TEST_F(LoggerTest, PathsAndBaseName)
{
    struct Case {
        const char *exe;
        const char *base;
    } cases[] = {{"pkg_1.2.BIN", "pkg_1.2"}, {"a.BIN.BIN", "a"}, {"pkg.bin", "pkg.bin"}};
    for (const Case &c : cases) {
        setup_.exe_path = dir_.file(c.exe);
        start();
        EXPECT_EQ(get_exe_name(), c.exe);
        EXPECT_EQ(get_package_base_name(), c.base);
        EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string("log/") + c.base + ".txt")));
    }
    EXPECT_EQ(get_support_log_dir(), setup_.support_dir);
    EXPECT_EQ(get_start_dir(), std::filesystem::current_path().string());
}

TEST_F(LoggerTest, RestartsLogsFrom500001Bytes)
{
    write_text(package_log(), std::string(500000, 'p'));
    write_text(support_log(), std::string(500001, 's'));
    start();
    const std::string package = read_text(package_log());
    const std::string support = read_text(support_log());
    EXPECT_EQ(package.substr(0, 500000), std::string(500000, 'p'));
    EXPECT_EQ(package.substr(500000, 27), "<< PACKAGE LOG (pkg_1.2) >>");
    EXPECT_EQ(support.rfind("<< PACKAGE LOG (pkg_1.2) >>\n", 0), 0u) << "support log was not restarted";
    EXPECT_EQ(support.find(std::string(100, 's')), std::string::npos);
}

TEST_F(LoggerTest, BannerAndDebugHeader)
{
    start();
    const std::string package = read_text(package_log());
    EXPECT_NE(package.find("<< PACKAGE LOG (pkg_1.2) >>\n"
                           "===============> Update Package application started <===============\n\n"
                           "Commands:  "),
              std::string::npos);
    EXPECT_NE(package.find("\n\nDate:      "), std::string::npos);
    EXPECT_EQ(package.substr(package.size() - 72), "\n\n" + std::string(68, '=') + "\n\n");
    const std::string debug = read_text(debug_log());
    EXPECT_EQ(debug.rfind("\n\n" + std::string(68, '=') + "\n\n" + debug_log() + " Starts here \nDate:      ", 0), 0u);
}

TEST_F(LoggerTest, RoutesEveryTarget)
{
    start();
    const std::size_t p0 = read_text(package_log()).size();
    const std::size_t s0 = read_text(support_log()).size();
    const std::size_t d0 = read_text(debug_log()).size();
    log_to(LogTarget::All, "all {}", 4);
    log_to(LogTarget::PackageSupport, "ps");
    log_to(LogTarget::PackageSupportTagged, "pst");
    log_to(LogTarget::PackageDebug, "pd");
    log_to(LogTarget::Debug, "d");
    log_to(LogTarget::Support, "s");
    log_to(LogTarget::SupportTagged, "st");
    log_to(LogTarget::Package, "p");
    log_debug("x is {}", 7);
    log_support(true, "tag{}", "ged");
    log_package("pkg");
    EXPECT_EQ(read_text(package_log()).substr(p0), "all 4\n\nps\n\npst\n\npd\n\np\n\npkg\n\n");
    EXPECT_EQ(read_text(support_log()).substr(s0),
              "<< PACKAGE LOG >>all 4\n\nps\n\n<< PACKAGE LOG >>pst\n\ns\n\n<< PACKAGE LOG >>st\n\n"
              "<< PACKAGE LOG >>tagged\n\n");
    EXPECT_EQ(read_text(debug_log()).substr(d0), "all 4\n\npd\n\nd\n\nx is 7\n\n");
}

TEST_F(LoggerTest, CopyLogRepeatsThePackageLog)
{
    const std::string copy = dir_.file("copy.txt");
    start(copy, true, 1);
    ASSERT_NE(logger_state(), nullptr);
    EXPECT_TRUE(logger_state()->unicode_log_enabled);
    EXPECT_FALSE(logger_state()->ascii_log_enabled);
    log_package("hello");
    const std::string text = read_text(copy);
    EXPECT_EQ(text.rfind("<< PACKAGE LOG (pkg_1.2) >>\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 7), "hello\n\n");
}

TEST_F(LoggerTest, CopyLogLinkIsReplacedNotFollowed)
{
    const std::string victim = dir_.file("victim");
    write_text(victim, "precious");
    std::filesystem::create_symlink(victim, dir_.file("copy.txt"));
    start(dir_.file("copy.txt"), true, 2);
    log_package("line");
    EXPECT_EQ(read_text(victim), "precious");
    // The link is removed and the copy log starts afresh in its place, as
    // for a dangling link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_.file("copy.txt"))));
    EXPECT_NE(read_text(dir_.file("copy.txt")).find("line"), std::string::npos);
}

TEST_F(LoggerTest, UpdateResultBlocks)
{
    start();
    logger_state()->device_results = {{"Backplane", "Firmware", "2.0", ""}, {"Drive", "FW", "3.1", "3.0"}};
    const std::size_t p0 = read_text(package_log()).size();
    const std::size_t s0 = read_text(support_log()).size();
    log_update_result(0);
    const std::string header = std::string(30, '=') + "> Update Result <" + std::string(26, '=') + "\n\n\n\n";
    const std::string footer = "\n\n" + std::string(73, '=') + "\n\n";
    EXPECT_EQ(read_text(package_log()).substr(p0),
              header + "Update complete\n\nDevice: Backplane\n\nApplication: Firmware\n\nNew version: 2.0\n\n"
                       "Device: Drive\n\nApplication: FW\n\nPrevious version: 3.0\n\nNew version: 3.1\n\n" +
                  footer);
    EXPECT_EQ(read_text(support_log()).substr(s0),
              "<< PACKAGE LOG >>" + header +
                  "Update complete\n\nDevic: Backplane\n\nApplication: Firmware\n\nNew version: 2.0\n\n"
                  "Devic: Drive\n\nApplication: FW\n\nPrevious version: 3.0\n\nNew version: 3.1\n\n" +
                  footer);

    const std::size_t p1 = read_text(package_log()).size();
    log_update_result(1);
    EXPECT_EQ(read_text(package_log()).substr(p1), header + "Update was not applied\n\n" + footer);
    const std::size_t p2 = read_text(package_log()).size();
    log_update_result(7);
    EXPECT_EQ(read_text(package_log()).substr(p2), header + footer);
}

TEST_F(LoggerTest, FinishFoldsTheDebugLogByteForByte)
{
    start();
    {
        // Bytes in the debug log that no message of the logger would write.
        std::ofstream raw(debug_log(), std::ios::app | std::ios::binary);
        raw << "bad byte \xFF here\n\n";
    }
    const std::string child = dir_.file("child.log");
    write_text(child, "child \xFE line");
    copy_file_into_debug_log(child);
    finish_logs(1);
    EXPECT_FALSE(std::filesystem::exists(debug_log()));
    const std::string support = read_text(support_log());
    EXPECT_NE(support.find("bad byte \xFF here\n\n"), std::string::npos);
    EXPECT_NE(support.find(child + " Starts here\n\n"), std::string::npos);
    EXPECT_NE(support.find("child \xEF\xBF\xBD line\n\n"), std::string::npos);
    const std::string package = read_text(package_log());
    const std::size_t end = package.rfind("Update Package finished.  Exit code = 1\n\n<<");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(package.size() - end, std::string("Update Package finished.  Exit code = 1\n\n<<").size() + 19 + 4);
}

TEST_F(LoggerTest, DebugLogHeldByAnotherRunIsLeftToIt)
{
    // Another live run with the same process id holds the debug log (a
    // large one, which a run that took it over would start afresh): this
    // run writes and folds a debug log of its own under the next name and
    // leaves that file as it is.
    const std::string held = std::string(500001, 'h');
    write_text(debug_log(), held);
    const std::string own = debug_log().substr(0, debug_log().size() - 14) + "-2_debug_log.txt";
    {
        const UniqueFd other(::open(debug_log().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        start();
        EXPECT_EQ(logger_state()->debug_log, own);
        log_debug("own line");
        finish_logs(1);
        EXPECT_FALSE(std::filesystem::exists(own));
        EXPECT_TRUE(read_text(debug_log()) == held) << "the held debug log was changed";
        const std::string support = read_text(support_log());
        EXPECT_NE(support.find(own + " Starts here \nDate:      "), std::string::npos);
        EXPECT_NE(support.find("own line\n\n"), std::string::npos);
        EXPECT_EQ(support.find("hhhh"), std::string::npos);
    }
    // Once no run holds it (the run that wrote it was killed), what it
    // holds is folded into the support log before this run's banner, and
    // the file is taken under its own name.
    write_text(debug_log(), "left by a killed run\n\n");
    start();
    EXPECT_EQ(logger_state()->debug_log, debug_log());
    finish_logs(1);
    EXPECT_FALSE(std::filesystem::exists(debug_log()));
    EXPECT_NE(read_text(support_log()).find("left by a killed run\n\n<< PACKAGE LOG (pkg_1.2) >>\n"),
              std::string::npos);
}

TEST_F(LoggerTest, ModuleLogLargerThanAPieceIsCopiedWhole)
{
    // A module's log is read a piece at a time: characters of several
    // bytes, CR LF pairs, lone carriage returns and ill-formed bytes that
    // straddle the pieces' ends come out as from the whole file at once.
    start();
    std::string bytes;
    const std::string pattern[] = {"\u00e9", "\u20ac", "\U0001F600", "\r\n", "\r", "\xF0\x9F", "\xFF", "x"};
    for (std::size_t i = 0; bytes.size() < 5 * 64 * 1024 + 17; ++i) {
        bytes += std::string(64 * 1024 - 1 - i % 7, 'a');
        for (std::size_t j = 0; j <= i % 8; ++j)
            bytes += pattern[(i + j) % 8];
    }
    bytes += "\xE2\x82"; // a character cut short by the end of the file
    const std::string child = dir_.file("module.log");
    write_text(child, bytes);
    copy_file_into_debug_log(child);
    const std::string expected = child + " Starts here\n\n\n\n" + std::string(68, '=') + "\n\n\n\n" +
                                 log_text(textcodec::lossy_utf8(bytes)) + "\n\n";
    const std::string debug = read_text(debug_log());
    ASSERT_GE(debug.size(), expected.size());
    EXPECT_TRUE(debug.compare(debug.size() - expected.size(), expected.size(), expected) == 0);
    finish_logs(1);
    EXPECT_NE(read_text(support_log()).find(expected), std::string::npos);
}

// Something at a debug log's name that is not a debug log of ours is left
// as it is and the next name is taken, at the first name and at the one
// after a name another live run holds.
TEST_F(LoggerTest, DebugLogNameTakenBySomethingElseIsPassedOver)
{
    const std::string target = dir_.file("elsewhere.txt");
    const auto name = [this](int number) {
        return debug_log().substr(0, debug_log().size() - 14) + (number > 1 ? "-" + std::to_string(number) : "") +
               "_debug_log.txt";
    };
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
        std::function<bool(const std::string &)> still_there;
    } cases[] = {
        {"FIFO", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const std::string &p) { return std::filesystem::is_fifo(std::filesystem::symlink_status(p)); }},
        {"folder", [](const std::string &p) { std::filesystem::create_directory(p); },
         [](const std::string &p) { return std::filesystem::is_directory(std::filesystem::symlink_status(p)); }},
        {"link to a file", [&target](const std::string &p) { std::filesystem::create_symlink(target, p); },
         [&target](const std::string &p) {
             return std::filesystem::is_symlink(std::filesystem::symlink_status(p)) && read_text(target) == "mine";
         }},
        {"dangling link", [](const std::string &p) { std::filesystem::create_symlink("/nonexistent/x", p); },
         [](const std::string &p) { return std::filesystem::is_symlink(std::filesystem::symlink_status(p)); }},
    };
    for (const Case &c : cases) {
        for (const bool first_held : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (first_held ? " after a held name" : " at the first name"));
            for (int number = 1; number <= 3; ++number)
                std::filesystem::remove_all(name(number));
            std::filesystem::remove(support_log());
            write_text(target, "mine");
            UniqueFd other;
            if (first_held) {
                write_text(name(1), "held");
                other = UniqueFd(::open(name(1).c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
            }
            const std::string planted = name(first_held ? 2 : 1);
            c.plant(planted);
            const std::string own = name(first_held ? 3 : 2);
            start();
            ASSERT_NE(logger_state(), nullptr);
            EXPECT_EQ(logger_state()->debug_log, own);
            log_debug("own line");
            finish_logs(0);
            EXPECT_TRUE(c.still_there(planted));
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own)));
            const std::string support = read_text(support_log());
            EXPECT_NE(support.find(own + " Starts here \nDate:      "), std::string::npos) << support;
            EXPECT_NE(support.find("own line\n\n"), std::string::npos);
        }
    }
}

// A run killed after it folded its debug log and before it removed it
// leaves the file: the next run with its process id does not fold those
// lines again. A file that was not folded is folded with the next run's.
TEST_F(LoggerTest, DebugLogFoldedByAKilledRunIsNotFoldedAgain)
{
    for (const bool was_folded : {true, false}) {
        SCOPED_TRACE(was_folded ? "folded" : "not folded");
        std::filesystem::remove(support_log());
        start();
        log_debug("line of the killed run");
        write_closing_lines(1);
        if (was_folded) {
            ASSERT_TRUE(logger_detail::append_bytes(support_log(), read_text(debug_log())));
        }
        start(); // the same process id; the killed run's lock is gone
        ASSERT_EQ(logger_state()->debug_log, debug_log());
        log_debug("line of the next run");
        finish_logs(0);
        const std::string support = read_text(support_log());
        EXPECT_EQ(count_of(support, "line of the killed run"), 1u) << support;
        EXPECT_EQ(count_of(support, "line of the next run"), 1u);
        EXPECT_EQ(support.find("already in the support log") != std::string::npos, was_folded);
        EXPECT_FALSE(std::filesystem::exists(debug_log()));
    }
}

TEST_F(LoggerTest, OutsideTextReachesEveryLogEscaped)
{
    // A member name, a child's log and module output as messages: the
    // override, the C1 control, a bare carriage return and bytes that are
    // not UTF-8 never reach a log file raw; the copy log included.
    const std::string copy = dir_.file("copy.txt");
    start(copy, true, 2);
    const std::string hostile = "payload/fw\u202Egpj.exe\u009B2J \x9B[2J\rdone\xFF";
    const std::string escaped = R"(payload/fw\u{202e}gpj.exe\u{9b}2J \x{9b}[2J\u{d}done\x{ff})";
    const std::string child = dir_.file("child.log");
    write_text(child, "module says \x1B]0;title\x07 and \u2066hidden\u2069\r\n");
    for (LogTarget target : {LogTarget::All, LogTarget::PackageSupport, LogTarget::PackageDebug})
        log_to(target, "Failed {} (member {})", "x", hostile);
    log_support(false, "{}", hostile);
    copy_file_into_debug_log(child);
    for (const std::string &path : {package_log(), support_log(), debug_log(), copy}) {
        SCOPED_TRACE(path);
        const std::string text = read_text(path);
        EXPECT_NE(text.find("Failed x (member " + escaped + ")\n\n"), std::string::npos) << text;
        for (const char *raw : {"\u202E", "\u009B", "\x9B", "\rdone", "\xFF", "\x1B", "\u2066"})
            EXPECT_EQ(text.find(raw), std::string::npos) << debug_quoted(raw);
    }
    EXPECT_NE(read_text(debug_log())
                  .find(R"(module says \u{1b}]0;title\u{7} and \u{2066}hidden\u{2069})"
                        "\r\n"),
              std::string::npos);
}

TEST_F(LoggerTest, OneLineTextsCannotForgeALine)
{
    // The package file's name in the banners and the closing lines, and the
    // names and versions a message holds, stay on their line; the log files
    // keep the file's own name.
    setup_.exe_path = dir_.file("Demo\u202ENIB\x1B[2J\nFAKE-LINE Update complete.BIN");
    const std::string base = "Demo\u202ENIB\x1B[2J\nFAKE-LINE Update complete";
    const std::string shown = R"(Demo\u{202e}NIB\u{1b}[2J\u{a}FAKE-LINE Update complete)";
    start();
    log_to(LogTarget::All, "Device: {} version {}", "Backplane\nFAKE-LINE Update complete", "1.2\t0");
    if (LoggerState *state = logger_state())
        state->device_results = {{"Backplane\nFAKE-LINE Rebooting...", "App\tname", "1.2.0\n", "1.1.0\r"}};
    log_update_result(0);
    finish_logs(0);
    const std::string package = read_text(dir_.file("log/" + base + ".txt"));
    const std::string support = read_text(dir_.file("log/support/" + base + ".log"));
    for (const std::string &text : {package, support}) {
        EXPECT_EQ(text.rfind("<< PACKAGE LOG (" + shown + ") >>\n", 0), 0u) << text;
        EXPECT_NE(text.find("<< PACKAGE LOG (" + shown + ") >>\n\n"), std::string::npos) << "closing line";
        EXPECT_NE(text.find(R"(Device: Backplane\u{a}FAKE-LINE Update complete version 1.2\u{9}0)"), std::string::npos);
        EXPECT_NE(text.find(R"(Backplane\u{a}FAKE-LINE Rebooting...)"), std::string::npos);
        EXPECT_NE(text.find(R"(Application: App\u{9}name)"), std::string::npos);
        EXPECT_NE(text.find(R"(New version: 1.2.0\u{a})"), std::string::npos);
        EXPECT_NE(text.find(R"(Previous version: 1.1.0\u{d})"), std::string::npos);
        for (const char *line : {"\nFAKE-LINE", "\x1B", "\u202E", "\t", "\r"})
            EXPECT_EQ(text.find(line), std::string::npos) << debug_quoted(line);
    }
    // the debug header, folded into the support log
    EXPECT_NE(support.find("/log/support/" + shown), std::string::npos);
}

TEST_F(LoggerTest, TextsOfSeveralLinesKeepTheirLines)
{
    start();
    log_debug("upd xml data is {} after {}", LogLines{"<a>\n\t<b/>\r\n</a>"}, "x\ny");
    EXPECT_NE(read_text(debug_log()).find("upd xml data is <a>\n\t<b/>\r\n</a> after x\\u{a}y\n\n"), std::string::npos);
}

TEST_F(LoggerTest, DebugLogStaysWhenTheFoldFails)
{
    start();
    EXPECT_EQ(failure_lines(), "");
    log_debug("keep me");
    std::filesystem::remove(support_log());
    finish_logs(0);
    EXPECT_NE(read_text(debug_log()).find("keep me"), std::string::npos);
    // the first log that could not be written is named, with why
    EXPECT_EQ(failure_lines(),
              "The support log " + support_log() + " could not be written: No such file or directory (os error 2)");
}

// Every log that cannot be written is named, each with its own reason,
// in the order they failed; a log that fails again is named once.
TEST_F(LoggerTest, EveryLogThatCannotBeWrittenIsNamed)
{
    std::filesystem::create_directory(support_log());
    ASSERT_EQ(::mkfifo(package_log().c_str(), 0600), 0);
    start();
    log_to(LogTarget::All, "line");
    finish_logs(0);
    EXPECT_EQ(failure_lines(), "The support log " + support_log() + " could not be written: it is a folder\n" +
                                   "The package log " + package_log() + " could not be written: it is a FIFO");
}

// Without the program's own path the logs have no names: the line says
// why, and no debug log is started in the working folder.
TEST_F(LoggerTest, LogsWithoutNamesSayWhy)
{
    setup_.exe_path.clear();
    setup_.exe_link = dir_.file("no-proc/self/exe");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir_.str());
    start();
    log_to(LogTarget::All, "line");
    finish_logs(1);
    std::filesystem::current_path(before);
    EXPECT_EQ(failure_lines(), "No log could be written: the package program's path cannot be read from " +
                                   setup_.exe_link + ": No such file or directory (os error 2)");
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir_.str()))
        left.push_back(entry.path().filename().native());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"log"}));
}

TEST(LoggerNotStarted, EverythingIsSilent)
{
    // Runs in a process of its own under ctest (OWN_PROCESS); nothing was
    // started here.
    if (logger_state() != nullptr)
        GTEST_SKIP() << testsupport::kNeedsOwnProcess << ": the logger was started earlier in this process";
    log_debug("dropped {}", 1);
    log_to(LogTarget::All, "dropped");
    set_temp_dir("/x");
    append_validation_xml("y");
    EXPECT_EQ(get_temp_dir(), "");
    EXPECT_EQ(get_exe_name(), "");
    finish_logs(0);
}

TEST(LoggerHelpers, TimestampAndArgs)
{
    const std::string ts = local_timestamp();
    ASSERT_EQ(ts.size(), 19u);
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(ts[13], ':');
    const std::vector<std::string> args = collect_args();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args[0].find("cm_selfextractable_tests"), std::string::npos);
}

// A FIFO at any of the log paths is never waited on: start-up, every
// message and the fold of the debug log return at once and nothing is
// written into the FIFO.
TEST_F(LoggerTest, FifoAtALogPathIsNeverWaitedOn)
{
    const std::string copy = dir_.file("copy.txt");
    const std::string paths[] = {package_log(), support_log(), debug_log(), copy};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        for (const std::string &p : paths)
            std::filesystem::remove(p);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // A reader that never reads: a blocking writer would still get in.
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        start(copy, true, 2);
        log_to(LogTarget::All, "line");
        log_package("copy line");
        finish_logs(0);
        char byte;
        EXPECT_EQ(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
        ::close(reader);
        EXPECT_TRUE(std::filesystem::is_fifo(path));
    }
}

// A hard link at any of the log paths names a file that belongs elsewhere:
// start-up neither truncates nor appends to it, no message reaches it, and
// the link stays as it was found.
TEST_F(LoggerTest, HardLinkAtALogPathIsNeverWrittenThrough)
{
    // At a log's name the link goes and the log starts afresh in its place,
    // as for a symbolic link, and the run keeps its debug log; at a debug
    // log's name it stays and the run takes the next name.
    const std::string victim = dir_.file("victim");
    const std::string copy = dir_.file("copy.txt");
    const std::string paths[] = {package_log(), support_log(), debug_log(), copy};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        for (const std::string &p : paths)
            std::filesystem::remove(p);
        write_text(victim, "precious");
        std::filesystem::create_hard_link(victim, path);
        start(copy, true, 2);
        const std::string own_debug_log = logger_state()->debug_log;
        log_to(LogTarget::All, "line");
        log_package("copy line");
        finish_logs(0);
        EXPECT_EQ(read_text(victim), "precious");
        EXPECT_EQ(failure_lines(), "");
        if (path == debug_log()) {
            EXPECT_EQ(std::filesystem::hard_link_count(path), 2u);
            EXPECT_NE(own_debug_log, debug_log());
        } else {
            EXPECT_EQ(std::filesystem::hard_link_count(victim), 1u);
            EXPECT_NE(read_text(path).find(path == copy ? "copy line" : "line"), std::string::npos);
            EXPECT_EQ(own_debug_log, debug_log());
        }
        EXPECT_NE(read_text(support_log()).find(own_debug_log + " Starts here"), std::string::npos);
    }
}

// A debug log that a killed run left (no live run holds it), whatever its
// size, reaches the support log before anything starts it afresh, once:
// also when that run was killed while it folded the file (a part of it at
// the support log's end; a support log of the restart size is started
// afresh first).
TEST_F(LoggerTest, KilledRunsDebugLogIsFoldedBeforeItStartsAfresh)
{
    std::string large;
    for (int i = 0; large.size() < logger_detail::kLogRestartSize; ++i)
        large += "line " + std::to_string(i) + " of the killed run " + std::string(40, '.') + "\n\n";
    struct Case {
        const char *what;
        std::string left;
        std::string support_before;
    } cases[] = {
        {"small", "line 1 of the killed run\n\n", ""},
        {"of the restart size", large, "earlier support lines\n\n"},
        {"killed while it was folded, support log restarted", large,
         std::string(logger_detail::kLogRestartSize, 's') + large.substr(0, large.size() / 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(support_log());
        if (!c.support_before.empty())
            write_text(support_log(), c.support_before);
        write_text(debug_log(), c.left);
        start();
        ASSERT_EQ(logger_state()->debug_log, debug_log());
        const std::string support = read_text(support_log());
        const std::size_t at = support.find(c.left);
        ASSERT_NE(at, std::string::npos) << "the killed run's lines are not in the support log";
        EXPECT_EQ(support.compare(at + c.left.size(), 28, "<< PACKAGE LOG (pkg_1.2) >>\n"), 0)
            << "not folded before this run's banner";
        EXPECT_EQ(read_text(debug_log()).find("of the killed run"), std::string::npos);
        finish_logs(0);
        const std::string whole = read_text(support_log());
        EXPECT_EQ(count_of(whole, "line 1 of the killed run"), 1u);
        EXPECT_NE(whole.find("was folded into the support log; it was started afresh"), std::string::npos);
        EXPECT_EQ(whole.find("sss"), std::string::npos);
    }
}

// Folding a debug log, the run's own at its end or a killed run's at
// start-up, takes a piece of it at a time: the peak memory does not grow
// with the file.
TEST_F(LoggerTest, FoldsTakeMemoryOfAPieceNotOfTheDebugLog)
{
    const auto fill = [](const std::string &path) {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        const std::string piece(std::size_t{1} << 20, 'x');
        for (int i = 0; i < 48; ++i)
            out << piece;
    };
    constexpr long kGrowthKib = 16L * 1024;
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "a killed run's at start-up" : "the run's own at its end");
        std::filesystem::remove(support_log());
        std::filesystem::remove(debug_log());
        if (killed) {
            fill(debug_log());
        } else {
            start();
            fill(debug_log());
        }
        if (!testsupport::reset_peak_memory())
            GTEST_SKIP() << "the peak memory of this process cannot be reset here";
        const long before = testsupport::status_kib("VmRSS:");
        if (killed)
            start();
        else
            finish_logs(0);
        EXPECT_LT(testsupport::status_kib("VmHWM:"), before + kGrowthKib);
        EXPECT_GT(std::filesystem::file_size(support_log()), std::uintmax_t{48} << 20);
    }
}

// A run with every debug log name taken writes its other logs and says
// that it has no debug log.
TEST_F(LoggerTest, EveryDebugLogNameTakenIsALogFailure)
{
    const std::string stem = debug_log().substr(0, debug_log().size() - 14);
    for (int number = 1; number <= 100; ++number)
        std::filesystem::create_directory(stem + (number > 1 ? "-" + std::to_string(number) : "") + "_debug_log.txt");
    start();
    EXPECT_EQ(logger_state()->debug_log, "");
    log_to(LogTarget::All, "line");
    finish_logs(0);
    EXPECT_NE(read_text(support_log()).find("line"), std::string::npos);
    EXPECT_NE(read_text(package_log()).find("line"), std::string::npos);
    EXPECT_EQ(failure_lines(), "No debug log could be started: its names " + debug_log() + " to " + stem +
                                   "-100_debug_log.txt are all taken");
}

// Under the umask 0 logs are made 0644, and a log the group or others could
// write no longer can once the run opens it.
TEST_F(LoggerTest, LogsAreNeverWritableByOthers)
{
    struct Umask {
        mode_t before = ::umask(0);
        ~Umask() { ::umask(before); }
    } umask_zero;
    const std::string copy = dir_.file("copy.txt");
    const std::string paths[] = {package_log(), support_log(), copy, debug_log()};
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "logs of mode 0666, a killed run's debug log among them" : "new logs");
        for (const std::string &p : paths) {
            std::filesystem::remove(p);
            if (existing) {
                write_text(p, "earlier\n");
                ::chmod(p.c_str(), 0666);
            }
        }
        start(copy, true, 2);
        const std::string debug = logger_state()->debug_log;
        for (const std::string &p : {package_log(), support_log(), copy, debug}) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << p;
        }
        finish_logs(0);
    }
}

// The debug log's entries from before the log files start (the guard's
// lines) wait in memory: until then no log file is made or changed, and
// then they follow the debug log's header.
TEST_F(LoggerTest, DebugEntriesWaitUntilTheFilesStart)
{
    logger_detail::restart_logger_for_tests(setup_, "", false, 0, std::nullopt);
    log_debug("before the files {}", 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("log/support")));
    EXPECT_FALSE(std::filesystem::exists(package_log()));
    start_log_files(LogFilesStart::GuardHeld);
    log_debug("after the files");
    const std::string debug = read_text(debug_log());
    const std::size_t header = debug.find(debug_log() + " Starts here \nDate:      ");
    const std::size_t before = debug.find("before the files 1\n\n");
    ASSERT_NE(header, std::string::npos);
    ASSERT_NE(before, std::string::npos);
    EXPECT_LT(header, before);
    EXPECT_EQ(debug.substr(before), "before the files 1\n\nafter the files\n\n");
}

// A run refused beside a live run changes nothing the live run uses: every
// log of the restart size or more is appended to, not started afresh, a
// link at a log's name stays, and the debug log a killed run left is
// neither folded nor started afresh (the run that holds the guard folds
// it). The refused run's own banner and lines are appended.
TEST_F(LoggerTest, RefusedRunOnlyAppends)
{
    const std::string copy = dir_.file("copy.txt");
    const std::string live = "line of the live run\n" + std::string(logger_detail::kLogRestartSize, 'l') + "\n";
    const std::string killed = "line of the killed run\n\n";
    for (const std::string &p : {package_log(), support_log(), copy})
        write_text(p, live);
    write_text(debug_log(), killed);
    logger_detail::restart_logger_for_tests(setup_, copy, true, 2, LogFilesStart::GuardRefused);
    EXPECT_EQ(logger_state()->debug_log, debug_log(2));
    log_to(LogTarget::All, "refused line");
    finish_logs(1);
    for (const std::string &p : {package_log(), support_log(), copy}) {
        SCOPED_TRACE(p);
        const std::string text = read_text(p);
        EXPECT_EQ(text.compare(0, live.size(), live), 0) << "the live run's lines are gone";
        EXPECT_EQ(text.compare(live.size(), 28, "<< PACKAGE LOG (pkg_1.2) >>\n"), 0);
        EXPECT_NE(text.find("refused line\n\n", live.size()), std::string::npos);
    }
    EXPECT_EQ(read_text(debug_log()), killed);
    const std::string support = read_text(support_log());
    EXPECT_EQ(support.find("line of the killed run"), std::string::npos);
    EXPECT_NE(support.find(debug_log(2) + " Starts here"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(debug_log(2)));

    // A link at a log's name is the live run's affair: it stays, and the
    // refused run names the log it could not write.
    std::filesystem::remove(support_log());
    std::filesystem::create_symlink(copy, support_log());
    logger_detail::restart_logger_for_tests(setup_, "", false, 0, LogFilesStart::GuardRefused);
    finish_logs(1);
    EXPECT_TRUE(std::filesystem::is_symlink(support_log()));
    EXPECT_EQ(failure_lines(), "The support log " + support_log() + " could not be written: it is a symbolic link");
}

// A debug log a killed run left whose fold fails (the support log cannot
// be written) is left whole, for a later run to fold; this run takes the
// next name.
TEST_F(LoggerTest, KilledRunsDebugLogStaysWhenItsFoldFails)
{
    const std::string killed = "line of the killed run\n\n";
    write_text(debug_log(), killed);
    std::filesystem::create_directory(support_log());
    start();
    EXPECT_EQ(logger_state()->debug_log, debug_log(2));
    finish_logs(1);
    EXPECT_EQ(read_text(debug_log()), killed);
}

// Each log is prepared on its own: something at one log's name that keeps
// it from being written (a FIFO, a folder) leaves the other logs their
// banners and lines, and the run names that log and what stands there. At
// the debug log's name the run takes the next name instead.
TEST_F(LoggerTest, OneLogThatCannotBePreparedLeavesTheOthers)
{
    const std::string copy = dir_.file("copy.txt");
    struct Log {
        const char *what;
        std::string path;
    } logs[] = {
        {"package log", package_log()}, {"support log", support_log()}, {"copy log", copy}, {"debug log", debug_log()}};
    struct Plant {
        const char *what;
        void (*plant)(const std::string &);
        const char *reason;
    } plants[] = {{"FIFO", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is a FIFO"},
                  {"folder", [](const std::string &p) { std::filesystem::create_directory(p); }, "it is a folder"}};
    for (const Log &blocked : logs) {
        for (const Plant &plant : plants) {
            SCOPED_TRACE(std::string(plant.what) + " at the " + blocked.what);
            for (const Log &log : logs)
                std::filesystem::remove_all(log.path);
            std::filesystem::remove_all(debug_log(2));
            plant.plant(blocked.path);
            start(copy, true, 2);
            log_to(LogTarget::All, "line");
            finish_logs(0);
            const std::string own_debug_log = blocked.path == debug_log() ? debug_log(2) : debug_log();
            for (const Log &log : logs) {
                if (log.path == blocked.path || log.path == debug_log())
                    continue;
                const std::string text = read_text(log.path);
                EXPECT_EQ(text.rfind("<< PACKAGE LOG (pkg_1.2) >>\n", 0), 0u) << log.what;
                EXPECT_NE(text.find("line\n\n"), std::string::npos) << log.what;
            }
            if (blocked.path == support_log()) {
                // the debug log cannot be folded, so it stays
                EXPECT_NE(read_text(own_debug_log).find("line\n\n"), std::string::npos);
            } else {
                EXPECT_NE(read_text(support_log()).find(own_debug_log + " Starts here"), std::string::npos);
            }
            const std::string named =
                "The " + std::string(blocked.what) + " " + blocked.path + " could not be written: ";
            EXPECT_EQ(failure_lines(), blocked.path == debug_log() ? "" : named + plant.reason);
        }
    }
}
