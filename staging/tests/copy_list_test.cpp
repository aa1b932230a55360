// The copy list and the staging manifest.
#include <sys/stat.h>

#include "staging/CopyList.h"
#include "staging/Digest.h"
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

// Checks the result of AddCfgEntry here, so a refused entry fails the case even if its text
// happens to match. The folder passed in does not show up in any of the expected texts.
std::string manifestOf(const cfgEntry &entry, bool useSource = false)
{
    std::ostringstream out;
    EXPECT_TRUE(AddCfgEntry(&out, entry, "/tmp/SECUPD/", useSource));
    return out.str();
}

// Sets the six fields the manifest cases vary. Other fields, such as sha256Entry, keep what
// cfgEntry gives them and must be set by the test that needs them.
cfgEntry entryOf(int order, int mode, int digest, std::string source, std::string destination, std::string hash)
{
    cfgEntry e;
    e.order = order;
    e.mode = mode;
    e.digest = digest;
    e.source = std::move(source);
    e.destination = std::move(destination);
    e.hash = std::move(hash);
    return e;
}

// Stand for digests by their length alone: 64 hexadecimal digits for SHA-256 and 32 for MD5. The
// manifest copies the hash text and does not check it against a file.
const std::string kSha(64, 'a');
const std::string kMd5(32, 'b');

} // namespace

// With no entries in between, the head and the foot already form a complete document. The foot
// brings the blank line at the end.
TEST(StagingManifest, HeadAndFoot)
{
    std::ostringstream out;
    AddCfgHdr(&out);
    AddCfgFooter(&out);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASER_Update>\n</MASER_Update>\n\n", out.str());
}

