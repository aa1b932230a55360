// Single-request staging commands, the update-service state, the
// power-supply queries and the volume sync.
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

// The parameter type must match the definition exactly; a different one would declare another
// overload and fail at link time.
int syncAll(std::string mountPoint);

// The third data byte, after the two handle bytes, is the status, and zero means offered. A
// refused or shortened answer counts as not offered, not as a separate error.
TEST_F(StagingTest, SingleRequestProbe)
{
    struct Case {
        const char *answer;
        bool offered;
    } cases[] = {
        {"data 34 12 00 00 00", true},
        {"data 34 12 01 00 00", false},
        {"cc 05", false},
        {"data 34 12", false}, // no status byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        StartController(std::string("on 30 a2 26 -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        EXPECT_EQ(c.offered, maser.checkIfBorlinPlusIPMISupported());
        EXPECT_EQ(std::vector<std::string>{"30 a2 26 34 12 01 00 00"}, Sent());
        ReleaseZLQIPMILibrary();
    }
}

// The fourth data byte decides: 2 and 3 give digest 3, while 0 and 1 give digest 2. If the query
// is refused or the byte is missing, the result falls back to 1.
TEST_F(StagingTest, SupportedSecurityMethod)
{
    struct Case {
        const char *answer;
        int digest;
    } cases[] = {
        {"data 34 12 00 03 00", 3},
        {"data 34 12 00 02 00", 3},
        {"data 34 12 00 01 00", 2},
        {"data 34 12 00 00 00", 2},
        {"cc 05", 1},
        {"data 34 12 00", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // The rule includes the byte 20, so it matches the security query and no other request
        // under 30 a2 26.
        StartController(std::string("on 30 a2 26 34 12 20 -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        EXPECT_EQ(c.digest, maser.QuerySupportedSecurtyMethod());
        ReleaseZLQIPMILibrary();
    }
}

// Without a session each call returns its own failure value: false, 1 or 0xFFFFFFFF. The error
// code is cleared before the last call to show that it records error 2 by itself.
TEST_F(StagingTest, SingleRequestsNeedASession)
{
    StartController();
    secureMaser &maser = NewMaser();
    EXPECT_FALSE(maser.checkIfBorlinPlusIPMISupported());
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_EQ(1, maser.QuerySupportedSecurtyMethod());
    EXPECT_EQ(0xFFFFFFFFu, maser.pollForStatus());
    maser.storeErrorInfo(0);
    EXPECT_FALSE(maser.sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}

// Statuses 02 and 09 mean ask again, 00 and 04 end the poll with 0, and 03 ends it with 1. The
// other statuses listed, and a refused request, give 0xFFFFFFFF at once.
TEST_F(StagingTest, StagingStatusPoll)
{
    struct Case {
        const char *statuses;
        uint32_t result;
        std::size_t polls;
    } cases[] = {
        {"data 34 12 02 00 00 ; data 34 12 02 00 00 ; data 34 12 00 00 00", 0, 3},
        {"data 34 12 03 00 00", 1, 1},
        {"data 34 12 04 00 00", 0, 1},
        {"data 34 12 01 00 00", 0xFFFFFFFF, 1},
        {"data 34 12 26 00 00", 0xFFFFFFFF, 1},
        {"data 34 12 07 00 00", 0xFFFFFFFF, 1},
        {"data 34 12 09 00 00 ; data 34 12 00 00 00", 0, 2},
        {"cc 05", 0xFFFFFFFF, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statuses);
        environment.sleeps.clear();
        StartController(std::string("on 30 a2 26 34 12 08 -> ") + c.statuses + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        EXPECT_EQ(c.result, maser.pollForStatus());
        EXPECT_EQ(c.polls, Sent().size());
        // A pause of two seconds lies between polls and none follows the final one: three polls
        // leave two pauses.
        EXPECT_EQ(Repeat(2, c.polls - 1), environment.sleeps);
        ReleaseZLQIPMILibrary();
    }
}

// The single scripted answer is repeated for every poll, so the status never leaves 02. The loop
// gives up after 3000 polls, and here a pause follows the last one too: 3000 * 2 = 6000 seconds,
// recorded instead of slept.
TEST_F(StagingTest, StagingStatusPollIsBounded)
{
    StartController("on 30 a2 26 34 12 08 -> data 34 12 02 00 00\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_EQ(0xFFFFFFFFu, maser.pollForStatus());
    EXPECT_EQ(3000u, Sent().size());
    EXPECT_EQ(Repeat(2, 3000), environment.sleeps);
}

// Statuses 03 and 04 in the direct answer settle the request as staged. 05, 06 and 07 have their
// own error codes, while a refusal or a missing status byte is reported as 66, the same as status
// 01.
TEST_F(StagingTest, StageRequestByAnswer)
{
    struct Case {
        const char *answer;
        bool staged;
        int error;
    } cases[] = {
        {"data 34 12 03 00 00", true, 0},
        {"data 34 12 04 00 00", true, 0},
        {"data 34 12 01 00 00", false, 66},
        {"data 34 12 05 00 00", false, 67},
        {"data 34 12 06 00 00", false, 68},
        {"data 34 12 07 00 00", false, 55},
        {"cc 05", false, 66},
        {"data 34 12", false, 66},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        StartController(std::string("on 30 a2 26 34 12 04 -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        EXPECT_EQ(c.staged, maser.sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
        EXPECT_EQ(c.error, maser.getTORQError());
        ReleaseZLQIPMILibrary();
    }
}

// No rule covers the stage request, so the partition service answers it and the outcome comes from
// the poll that follows. Poll results 0 and 1 both count as staged.
TEST_F(StagingTest, StageRequestBytesAndPolledOutcome)
{
    struct Case {
        bool update;
        digestType digest;
        const char *request;
        const char *status; // answer to the status poll
        bool staged;
    } cases[] = {
        {true, DIGEST_GPG_SIGNATURE, "30 a2 26 34 12 04 00 01", "data 34 12 03 00 00", true},
        {false, DIGEST_SHA256, "30 a2 26 34 12 02 00 00", "data 34 12 00 00 00", true},
        {false, DIGEST_MD5, "30 a2 26 34 12 02 00 00", "data 34 12 05 00 00", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // The subcommand byte is 04 with update and 02 without, and the last byte is 01 for the
        // GPG signature and 00 for the two hash digests.
        StartController(std::string("on 30 a2 26 34 12 08 -> ") + c.status + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        EXPECT_EQ(c.staged, maser.sendIPMICommandToStageAndUpdate(c.update, c.digest));
        std::vector<std::string> sent = Sent();
        ASSERT_EQ(2u, sent.size());
        EXPECT_EQ(c.request, sent[0]);
        EXPECT_EQ("30 a2 26 34 12 08 00 00", sent[1]);
        // A status 05 seen in the poll ends as error 66, although the same status in the direct
        // answer gives 67.
        EXPECT_EQ(c.staged ? 0 : 66, maser.getTORQError());
        ReleaseZLQIPMILibrary();
    }
}

// Status 09 means that the request must be repeated, and the limit is 3000 requests in total. One
// pause fewer is recorded, 2999, and giving up is reported as error 66.
TEST_F(StagingTest, StageRequestResendIsBounded)
{
    StartController("on 30 a2 26 34 12 04 -> data 34 12 00 00 00 ; data 34 12 09 00 00\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_FALSE(maser.sendIPMICommandToStageAndUpdate(true, DIGEST_SHA256));
    EXPECT_EQ(66, maser.getTORQError());
    EXPECT_EQ(3000u, Sent().size());
    EXPECT_EQ(Repeat(2, 2999), environment.sleeps);
}

// The second data byte is the state. 1, 3 and 5 are passed on, 9 is reported as 0, and a missing
// byte gives -1 after a single request.
TEST_F(StagingTest, UpdateServiceState)
{
    struct Case {
        const char *answer;
        int state;
    } cases[] = {
        {"data 00 00", 0}, {"data 00 01", 1},       {"data 00 05", 5},
        {"data 00 09", 0}, {"cc c1 data 00 03", 3}, // the completion code is not looked at
        {"data 00", -1},                            // no state byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        StartController(std::string("on 30 a9 1e -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        EXPECT_EQ(c.state, maser.pollForVNStatus());
        EXPECT_EQ(std::vector<std::string>{"30 a9 1e"}, Sent());
        ReleaseZLQIPMILibrary();
    }
    // Silence is handled differently from a short answer: the request is tried ten times before -1
    // is returned.
    StartController("on 30 a9 1e -> silent\n");
    secureMaser &maser = NewMaser();
    EXPECT_EQ(-1, maser.pollForVNStatus());
    EXPECT_EQ(10u, Sent().size());
}

// Status 09 is the success here, whereas the status poll takes it as a reason to ask again.
// Completion code 01 sets error 66, but code 05 and status 02 return false with the error code
// still 0, so the result must be checked and not just the error. One request is sent in every
// case.
TEST_F(StagingTest, StageWithControllerReset)
{
    struct Case {
        const char *answer;
        bool result;
        int error;
    } cases[] = {
        {"data 34 12 09 00 00", true, 0},
        {"data 34 12 02 00 00", false, 0},
        {"cc 01", false, 66},
        {"cc 05", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        StartController(std::string("on 30 a2 26 -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        EXPECT_EQ(c.result, maser.StagevACResetRequestSIPMI());
        EXPECT_EQ(c.error, maser.getTORQError());
        EXPECT_EQ(std::vector<std::string>{"30 a2 26 34 12 40 00 00"}, Sent());
        ReleaseZLQIPMILibrary();
    }
}

// The supply count is the ninth data byte, 04. The second query gets no answer and returns -1, and
// the caller's count keeps its earlier value.
TEST_F(StagingTest, PowerSupplyQueries)
{
    StartController("on 06 59 00 ea -> data 11 00 00 00 00 00 00 00 04 ; silent\n"
                    "on 30 b0 0a 02 -> data 00 01 00 00 00 00 78 56 34 12 50 53 55 2d 4e 41 4d 45 00 00 00 01"
                    " ; data 00 00 00 00 00 00 00 00 00 00 00 50 00 00 00 00 00 00 00 00 00 01\n");
    secureMaser &maser = NewMaser();
    int count = -5;
    EXPECT_EQ(0, maser.getPSCount(count));
    EXPECT_EQ(4, count);
    EXPECT_EQ(-1, maser.getPSCount(count));
    EXPECT_EQ(4, count);

    unsigned version = 0;
    std::string text = "old";
    unsigned flag = 9;
    EXPECT_EQ(0, maser.getPSUVersion(2, version, text, flag));
    // The version bytes 78 56 34 12 are read low byte first.
    EXPECT_EQ(0x12345678u, version);
    EXPECT_EQ("PSU-NAME", text);
    EXPECT_EQ(1u, flag);
    EXPECT_EQ(0, maser.getPSUVersion(2, version, text, flag));
    // The text field of the second answer begins with a zero byte, so the 50 behind it is ignored
    // and the earlier name is replaced by an empty string.
    EXPECT_EQ("", text);
    EXPECT_EQ(0u, flag); // bit 0 set, but bytes 4 and 5 are zero
}

// The mount point does not affect the result: an empty string and a path that this test does not
// create both return 0.
TEST_F(StagingTest, SyncFlushesAndAlwaysSucceeds)
{
    EXPECT_EQ(0, syncAll(""));
    EXPECT_EQ(0, syncAll("/tmp/SECUPD/"));
}
