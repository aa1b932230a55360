// MD5 and SHA-256 texts of texts and files, the ring reader and the
// hexadecimal helpers.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "staging/Digest.h"
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;

namespace {

// The well-known digests of "abc" and of the empty message. They tie the results to the standards,
// where the file tests below only compare the code with itself.
const char *const kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
const char *const kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
const char *const kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char *const kShaEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Takes a text or, with isFile, a path. A new CSHA is used for each call, and the strings it
// throws pass through to the caller, which shaRefusal relies on.
std::string sha256Text(const std::string &input, bool isFile)
{
    char text[129] = {};
    CSHA().CalculateSHA256(input, isFile, text);
    return text;
}

// CSHA reports failure by throwing a std::string. If nothing is thrown the fixed text comes back,
// so a missing refusal shows up as a plain mismatch in the test.
std::string shaRefusal(const std::string &input, bool isFile)
{
    try {
        sha256Text(input, isFile);
    } catch (const std::string &message) {
        return message;
    }
    return "no refusal";
}

// Bytes of every value, carriage returns and NULs included.
std::string patternBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes. Byte 0 is 0 and byte 256 is
    // 36, where i * 131 alone would give 0 for both, so a block read twice or out of order changes
    // the digest.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

} // namespace

TEST(StagingDigests, TextsGiveTheStandardDigests)
{
    md5wrapper md5;
    EXPECT_EQ(kMd5Abc, md5.getHashFromString("abc"));
    EXPECT_EQ(kMd5Abc, md5.hashit("abc"));
    EXPECT_EQ(kMd5Empty, md5.getHashFromString(""));
    EXPECT_EQ(kShaAbc, sha256Text("abc", false));
    EXPECT_EQ(kShaEmpty, sha256Text("", false));
    // The whole length counts, NUL bytes included.
    EXPECT_NE(md5.hashit(std::string("a\0b", 3)), md5.hashit("a"));
    EXPECT_NE(sha256Text(std::string("a\0b", 3), false), sha256Text("a", false));
}

// Whatever the first digest leaves in the object must be cleared before the second, or the result
// would not be that of "abc" alone.
TEST(StagingDigests, OneObjectDigestsTextsOneAfterAnother)
{
    CSHA sha;
    char first[129] = {};
    char second[129] = {};
    sha.CalculateSHA256("first text", false, first);
    sha.CalculateSHA256("abc", false, second);
    EXPECT_STREQ(kShaAbc, second);
}

// Compares each file's digest with that of the same bytes held in memory, for MD5 and SHA-256
// alike.
TEST_F(StagingTest, FilesGiveTheDigestOfAllTheirBytes)
{
    md5wrapper md5;
    // Around the edges of the small ring of the reader tests and of the
    // large pieces the file digests read in.
    for (std::size_t size : {1, 383, 384, 385, 511, 512, 513, 767, 768, 1023, 1024, 1025, 100000, 262143, 262144,
                             262145, 524287, 524288, 524289, 1048575, 1048576, 1048577, 1572865}) {
        SCOPED_TRACE(size);
        std::string bytes = patternBytes(size);
        testsupport::writeFile("payload.bin", bytes);
        EXPECT_EQ(md5.hashit(bytes), md5.getHashFromFile("payload.bin"));
        EXPECT_EQ(sha256Text(bytes, false), sha256Text("payload.bin", true));
    }
}

// An empty file is valid input: MD5 gives the digest of the empty message and not the "-1" that
// marks a failure.
TEST_F(StagingTest, EmptyFileHasTheDigestOfTheEmptyMessage)
{
    testsupport::writeFile("empty.bin", "");
    EXPECT_EQ(kMd5Empty, md5wrapper().getHashFromFile("empty.bin"));
    EXPECT_EQ(kShaEmpty, sha256Text("empty.bin", true));
}

// The two classes fail differently: md5wrapper returns "-1", while CSHA throws a message. That
// message also separates a missing file, which cannot be opened, from a folder, which cannot be
// read.
TEST_F(StagingTest, UnreadableFilesGiveNoDigest)
{
    ASSERT_EQ(0, ::mkdir("folder", 0755));
    md5wrapper md5;
    EXPECT_EQ("-1", md5.getHashFromFile("missing.bin"));
    EXPECT_EQ("-1", md5.getHashFromFile("folder"));
    EXPECT_EQ("FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot open File missing.bin!",
              shaRefusal("missing.bin", true));
    EXPECT_EQ("FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot read File folder!",
              shaRefusal("folder", true));
}

// Asking for the digest before any AddData is an error, and so is a negative length.
TEST(StagingDigests, Refusals)
{
    CSHA sha;
    char digest[32];
    try {
        sha.FinalDigest(digest);
        // FAIL leaves the test at once, so the second refusal is not tried when the first is
        // missing.
        FAIL() << "no refusal";
    } catch (const std::string &message) {
        EXPECT_EQ("FileDigest ERROR: in CSHA::FinalDigest(), No data Added before call!", message);
    }
    try {
        sha.AddData("x", -1);
        FAIL() << "no refusal";
    } catch (const std::string &message) {
        EXPECT_EQ("FileDigest ERROR: in CSHA::AddData(), Data Length should be >= 0!", message);
    }
}