// The texts are compared byte for byte, line feeds included, and these differ by mode: a filecopy
// breaks the line once, after Algorithm, while a dircopy breaks it after SourceMASER, Destination,
// Mode and Algorithm.
TEST(StagingManifest, OneElementPerMode)
{
    cfgEntry sha = entryOf(3, EXML_FILECOPY, DIGEST_SHA256, "/x/fw.bin", "/payload/fw.bin", kSha);
    // AddFile sets this flag when SHA-256 is asked for; entryOf does not, so it is set by hand.
    // The expected text of this entry has no Destination element, unlike the MD5 entry with the
    // same paths.
    sha.sha256Entry = true;
    struct Case {
        const char *name;
        cfgEntry entry;
        // For a filecopy this picks the text of Source. When false, it is the destination without
        // its leading slash, so "/payload/fw.bin" gives "payload/fw.bin" and "/x/fw.bin" is not
        // used. When true, it is the entry's own source, such as "FileChunk0".
        bool useSource;
        std::string text;
    } cases[] = {
        {"filecopy, SHA-256", sha, false,
         "\t<File order=\"3\"><Hash>" + kSha +
             "</Hash><Source>payload/fw.bin</Source><Mode>filecopy</Mode><Algorithm>SHA256</Algorithm>\n</File>\n"},
        {"filecopy, MD5", entryOf(3, EXML_FILECOPY, DIGEST_MD5, "/x/fw.bin", "/payload/fw.bin", kMd5), false,
         "\t<File order=\"3\"><Hash>" + kMd5 +
             "</Hash><Source>payload/fw.bin</Source><Destination>/payload/fw.bin</Destination><Mode>filecopy</Mode>"
             "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"filecopy from a chunk file", entryOf(0, EXML_FILECOPY, DIGEST_MD5, "FileChunk0", "mas022/a.bin", kMd5), true,
         "\t<File order=\"0\"><Hash>" + kMd5 +
             "</Hash><Source>FileChunk0</Source><Destination>mas022/a.bin</Destination><Mode>filecopy</Mode>"
             "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"destination without a slash", entryOf(1, EXML_FILECOPY, DIGEST_MD5, "a", "fw.bin", ""), false,
         "\t<File order=\"1\"><Hash></Hash><Source>fw.bin</Source><Destination>fw.bin</Destination>"
         "<Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dircopy", entryOf(2, EXML_DIRCOPY, DIGEST_MD5, "", "mas022/d", ""), false,
         "\t<File order=\"2\"><Hash></Hash><SourceMASER>mas022/d</SourceMASER>\n<Destination>mas022/d</Destination>\n"
         "<Mode>dircopy</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"filemove", entryOf(4, EXML_FILEMOVE, DIGEST_MD5, "mas022/a", "mas022/b", ""), false,
         "\t<File order=\"4\"><Hash></Hash><SourceMASER>mas022/a</SourceMASER>\n<Destination>mas022/b</Destination>\n"
         "<Mode>filemove</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dirmove", entryOf(3, EXML_DIRMOVE, DIGEST_MD5, "mas022/1042/current", "mas022/1042/previous", ""), false,
         "\t<File order=\"3\"><Hash></Hash><SourceMASER>mas022/1042/current</SourceMASER>\n"
         "<Destination>mas022/1042/previous</Destination><Mode>dirmove</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"filedelete", entryOf(5, EXML_FILEDELETE, DIGEST_MD5, "", "mas022/x", ""), false,
         "\t<File order=\"5\"><Hash></Hash><Destination>mas022/x</Destination>\n<Mode>filedelete</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dirdelete", entryOf(2, EXML_DIRDELETE, DIGEST_MD5, "mas022/1042/previous", "", ""), false,
         "\t<File order=\"2\"><Hash></Hash><Destination>mas022/1042/previous</Destination>\n<Mode>dirdelete</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"fileappend", entryOf(1, EXML_FILEAPPEND, DIGEST_MD5, "FileChunk1", "mas022/a.bin", kMd5), true,
         "\t<File order=\"1\"><Hash>" + kMd5 +
             "</Hash><Source>FileChunk1</Source><Destination>mas022/a.bin</Destination><Mode>fileappend</Mode>"
             "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dirmake", entryOf(1, EXML_DIRMAKE, DIGEST_MD5, "", "mas022/1042", ""), false,
         "\t<File order=\"1\"><Hash></Hash><Destination>mas022/1042</Destination><Mode>dirmake</Mode>\n"
         "<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"dirmake without destination", entryOf(1, EXML_DIRMAKE, DIGEST_SHA256, "", "", ""), false,
         "\t<File order=\"1\"><Hash></Hash><Destination></Destination><Mode>dirmake</Mode>\n</File>\n"},
        {"ssib", entryOf(7, EXML_SSIB, DIGEST_MD5, "/run/x/ssibinput.xml", "", kMd5), false,
         "\t<File order=\"7\"><Hash>" + kMd5 +
             "</Hash><Source>ssibinput.xml</Source>\n<Mode>ssib</Mode>\n<Algorithm>MD5</Algorithm>\n</File>\n"},
        {"signedunzip", entryOf(1, EXML_SIGNEDUNZIP, DIGEST_MD5, "/x/pkg.zip", "mas022/1042/current", ""), true,
         "\t<File order=\"1\"><Source>/x/pkg.zip</Source><Destination>mas022/.</Destination>"
         "<Mode>signedunzip</Mode></File>\n"},
        {"controller-log request", entryOf(1, 12, DIGEST_MD5, "", "", kMd5), false,
         "\t<File order=\"1\"><Hash>" + kMd5 + "</Hash></File>\n"},
        {"reserved characters", entryOf(2, EXML_FILECOPY, DIGEST_MD5, "a", "/payload/R&D <1>.bin", ""), false,
         "\t<File order=\"2\"><Hash></Hash><Source>payload/R&amp;D &lt;1&gt;.bin</Source>"
         "<Destination>/payload/R&amp;D &lt;1&gt;.bin</Destination><Mode>filecopy</Mode><Algorithm>MD5</Algorithm>\n"
         "</File>\n"},
    };
    // Some modes use the fields in their own way. A dirdelete writes its source as Destination, an
    // ssib entry cuts its source down to the file name, and a signedunzip shortens
    // "mas022/1042/current" to "mas022/.". Mode 12 writes nothing but the hash.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, manifestOf(c.entry, c.useSource));
    }
}

