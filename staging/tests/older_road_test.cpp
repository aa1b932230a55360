// The road of older controllers: the rollback repository on the
// firmware-images partition, the copy in several hand-overs and the
// read-back verification, against the simulated controller whose partition
// contents are folders of the test.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "staging/CopyList.h"
#include "staging/tests/simulated_volumes.h"
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;
namespace fs = std::filesystem;

namespace {

// Doubles as the index into maserPartInfo, where a partition's row number equals the number in its
// name.
constexpr uint16_t kMas022Row = 22;
// Position 2 is bit 1 << 2 = 0x0004; with its two bytes swapped for the wire that becomes 0x0400.
constexpr uint16_t kMas022Bits = 0x0400; // position 2, wire order
// 292 MiB, large enough that the small payloads in these tests fit into one hand-over.
constexpr uint32_t kLargestDropBox = 306184192;
// 29 MiB. The chunking test sees pieces of 28 MiB under this limit, so 1 MiB of the drop box is
// not used for file data.
constexpr uint32_t kSmallestDropBox = 30408704;

// The version is inserted without escaping, so it must not contain quotes or markup. The second
// device, 1042, is the component whose folder the tests expect on the partition.
std::string packageXml(const std::string &version)
{
    return "<?xml version=\"1.0\"?>\n<SoftwareComponent vendorVersion=\"" + version +
           "\"><SupportedDevices><Device componentID=\"25227\"/><Device componentID=\"1042\"/></SupportedDevices>"
           "</SoftwareComponent>\n";
}

// Each test plays one staging run. It stores the old state under mas022, queues a copy list, lets
// CompleteCopyFile hand it over through the dropbox folder, and then reads the folders, the error
// number and the requests sent. Paths are relative, so the tests depend on the working directory.
class OlderRoadTest : public StagingTest {
protected:
    void SetUp() override
    {
        StagingTest::SetUp();
        fs::create_directories("mas022");
        fs::create_directories("dropbox");
        // The simulated controller finds partition contents by volume label. The paths are
        // absolute and label the same folders that Stored and OnPartition reach by relative path.
        service->state.volumes.folders = {{"MAS022", fs::absolute("mas022").string()},
                                          {"SECUPD", fs::absolute("dropbox").string()}};
        service->state.generation = 0x10;
        // Fills in by hand the two fields that getPartInfo would record from the controller, so
        // the tests can use the partition without querying the table first.
        maserPartInfo[kMas022Row].bmcPartitionId = kMas022Bits;
        maserPartInfo[kMas022Row].present = 1;
        // The incoming package. Every comparison in AttachAndCompare is between this version and
        // the package.xml stored in "current", unless a test overwrites this file.
        testsupport::writeFile("package.xml", packageXml("2.00"));
        StartController();
        HoldSession(maser);
        maser.maxDropBoxSize = kLargestDropBox;
    }

    // A file on the simulated firmware-images partition.
    void Stored(const std::string &path, const std::string &content = "old")
    {
        // Creates missing parent folders first, so a test can store a nested path such as
        // 1042/current/fw.bin in one call.
        fs::create_directories(fs::path("mas022/" + path).parent_path());
        testsupport::writeFile("mas022/" + path, content);
    }

    std::string OnPartition(const std::string &path) { return testsupport::readFile("mas022/" + path); }

    // The copy list as "mode destination [<- source]".
    std::vector<std::string> Queued() const
    {
        // Indexed by the numeric value of the mode, so the order must follow the mode constants
        // and entries must have modes from 0 to 9.
        static const char *names[] = {"",           "filecopy",  "dircopy",    "filemove", "dirmove",
                                      "filedelete", "dirdelete", "fileappend", "dirmake",  "ssib"};
        std::vector<std::string> out;
        for (const cfgEntry &e : maser.copyList) {
            std::string text = std::string(names[e.mode]) + " " + e.destination;
            // Copies leave their source out of the text, so a test that compares Queued() checks
            // only their mode, destination and position in the list.
            if (e.mode == EXML_FILEMOVE || e.mode == EXML_DIRMOVE || e.mode == EXML_DIRDELETE)
                text += " <- " + e.source;
            out.push_back(text);
        }
        return out;
    }

