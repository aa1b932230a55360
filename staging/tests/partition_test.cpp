// The partition table, its name rules and the partition information
// queries against the simulated controller.
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

// Checks sampled rows of the table as built, before any controller query. Labels are "MAS" and the
// row number in three digits, except row 0, which stands for the drop box SECUPD. Sizes must agree
// in both units: 25 MiB is 25 * 1048576 = 26214400 bytes.
TEST(StagingPartitionTable, StartUpRows)
{
    struct Row {
        unsigned row;
        const char *description;
        unsigned sizeMiB;
        const char *label;
        int typeCode;
        unsigned flagByte;
        const char *generation;
        uint64_t sizeBytes;
    } rows[] = {
        {0, "Reserved", 0, "SECUPD", 0, 1, "N/A", 0},
        {1, "UEFI", 25, "MAS001", 1, 1, "Ulmeth", 26214400},
        {3, "TOVA", 100, "MAS003", 3, 1, "Ulmeth", 104857600},
        {5, "WinPE", 200, "MAS005", 1, 1, "Ulmeth", 209715200},
        {6, "Reserved", 0, "MAS006", 0, 1, "N/A", 0},
        {20, "Reserved", 0, "MAS020", 0, 1, "N/A", 0},
        {21, "DriverStore", 150, "MAS021", 1, 0, "Ulmeth", 157286400},
        {22, "FirmwareImages", 160, "MAS022", 1, 0, "Ulmeth", 167772160},
        {23, "VarnelLog", 2, "MAS023", 1, 0, "Ulmeth", 2097152},
        {24, "Reserved", 0, "MAS024", 0, 0, "N/A", 0},
        {256, "Reserved", 0, "MAS256", 0, 0, "N/A", 0},
    };
    PartitionTable table = buildPartitionTable();
    // Rows 0 to 256, so a partition number can be used directly as an index.
    ASSERT_EQ(257u, table.size());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        const partInfoEntry &e = table[r.row];
        EXPECT_EQ(r.row, e.partIndex);
        EXPECT_EQ(r.description, e.description);
        EXPECT_EQ(1, e.baseFlag);
        EXPECT_EQ(r.sizeMiB, e.sizeMiB);
        EXPECT_EQ(r.label, e.volumeLabel);
        EXPECT_EQ(r.typeCode, e.typeCode);
        EXPECT_EQ(r.flagByte, e.flagByte);
        EXPECT_EQ(r.generation, e.generation);
        EXPECT_EQ(r.sizeBytes, e.sizeBytes);
    }
    // These fields stay empty in every row until the partition queries fill them.
    for (const partInfoEntry &e : table) {
        EXPECT_EQ(0, e.present);
        EXPECT_EQ(0, e.bmcPartitionId);
        EXPECT_TRUE(e.mountPoint.empty());
    }
}

// The number is read from characters 3 to 5; the three letters before it are not checked, so
// "abc123xyz" gives 123. A result may lie outside the table, as 999 does, so it needs a range
// check before use as an index. 0 is returned for names that are too short or not numeric, and is
// also the drop box's row.
TEST_F(StagingTest, PartitionIndexFromName)
{
    struct Case {
        const char *name;
        unsigned row;
    } cases[] = {
        {"MAS022", 22}, {"MAS256", 256}, {"MAS999", 999},    {"MAS22", 0}, {"SECUPD", 0},
        {"MAS0A1", 0},  {"mas022", 22},  {"abc123xyz", 123}, {"", 0},
    };
    MarkDebugLog();
    secureMaser &maser = NewMaser();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.row, maser.getPartIndex(c.name));
    }
    std::string log = DebugLog();
    // "MAS22" has five characters where six are needed, so the name and the length error are both
    // logged.
    EXPECT_NE(std::string::npos, log.find(": TORQ info : PartName = [MAS22]\n")) << log;
    EXPECT_NE(std::string::npos, log.find(": TORQ error : PartName length is lesser than expected!!!\n"));
}

// Reads a leading integer, with optional blanks and sign, and gives 0 when there is none. The
// result is narrowed to a signed 16-bit value: 70000 - 65536 = 4464.
TEST(StagingPartitionTable, PartitionNumberFromPath)
{
    struct Case {
        const char *path;
        int number;
    } cases[] = {
        {"", 0}, {"22/firmware/a.bin", 22}, {"firmware/a.bin", 0}, {"7", 7}, {" 7/x", 7}, {"-3/x", -3}, {"70000", 4464},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.number, GetPartNum(c.path));
    }
}

// Partition bitmaps are kept with swapped bytes in bmcPartitionId, so position 0, bit 0x0001,
// appears there as 0x0100.
TEST(StagingPartitionTable, SwapBytes)
{
    EXPECT_EQ(0x3412, secureMaser::swapBytes(0x1234));
    EXPECT_EQ(0x0100, secureMaser::swapBytes(0x0001));
}