// Follows one list through open, refused second open, close and reopen. l_state is 1 while the
// list is open and 0 once it is closed.
TEST_F(StagingTest, CopyListOpensOnce)
{
    std::unique_ptr<secureMaser> owned = MakeMaser();
    secureMaser &maser = *owned;
    EXPECT_EQ(1, maser.StartCopyFile());
    EXPECT_EQ(1, maser.AddFile("", "/payload", EXML_DIRMAKE, DIGEST_SHA256));
    // Opening an open list is refused with error 12 and must not cost the caller the entry already
    // in it.
    EXPECT_EQ(0, maser.StartCopyFile());
    EXPECT_EQ(12, maser.getTORQError());
    EXPECT_EQ(1u, maser.copyList.size());
    EXPECT_EQ(1, maser.l_state);
    // Closing keeps the entries, so the list can still be read afterwards. It is the next
    // successful StartCopyFile that empties it.
    EXPECT_EQ(1, maser.EndCopyFile());
    EXPECT_EQ(0, maser.l_state);
    EXPECT_EQ(1u, maser.copyList.size());
    // Set by hand, so that the 0 expected below can only come from StartCopyFile resetting it.
    maser.nFileStarted = 1;
    EXPECT_EQ(1, maser.StartCopyFile());
    EXPECT_TRUE(maser.copyList.empty());
    EXPECT_EQ(1, maser.nextOrder);
    EXPECT_EQ(0, maser.nFileStarted);
}

// Pins the order of the checks as well as their numbers. An empty source on a closed list gives 6
// and not 9, so the source is looked at before the state of the list. For a signedunzip the
// archive comes first (8), then its signature (57), then package.xml (58).
TEST_F(StagingTest, AddFileRefusals)
{
    testsupport::writeFile("fw.bin", "firmware");
    testsupport::writeFile("pkg.zip", "zip");
    struct Case {
        const char *name;
        const char *source;
        const char *destination;
        exmlMode mode;
        bool open;
        // Files made for one case stay for the ones after it. The case that needs pkg.zip.sig to
        // be absent must therefore stand before the case that writes it.
        std::vector<const char *> files; // made before the call
        int error;
    } cases[] = {
        {"no source", "", "/payload/a", EXML_FILECOPY, true, {}, 6},
        {"no source before a closed list", "", "/payload/a", EXML_DIRMOVE, false, {}, 6},
        {"no destination", "fw.bin", "", EXML_FILEAPPEND, true, {}, 7},
        {"closed list", "fw.bin", "/payload/fw.bin", EXML_FILECOPY, false, {}, 9},
        {"missing file", "none.bin", "/payload/none.bin", EXML_FILECOPY, true, {}, 8},
        {"missing ssib file", "none.xml", "", EXML_SSIB, true, {}, 8},
        {"archive missing", "none.zip", "mas022/x", EXML_SIGNEDUNZIP, true, {}, 8},
        {"signature missing before package.xml", "pkg.zip", "mas022/x", EXML_SIGNEDUNZIP, true, {}, 57},
        {"package.xml missing", "pkg.zip", "mas022/x", EXML_SIGNEDUNZIP, true, {"pkg.zip.sig"}, 58},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *file : c.files)
            testsupport::writeFile(file, "x");
        secureMaser &maser = NewMaser();
        if (c.open)
            maser.StartCopyFile();
        EXPECT_EQ(0, maser.AddFile(c.source, c.destination, c.mode, DIGEST_MD5));
        EXPECT_EQ(c.error, maser.getTORQError());
        EXPECT_TRUE(maser.copyList.empty());
        // A refused file uses up no order number: an opened list still stands at 1, and a list
        // that was not opened stays at 0.
        EXPECT_EQ(c.open ? 1 : 0, maser.nextOrder);
    }
}

