// The command layer against the simulated controller: sends, requested
// pauses and results by partition-service status, the pending poll, handle
// capture and plain requests.
#include <cctype>

#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

// One row of the status table: the controller's scripted answers and what a single index query
// must make of them.
struct StatusCase {
    const char *name;
    const char *steps; // answers to the index query, one per send
    std::size_t sends;
    // Length of each pause asked for, in order; empty when the query does not wait.
    std::vector<unsigned> sleeps;
    // 0 is success, 1 a failure, 2 a command that has not finished.
    int result;
};

// The last step answers every further send, so a lone "cc 08" keeps the controller busy for all
// ten rounds. Nine pauses go with those ten sends because none follows the last. An overrun alone
// is repeated without a pause, but after a busy answer the overrun rounds pause as well: one busy
// and nine overrun answers still give nine pauses.
const StatusCase kStatusCases[] = {
    {"success at once", "data 34 12", 1, {}, 0},
    {"busy in every round", "cc 08", 10, Repeat(2, 9), 2},
    {"busy, then success", "cc 08 ; data 34 12", 2, {2}, 0},
    {"overrun in every round is unfinished", "cc 10", 10, {}, 2},
    {"busy, then overrun until the end", "cc 08 ; cc 10", 10, Repeat(2, 9), 2},
    {"overrun, then success", "cc 10 ; data 34 12", 2, {}, 0},
    {"waiting statuses all wait", "cc 03 ; cc 06 ; cc 0a ; cc 0e ; cc 11 ; cc 15 ; cc 16 ; data 34 12", 8, Repeat(2, 7),
     0},
    {"final failure status", "cc 01", 1, {}, 1},
    {"device full", "cc 13", 1, {}, 1},
    {"pending", "cc 02", 1, {}, 2},
    {"unlisted status", "cc 14", 1, {}, 1},
    {"controller still processing", "cc ff", 1, {2}, 2},
    {"no answer at all", "silent", 1, {}, 1},
    {"send fails", "sendfail", 1, {}, 1},
    {"answer longer than the library takes", "oversize 300", 1, {}, 1},
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// StatusCase; failures then show the row's name instead of raw bytes.
void PrintTo(const StatusCase &c, std::ostream *out)
{
    *out << c.name;
}

class CommandLayer : public StagingTest, public ::testing::WithParamInterface<StatusCase> {};

} // namespace

TEST_P(CommandLayer, SendsWaitsAndResultByStatus)
{
    const StatusCase &c = GetParam();
    StartController(std::string("on 30 a2 03 -> ") + c.steps + "\n");
    clearRecord(IPMIReqBuf);
    EXPECT_EQ(c.result, OEMIPMIRequest(OEM_PARTITION_SERVICE, 3, &IPMIReqBuf, 7, 13));
    EXPECT_EQ(c.sends, Sent().size());
    EXPECT_EQ(c.sleeps, environment.sleeps);
}

