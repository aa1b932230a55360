// Sizing, creating and deleting the drop box against the simulated
// partition service.
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

// Fills in just the mode and size, which is what the size calculation is being tested on; the
// other members keep whatever a default cfgEntry gives them.
cfgEntry sized(int mode, uint64_t size)
{
    cfgEntry e;
    e.mode = mode;
    e.size = size;
    return e;
}

} // namespace

// The expected sizes come from summing the counted entries, rounding up to 32768-byte blocks with
// a floor of 65536, then adding 1048576. For "signed archive later", 1 + 3145728 = 3145729 bytes
// takes 97 blocks, or 3178496, before the extra megabyte. A signed archive in first place follows
// a different calculation, so the order of the entries matters.
TEST_F(StagingTest, DropBoxSizeForTheCopyList)
{
    struct Case {
        const char *name;
        std::vector<cfgEntry> entries;
        // The result is 32 bits wide while entry sizes are 64 bits. A total of 4294967296 + 10
        // would wrap to 10, so the last case expects the largest uint32_t instead.
        uint32_t size;
    } cases[] = {
        {"empty list", {}, 1114112},
        {"one small file", {sized(EXML_FILECOPY, 100000)}, 131072 + 1048576},
        {"exactly 64 KiB", {sized(EXML_FILECOPY, 65536)}, 65536 + 1048576},
        {"signed archive first", {sized(EXML_SIGNEDUNZIP, 3145728)}, 8388608},
        {"signed archive later", {sized(EXML_FILECOPY, 1), sized(EXML_SIGNEDUNZIP, 3145728)}, 3178496 + 1048576},
        {"other modes add nothing",
         {sized(EXML_DIRMAKE, 1 << 20), sized(EXML_SSIB, 1 << 20), sized(EXML_FILEAPPEND, 1 << 20)},
         1114112},
        {"4 GiB does not wrap", {sized(EXML_FILECOPY, 4294967296ull), sized(EXML_FILECOPY, 10)}, UINT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        secureMaser &maser = NewMaser();
        maser.copyList = c.entries;
        uint32_t size = 0;
        maser.CalculateAndAdjustPayloadSize(size);
        EXPECT_EQ(c.size, size);
    }
}

// Follows one box through creation, lookup and deletion. 1179648 / 32768 = 36 blocks, sent low
// byte first as 24 00, and the name follows as ASCII bytes. The handle 0x1234 likewise travels as
// 34 12.
TEST_F(StagingTest, DropBoxIsCreatedAndFoundInRowZero)
{
    StartController();
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    uint32_t created = 7;
    ASSERT_TRUE(maser.CreateDropBox("SECUPD", 1179648, &created));
    EXPECT_EQ(1179648u, created);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ("30 a2 07 34 12 24 00 53 45 43 55 50 44 40", sent[1]);
    EXPECT_EQ("30 a2 04 34 12 80 00 00 00", sent[3]);
    // Position 0 is bit 0x0001, kept byte-swapped as 0x0100. Written low byte first it becomes the
    // 00 01 seen in the delete request below.
    EXPECT_EQ(0x0100, maserPartInfo[0].bmcPartitionId);
    EXPECT_EQ("SECUPD", maser.mountedDevice);
    EXPECT_EQ("SECUPD", service->state.dynamicNames[0]);
    EXPECT_EQ(36, service->state.dynamicBlocks[0]);

    // An argument of 0 selects the box recorded by the creation, so the caller need not know its
    // bit.
    EXPECT_TRUE(maser.DeleteDropBox(0));
    EXPECT_EQ("30 a2 08 34 12 00 01 00 00 00 00", Sent().back());
    EXPECT_EQ("", service->state.dynamicNames[0]);
}

// Sizes round up to whole 32768-byte blocks and the request holds the count in 16 bits. 32769
// needs 2 blocks and reports 65536 created; 65535 blocks, 2147450880 bytes, is the largest size
// that fits. One byte more would need 65536 blocks, whose low 16 bits are zero.
TEST_F(StagingTest, DropBoxBlockCounts)
{
    struct Case {
        uint32_t size;
        const char *blocks; // bytes 5-6, empty when refused
        uint32_t created;
    } cases[] = {
        {0, "00 00", 0},      {32768, "01 00", 32768}, {32769, "02 00", 65536}, {2147450880u, "ff ff", 2147450880u},
        {2147450881u, "", 0}, // more blocks than the count holds
        {2147483648u, "", 0}, {2147483649u, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // The service outlives each pass, so a box created by the previous case would still occupy
        // a position.
        service->state.dynamicNames = {};
        StartController();
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        uint32_t created = 7;
        // Size 0 succeeds although it reports 0 bytes created, so a zero result alone cannot be
        // read as a refusal.
        EXPECT_EQ(c.created != 0 || c.size == 0, maser.CreateDropBox("SECUPD", c.size, &created));
        EXPECT_EQ(c.created, created);
        std::vector<std::string> sent = Sent();
        if (*c.blocks != '\0') {
            // Guards the sent[1] access; requests after the creation are not compared here.
            ASSERT_LE(2u, sent.size());
            EXPECT_EQ(std::string("30 a2 07 34 12 ") + c.blocks + " 53 45 43 55 50 44 40", sent[1]);
        } else {
            EXPECT_EQ(36, maser.getTORQError());
            EXPECT_EQ(1u, sent.size()); // the index query only
        }
        ReleaseZLQIPMILibrary();
    }
}

// Each script makes a different step of the creation fail. The common rule is that created is
// overwritten with 0, and that a delete goes out only for a partition that is known to be new.
TEST_F(StagingTest, DropBoxFailures)
{
    struct Case {
        const char *name;
        const char *rules;
        int error;
        std::vector<std::string> deletes; // delete requests expected
    } cases[] = {
        {"create refused", "on 30 a2 07 -> cc 05\n", 22, {}},
        // The controller reports success but no new partition appears:
        // nothing could be named, so nothing is deleted.
        {"no new partition", "on 30 a2 07 -> data 34 12 00 00 00 00\n", 35, {}},
        // A new partition appears but cannot be asked for: only that one
        // partition is deleted.
        {"new partition unnamed", "on 30 a2 04 34 12 80 -> cc 0c\n", 35, {"30 a2 08 34 12 00 01 00 00 00 00"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service->state.dynamicNames = {};
        // maserPartInfo is shared between maser objects, so it is rebuilt along with the service's
        // names to keep one case from affecting the next.
        maserPartInfo = buildPartitionTable();
        StartController(c.rules);
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        uint32_t created = 7;
        EXPECT_FALSE(maser.CreateDropBox("SECUPD", 100000, &created));
        EXPECT_EQ(0u, created);
        EXPECT_EQ(c.error, maser.getTORQError());
        std::vector<std::string> deletes;
        for (const std::string &s : Sent())
            if (s.rfind("30 a2 08", 0) == 0)
                deletes.push_back(s);
        // Comparing whole lists also catches a delete that should not have been sent, which
        // matters for the cases expecting none.
        EXPECT_EQ(c.deletes, deletes);
        ReleaseZLQIPMILibrary();
    }
}

TEST_F(StagingTest, DropBoxNeedsASession)
{
    StartController();
    secureMaser &maser = NewMaser();
    uint32_t created = 7;
    EXPECT_FALSE(maser.CreateDropBox("SECUPD", 1000, &created));
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_EQ(0u, created);
    // Resets the stored error so that the 2 checked next must come from DeleteDropBox and not from
    // the failed creation.
    maser.storeErrorInfo(0);
    EXPECT_FALSE(maser.DeleteDropBox(0));
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}

TEST_F(StagingTest, DeleteDropBoxByBit)
{
    service->state.dynamicNames = {"", "", "OTHER"};
    // The rule matches only the mask bytes 00 02, so deleting 0x0004 passes through and deleting
    // 0x0002 is refused.
    StartController("on 30 a2 08 34 12 00 02 -> cc 05\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_TRUE(maser.DeleteDropBox(0x0004));
    EXPECT_EQ("30 a2 08 34 12 00 04 00 00 00 00", Sent().back());
    EXPECT_EQ("", service->state.dynamicNames[2]);
    EXPECT_FALSE(maser.DeleteDropBox(0x0002));
    EXPECT_EQ(44, maser.getTORQError());
}

// Positions 0, 2 and 3 are occupied, giving 1 + 4 + 8 = 0x000D. The name is matched without regard
// to case and the first match ends the search, so "secupd" goes and "SECUPD" stays. The scripted
// failure hits one name query only and must not stop the search.
TEST_F(StagingTest, LeftOverDropBoxIsDeletedByName)
{
    service->state.dynamicNames = {"OTHER", "", "secupd", "SECUPD"};
    StartController("on 30 a2 04 34 12 80 00 -> cc 0c ; pass\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    uint16_t bitmap = maser.getDynPartIndexInfo();
    EXPECT_EQ(0x000D, bitmap);
    EXPECT_TRUE(maser.deleteDynPartWithName(bitmap, "SECUPD"));
    EXPECT_EQ((std::vector<std::string>{"OTHER", "", "", "SECUPD"}),
              std::vector<std::string>(service->state.dynamicNames.begin(), service->state.dynamicNames.begin() + 4));
    EXPECT_EQ("30 a2 08 34 12 00 04 00 00 00 00", Sent().back());

    // A second maser without a session is refused even with a valid bitmap, because the session
    // belongs to the object.
    secureMaser &without = NewMaser();
    EXPECT_FALSE(without.deleteDynPartWithName(bitmap, "SECUPD"));
    EXPECT_EQ(2, without.getTORQError());
}