// Adds one entry per case to a single open list and looks at what AddFile recorded: the digest
// number, the hash, the size and the partition.
TEST_F(StagingTest, AddFileEntriesByModeAndDigest)
{
    testsupport::writeFile("fw.bin", "firmware");
    testsupport::writeFile("pkg.zip", "zip-bytes");
    testsupport::writeFile("pkg.zip.sig", "sig");
    testsupport::writeFile("package.xml", "<SoftwareComponent/>");
    ::chmod("fw.bin", 0640);
    md5wrapper md5;
    // The 64 digits and the closing NUL fit with room to spare.
    char sha[129] = {};
    // The expected hash is taken from the text "firmware", while AddFile has to read the same
    // eight bytes from fw.bin.
    CSHA().CalculateSHA256("firmware", false, sha);
    struct Case {
        const char *name;
        const char *source;
        const char *destination;
        exmlMode mode;
        digestType digest;
        // The number kept in the entry need not match the kind of hash beside it. SHA1 and
        // signature requests are recorded as 1 with an empty hash, and a fileappend asked for with
        // SHA-256 is recorded as 2 but carries the MD5 text.
        int recorded;
        std::string hash;
        // Bytes the entry will need. A signedunzip counts the archive, its signature and
        // package.xml: 9 + 3 + 20 = 32. Entries without a file of their own, such as dirmake and
        // dirmove, count 0.
        uint64_t size;
        // Read from the digits after MAS, so "MAS022/x" gives 22. A path without such a prefix, or
        // a number beyond the table like 300, gives 0. A dirmove takes it from the source, which
        // is why that case expects 21 and not 22.
        unsigned partIndex;
    } cases[] = {
        {"filecopy SHA-256", "fw.bin", "/payload/fw.bin", EXML_FILECOPY, DIGEST_SHA256, 2, sha, 8, 0},
        {"filecopy MD5", "fw.bin", "MAS022/fw.bin", EXML_FILECOPY, DIGEST_MD5, 1, md5.hashit("firmware"), 8, 22},
        {"filecopy SHA1 tagged MD5", "fw.bin", "a", EXML_FILECOPY, DIGEST_SHA1, 1, "", 8, 0},
        {"filecopy signature tagged MD5", "fw.bin", "b", EXML_FILECOPY, DIGEST_GPG_SIGNATURE, 1, "", 8, 0},
        {"partition beyond the table", "fw.bin", "MAS300/fw.bin", EXML_FILECOPY, DIGEST_MD5, 1, md5.hashit("firmware"),
         8, 0},
        {"dirmake", "", "/payload", EXML_DIRMAKE, DIGEST_SHA256, 2, "", 0, 0},
        {"fileappend is MD5", "fw.bin", "MAS022/x", EXML_FILEAPPEND, DIGEST_SHA256, 2, md5.hashit("firmware"), 8, 22},
        {"ssib is MD5", "fw.bin", "", EXML_SSIB, DIGEST_MD5, 1, md5.hashit("firmware"), 8, 0},
        {"dirmove names its source", "MAS021/a", "MAS022/b", EXML_DIRMOVE, DIGEST_MD5, 1, "", 0, 21},
        {"signedunzip sums three files", "pkg.zip", "MAS022/x", EXML_SIGNEDUNZIP, DIGEST_MD5, 1, "", 9 + 3 + 20, 22},
    };
    secureMaser &maser = NewMaser();
    maser.StartCopyFile();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = maser.copyList.size();
        // Stops the test on failure, because back() would otherwise show the entry of an earlier
        // case.
        ASSERT_EQ(1, maser.AddFile(c.source, c.destination, c.mode, c.digest));
        ASSERT_EQ(before + 1, maser.copyList.size());
        const cfgEntry &e = maser.copyList.back();
        EXPECT_EQ(int(before + 1), e.order);
        EXPECT_EQ(c.mode, e.mode);
        EXPECT_EQ(c.recorded, e.digest);
        // The flag follows the digest that was asked for, whatever the mode, so the dirmake and
        // fileappend cases have it set too.
        EXPECT_EQ(c.digest == DIGEST_SHA256, e.sha256Entry);
        EXPECT_EQ(c.hash, e.hash);
        EXPECT_EQ(c.size, e.size);
        EXPECT_EQ(c.partIndex, e.partIndex);
    }
    // The mask leaves the nine permission bits, which must be those given to fw.bin above and not
    // a default.
    EXPECT_EQ(0640u, maser.copyList[0].fileMode & 0777);
    EXPECT_EQ(0, maser.getTORQError());
}

