#include <csignal>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/termination.h"

// SIGTERM and SIGHUP are recorded instead of ending the process; the
// signal that asked is kept until the request is cleared. A stop signal the
// program was started ignoring (nohup's SIGHUP; both, where another package
// run started it) stays ignored: it is then no stop request.
TEST(Termination, SignalsAreRecordedNotFatal)
{
    struct sigaction old_term {};
    struct sigaction old_hup {};
    ::sigaction(SIGTERM, nullptr, &old_term);
    ::sigaction(SIGHUP, nullptr, &old_hup);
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
    clear_termination_request();
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
}
