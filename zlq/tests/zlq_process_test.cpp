/*
 * Runs real programs through RunCapturingOutput and checks the captured text and the returned
 * status. The host must provide sh, head and /dev/zero.
 */
#include "zlq/zlq_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

TEST(RunCapturingOutput, KeepsStandardOutputUpToTheLimitAndHidesStandardError)
{
    // Old content must be replaced, not appended to.
    std::string output = "stale";
    const int status =
        zlq::RunCapturingOutput({"sh", "-c", "printf 'ipmi_si 1 0\\n'; echo complaint >&2; exit 3"}, output);
    // The result is a raw wait status, so the exit code 3 has to be taken out with the wait
    // macros.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(output, "ipmi_si 1 0\n");

    // a long listing is read to its end and cut at the limit
    EXPECT_TRUE(zlq::ExitedSuccessfully(zlq::RunCapturingOutput({"head", "-c", "100000", "/dev/zero"}, output, 10)));
    EXPECT_EQ(output, std::string(10, '\0'));
}

TEST(RunCapturingOutput, ProgramThatCannotStartGivesMinusOneWithoutOutput)
{
    ::testing::internal::CaptureStderr();
    std::string output = "stale";
    EXPECT_EQ(zlq::RunCapturingOutput({"corvane-no-such-program"}, output), -1);
    EXPECT_EQ(output, "");
    EXPECT_EQ(zlq::RunCapturingOutput({}, output), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