// Adding an item again reports success but leaves the list alone, so callers need not look for
// duplicates themselves. A different digest does not make it a new item: fw.bin is asked for with
// SHA-256 and then MD5 and is listed once.
TEST_F(StagingTest, SameItemTwiceIsOneEntry)
{
    testsupport::writeFile("fw.bin", "firmware");
    secureMaser &maser = NewMaser();
    maser.StartCopyFile();
    EXPECT_EQ(1, maser.AddFile("fw.bin", "/payload/fw.bin", EXML_FILECOPY, DIGEST_SHA256));
    EXPECT_EQ(1, maser.AddFile("fw.bin", "/payload/fw.bin", EXML_FILECOPY, DIGEST_MD5));
    EXPECT_EQ(1, maser.AddFile("", "/payload", EXML_DIRMAKE, DIGEST_MD5));
    EXPECT_EQ(1, maser.AddFile("", "/payload", EXML_DIRMAKE, DIGEST_MD5));
    EXPECT_EQ(2u, maser.copyList.size());
    // Two entries took the numbers 1 and 2; the repeated calls took none.
    EXPECT_EQ(3, maser.nextOrder);
}

// A folder exists but has no bytes to digest, and the error depends on the digest asked for: 8
// with MD5 and 31 with SHA-256. The digest tests show the same split, where md5wrapper answers
// "-1" for a folder and CSHA throws.
TEST_F(StagingTest, UnreadableFileIsNotListed)
{
    ASSERT_EQ(0, ::mkdir("folder", 0755));
    secureMaser &maser = NewMaser();
    maser.StartCopyFile();
    EXPECT_EQ(0, maser.AddFile("folder", "/payload/folder", EXML_FILECOPY, DIGEST_MD5));
    EXPECT_EQ(8, maser.getTORQError());
    EXPECT_EQ(0, maser.AddFile("folder", "/payload/folder", EXML_FILECOPY, DIGEST_SHA256));
    EXPECT_EQ(31, maser.getTORQError());
    EXPECT_TRUE(maser.copyList.empty());
}

// The form with a bool takes no mode or digest: it lists a filecopy with an MD5 hash. Its
// partition is the number before the first slash, without the MAS prefix.
TEST_F(StagingTest, SecondAddFileFormNumbersFromTwo)
{
    testsupport::writeFile("fw.bin", "firmware");
    secureMaser &maser = NewMaser();
    EXPECT_EQ(0, maser.AddFile("fw.bin", "22/fw.bin", true));
    EXPECT_EQ(9, maser.getTORQError());
    maser.StartCopyFile();
    EXPECT_EQ(0, maser.AddFile("", "22/fw.bin", true));
    EXPECT_EQ(6, maser.getTORQError());
    EXPECT_EQ(0, maser.AddFile("fw.bin", "", true));
    EXPECT_EQ(7, maser.getTORQError());
    EXPECT_EQ(1, maser.AddFile("fw.bin", "22/fw.bin", true));
    EXPECT_EQ(1, maser.AddFile("fw.bin", "999/fw.bin", true));
    ASSERT_EQ(2u, maser.copyList.size());
    // The first entry of this form gets 2, where the form with a mode starts at 1.
    EXPECT_EQ(2, maser.copyList[0].order);
    EXPECT_EQ(22, maser.copyList[0].partIndex);
    // "999" is a number without a partition behind it. The file is still accepted and its index
    // falls back to 0.
    EXPECT_EQ(0, maser.copyList[1].partIndex);
    EXPECT_EQ(md5wrapper().hashit("firmware"), maser.copyList[0].hash);
    EXPECT_EQ(EXML_FILECOPY, maser.copyList[0].mode);
}
