#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/termination.h"
#include "cm_selfextractable/view/interactive_prompts.h"

namespace {

// The stop signals' dispositions kept, and given back after the test.
class Termination : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::sigaction(SIGTERM, nullptr, &old_term_);
        ::sigaction(SIGHUP, nullptr, &old_hup_);
    }
    void TearDown() override
    {
        clear_termination_request();
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGHUP, &old_hup_, nullptr);
    }

    // The program started with SIGHUP at hup_at_start (SIG_IGN: as nohup
    // starts it), then its handlers installed.
    static void start_with_hang_up(void (*hup_at_start)(int))
    {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, hup_at_start);
        install_termination_handlers();
    }

private:
    struct sigaction old_term_ {};
    struct sigaction old_hup_ {};
};

} // namespace

// SIGTERM and SIGHUP are recorded instead of ending the process; the
// signal that asked is kept until the request is cleared. A stop signal the
// program was started ignoring (nohup's SIGHUP; both, where another package
// run started it) stays ignored: it is then no stop request.
TEST_F(Termination, SignalsAreRecordedNotFatal)
{
    using Handler = void (*)(int);
    const struct {
        Handler term, hup;
    } starts[] = {{SIG_DFL, SIG_DFL}, {SIG_DFL, SIG_IGN}, {SIG_IGN, SIG_IGN}, {SIG_IGN, SIG_DFL}};
    for (const auto &start : starts) {
        ::signal(SIGTERM, start.term);
        ::signal(SIGHUP, start.hup);
        install_termination_handlers();
        for (const int sig : {SIGTERM, SIGHUP}) {
            const Handler at_start = sig == SIGTERM ? start.term : start.hup;
            const bool recorded = at_start == SIG_DFL;
            clear_termination_request();
            EXPECT_FALSE(termination_requested());
            EXPECT_EQ(termination_signal(), 0);
            ASSERT_EQ(::raise(sig), 0);
            EXPECT_EQ(termination_requested(), recorded) << sig;
            EXPECT_EQ(termination_signal(), recorded ? sig : 0);
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            EXPECT_EQ(now.sa_handler == SIG_IGN, at_start == SIG_IGN) << sig;
        }
    }
}

namespace {

// A pseudo-terminal: its terminal end opened apart from this process's
// session (no hang-up signal reaches the test), its other end closed to
// hang it up.
struct PseudoTerminal {
    PseudoTerminal()
    {
        other = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (other >= 0 && ::grantpt(other) == 0 && ::unlockpt(other) == 0)
            terminal = ::open(::ptsname(other), O_RDWR | O_NOCTTY);
    }
    ~PseudoTerminal()
    {
        hang_up();
        if (terminal >= 0)
            ::close(terminal);
    }
    void hang_up()
    {
        if (other >= 0)
            ::close(other);
        other = -1;
    }
    int other = -1;
    int terminal = -1;
};

} // namespace

// The end of input of a terminal that hung up is the hang-up's stop request
// (SIGHUP), where the program takes SIGHUP as one: the question it ended is
// stopped. A live terminal, a pipe at its end and /dev/null are no
// hang-up, and a program started ignoring SIGHUP (nohup) records none: its
// question ends at the end of input.
TEST_F(Termination, HangUpOfATerminalIsAStopRequest)
{
    for (const auto hup_at_start : {SIG_DFL, SIG_IGN}) {
        start_with_hang_up(hup_at_start);
        clear_termination_request();
        EXPECT_EQ(stop_signal_taken(SIGHUP), hup_at_start == SIG_DFL);
        EXPECT_TRUE(stop_signal_taken(SIGTERM));
        PseudoTerminal pty;
        ASSERT_GE(pty.terminal, 0);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[1]);
        const int null = ::open("/dev/null", O_RDONLY);
        for (const int fd : {pty.terminal, ends[0], null})
            EXPECT_FALSE(record_hang_up_of_terminal(fd)) << fd;
        EXPECT_FALSE(termination_requested());
        // the question's end of input, once the terminal hung up
        pty.hang_up();
        const bool taken = hup_at_start == SIG_DFL;
        std::istringstream no_more;
        std::ostringstream out;
        EXPECT_EQ(read_yes_no(no_more, out, pty.terminal).kind, taken ? AnswerKind::Stopped : AnswerKind::EndOfInput);
        EXPECT_EQ(termination_signal(), taken ? SIGHUP : 0);
        ::close(ends[0]);
        ::close(null);
    }
}
