// Generation, partition-service sessions and the service probes against the
// simulated controller.
#include <cstdio>

#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

// The generation is the sixth data byte of the answer. For 0x0E the rule ends in "00 0e", and the
// two-digit format keeps the byte readable for the scenario parser.
std::string generationRule(unsigned value)
{
    char rule[64];
    std::snprintf(rule, sizeof rule, "on 30 bd -> data 00 00 00 00 00 %02x\n", value);
    return rule;
}

// The component ID is inserted without escaping, so callers pass plain digits.
void writePackage(const char *componentId)
{
    testsupport::writeFile("package.xml", std::string("<SoftwareComponent><SupportedDevices><Device componentID=\"") +
                                              componentId + "\"/></SupportedDevices></SoftwareComponent>");
}

} // namespace

// The values sit at the edges of the ranges: 0x0E still gives 0 and 0x0F gives 1, 0x32 gives 3 but
// 0x33 falls back to 2, and 0x62 gives 6 but 0x63 again falls back to 2. Code 1 is the one that
// logs no system name.
TEST_F(StagingTest, GenerationByTheControllersGenerationByte)
{
    struct Case {
        unsigned value;
        int code;
        const char *text; // null: no generation line
    } cases[] = {
        {0x00, 0, "It is a pre Anwick system"},
        {0x0E, 0, "It is a pre Anwick system"},
        {0x0F, 1, nullptr},
        {0x15, 1, nullptr},
        {0x16, 2, "Borlin or Borlin Plus System"},
        {0x30, 3, "It is a Cashet system"},
        {0x32, 3, "It is a Cashet system"},
        {0x33, 2, "Borlin or Borlin Plus System"},
        {0x41, 4, "It is a Dimrow system"},
        {0x52, 5, "It is a Fernoth system"},
        {0x60, 6, "It is a Tarnex system"},
        {0x62, 6, "It is a Tarnex system"},
        {0x63, 2, "Borlin or Borlin Plus System"},
    };
    MarkDebugLog();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Removed in each pass so that a line logged for the previous value cannot satisfy the
        // searches below.
        std::remove("TORQ_DBG.log");
        StartController(generationRule(c.value));
        {
            // The object lives only inside these braces, so it has been destroyed by the time the
            // log is read.
            std::unique_ptr<secureMaser> owned = MakeMaser();
            EXPECT_EQ(c.code, secureMaser::GetSystemGeneration());
        }
        std::string log = DebugLog();
        EXPECT_NE(std::string::npos, log.find(": Get System Generation Succesfull\n"));
        if (c.text != nullptr)
            EXPECT_NE(std::string::npos, log.find(std::string(": ") + c.text + "\n")) << log;
        else
            EXPECT_TRUE(log.find("It is a") == std::string::npos && log.find("Borlin") == std::string::npos) << log;
        // Exactly one request shows that the value was queried afresh and not taken from the cache
        // of the pass before.
        EXPECT_EQ(std::vector<std::string>{"30 bd"}, Sent());
        ReleaseZLQIPMILibrary();
    }
}

TEST_F(StagingTest, FailedGenerationQueryMeansPreAnwick)
{
    // Three ways to fail: a bad completion code although the byte 0x16 is present, no answer at
    // all, and five data bytes, where 0x16 sits one place too early and the sixth byte is missing.
    // The result 0 equals that of a real pre Anwick system, so the log line is what tells them
    // apart.
    const char *answers[] = {"cc c1 data 00 00 00 00 00 16", "silent", "data 00 00 00 00 16"};
    MarkDebugLog();
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        std::remove("TORQ_DBG.log");
        StartController(std::string("on 30 bd -> ") + answer + "\n");
        {
            std::unique_ptr<secureMaser> owned = MakeMaser();
            EXPECT_EQ(0, secureMaser::GetSystemGeneration());
        }
        EXPECT_NE(std::string::npos, DebugLog().find(": Get System Generation Failed\n"));
        ReleaseZLQIPMILibrary();
    }
}