    // What the older road queues for the package when "current" holds
    // another version: the move of "current" into "previous", then
    // package.xml and the payload into "current".
    void QueueStaging(const std::vector<std::string> &payload)
    {
        // A failed ASSERT returns from this helper only; the calling test carries on with a partly
        // filled copy list.
        ASSERT_EQ(1, maser.StartCopyFile());
        bool match = true;
        ASSERT_TRUE(maser.AttachAndCompare(match));
        const std::string n = "mas022/1042/current";
        const std::string n1 = "mas022/1042/previous";
        // isFreshInstall and match are both results of AttachAndCompare. For a fresh install or an
        // equal version that call has already queued its own folder entries, so the move is left
        // out.
        if (!maser.isFreshInstall && !match) {
            ASSERT_EQ(1, maser.AddFile("./1042", "mas022/1042", EXML_DIRMAKE, DIGEST_MD5));
            // A folder deletion takes its path as the first argument and an empty destination. It
            // has to come before the move, or the files of the old "previous" would remain beside
            // those moved in.
            ASSERT_EQ(1, maser.AddFile(n1, "", EXML_DIRDELETE, DIGEST_MD5));
            ASSERT_EQ(1, maser.AddFile(n, n1, EXML_DIRMOVE, DIGEST_MD5));
            // The move takes "current" away, so the folder is made again before package.xml and
            // the payload are copied into it.
            ASSERT_EQ(1, maser.AddFile("./1042", n, EXML_DIRMAKE, DIGEST_MD5));
        }
        ASSERT_EQ(1, maser.AddFile("package.xml", n + "/package.xml", EXML_FILECOPY, DIGEST_MD5));
        for (const std::string &file : payload)
            ASSERT_EQ(1, maser.AddFile(file, n + "/" + getFileName(file), EXML_FILECOPY, DIGEST_MD5));
    }

    // Requests of one subcommand of the partition service.
    std::vector<std::string> SentOf(const std::string &prefix) const
    {
        // rfind with start position 0 can match only at the beginning of the text, so a prefix
        // found in the middle of a request does not count.
        std::vector<std::string> out;
        for (const std::string &text : Sent())
            if (text.rfind(prefix, 0) == 0)
                out.push_back(text);
        return out;
    }

    // Constructed together with the fixture and before SetUp runs, so the base class must already
    // have created the service that is dereferenced here.
    SimulatedVolumesMaser maser{*service};
};

} // namespace

