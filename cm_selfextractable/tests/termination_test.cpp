#include <csignal>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/termination.h"

// SIGTERM and SIGHUP are recorded instead of ending the process; the
// signal that asked is kept until the request is cleared. A SIGHUP the
// program was started ignoring (nohup) stays ignored: a hang-up is then no
// stop request.
TEST(Termination, SignalsAreRecordedNotFatal)
{
    struct sigaction old_term {};
    struct sigaction old_hup {};
    ::sigaction(SIGTERM, nullptr, &old_term);
    ::sigaction(SIGHUP, nullptr, &old_hup);
    for (const auto hup_at_start : {SIG_DFL, SIG_IGN}) {
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, hup_at_start);
        install_termination_handlers();
        for (int sig : {SIGTERM, SIGHUP}) {
            const bool recorded = sig == SIGTERM || hup_at_start == SIG_DFL;
            clear_termination_request();
            EXPECT_FALSE(termination_requested());
            EXPECT_EQ(termination_signal(), 0);
            ASSERT_EQ(::raise(sig), 0);
            EXPECT_EQ(termination_requested(), recorded) << sig;
            EXPECT_EQ(termination_signal(), recorded ? sig : 0);
        }
        struct sigaction hup {};
        ::sigaction(SIGHUP, nullptr, &hup);
        EXPECT_EQ(hup.sa_handler == SIG_IGN, hup_at_start == SIG_IGN);
    }
    clear_termination_request();
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
}
