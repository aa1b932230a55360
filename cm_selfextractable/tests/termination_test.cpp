#include <csignal>

#include <gtest/gtest.h>

#include "cm_selfextractable/cm_common_utility/termination.h"

// SIGTERM and SIGHUP are recorded instead of ending the process; the
// signal that asked is kept until the request is cleared.
TEST(Termination, SignalsAreRecordedNotFatal)
{
    struct sigaction old_term {}, old_hup {};
    ::sigaction(SIGTERM, nullptr, &old_term);
    ::sigaction(SIGHUP, nullptr, &old_hup);
    install_termination_handlers();
    for (int sig : {SIGTERM, SIGHUP}) {
        clear_termination_request();
        EXPECT_FALSE(termination_requested());
        EXPECT_EQ(termination_signal(), 0);
        ASSERT_EQ(::raise(sig), 0);
        EXPECT_TRUE(termination_requested()) << sig;
        EXPECT_EQ(termination_signal(), sig);
    }
    clear_termination_request();
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
}