// Covers what AttachAndCompare queues by itself for each repository state. When the versions
// differ it queues nothing, and the caller must add the move of "current", as QueueStaging does. A
// "previous" without a "current" is reported as failure.
TEST_F(OlderRoadTest, RepositoryStatesQueueTheirEntries)
{
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> stored;
        bool result;
        bool match;
        bool fresh;
        std::vector<std::string> queued;
    } cases[] = {
        {"no component folder",
         {},
         true,
         false,
         true,
         {"dirmake mas022/1042", "dirmake mas022/1042/previous", "dirmake mas022/1042/current"}},
        {"component folder without current or previous",
         {{"1042/other/x", "x"}},
         true,
         false,
         true,
         {"dirmake mas022/1042/previous", "dirmake mas022/1042/current"}},
        {"same version",
         {{"1042/current/package.xml", packageXml("2.00")}},
         true,
         true,
         false,
         {"filedelete mas022/1042/current/package.xml", "dirmake mas022/1042/previous"}},
        {"same version with previous present",
         {{"1042/current/package.xml", packageXml("2.00")}, {"1042/previous/package.xml", packageXml("1.00")}},
         true,
         true,
         false,
         {"filedelete mas022/1042/current/package.xml"}},
        {"another version as text (1.77 and 1.770 differ)",
         {{"1042/current/package.xml", packageXml("2.000")}},
         true,
         false,
         false,
         {}},
        {"current without package.xml", {{"1042/current/fw.bin", "x"}}, true, false, false, {}},
        {"only previous", {{"1042/previous/package.xml", packageXml("1.00")}}, false, false, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty partition, so no folder of the case before can change
        // which state is recognised.
        fs::remove_all("mas022");
        fs::create_directories("mas022");
        for (const auto &[path, content] : c.stored)
            Stored(path, content);
        // Closes the list of the previous round, because the entries checked below must come from
        // this case alone.
        maser.EndCopyFile();
        ASSERT_EQ(1, maser.StartCopyFile());
        maser.attached.clear();
        maser.detached.clear();
        // Starts as the opposite of the expected value, so a call that leaves the parameter
        // untouched fails the check.
        bool match = !c.match;
        EXPECT_EQ(c.result, maser.AttachAndCompare(match));
        EXPECT_EQ(c.match, match);
        // When the call fails, the value of isFreshInstall is not part of what is tested.
        if (c.result) {
            EXPECT_EQ(c.fresh, maser.isFreshInstall);
        }
        EXPECT_EQ(c.queued, Queued());
        // Both lists are recorded by the simulated maser. Equal lists with one name mean one
        // attach and one detach, and this holds for the failing case too.
        EXPECT_EQ(maser.attached, maser.detached) << "the partition is always let go";
        EXPECT_EQ(std::vector<std::string>{"MAS022"}, maser.attached);
    }
}

// "A00" equals "a00", while "1.77" and "1.770" differ although they are the same number, since the
// comparison is of text and not of values.
TEST_F(OlderRoadTest, VersionsCompareAsCaseFoldedText)
{
    Stored("1042/current/package.xml", packageXml("A00"));
    testsupport::writeFile("package.xml", packageXml("a00"));
    ASSERT_EQ(1, maser.StartCopyFile());
    bool match = false;
    EXPECT_TRUE(maser.AttachAndCompare(match));
    EXPECT_TRUE(match);

    Stored("1042/current/package.xml", packageXml("1.77"));
    testsupport::writeFile("package.xml", packageXml("1.770"));
    // Calls the comparison directly on the folder, without a new attach. The return value says
    // that both versions could be read; the result of the comparison is in match.
    EXPECT_TRUE(maser.compareVendorVersion(service->state.volumes.folders["MAS022"], match));
    EXPECT_FALSE(match);
}