TEST_F(StagingTest, StaticPartitionsAreRecordedFromTheIndex)
{
    StartController();
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    // 5 is binary 101, so positions 0 and 2 are occupied. getPartInfo sends one query for each set
    // bit, which gives three requests with the index query.
    EXPECT_EQ(5, maser.getPartIndexInfo());
    EXPECT_TRUE(maser.getPartInfo(5));
    EXPECT_EQ(
        (std::vector<std::string>{"30 a2 03 34 12 00 00", "30 a2 04 34 12 00 00 00 00", "30 a2 04 34 12 00 02 00 00"}),
        Sent());
    // The row comes from the name in the answer, the value from the position: bit 1 << 0 is stored
    // as 0x0100 and bit 1 << 2 as 0x0400.
    EXPECT_EQ(0x0100, maserPartInfo[1].bmcPartitionId);
    EXPECT_EQ(1, maserPartInfo[1].present);
    EXPECT_EQ(0x0400, maserPartInfo[22].bmcPartitionId);
    EXPECT_EQ(1, maserPartInfo[22].present);
    EXPECT_EQ(0, maserPartInfo[2].present);
}

TEST_F(StagingTest, PartitionNamesOutsideTheTableChangeNothing)
{
    // Positions 3 to 7 are filled, matching the bitmap 0x00F8 used below. Only MAS022 at position
    // 3 is acceptable: 300 is past the last row, and the other names give row 0, which a static
    // partition may not take.
    service->state.staticNames = {"", "", "", "MAS022", "MAS300", "MAS22", "SECUPD", "MAS000"};
    MarkDebugLog();
    StartController();
    {
        // The maser is destroyed at the end of this block, before the table and the log are read;
        // the recorded rows outlast it.
        std::unique_ptr<secureMaser> owned = MakeMaser();
        secureMaser &maser = *owned;
        HoldSession(maser);
        EXPECT_TRUE(maser.getPartInfo(0x00F8));
    }
    EXPECT_EQ(0x0800, maserPartInfo[22].bmcPartitionId);
    // The sum over all rows proves that no row besides 22 was marked.
    int present = 0;
    for (const partInfoEntry &e : maserPartInfo)
        present += e.present;
    EXPECT_EQ(1, present);
    std::string log = DebugLog();
    EXPECT_NE(std::string::npos, log.find(": The partition name [MAS300]is inconsistent with the standard.\n"));
    EXPECT_NE(std::string::npos, log.find(": The partition name [MAS22]is inconsistent with the standard.\n"));
    EXPECT_NE(std::string::npos, log.find(": The partition name [MAS000]is inconsistent with the standard.\n"));
}

// Bitmap 7 asks for positions 0, 1 and 2. The first is refused and the third gets an answer that
// is too short, yet the loop goes on, the call returns true, and only MAS002 is recorded.
TEST_F(StagingTest, PartitionQueriesSkipFailedAndShortAnswers)
{
    StartController("on 30 a2 04 34 12 00 00 -> cc 0c\non 30 a2 04 34 12 00 02 -> data 34 12 00 00 4d 41 53\n");
    service->state.staticNames = {"MAS001", "MAS002", "MAS022"};
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_TRUE(maser.getPartInfo(7));
    EXPECT_EQ(3u, Sent().size());
    EXPECT_EQ(1, maserPartInfo[2].present);
    EXPECT_EQ(0, maserPartInfo[1].present);
    EXPECT_EQ(0, maserPartInfo[22].present);
}