INSTANTIATE_TEST_SUITE_P(Statuses, CommandLayer, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) {
                             // GoogleTest takes only letters, digits and underscores here: "busy,
                             // then success" becomes "busy__then_success". Row names must stay
                             // distinct after this change.
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(StagingTest, ProcessingAnswerMarksTheRecordPending)
{
    StartController("on 30 a2 03 -> cc ff\n");
    clearRecord(IPMIReqBuf);
    EXPECT_EQ(2, OEMIPMIRequest(OEM_PARTITION_SERVICE, 3, &IPMIReqBuf, 7, 13));
    // The ff of the answer is overwritten with 2, the same status that a pending command gives.
    EXPECT_EQ(2, IPMIReqBuf.Response[2]);
}

TEST_F(StagingTest, PendingCommandIsPolledUntilItCompletes)
{
    // The ff answer leads to the poll. The third data byte of a status answer tells the progress:
    // 02 twice means pending, then 00 ends the poll, which makes three status requests.
    StartController("on 30 a2 03 -> cc ff ; pass\n"
                    "on 30 a2 0a -> data 34 12 02 00 ; data 34 12 02 00 ; data 34 12 00 00\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    clearRecord(IPMIReqBuf);
    putLowFirst(IPMIReqBuf, 3, maser.session.handle);
    EXPECT_EQ(0, maser.IPMIRequest(3, &IPMIReqBuf, 7, 13));
    // Each status request carries the handle low byte first and then 03, the subcommand being
    // waited for.
    EXPECT_EQ((std::vector<std::string>{"30 a2 03 34 12 00 00", "30 a2 0a 34 12 03 00 00", "30 a2 0a 34 12 03 00 00",
                                        "30 a2 0a 34 12 03 00 00"}),
              Sent());
    // The 2 is the pause after ff; each of the three polls adds a pause of 1.
    EXPECT_EQ((std::vector<unsigned>{2, 1, 1, 1}), environment.sleeps);
}

TEST_F(StagingTest, PollEndsAtTheFirstFailedStatusRequestOrFailedCommand)
{
    struct Case {
        const char *statuses;
        std::size_t polls;
    } cases[] = {
        {"cc 05", 1},                               // the status request itself fails
        {"data 34 12 02 00 ; data 34 12 01 00", 2}, // the command ends with a failure status
        {"data 34 12", 1},                          // an answer without the status byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statuses);
        StartController(std::string("on 30 a2 03 -> cc 02\non 30 a2 0a -> ") + c.statuses + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        clearRecord(IPMIReqBuf);
        // The result stays 2 in all three cases: a poll that breaks off does not turn the pending
        // result into a failure.
        EXPECT_EQ(2, maser.IPMIRequest(3, &IPMIReqBuf, 7, 13));
        EXPECT_EQ(1 + c.polls, Sent().size());
        ReleaseZLQIPMILibrary();
    }
}

TEST_F(StagingTest, PollWithoutSessionSendsNothing)
{
    StartController("on 30 a2 03 -> cc 02\n");
    secureMaser &maser = NewMaser();
    clearRecord(IPMIReqBuf);
    // Polling needs a session: the pending result is kept, and error 2, kSessionNotStarted, is
    // stored.
    EXPECT_EQ(2, maser.IPMIRequest(3, &IPMIReqBuf, 7, 13));
    EXPECT_EQ(1u, Sent().size());
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_FALSE(maser.PollMaserCmdComplete(3000, 3));
    EXPECT_EQ(1u, Sent().size());
}

TEST_F(StagingTest, SessionHandleIsTakenFromSuccessfulAnswers)
{
    // Each row starts from handle 0x1111, so an unchanged handle can be told from one taken out of
    // the answer; 78 56 reads low byte first as 0x5678.
    struct Case {
        const char *answer;
        int result;
        uint16_t handle;
    } cases[] = {
        {"data 00 00 00", 0, 0x1111}, // zero handle: unchanged
        {"data 78 56", 0, 0x5678},    // any other value replaces it
        {"data 78", 1, 0x1111},       // too short to hold a handle: failed
        {"cc 05 data 78 56", 1, 0x1111},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        StartController(std::string("on 30 a2 11 -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        maser.session.handle = 0x1111;
        clearRecord(IPMIReqBuf);
        EXPECT_EQ(c.result, maser.IPMIRequest(0x11, &IPMIReqBuf, 7, 7));
        EXPECT_EQ(c.handle, maser.session.handle);
        ReleaseZLQIPMILibrary();
    }
}

TEST_F(StagingTest, PlainRequestRetriesTransportFailuresOnly)
{
    StartController("on 06 02 -> silent\non 30 bd -> cc c1\n");
    EXPECT_EQ(1, rstKavlo());
    EXPECT_EQ(std::vector<std::string>(10, "06 02"), Sent());
    // Ten tries, each followed by a pause, the last included; the partition-service query above
    // skips that final pause.
    EXPECT_EQ(Repeat(2, 10), environment.sleeps);

    // An answer with any completion code is a request that went through.
    _ZLQIPMICommandData record{};
    record.RequestLength = 2;
    record.ResponseLength = 9;
    record.Request[0] = 0x30;
    record.Request[1] = 0xBD;
    // True although the completion code is c1, so callers must check Response[2] themselves. The
    // 11 sends are the ten tries above plus this single one.
    EXPECT_TRUE(ProcessIPMICommand(&record));
    EXPECT_EQ(0xC1, record.Response[2]);
    EXPECT_EQ(11u, Sent().size());
}

TEST_F(StagingTest, ColdResetIsOneApplicationRequest)
{
    StartController("on 06 02 -> cc 00\n");
    EXPECT_EQ(0, rstKavlo());
    EXPECT_EQ(std::vector<std::string>{"06 02"}, Sent());
    EXPECT_TRUE(environment.sleeps.empty());
}

TEST_F(StagingTest, NoLibraryObjectMeansNoRequest)
{
    ReleaseZLQIPMILibrary();
    clearRecord(IPMIReqBuf);
    EXPECT_EQ(1, OEMIPMIRequest(OEM_PARTITION_SERVICE_TYPE, 0, &IPMIReqBuf, 4, 6));
    EXPECT_FALSE(ProcessIPMIReuestResponseUsingZLQIPMI(&IPMIReqBuf));
}

TEST(StagingCommandNames, NamesBySubcommand)
{
    EXPECT_EQ("BeginMASERSession", getIPMICommandName(0));
    EXPECT_EQ("Getpartitionindexinfo", getIPMICommandName(3));
    EXPECT_EQ("GetMASERStatus", getIPMICommandName(10));
    EXPECT_EQ("BeginMASERSessionExtended", getIPMICommandName(18));
    EXPECT_EQ("GetCorvaneSystemInfo", getIPMICommandName(48));
    // Subcommands without a name give an empty string.
    EXPECT_EQ("", getIPMICommandName(0x26));
    EXPECT_EQ("", getIPMICommandName(13));
}

TEST_F(StagingTest, DebugLogDumpsRequestsAndAnswers)
{
    // The marker must exist before the staging object is made, since that is when the log is
    // opened.
    MarkDebugLog();
    StartController("on 30 a2 26 -> data 00 00 05\non 30 a2 03 -> cc 14\n");
    {
        std::unique_ptr<secureMaser> owned = MakeMaser();
        clearRecord(IPMIReqBuf);
        EXPECT_EQ(0, OEMIPMIRequest(OEM_PARTITION_SERVICE, 0x26, &IPMIReqBuf, 3, 6));
        clearRecord(IPMIReqBuf);
        EXPECT_EQ(1, OEMIPMIRequest(OEM_PARTITION_SERVICE, 3, &IPMIReqBuf, 3, 13));
    }
    std::string log = DebugLog();
    EXPECT_NE(std::string::npos, log.find("IPMIRequest.cpp:")) << log;
    // 0x26 has no name, hence the two blanks before the word.
    EXPECT_NE(std::string::npos, log.find(":  IPMIRequest[ 0x30 0xa2 0x26]\n\n")) << log;
    // The answer starts with 0x31, the request's 0x30 plus one, then a2, completion code 00 and
    // the three data bytes.
    EXPECT_NE(std::string::npos, log.find(":  IPMIResponse[ 0x31 0xa2 0x00 0x00 0x00 0x05]\n\n")) << log;
    EXPECT_NE(std::string::npos, log.find(": Getpartitionindexinfo IPMIRequest[ 0x30 0xa2 0x03]\n")) << log;
    EXPECT_NE(std::string::npos, log.find(": KAVLO returned SUCCESS\n\n")) << log;
    EXPECT_NE(std::string::npos, log.find(": Unrecognized KAVLO return code [0x14]\n")) << log;
}