// Each stored file makes the call fail with error 53 instead of counting as another version, so
// nothing is queued that would move or delete the stored files. The entity case shows that a
// version supplied through a declared entity is refused as well.
TEST_F(OlderRoadTest, UnreadableStoredPackageFailsTheComparison)
{
    struct Case {
        const char *name;
        std::string stored;
    } cases[] = {
        {"not XML", "garbage"},
        {"another root", "<Package vendorVersion=\"1\"/>"},
        {"an entity declaration", "<!DOCTYPE x [<!ENTITY e \"1.00\">]><SoftwareComponent vendorVersion=\"&e;\"/>"},
        {"no version attribute", "<SoftwareComponent/>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Stored("1042/current/package.xml", c.stored);
        maser.EndCopyFile();
        ASSERT_EQ(1, maser.StartCopyFile());
        // Starts as true, so the check below proves that the failing call clears it.
        bool match = true;
        EXPECT_FALSE(maser.AttachAndCompare(match));
        EXPECT_FALSE(match);
        EXPECT_EQ(53, maser.getTORQError());
        EXPECT_TRUE(maser.copyList.empty());
    }
}

TEST_F(OlderRoadTest, BlockedUsbIsThrownOnByAttachAndCompare)
{
    maser.blockUsb = true;
    ASSERT_EQ(1, maser.StartCopyFile());
    bool match = false;
    // The error is thrown as an unsigned char, and a handler must name exactly that type, because
    // a catch clause does not convert between integer types.
    try {
        maser.AttachAndCompare(match);
        ADD_FAILURE() << "nothing thrown";
    } catch (unsigned char code) {
        EXPECT_EQ(65, code);
    }
    EXPECT_EQ(65, maser.getTORQError());
    // The throw leaves no detach behind.
    EXPECT_TRUE(maser.detached.empty());
    // AddNFile stores it and reports failure instead.
    EXPECT_FALSE(maser.AddNFile("fw.bin"));
}

// The first AddNFile of a copy list compares versions, queues the preparation and adds
// package.xml; later calls add just their own file. Here existing files are moved one by one,
// unlike the whole-folder move in QueueStaging.
TEST_F(OlderRoadTest, AddNFilePreparesOncePerCopyList)
{
    Stored("1042/current/package.xml", packageXml("1.00"));
    Stored("1042/current/old.bin");
    Stored("1042/previous/older.bin");
    testsupport::writeFile("fw.bin", "new firmware");
    fs::create_directories("x/y");
    testsupport::writeFile("x/y/fw2.bin", "more");
    ASSERT_EQ(1, maser.StartCopyFile());
    EXPECT_TRUE(maser.AddNFile("fw.bin"));
    // An absolute path in a nested folder: only the file name fw2.bin is kept in the destination.
    EXPECT_TRUE(maser.AddNFile(fs::absolute("x/y/fw2.bin").string()));
    EXPECT_EQ(std::vector<std::string>{"MAS022"}, maser.attached);
    EXPECT_EQ(std::vector<std::string>{"MAS022"}, maser.detached);
    std::vector<std::string> queued = Queued();
    // Listing order is the directory's: compare the moves as a set.
    std::sort(queued.begin() + 1, queued.begin() + 3);
    EXPECT_EQ((std::vector<std::string>{
                  "filedelete mas022/1042/previous/older.bin",
                  "filemove mas022/1042/previous/old.bin <- mas022/1042/current/old.bin",
                  "filemove mas022/1042/previous/package.xml <- mas022/1042/current/package.xml",
                  "filecopy mas022/1042/current/package.xml",
                  "filecopy mas022/1042/current/fw.bin",
                  "filecopy mas022/1042/current/fw2.bin",
              }),
              queued);

    // A new copy list prepares again; a fresh install copies into both folders.
    fs::remove_all("mas022/1042");
    maser.EndCopyFile();
    ASSERT_EQ(1, maser.StartCopyFile());
    EXPECT_TRUE(maser.AddNFile("fw.bin"));
    // The recorder is not cleared between the lists, so two entries mean one attach for each list.
    EXPECT_EQ(2u, maser.attached.size());
    // Three folder entries come first, then package.xml and fw.bin once for each of the two
    // folders, which makes seven entries.
    EXPECT_EQ((std::vector<std::string>{"dirmake mas022/1042", "dirmake mas022/1042/previous",
                                        "dirmake mas022/1042/current", "filecopy mas022/1042/current/package.xml",
                                        "filecopy mas022/1042/previous/package.xml",
                                        "filecopy mas022/1042/current/fw.bin", "filecopy mas022/1042/previous/fw.bin"}),
              Queued());
}

// Follows a complete update: the deletion, the move and the copies are carried out by the
// simulated controller in queue order, so the old "current" ends up in "previous" and the older
// content is gone.
TEST_F(OlderRoadTest, StagingLeavesCurrentAndPreviousAsTheControllerWould)
{
    Stored("1042/current/package.xml", packageXml("1.00"));
    Stored("1042/current/old.bin", "old firmware");
    Stored("1042/previous/older.bin", "older firmware");
    testsupport::writeFile("fw.bin", std::string(100000, 'f'));
    QueueStaging({"fw.bin"});

    ASSERT_TRUE(maser.CompleteCopyFile()) << DebugLog();
    EXPECT_EQ(0, maser.l_state);
    EXPECT_EQ(1, service->state.volumes.handOvers);
    EXPECT_EQ(packageXml("2.00"), OnPartition("1042/current/package.xml"));
    EXPECT_EQ(std::string(100000, 'f'), OnPartition("1042/current/fw.bin"));
    EXPECT_EQ(packageXml("1.00"), OnPartition("1042/previous/package.xml"));
    EXPECT_EQ("old firmware", OnPartition("1042/previous/old.bin"));
    EXPECT_FALSE(fs::exists("mas022/1042/previous/older.bin"));
    EXPECT_TRUE(service->state.dynamicNames[0].empty()) << "drop box deleted";

    // The digest goes as a header naming the drop box, then 10, 10, 10 and 2
    // characters, each part ending in a zero byte.
    std::vector<std::string> handOver = SentOf("30 a2 09");
    // One header and four digest parts.
    ASSERT_EQ(5u, handOver.size());
    EXPECT_EQ("30 a2 09 34 12 00 00 01 00 00 00 00 00", handOver[0]);
    // The manifest can still be read here because deleting the drop box partition leaves the
    // test's folder in place.
    std::string digest = ipmisim::Md5OfFile("dropbox/update.xml");
    for (unsigned part = 0; part < 4; ++part) {
        // Eleven zeroed bytes hold ten characters and the final zero. An MD5 text has 32
        // characters, so the last part takes characters 30 and 31 and the other nine bytes stay
        // zero.
        std::vector<uint8_t> bytes(11, 0);
        std::string chars = digest.substr(part * 10, 10);
        std::copy(chars.begin(), chars.end(), bytes.begin());
        EXPECT_EQ("30 a2 09 34 12 01 " + ipmisim::HexBytes(bytes), handOver[part + 1]);
    }
}

TEST_F(OlderRoadTest, FlippedByteFailsTheVerification)
{
    Stored("1042/current/package.xml", packageXml("1.00"));
    testsupport::writeFile("fw.bin", "firmware");
    // The simulated controller then alters what it copies. The hand-over itself succeeds, and only
    // the read-back can notice the difference.
    service->state.volumes.corruptCopies = true;
    MarkDebugLog();
    openMaserDebugLog();
    QueueStaging({"fw.bin"});
    EXPECT_FALSE(maser.CompleteCopyFile());
    closeMaserDebugLog();
    EXPECT_EQ(47, maser.getTORQError());
    EXPECT_EQ(0, maser.l_state);
    // One message names the mismatch of the file and the other the failure of the verification as
    // a whole; both must reach the log.
    EXPECT_NE(std::string::npos, DebugLog().find("The file copied to the maser did not match the original file."));
    EXPECT_NE(std::string::npos, DebugLog().find("Copy verification Failed"));
}

TEST_F(OlderRoadTest, LargeFileGoesInChunksOnePerHandOver)
{
    // Pre-Anwick maximum: a 40 MiB file is cut into 28 MiB and 12 MiB.
    maser.maxDropBoxSize = kSmallestDropBox;
    Stored("1042/current/package.xml", packageXml("1.00"));
    std::string big(40u << 20, '\0');
    // Neighbouring bytes differ, for example 0, 3 and 7 for i = 0, 1 and 2, so content shifted by
    // a single byte fails the comparison.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919u) >> 11);
    testsupport::writeFile("big.bin", big);
    QueueStaging({"big.bin"});

    ASSERT_TRUE(maser.CompleteCopyFile()) << DebugLog();
    EXPECT_EQ(2, service->state.volumes.handOvers);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 40 MiB strings on failure.
    EXPECT_TRUE(OnPartition("1042/current/big.bin") == big);
    // The last pass's manifest appends the second chunk.
    std::string manifest = testsupport::readFile("dropbox/update.xml");
    EXPECT_NE(std::string::npos,
              manifest.find("<Source>FileChunk1</Source><Destination>mas022/1042/current/big.bin</Destination>"
                            "<Mode>fileappend</Mode>"));
    EXPECT_EQ(std::string::npos, manifest.find("package.xml")) << "earlier passes are not repeated";
    // Chunks are numbered from 0. The second holds the remaining 40 - 28 = 12 MiB, and the first
    // has left the drop box by the time of the last pass.
    EXPECT_EQ(12u << 20, fs::file_size("dropbox/FileChunk1"));
    EXPECT_FALSE(fs::exists("dropbox/FileChunk0"));
}

// A refused drop-box attach detaches and deletes the drop box (27); a
// refused hand-over deletes it (24).
TEST_F(OlderRoadTest, RefusedDropBoxAttachCleansUp)
{
    // SetUp has already started a controller, so it is released before the scripted one starts.
    // The maser keeps the session it was given in SetUp.
    ReleaseZLQIPMILibrary();
    StartController("on 30 a2 05 34 12 00 00 00 00 00 01 -> cc 01\n");
    Stored("1042/current/package.xml", packageXml("1.00"));
    testsupport::writeFile("fw.bin", "firmware");
    QueueStaging({"fw.bin"});
    EXPECT_FALSE(maser.CompleteCopyFile());
    EXPECT_EQ(27, maser.getTORQError());
    EXPECT_EQ(0, maser.l_state);
    std::vector<std::string> sent = Sent();
    // The order matters: the detach is the second to last request and the deletion the last.
    EXPECT_EQ("30 a2 06 34 12 00 00 00 00 00 01 00 00", sent[sent.size() - 2]);
    EXPECT_EQ(0u, sent.back().rfind("30 a2 08 34 12 00 01", 0)) << sent.back();
    EXPECT_TRUE(SentOf("30 a2 09").empty());
}

TEST_F(OlderRoadTest, RefusedHandOverDeletesTheDropBox)
{
    ReleaseZLQIPMILibrary();
    // The header has 00 where this pattern has 01, so the header passes and the first digest part
    // is refused.
    StartController("on 30 a2 09 34 12 01 -> cc 01\n");
    Stored("1042/current/package.xml", packageXml("1.00"));
    testsupport::writeFile("fw.bin", "firmware");
    QueueStaging({"fw.bin"});
    EXPECT_FALSE(maser.CompleteCopyFile());
    EXPECT_EQ(24, maser.getTORQError());
    std::vector<std::string> sent = Sent();
    EXPECT_EQ(0u, sent.back().rfind("30 a2 08 34 12 00 01", 0)) << sent.back();
    EXPECT_EQ(packageXml("1.00"), OnPartition("1042/current/package.xml")) << "nothing carried out";
}

// The number 999 lies beyond the last table row, 256. Verification then stops with error 3 before
// it attaches anything.
TEST_F(OlderRoadTest, VerificationNeedsAPartitionRow)
{
    ASSERT_EQ(1, maser.StartCopyFile());
    testsupport::writeFile("fw.bin", "x");
    ASSERT_EQ(1, maser.AddFile("fw.bin", "mas999/fw.bin", EXML_FILECOPY, DIGEST_MD5));
    EXPECT_FALSE(maser.VerifyCopyFiles());
    EXPECT_EQ(3, maser.getTORQError());
    EXPECT_TRUE(maser.attached.empty());
}

TEST_F(OlderRoadTest, PowerCycleFlagAndDropBoxDeletion)
{
    // Returns 0 on success, and the controller ends up with state flag 5.
    EXPECT_EQ(0, maser.regPowerCycle());
    EXPECT_EQ(5, service->state.stateFlag);
    EXPECT_FALSE(maser.deleteDynamicPartition()) << "no drop box to delete";
}