TEST_F(StagingTest, CachedGenerationSendsNothing)
{
    StartController();
    // SetUp leaves -1 here, which stands for not yet queried; a known value is returned as it is.
    GenerationType = 3;
    EXPECT_EQ(3, secureMaser::GetSystemGeneration());
    EXPECT_TRUE(Sent().empty());
}

// The timeout 1200 is 0x04b0 and goes out low byte first as b0 04 00 00. Ending the session must
// clear the handle and both partition counts along with the active flag, on top of releasing the
// session on the controller's side.
TEST_F(StagingTest, ExtendedSessionBeginAndEndBytes)
{
    StartController();
    secureMaser &maser = NewMaser();
    EXPECT_EQ(1, maser.BeginMaserSessionExtended(1200));
    EXPECT_TRUE(maser.IsSessionActive());
    EXPECT_EQ(0x1234, maser.session.handle);
    EXPECT_EQ(5, maser.getPartIndexInfo());
    EXPECT_TRUE(maser.EndMaserSession());
    EXPECT_EQ((std::vector<std::string>{"30 a2 12 02 b0 04 00 00", "30 a2 03 34 12 00 00", "30 a2 01 34 12 00 00"}),
              Sent());
    EXPECT_FALSE(maser.session.active);
    EXPECT_EQ(0, maser.session.handle);
    EXPECT_EQ(0, maser.session.staticPartitions);
    EXPECT_EQ(0, maser.session.dynamicPartitions);
    EXPECT_FALSE(service->state.sessionHeld);
    EXPECT_EQ(0, maser.getTORQError());
}

TEST_F(StagingTest, PlainSessionBeginBytes)
{
    StartController();
    secureMaser &maser = NewMaser();
    EXPECT_TRUE(maser.BeginMaserSession(1200));
    EXPECT_EQ(std::vector<std::string>{"30 a2 00 00 b0 04 00 00"}, Sent());
    EXPECT_EQ(0x1234, maser.session.handle);
}