// Writing gives lower-case digits, but reading back accepts upper-case ones, so the output of
// Binary2Hex cannot in general be fed to Hex2Binary.
TEST(StagingDigests, HexadecimalHelpers)
{
    char text[8];
    CSHA::Char2Hex(0xA5, text);
    EXPECT_STREQ("a5", text);
    const unsigned char bytes[] = {0x0A, 0x1B, 0xFF};
    // Three bytes need six digits and the closing NUL.
    char longer[7];
    CSHA::Binary2Hex(bytes, 3, longer);
    EXPECT_STREQ("0a1bff", longer);
    // Zero bytes must still write the NUL, or the buffer would go on showing "0a1bff".
    CSHA::Binary2Hex(bytes, 0, longer);
    EXPECT_STREQ("", longer);

    unsigned char out[2] = {};
    EXPECT_TRUE(CSHA::Hex2Binary("0A1B", out, 2));
    EXPECT_EQ(0x0A, out[0]);
    EXPECT_EQ(0x1B, out[1]);
    EXPECT_FALSE(CSHA::Hex2Binary("0a1b", out, 2)); // lower-case digits are not read
    EXPECT_TRUE(CSHA::Hex2Binary("", out, 0));
    unsigned char one = 0;
    EXPECT_TRUE(CSHA::Hex2Char("F0", one));
    EXPECT_EQ(0xF0, one);
    EXPECT_FALSE(CSHA::Hex2Char("G0", one));
}

// The ring of 1024 bytes has halves of 512, and chunks of 384 do not line up with them: the second
// chunk covers bytes 384 to 767 and so crosses from one half into the other. The sizes include
// files that end inside a chunk and files that end exactly on one.
TEST_F(StagingTest, RingReaderDeliversChunksInFileOrder)
{
    struct Case {
        std::size_t size;
        // The counts GetData must return, closing 0 included: 1000 bytes come as 384, 384 and 232.
        // At 1536, four full chunks, the end shows only in the extra call that returns 0.
        std::vector<int> chunks;
    } cases[] = {
        {0, {0}},
        {100, {100, 0}},
        {384, {384, 0}},
        {1000, {384, 384, 232, 0}},
        {1536, {384, 384, 384, 384, 0}},
        {2000, {384, 384, 384, 384, 384, 80, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string bytes = patternBytes(c.size);
        testsupport::writeFile("ring.bin", bytes);
        std::ifstream file("ring.bin", std::ios::binary);
        char ring[1024];
        char chunk[512];
        CDoubleBuffering reader(file, ring, 1024, 384);
        std::string delivered;
        std::vector<int> counts;
        int count = 0;
        do {
            // With -1 the reader uses the chunk length given to its constructor, here 384.
            count = reader.GetData(chunk, -1);
            counts.push_back(count);
            delivered.append(chunk, static_cast<std::size_t>(count));
        } while (count > 0);
        EXPECT_EQ(c.chunks, counts);
        EXPECT_EQ(bytes, delivered);
    }
}

// Both the constructor and GetData limit a chunk to half the ring, so with 1024 bytes 512 is the
// most and 513 is refused, as is 0.
TEST_F(StagingTest, RingReaderRefusals)
{
    testsupport::writeFile("ring.bin", "abc");
    std::ifstream file("ring.bin", std::ios::binary);
    std::ifstream closed;
    char ring[1024];
    char chunk[600];
    auto refusal = [](auto construct) -> std::string {
        try {
            // The reader throws string literals, not the std::string of CSHA, so the handler above
            // shaRefusal's kind would not catch them.
            construct();
        } catch (const char *message) {
            return message;
        }
        return "no refusal";
    };
    EXPECT_EQ("CDoubleBuffering: m_iSize should be Even Number!",
              refusal([&] { CDoubleBuffering(file, ring, 1023, 384); }));
    EXPECT_EQ("CDoubleBuffering: Referenced File not Opened or in Bad State!",
              refusal([&] { CDoubleBuffering(closed, ring, 1024, 384); }));
    EXPECT_EQ("CDoubleBuffering: Illegal Construction Data!",
              refusal([&] { CDoubleBuffering(file, ring, 1024, 513); }));
    EXPECT_EQ("CDoubleBuffering: Illegal Construction Data!", refusal([&] { CDoubleBuffering(file, ring, 1024, 0); }));
    CDoubleBuffering reader(file, ring, 1024, 384);
    EXPECT_EQ("CDoubleBuffering::GetData(): Illegal iDataLen!", refusal([&] { reader.GetData(chunk, 0); }));
    EXPECT_EQ("CDoubleBuffering::GetData(): Illegal iDataLen!", refusal([&] { reader.GetData(chunk, 513); }));
}