// Static partitions are queried at positions 0 to 7 only, so a bitmap with just bits 8 to 15 set
// sends no request and still succeeds.
TEST_F(StagingTest, HighBitsOfTheStaticBitmapAreNotQueried)
{
    StartController();
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    EXPECT_TRUE(maser.getPartInfo(0xFF00));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(StagingTest, DropBoxIsRecordedInRowZero)
{
    service->state.dynamicNames = {"", "SECUPD", "OTHER"};
    StartController();
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    // 6 is binary 110, for positions 1 and 2.
    EXPECT_EQ(6, maser.getDynPartIndexInfo());
    EXPECT_TRUE(maser.getDynPartInfo(6));
    // The query for position 1 is the last one sent: once SECUPD is found, position 2 is not
    // asked. Position 1 is bit 0x0002, stored as 0x0200.
    EXPECT_EQ("30 a2 04 34 12 80 01 00 00", Sent().back());
    EXPECT_EQ(0x0200, maserPartInfo[0].bmcPartitionId);
    EXPECT_EQ(1, maserPartInfo[0].present);

    EXPECT_TRUE(maser.getDynPartInfo(0xFF00));
    // Still the index query and one name query, so the high bits added nothing.
    EXPECT_EQ(2u, Sent().size());
}

TEST_F(StagingTest, FailedDropBoxQueryLeavesRowZero)
{
    StartController();
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    // The bitmap claims a partition that the controller does not have. The query fails, but the
    // call returns true, so success has to be read from row 0 and not from the result.
    EXPECT_TRUE(maser.getDynPartInfo(1)); // nothing at position 0
    EXPECT_EQ(1u, Sent().size());
    EXPECT_EQ(0, maserPartInfo[0].bmcPartitionId);
    EXPECT_EQ(0, maserPartInfo[0].present);
}

TEST_F(StagingTest, FailedOrShortIndexAnswerKeepsTheHeldBitmaps)
{
    // A refusal, an answer that ends too early, and no answer at all must have the same effect.
    const char *answers[] = {"cc 05", "data 34 12 00 05 00 00 00", "silent"};
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        StartController(std::string("on 30 a2 03 -> ") + answer + "\n");
        secureMaser &maser = NewMaser();
        HoldSession(maser);
        // Distinct values for the two bitmaps show that each call returns its own held value and
        // not the other's.
        maser.session.staticPartitions = 7;
        maser.session.dynamicPartitions = 2;
        EXPECT_EQ(7, maser.getPartIndexInfo());
        EXPECT_EQ(2, maser.getDynPartIndexInfo());
        // Releases this round's controller so that the next round can start one with another
        // script.
        ReleaseZLQIPMILibrary();
    }
}

TEST_F(StagingTest, PartitionQueriesNeedASession)
{
    StartController();
    secureMaser &maser = NewMaser();
    EXPECT_EQ(0, maser.getPartIndexInfo());
    EXPECT_EQ(2, maser.getTORQError());
    // Clears the error after each check, so every 2 below is set by the call just before it.
    maser.storeErrorInfo(0);
    EXPECT_EQ(0, maser.getDynPartIndexInfo());
    EXPECT_EQ(2, maser.getTORQError());
    maser.storeErrorInfo(0);
    EXPECT_FALSE(maser.getPartInfo(5));
    EXPECT_EQ(2, maser.getTORQError());
    maser.storeErrorInfo(0);
    EXPECT_FALSE(maser.getDynPartInfo(5));
    EXPECT_EQ(2, maser.getTORQError());
    EXPECT_TRUE(Sent().empty());
}

// The script lets the first request through and refuses the second with code 05. Unlike the
// partition queries, setStateFlag returns 0 for success and 1 for failure.
TEST_F(StagingTest, StateFlag)
{
    StartController("on 30 a2 11 -> pass ; cc 05\n");
    secureMaser &maser = NewMaser();
    HoldSession(maser);
    // A leftover error, so the check for 0 below proves that a successful call clears it.
    maser.storeErrorInfo(7);
    EXPECT_EQ(0, maser.setStateFlag(5));
    EXPECT_EQ(0, maser.getTORQError());
    EXPECT_EQ(5, service->state.stateFlag);
    EXPECT_EQ(1, maser.setStateFlag(5));
    EXPECT_EQ(49, maser.getTORQError());
    EXPECT_EQ((std::vector<std::string>{"30 a2 11 34 12 00 05", "30 a2 11 34 12 00 05"}), Sent());
}

// DeleteMaserFile only appends an entry and sends nothing here, as no controller is started. A
// path whose name gives no row of the table is still queued, with partIndex 0.
TEST_F(StagingTest, FileDeletionIsQueuedIntoTheCopyList)
{
    struct Case {
        const char *path;
        unsigned partIndex;
    } cases[] = {{"MAS022/1042/a.bin", 22}, {"MAS999/a.bin", 0}, {"firmware/a.bin", 0}, {"MAS001", 1}};
    secureMaser &maser = NewMaser();
    // The counter is raised before it is used: starting at 4, the four entries get orders 5 to 8.
    maser.nextOrder = 4;
    for (const Case &c : cases)
        EXPECT_TRUE(maser.DeleteMaserFile(c.path));
    ASSERT_EQ(4u, maser.copyList.size());
    for (std::size_t i = 0; i < 4; ++i) {
        const cfgEntry &e = maser.copyList[i];
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(int(5 + i), e.order);
        EXPECT_EQ(EXML_FILEDELETE, e.mode);
        EXPECT_EQ(DIGEST_MD5, e.digest);
        // The path is kept exactly as given, including the partition name. Source, hash and size
        // stay empty or zero, as a deletion brings no content.
        EXPECT_EQ(cases[i].path, e.destination);
        EXPECT_TRUE(e.source.empty());
        EXPECT_TRUE(e.hash.empty());
        EXPECT_EQ(cases[i].partIndex, e.partIndex);
        EXPECT_EQ(0u, e.size);
        EXPECT_FALSE(e.sha256Entry);
    }
    EXPECT_EQ(8, maser.nextOrder);
}