// The two begin calls treat a held session differently. The plain one fails with error 29, while
// the extended one reports success and leaves the error code alone, which the stored 13 makes
// visible.
TEST_F(StagingTest, SessionAlreadyHeld)
{
    StartController();
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_FALSE(maser.BeginMaserSession(1200));
    EXPECT_EQ(29, maser.getTORQError());
    maser.storeErrorInfo(13);
    EXPECT_EQ(1, maser.BeginMaserSessionExtended(1200));
    EXPECT_EQ(13, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(StagingTest, EndWithoutSessionSendsNothing)
{
    StartController();
    secureMaser &maser = NewMaser();
    EXPECT_FALSE(maser.IsSessionActive());
    EXPECT_EQ(2, maser.getTORQError());
    // IsSessionActive has already recorded error 2, so the code is cleared to prove that
    // EndMaserSession sets it itself.
    maser.storeErrorInfo(0);
    EXPECT_FALSE(maser.EndMaserSession());
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}

// The same completion code 05 becomes error 5 on generation 0 and error 63 on generations 1 and 6,
// for both begin calls.
TEST_F(StagingTest, RefusedSessionErrorDependsOnGeneration)
{
    struct Case {
        int generation;
        int error;
    } cases[] = {{0, 5}, {1, 63}, {6, 63}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.generation);
        StartController("on 30 a2 00 -> cc 05\non 30 a2 12 -> cc 05\n");
        // Set before the object is made, so the error choice uses this value and not the
        // controller's answer.
        GenerationType = c.generation;
        secureMaser &maser = NewMaser();
        EXPECT_FALSE(maser.BeginMaserSession(1200));
        EXPECT_EQ(c.error, maser.getTORQError());
        maser.storeErrorInfo(0);
        EXPECT_EQ(0, maser.BeginMaserSessionExtended(1200));
        EXPECT_EQ(c.error, maser.getTORQError());
        EXPECT_FALSE(maser.session.active);
        ReleaseZLQIPMILibrary();
    }
}

// A zero handle in a successful answer does not overwrite the stored one: 0x4321 stays, and the
// session still counts as active.
TEST_F(StagingTest, BeginAnswerWithoutHandleStillHoldsTheSession)
{
    StartController("on 30 a2 00 -> data 00 00 00 00 00 00\n");
    secureMaser &maser = NewMaser();
    maser.session.handle = 0x4321;
    EXPECT_TRUE(maser.BeginMaserSession(1200));
    EXPECT_TRUE(maser.session.active);
    EXPECT_EQ(0x4321, maser.session.handle);
}

// The handle and the active flag survive a refused end request, so the caller can still try to end
// the session again.
TEST_F(StagingTest, FailedEndKeepsTheSession)
{
    StartController("on 30 a2 01 -> cc 05\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_FALSE(maser.EndMaserSession());
    EXPECT_EQ(30, maser.getTORQError());
    EXPECT_TRUE(maser.session.active);
    EXPECT_EQ(0x1234, maser.session.handle);
}

// The first data byte plus one is the type for 0, 1 and 2; 03 and ff give 0 without an error. Type
// 0 with error 20 means that the query failed, so callers need the error code to tell the two
// apart.
TEST_F(StagingTest, PartitionServiceType)
{
    struct Case {
        const char *answer;
        int type;
        int error;
    } cases[] = {
        {"data 00 00 00", 1, 0}, {"data 01 00 00", 2, 0}, {"data 02 00 00", 3, 0}, {"data 03 00 00", 0, 0},
        {"data ff 00 00", 0, 0}, {"cc 05", 0, 20},        {"cc 00", 0, 20}, // an answer without the type byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // The constructor asks first, then the test.
        StartController(std::string("on 30 ad -> ") + c.answer + " ; " + c.answer + "\n");
        secureMaser &maser = NewMaser();
        // The marker 99 shows that a successful query resets the error code to 0 and does not
        // merely leave it untouched.
        maser.storeErrorInfo(99);
        EXPECT_EQ(c.type, maser.GetMaserType());
        EXPECT_EQ(c.error, maser.getTORQError());
        EXPECT_EQ(std::vector<std::string>{"30 ad 00 00"}, Sent());
        EXPECT_EQ(c.type, maser.IsMaserPresent()); // the type the constructor learnt
        ReleaseZLQIPMILibrary();
    }
}

// Access state 2 is overridden when package.xml names component 28897, and the stored state then
// becomes 0. State 1 is not overridden by the same package, and a refused query gives error 45
// whatever the package says.
TEST_F(StagingTest, PartitionServiceEnabledWithRecoveryBypass)
{
    struct Case {
        const char *answer;
        const char *componentId; // null: no package.xml
        bool enabled;
        int accessState;
        int error;
    } cases[] = {
        {"data 00 00 00", nullptr, true, 0, 0},  {"data 02 00 00", "28897", true, 0, 0},
        {"data 02 00 00", "1042", false, 2, 0},  {"data 02 00 00", nullptr, false, 2, 0},
        {"data 01 00 00", "28897", false, 1, 0}, {"cc 05", "28897", false, 0, 45},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " " + (c.componentId ? c.componentId : "none"));
        // Otherwise the package of an earlier case would still be there for the case that expects
        // none.
        std::remove("package.xml");
        if (c.componentId != nullptr)
            writePackage(c.componentId);
        StartController(std::string("on 30 ae -> ") + c.answer + "\n");
        secureMaser &maser = NewMaser();
        EXPECT_EQ(c.enabled, maser.IsMaserEnabled());
        EXPECT_EQ(c.accessState, maser.maserAccessState);
        EXPECT_EQ(c.error, maser.getTORQError());
        ReleaseZLQIPMILibrary();
    }
}

// The result is 0 when the controller answers and 1 when it refuses, so it must not be read as a
// plain yes or no. Both calls send a request, so nothing is cached between them.
TEST_F(StagingTest, GenerationProbe)
{
    StartController("on 30 bf 04 -> data 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ; cc 05\n");
    secureMaser &maser = NewMaser();
    EXPECT_EQ(0, maser.iSBorlinKavlo());
    EXPECT_EQ(1, maser.iSBorlinKavlo());
    EXPECT_EQ((std::vector<std::string>{"30 bf 04", "30 bf 04"}), Sent());
}
