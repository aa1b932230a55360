/*
 * Drives payload extraction and the archive reader with package files made on the spot: a
 * program-like prefix followed by an archive whose members may be damaged, mislabelled or
 * overlapping. A Package writes and opens one such file, extract() runs the extraction on its
 * descriptor, and the tests compare what lands in a scratch folder with the members' own data.
 * Reader tests open a PayloadArchive and select a member with find() or next() before reading it.
 * Several tests run with one thread and with more, because the outcome has to be that of making
 * the members one after another.
 */
#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_common_utility/text_utils.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/test_util.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/zip_writer.h"
#include "cm_selfextractable/cm_pkg_extractor/zip_directory.h"
#include "cm_selfextractable/model/payload_layout.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace testutil;
using testzip::Member;

namespace {

// Stands in for the program part of a package file.
const std::string kProgramBytes = std::string("\x7f" "ELF", 4) + std::string(5000, '\x90');

// Holds a scratch folder, the package file in it and a read descriptor for that file. The
// destructor's body closes the descriptor before dir is destroyed. Pass it by reference: a copy
// would close the same descriptor a second time.
struct Package {
    ScratchDir dir;
    std::string path;
    int fd = -1;
    explicit Package(const std::vector<Member> &members, const testzip::Options &opt = {})
    {
        path = dir / "pkg_1.2.BIN";
        testzip::write_package(path, kProgramBytes, members, opt);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~Package()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Extracts through the package's open descriptor. Written files are kept on failure unless the
// caller asks otherwise, so a test of the clean-up has to pass RemoveWritten itself.
ExtractStatus extract(const Package &pkg, const std::string &target, unsigned threads = 0,
                      OnFailure on_failure = OnFailure::KeepWritten)
{
    ExtractOptions options;
    options.threads = threads;
    options.on_failure = on_failure;
    return extract_payload_from(pkg.fd, pkg.path, target, options);
}

// One thread, and more threads than this machine may have cores.
constexpr unsigned kThreadCounts[] = {1, 6};

} // namespace

TEST(PayloadExtract, AllMethodsGiveIdenticalFiles)
{
    // 307,217 bytes, more than one 256 KiB output piece (262,144), so this content is put together
    // from two pieces in both the deflate and the Zstandard member.
    std::string big = mixed_bytes(300 * 1024 + 17, 1);
    std::vector<Member> members = {
        testzip::dir("l64/"),
        testzip::file("package.xml", "\xff\xfe<\0?\0", testzip::Stored),
        testzip::file("l64/Runvex.bin", big, testzip::Deflate, 0100755),
        testzip::file("payload/fw.img", mixed_bytes(70000, 2), testzip::Bzip2),
        testzip::file("payload/deep/er/blob.zst", big, testzip::Zstd),
        testzip::file("a/./b.txt", "dot component", testzip::Deflate),
        testzip::file("empty.txt", "", testzip::Deflate),
        testzip::file("payload/r\xc3\xa9sum\xc3\xa9.txt", "utf-8 name", testzip::Stored),
    };
    Package pkg(members);
    ScratchDir out;
    mode_t before = ::umask(022);
    EXPECT_EQ(extract(pkg, out.path()), ExtractStatus::Success);
    // umask() can be read only by setting it: this call returns the mask that the extraction left
    // and sets 022 again, and the next line gives the test process its own mask back.
    EXPECT_EQ(::umask(022), 022) << "file-creation mask restored";
    ::umask(before);

    EXPECT_EQ(slurp(out / "package.xml"), members[1].data);
    EXPECT_EQ(slurp(out / "l64/Runvex.bin"), big);
    EXPECT_EQ(slurp(out / "payload/fw.img"), members[3].data);
    EXPECT_EQ(slurp(out / "payload/deep/er/blob.zst"), big);
    EXPECT_EQ(slurp(out / "a/b.txt"), "dot component");
    // Existence is checked, not content, because slurp() gives an empty string for a missing file
    // too.
    EXPECT_TRUE(exists(out / "empty.txt"));
    EXPECT_EQ(slurp(out / "payload/r\xc3\xa9sum\xc3\xa9.txt"), "utf-8 name");
    EXPECT_EQ(perms(out / "l64/Runvex.bin"), 0755u);
    // Folders without an entry of their own.
    EXPECT_EQ(perms(out / "payload"), 0755u);
    EXPECT_EQ(perms(out / "payload/deep/er"), 0755u);
}

// Compares the mode on disk with the one expected from each member's host and raw attributes. A
// Unix host keeps the file mode in the upper 16 bits, while MS-DOS flags sit in the low byte (0x01
// read-only, 0x10 folder). Setuid, sticky and the write bits of group and others are dropped:
// 0104777 & 0755 gives 0755, and 0100640 stays 0640.
TEST(PayloadExtract, ModesFromStoredAttributes)
{
    struct Case {
        const char *name;
        testzip::Host host;
        std::uint32_t attr;
        mode_t expected;
    };
    const Case cases[] = {
        {"unixdir/", testzip::Unix, (040750u << 16) | 0x10, 0750},
        {"dos_ro.txt", testzip::MsDos, 0x01, 0444},
        {"dos_rw.txt", testzip::MsDos, 0x20, 0644},       // 0664 without group write
        {"dos_dir_ro/", testzip::MsDos, 0x11, 0555},
        {"setuid.bin", testzip::Unix, 0104777u << 16, 0755},  // no setuid, no group/other write
        {"sticky/", testzip::Unix, (041777u << 16) | 0x10, 0755},
        {"plain.txt", testzip::Unix, 0100640u << 16, 0640},
        {"noattr.txt", testzip::Unix, 0, 0644},           // reader default for a member without a mode
    };
    std::vector<Member> members;
    for (const Case &c : cases) {
        // Filled in field by field, so that host and external_attr are exactly the case's values.
        Member m;
        m.name = c.name;
        m.data = m.name.back() == '/' ? "" : "data";
        m.method = testzip::Stored;
        m.host = c.host;
        m.external_attr = c.attr;
        members.push_back(m);
    }
    Package pkg(members);
    ScratchDir out;
    ASSERT_EQ(extract(pkg, out.path()), ExtractStatus::Success);
    for (const Case &c : cases) {
        std::string p = out / c.name;
        if (p.back() == '/')
            p.pop_back();
        EXPECT_EQ(perms(p), c.expected) << c.name;
    }
}

// Puts one bad member between good ones and checks what is left. The cases fall in two groups:
// damage that shows only while data is read, when the file has already been made, and names or
// headers that are refused before anything is created.
TEST(PayloadExtract, BadMembersStopWithFailToExtract)
{
    struct Case {
        const char *what;
        Member bad;
        bool leaves_file; // its data was read: the file stays, as far as it was written
    };
    std::vector<Case> cases;
    {
        Member m = testzip::file("bad.bin", mixed_bytes(50000, 3), testzip::Deflate);
        m.flip_data_byte = true;
        cases.push_back({"flipped deflate byte", m, true});
    }
    {
        // Stored data has no structure that a flipped byte could break, so the checksum is the one
        // thing that can give it away.
        Member m = testzip::file("bad.bin", mixed_bytes(50000, 4), testzip::Stored);
        m.flip_data_byte = true;
        cases.push_back({"flipped stored byte (CRC)", m, true});
    }
    {
        // The compressed data is intact here and just the recorded CRC is wrong, so decoding
        // succeeds and the comparison at the end has to fail.
        Member m = testzip::file("bad.bin", "hello", testzip::Zstd);
        m.bad_crc = true;
        cases.push_back({"wrong CRC zstd", m, true});
    }
    {
        Member m = testzip::file("bad.bin", "secret", testzip::Stored);
        m.encrypted_flag = true;
        cases.push_back({"encrypted", m, false});
    }
    {
        // The method number alone decides: the data is plain stored bytes, and the member must be
        // refused before any of them is written.
        Member m = testzip::file("bad.bin", "implode", testzip::Stored);
        m.method_override = 6;
        cases.push_back({"unsupported method", m, false});
    }
    {
        // The member lies in a folder of its own, so the check on "/sub" below shows that parent
        // folders are not made before the local header has been accepted.
        Member m = testzip::file("sub/bad.bin", mixed_bytes(5000, 4));
        m.bad_local_header = true;
        cases.push_back({"damaged local header", m, false});
    }
    cases.push_back({"dotdot", testzip::file("../escape.txt", "x"), false});
    cases.push_back({"nested dotdot", testzip::file("a/../../escape.txt", "x"), false});
    cases.push_back({"absolute", testzip::file("/tmp/escape-absolute.txt", "x"), false});

    for (unsigned threads : kThreadCounts) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(threads);
            ScratchDir top; // the target is top/out, so ".." lands in top
            std::string target = top / "out";
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
            // With six threads the members after the bad one may be decoded before its failure is
            // known; they still must not be left in the target.
            Package pkg({testzip::file("first.txt", "one"), c.bad, testzip::file("later.txt", "two"),
                         testzip::file("later/more.txt", "three")});
            mode_t before = ::umask(022);
            EXPECT_EQ(extract(pkg, target, threads), ExtractStatus::FailToExtract);
            // Reads the mask left by the extraction and restores the process's own in a single
            // call.
            EXPECT_EQ(::umask(before), 022);
            EXPECT_EQ(slurp(target + "/first.txt"), "one") << "members before the failure stay";
            // For the absolute name this path lies inside the target, so it would also catch an
            // extraction that drops the leading slash and writes the file there.
            EXPECT_EQ(exists(target + "/" + c.bad.name), c.leaves_file);
            EXPECT_FALSE(exists(target + "/sub")) << "nothing made for a member failing before its data";
            EXPECT_FALSE(exists(target + "/later.txt")) << "no member after the failure";
            EXPECT_FALSE(exists(target + "/later"));
            EXPECT_FALSE(exists(top / "escape.txt"));
            EXPECT_FALSE(exists("/tmp/escape-absolute.txt"));
        }
    }
}

TEST(PayloadExtract, ReasonOfAFailureIsGivenToTheCaller)
{
    // The reason goes to the caller as the debug log has it; a method
    // other than the four names the member and the method's number.
    Member lzma = testzip::file("payload/fw.img", "data", testzip::Stored);
    lzma.method_override = 14;
    Member flipped = testzip::file("payload/fw.img", mixed_bytes(5000, 4), testzip::Stored);
    flipped.flip_data_byte = true;
    // The name as the console and the logs show every outside text: the
    // override, the C1 control, a byte that is not UTF-8 and a quote
    // escaped, a very long name cut with a marker.
    Member hostile = lzma;
    hostile.name = "payload/fw\u202Egpj.exe\u009B2J\xFF\"";
    Member long_name = lzma;
    // "payload/" is 8 bytes, which makes the name 60,000 bytes long, still within the 16-bit name
    // length of a Zip header. The expected text keeps kShownNameBytes of it: those 8 bytes and
    // kShownNameBytes - 8 times 'n'.
    long_name.name = "payload/" + std::string(60000 - 8, 'n');
    const struct {
        Member member;
        std::string reason;
    } cases[] = {
        {lzma, "Failed unsupported Zip archive: Compression method not supported (member \"payload/fw.img\", "
               "method 14)"},
        {flipped, "Failed invalid Zip archive: Invalid checksum"},
        {hostile, R"(Failed unsupported Zip archive: Compression method not supported (member )"
                  R"("payload/fw\u{202e}gpj.exe\u{9b}2J\x{ff}\"", method 14))"},
        {long_name, "Failed unsupported Zip archive: Compression method not supported (member \"payload/" +
                        std::string(kShownNameBytes - 8, 'n') + "\"...[cut, 60000 bytes in all], method 14)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        Package pkg({testzip::file("first.txt", "one"), c.member});
        ScratchDir out;
        std::string reason;
        ExtractOptions options;
        options.reason = &reason;
        EXPECT_EQ(extract_payload_from(pkg.fd, pkg.path, out.path(), options), ExtractStatus::FailToExtract);
        EXPECT_EQ(reason, c.reason);
    }
    std::string reason;
    ExtractOptions options;
    options.reason = &reason;
    // The missing own file is reported ahead of the missing target; with a good package the same
    // kind of target gives NotADirectory.
    EXPECT_EQ(extract_payload_from(-1, "", "/nonexistent", options), ExtractStatus::EexcPathFailed);
    EXPECT_EQ(reason, "Failed to get current exe path");
}

// Cuts the data of the last member while the directory can still be read, so the archive opens and
// the failure is FailToExtract rather than FailToOpenArchive.
TEST(PayloadExtract, TruncatedMemberData)
{
    ScratchDir out;
    Package pkg({testzip::file("a.txt", "a"), testzip::file("big.bin", mixed_bytes(80000, 5), testzip::Deflate)},
                testzip::Options{.truncate_last_member = true});
    EXPECT_EQ(extract(pkg, out.path()), ExtractStatus::FailToExtract);
}

TEST(PayloadExtract, OpenAndTargetFailures)
{
    ScratchDir out;
    // Not open.
    EXPECT_EQ(extract_payload_from(-1, "", out.path()), ExtractStatus::EexcPathFailed);
    // No archive at the end of the file.
    Package noeocd({testzip::file("a.txt", "a")}, testzip::Options{.drop_eocd = true});
    EXPECT_EQ(extract(noeocd, out.path()), ExtractStatus::FailToOpenArchive);
    std::string error;
    // The same failure seen at the reader: open() returns null and puts the reason in the error
    // text.
    EXPECT_EQ(PayloadArchive::open(noeocd.fd, error), nullptr);
    EXPECT_EQ(error, "invalid Zip archive: Could not find central directory end");
    // A file cut short loses its directory.
    Package good({testzip::file("a.txt", mixed_bytes(10000, 6))});
    // The program part is 5,004 bytes, so the file is cut at 8,004. The directory and its end
    // record sit at the very end and are lost. truncate() works on the file itself, so the
    // descriptor opened earlier sees the shorter file.
    ASSERT_EQ(::truncate(good.path.c_str(), static_cast<off_t>(kProgramBytes.size() + 3000)), 0);
    EXPECT_EQ(extract(good, out.path()), ExtractStatus::FailToOpenArchive);

    // Target not a directory, or missing: nothing written.
    Package pkg({testzip::file("a.txt", "a")});
    spit(out / "file", "x");
    EXPECT_EQ(extract(pkg, out / "file"), ExtractStatus::NotADirectory);
    EXPECT_EQ(extract(pkg, out / "missing"), ExtractStatus::NotADirectory);
    EXPECT_FALSE(exists(out / "a.txt"));
}

TEST(PayloadExtract, PlantedLinksAreNeverFollowed)
{
    ScratchDir outside;
    ScratchDir out;
    // Both links exist before the run and lead out of the target: one stands where a folder is
    // needed, the other where a file is to be made.
    ASSERT_EQ(::symlink(outside.path().c_str(), (out / "payload").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (out / "package.xml").c_str()), 0);
    spit(outside / "victim", "keep");

    // Following the folder link would create fw.img in the outside folder, so the member has to
    // fail instead.
    Package via_dir({testzip::file("payload/fw.img", "evil")});
    EXPECT_EQ(extract(via_dir, out.path()), ExtractStatus::FailToExtract);
    EXPECT_FALSE(exists(outside / "fw.img"));

    // Opening the link for writing would overwrite the victim. The unchanged "keep" shows that the
    // last component of a path is guarded as well as its folders.
    Package via_file({testzip::file("package.xml", "evil")});
    EXPECT_EQ(extract(via_file, out.path()), ExtractStatus::FailToExtract);
    EXPECT_EQ(slurp(outside / "victim"), "keep");
}

TEST(PayloadExtract, WriteFailureStops)
{
    // A file-size limit makes the write fail the way a full disk does: in a
    // member written at once, and in a member written in several pieces, on
    // its first piece or a later one.
    struct Case {
        // 200,000 bytes fit in one 256 KiB piece, so its single write crosses the 64 KiB limit.
        // The 3 MiB + 5 member crosses that limit in its first piece, and the limit of 1.5 MiB
        // (1,572,864 bytes) only after six whole pieces.
        std::size_t member;
        rlim_t limit;
    } cases[] = {{200000, 65536}, {(3u << 20) + 5, 65536}, {(3u << 20) + 5, (3u << 19)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        SCOPED_TRACE(c.limit);
        ScratchDir out;
        Package pkg({testzip::file("big.bin", mixed_bytes(c.member, 7)), testzip::file("later.txt", "x")});
        // The limit is set in a child process, because it would otherwise hold for the tests that
        // follow: an unprivileged process cannot raise a hard limit again.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            // SIGXFSZ is ignored by now, so a write beyond the limit returns an error instead of
            // killing the child. Soft and hard limit are the same.
            struct rlimit rl {c.limit, c.limit};
            ::setrlimit(RLIMIT_FSIZE, &rl);
            // The status travels as the exit code. _exit() runs no destructors, so the scratch
            // folders stay in place for the parent, which still has to look into them.
            _exit(static_cast<int>(extract(pkg, out.path())));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ExtractStatus::FailToExtract));
        EXPECT_FALSE(exists(out / "later.txt"));
        // What was written before the failure stays, up to the limit at most. file_size() throws
        // when the file is missing, so this line also requires that it was made.
        EXPECT_LE(std::filesystem::file_size(out / "big.bin"), c.limit);
    }
}

TEST(PayloadArchiveReader, ListsAndFindsMembers)
{
    Package pkg({testzip::dir("l64/"), testzip::file("l64/Runvex.bin", "bin"), testzip::file("Version.txt", "v1\r\n"),
                 testzip::file("version.TXT", "other")});
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    std::vector<std::string> names;
    // list() gives the names as stored and in directory order, the folder's trailing slash
    // included.
    ASSERT_TRUE(ar->list(names, error)) << error;
    EXPECT_EQ(names, (std::vector<std::string>{"l64/", "l64/Runvex.bin", "Version.txt", "version.TXT"}));

    PayloadMember m;
    // find() returns 1 for a member found and 0 for none; on success it also selects the member
    // that the following read_all() reads.
    ASSERT_EQ(ar->find("Version.txt", m, error), 1);
    std::string text;
    ASSERT_TRUE(ar->read_all(text, error));
    EXPECT_EQ(text, "v1\r\n");
    // The archive holds two spellings of this name that differ in case, and neither may answer for
    // a third.
    EXPECT_EQ(ar->find("VERSION.txt", m, error), 0);
    EXPECT_EQ(ar->find("Runvex.bin", m, error), 0) << "names are matched whole";
    // The descriptor's own offset is never moved.
    EXPECT_EQ(::lseek(pkg.fd, 0, SEEK_CUR), 0);
}

TEST(PayloadArchiveReader, FindTakesTheMemberExtractionKeeps)
{
    // Two members named package.xml: the later one is what extraction leaves
    // on disk, so it is also the one read straight from the archive.
    Package pkg({testzip::file("package.xml", "earlier"), testzip::file("Version.txt", "v"),
                 testzip::file("package.xml", "later")});
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    PayloadMember m;
    ASSERT_EQ(ar->find("package.xml", m, error), 1);
    std::string text;
    ASSERT_TRUE(ar->read_all(text, error));
    EXPECT_EQ(text, "later");
}

TEST(PayloadArchiveReader, FindNamesMembersAsExtractionDoes)
{
    // Names another zip tool writes ("./" before every name, doubled
    // slashes, "." components) name the files extraction makes; of two
    // spellings of one name the later member is the one on disk.
    Package pkg({testzip::dir("./"), testzip::file("./Version.txt", "v2"), testzip::file("l64/lib.so", "right"),
                 testzip::file("./l64//lib.so", "older"), testzip::file("payload/./fw.img", "image"),
                 testzip::dir("./package.xml/")});
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    // A name asked for and the stored names are compared in normal form. "./l64//lib.so" comes to
    // "l64/lib.so" and stands later in the archive, so "older" wins over "right". "./package.xml/"
    // is a folder and holds no data to find, "./" and "" come to the empty name, and
    // "../Version.txt" has no normal form at all.
    const struct {
        const char *asked;
        const char *data; // nullptr: not found
    } cases[] = {
        {"Version.txt", "v2"},        {"./Version.txt", "v2"},  {"l64/lib.so", "older"}, {"payload/fw.img", "image"},
        {"payload//fw.img", "image"}, {"package.xml", nullptr}, {"./", nullptr},         {"", nullptr},
        {"../Version.txt", nullptr},
    };
    for (const auto &c : cases) {
        PayloadMember m;
        if (c.data == nullptr) {
            EXPECT_EQ(ar->find(c.asked, m, error), 0) << c.asked;
            continue;
        }
        ASSERT_EQ(ar->find(c.asked, m, error), 1) << c.asked;
        std::string text;
        ASSERT_TRUE(ar->read_all(text, error)) << error;
        EXPECT_EQ(text, c.data) << c.asked;
    }
}

TEST(PayloadArchiveReader, NormalNames)
{
    // There are three outcomes: a path without "." and ".." components or doubled slashes, an
    // empty string for the target folder itself, and nullopt for a name that has no place in it.
    // "a/../b" goes down one level and back up, so it is "b"; "a/../../x" goes up once more than
    // it went down and is refused. The name with a zero byte needs its explicit length, or the
    // string would end at "a".
    const struct {
        std::string name;
        std::optional<std::string> normal;
    } cases[] = {
        {"x", "x"},
        {"./x", "x"},
        {"x//y", "x/y"},
        {"x/./y", "x/y"},
        {"././l64/", "l64"},
        {"a/../b", "b"},
        {"./", ""},
        {".", ""},
        {"../x", std::nullopt},
        {"/x", std::nullopt},
        {"a/../../x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normal_member_name(c.name), c.normal) << c.name;
}

// The yes-or-no form of the check: the names refused here are those that NormalNames expects to
// have no normal form, while a ".." that stays below the start is accepted.
TEST(PayloadArchiveReader, SafeNames)
{
    EXPECT_TRUE(is_safe_member_name("a/./b"));
    EXPECT_TRUE(is_safe_member_name("a/../b"));
    EXPECT_TRUE(is_safe_member_name("l64/"));
    EXPECT_FALSE(is_safe_member_name("../x"));
    EXPECT_FALSE(is_safe_member_name("/x"));
    EXPECT_FALSE(is_safe_member_name("a/../../x"));
    EXPECT_FALSE(is_safe_member_name(std::string("a\0b", 3)));
}

// Runs extract_payload(), which takes the package from SelfExecutable instead of an argument, and
// checks the debug line of each outcome. The log keeps growing through the test, so each search
// looks for text that its own step adds.
TEST(PayloadExtract, DebugLinesThroughTheOwnFile)
{
    CapturedLog log;
    ScratchDir top;
    std::string target = top / "out";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    Member crc = testzip::file("fw.img", mixed_bytes(30000, 9), testzip::Stored);
    crc.flip_data_byte = true;
    Package bad({testzip::file("ok.txt", "ok"), crc});
    // SelfExecutable gets a duplicate, so that the descriptor Package closes in its destructor is
    // not the one registered here.
    SelfExecutable::instance().fill(bad.path, ::dup(bad.fd));
    EXPECT_EQ(extract_payload(target), ExtractStatus::FailToExtract);
    EXPECT_NE(log.debug().find("Failed invalid Zip archive: Invalid checksum\n"), std::string::npos) << log.debug();
    EXPECT_NE(log.debug().find("extracted! FailToExtract\n"), std::string::npos);

    Package escape({testzip::file("../x", "x")});
    SelfExecutable::instance().fill(escape.path, ::dup(escape.fd));
    EXPECT_EQ(extract_payload(target), ExtractStatus::FailToExtract);
    EXPECT_NE(log.debug().find("Failed invalid Zip archive: Invalid file path\n"), std::string::npos);

    // The target still holds ok.txt from the first run. This package uses another name, as a file
    // that was there before a run is not replaced.
    Package good({testzip::file("a.txt", "a")});
    SelfExecutable::instance().fill(good.path, ::dup(good.fd));
    // A wrong target is tried first with the good package; the same package then succeeds, so the
    // failure came from the target alone.
    EXPECT_EQ(extract_payload(top / "nothere"), ExtractStatus::NotADirectory);
    EXPECT_NE(log.debug().find(" error : It is not a directory : " + (top / "nothere") + "\n\n\nextracted! NotADirectory\n"),
              std::string::npos);
    EXPECT_EQ(extract_payload(target), ExtractStatus::Success);
    EXPECT_NE(log.debug().find("file extracted successfully at " + target + "\n\nextracted! Success\n"),
              std::string::npos);

    Package noarchive({testzip::file("a.txt", "a")}, testzip::Options{.drop_eocd = true});
    SelfExecutable::instance().fill(noarchive.path, ::dup(noarchive.fd));
    EXPECT_EQ(extract_payload(target), ExtractStatus::FailToOpenArchive);
    EXPECT_NE(log.debug().find("Failed to open " + noarchive.path +
                               " : err invalid Zip archive: Could not find central directory end\n\nextracted! "
                               "FailToOpenArchive\n"),
              std::string::npos);

    SelfExecutable::instance().fill("", -1);
    // Taken just before the call, so that the comparison pins the complete output: the one line
    // about the missing path and no "extracted!" line after it.
    std::string before = log.debug();
    EXPECT_EQ(extract_payload(target), ExtractStatus::EexcPathFailed);
    EXPECT_EQ(log.debug(), before + "Failed to get current exe path\n\n");
}

TEST(PayloadExtract, LargeMembersAcrossEveryBufferBoundary)
{
    // Members larger than one read of the own file and one write piece,
    // starting at odd offsets, in every method.
    const std::string a = mixed_bytes((3u << 20) + 17, 11);
    // In 256 KiB pieces, a is twelve whole pieces and 17 bytes, and b (2,621,443 bytes) is ten
    // whole pieces and 3 bytes, so both end in a short piece.
    const std::string b = mixed_bytes((5u << 19) + 3, 12);
    std::vector<Member> members = {
        testzip::file("odd.txt", "x"),
        testzip::file("stored.bin", a, testzip::Stored),
        testzip::file("deflate.bin", b, testzip::Deflate),
        testzip::file("bzip2.bin", b, testzip::Bzip2),
        testzip::file("zstd.bin", a, testzip::Zstd),
        testzip::file("after.txt", "after", testzip::Stored),
    };
    Package pkg(members);
    ScratchDir out;
    ASSERT_EQ(extract(pkg, out.path()), ExtractStatus::Success);
    for (const Member &m : members)
        EXPECT_EQ(slurp(out / m.name), m.data) << m.name;
}

TEST(PayloadExtract, LargeLastMembersAreWrittenWholeByTheIdleThreads)
{
    // Once no member is left, the pieces of the large members still being
    // decoded go to the threads that wait, in batches: every byte arrives,
    // in every method, whichever thread writes it.
    std::vector<Member> members = {testzip::file("first.txt", "x")};
    // Listed in member order, so neighbouring large members use different methods and are not
    // decoded at the same pace.
    const testzip::Method methods[] = {testzip::Deflate, testzip::Stored, testzip::Zstd, testzip::Deflate};
    // The first of these is exactly 6 MiB, or 24 whole pieces of 256 KiB; the others run 4,099,
    // 8,198 and 12,297 bytes further and end in a partly filled piece.
    for (int i = 0; i < 4; ++i)
        members.push_back(testzip::file("big" + std::to_string(i), mixed_bytes((6u << 20) + 4099u * i, 30 + i),
                                        methods[i]));
    Package pkg(members);
    for (unsigned threads : {2u, 4u}) {
        SCOPED_TRACE(threads);
        ScratchDir out;
        ASSERT_EQ(extract(pkg, out.path(), threads), ExtractStatus::Success);
        for (const Member &m : members)
            EXPECT_EQ(slurp(out / m.name), m.data) << m.name;
    }
}

TEST(ZipCrc32, AgreesWithZlibAtEveryLengthAndAlignment)
{
    // The folded CRC-32 takes 64 bytes at a time, then 16, then single
    // bytes: every length around those steps, at every alignment, from a
    // fresh start and continuing a running value.
    const std::string data = mixed_bytes(70000, 41);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.data());
    // Sixteen offsets cover each position within a 16-byte block. Lengths up to 299 cover the
    // mixed steps: 299 is four blocks of 64, two of 16 and 11 single bytes.
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t len = 0; len < 300; ++len) {
            // 0 begins a new checksum; the other value stands for one already running over earlier
            // data. zlib's crc32_z() gives the expected result for both.
            for (std::uint32_t start : {0u, 0xdeadbeefu}) {
                ASSERT_EQ(zip_crc32(start, bytes + offset, len), crc32_z(start, bytes + offset, len))
                    << "offset " << offset << ", length " << len << ", start " << start;
            }
        }
    }
    // The largest length ends exactly at the last byte of the data: 17 + 69,983 = 70,000.
    for (std::size_t len : {4095u, 65536u, 69983u})
        EXPECT_EQ(zip_crc32(7, bytes + 17, len), crc32_z(7, bytes + 17, len)) << len;
}

// Reads single members whose headers and data disagree, or whose demands are too high, and pins
// the exact error. A member that cannot be read must also leave the caller's text empty, so that
// partly decoded data is not mistaken for the whole.
TEST(PayloadArchiveReader, HostileMembersAreRefused)
{
    // Changes the declared size and nothing else, so the decoder yields more bytes than the header
    // promises.
    auto lying = [](Member m, std::uint32_t declared) {
        m.declared_size = declared;
        return m;
    };
    // The window is 2 to the power of log bytes whatever the content needs: 25 asks for 32 MiB and
    // 27 for 128 MiB to hold 70,000 bytes.
    auto window = [](int log) {
        Member m = testzip::file("x", mixed_bytes(70000, 3), testzip::Zstd);
        m.zstd_window_log = log;
        return m;
    };
    auto method = [](std::uint16_t number) {
        Member m = testzip::file("m.bin", "data", testzip::Stored);
        m.method_override = number;
        return m;
    };
    const std::string larger = "invalid Zip archive: Member data larger than its declared size";
    // The member and the method's number are named.
    const std::string unsupported_method = "unsupported Zip archive: Compression method not supported";
    auto unsupported = [&](int number) {
        return unsupported_method + " (member \"m.bin\", method " + std::to_string(number) + ")";
    };
    const std::string too_large = "unsupported Zip archive: Member too large to be read whole";
    struct Case {
        const char *what;
        Member member;
        std::string error;  // empty: read whole
    };
    // The bzip2 and Zstandard cases declare 69,999 of 70,000 bytes, so a single byte too many has
    // to be noticed. The member above the cap holds just "small": its declared size of 16 MiB + 1
    // is enough to refuse it.
    const Case cases[] = {
        {"deflate larger than declared", lying(testzip::file("x", mixed_bytes(300000, 1), testzip::Deflate), 1000),
         larger},
        {"stored larger than declared", lying(testzip::file("x", mixed_bytes(5000, 2), testzip::Stored), 1000), larger},
        {"bzip2 larger than declared", lying(testzip::file("x", std::string(70000, 'z'), testzip::Bzip2), 69999),
         larger},
        {"zstd larger than declared", lying(testzip::file("x", std::string(70000, 'z'), testzip::Zstd), 69999), larger},
        {"zstd window of 32 MiB", window(25), ""},
        {"zstd window of 64 MiB", window(26), ""},
        {"zstd window of 128 MiB, libzstd's own limit", window(27), ""},
        {"zstd window above 128 MiB", window(28),
         "invalid Zip archive: zstd decompression failed: Frame requires too much memory for decoding"},
        {"declared above the whole-member cap", lying(testzip::file("x", "small"), (16u << 20) + 1), too_large},
        {"shrink", method(1), unsupported(1)},
        {"implode", method(6), unsupported(6)},
        {"deflate64", method(9), unsupported(9)},
        {"LZMA", method(14), unsupported(14)},
        {"xz", method(95), unsupported(95)},
        {"PPMd", method(98), unsupported(98)},
        {"AES", method(99), unsupported(99)},
        {"exactly the declared size", testzip::file("x", std::string(1000, 'a')), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Package pkg({c.member});
        std::string error;
        auto ar = PayloadArchive::open(pkg.fd, error);
        ASSERT_NE(ar, nullptr) << error;
        PayloadMember m;
        ASSERT_EQ(ar->next(m, error), 1) << error;
        std::string text;
        // An empty expected error means success, so this one line checks both directions.
        EXPECT_EQ(ar->read_all(text, error), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(text, "");
        }
        // Methods are refused from the headers, before any data is decoded.
        EXPECT_EQ(ar->readable(error), c.error.rfind(unsupported_method, 0) != 0);
    }
}

TEST(PayloadArchiveReader, WholeMemberCapIsInclusive)
{
    // Exactly the cap, which has to be accepted. The cap applies to the decoded size, so deflating
    // this run of one letter keeps the package small without changing what is tested.
    const std::string at_cap(PayloadArchive::kMaxWholeMember, 'c');
    Package pkg({testzip::file("Version.txt", at_cap, testzip::Deflate)});
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    PayloadMember m;
    ASSERT_EQ(ar->find("Version.txt", m, error), 1);
    std::string text;
    ASSERT_TRUE(ar->read_all(text, error)) << error;
    EXPECT_EQ(text.size(), at_cap.size());
}

// Members whose mode has the symbolic link type (0120000) are read and extracted like plain files:
// the link's target text becomes the file's content and no link is made on disk.
TEST(PayloadExtract, LinkMembersAreFilesHoldingTheLinkText)
{
    Member stored = testzip::file("payload/libfw.so", "libfw.so.1", testzip::Stored, 0120777);
    Member deflated = testzip::file("l64/current", std::string(300, 'p') + "/target", testzip::Deflate, 0120755);
    Package pkg({testzip::file("payload/libfw.so.1", "real library"), stored, deflated});

    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    PayloadMember m;
    ASSERT_EQ(ar->find("payload/libfw.so", m, error), 1);
    EXPECT_EQ(m.size, stored.data.size());
    std::string text;
    ASSERT_TRUE(ar->read_all(text, error)) << error;
    EXPECT_EQ(text, "libfw.so.1");

    ScratchDir out;
    ASSERT_EQ(extract(pkg, out.path()), ExtractStatus::Success);
    for (const Member &link : {stored, deflated}) {
        struct stat st {};
        // lstat() does not follow links, so a symbolic link would show up as one here instead of
        // being taken for the file it points to.
        ASSERT_EQ(::lstat((out / link.name).c_str(), &st), 0) << link.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << link.name;
        EXPECT_EQ(slurp(out / link.name), link.data);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << "link mode masked like any other";
    }
}

// Runs the same failing package with both clean-up modes. What the run made itself, folders
// included, goes or stays with the mode, while a file that was there before is left alone in both.
TEST(PayloadExtract, FailedRunRemovesWhatItWroteWhenAsked)
{
    Member bad = testzip::file("payload/zz.img", mixed_bytes(40000, 13), testzip::Deflate);
    bad.flip_data_byte = true;
    Member lzma = testzip::file("payload/zz.img", "lzma data", testzip::Stored);
    lzma.method_override = 14;
    for (const Member &failing : {bad, lzma}) {
        SCOPED_TRACE(failing.method_override);
        Package pkg({testzip::dir("l64/"), testzip::file("l64/Runvex.bin", "engine"),
                     testzip::file("payload/deep/fw.bin", "fw"), testzip::file("keep.txt", "new"), failing,
                     testzip::file("later.txt", "x")});
        for (OnFailure mode : {OnFailure::KeepWritten, OnFailure::RemoveWritten}) {
            ScratchDir out;
            // The run already stops at the member of this name, because a file from before the run
            // is not replaced. The members after it, zz.img among them, therefore have no file in
            // the outcome even when written ones are kept.
            spit(out / "keep.txt", "there before");  // not this run's: never removed
            EXPECT_EQ(extract_payload_from(pkg.fd, pkg.path, out.path(), mode), ExtractStatus::FailToExtract);
            EXPECT_EQ(slurp(out / "keep.txt"), "there before");
            EXPECT_FALSE(exists(out / "payload/zz.img")) << "no file for a member whose data was refused or bad"
                                                         << (mode == OnFailure::KeepWritten ? " (kept)" : "");
            // These all come before keep.txt in the archive, so they have been made by the time
            // the run stops and differ only by mode.
            const bool kept = mode == OnFailure::KeepWritten;
            EXPECT_EQ(exists(out / "l64/Runvex.bin"), kept);
            EXPECT_EQ(exists(out / "payload/deep"), kept);
            EXPECT_EQ(exists(out / "l64"), kept);
            EXPECT_EQ(exists(out / "payload"), kept);
        }
    }
}

TEST(PayloadExtract, ManyMembersBeforeAFailureAreWrittenWholeAndNothingAfter)
{
    // More folders and files than the writer queues at once, in several
    // folders, then a member whose data is bad: everything before it is
    // written whole, nothing after it is made.
    std::vector<Member> members;
    // Twelve folders of a hundred files, each folder's own entry ahead of its files. Sizes run
    // from 0 to under 5,000 bytes: file 0 is empty and file 136 has 5,032 % 5,000 = 32 bytes.
    // Stored and deflated files alternate.
    for (int i = 0; i < 1200; ++i) {
        const std::string folder = "payload/f" + std::to_string(i / 100) + "/";
        if (i % 100 == 0)
            members.push_back(testzip::dir(folder));
        members.push_back(testzip::file(folder + "m" + std::to_string(i), mixed_bytes(i * 37 % 5000, i),
                                        i % 2 ? testzip::Deflate : testzip::Stored));
    }
    Member bad = testzip::file("payload/zz.img", mixed_bytes(300000, 5), testzip::Deflate);
    bad.flip_data_byte = true;
    // The good members stay in a list of their own, so the loop below can check exactly those that
    // precede the failure.
    std::vector<Member> all = members;
    all.push_back(bad);
    all.push_back(testzip::dir("later/"));
    all.push_back(testzip::file("later.txt", "x"));
    Package pkg(all);
    for (unsigned threads : kThreadCounts) {
        for (OnFailure mode : {OnFailure::KeepWritten, OnFailure::RemoveWritten}) {
            SCOPED_TRACE(threads);
            ScratchDir out;
            EXPECT_EQ(extract(pkg, out.path(), threads, mode), ExtractStatus::FailToExtract);
            const bool kept = mode == OnFailure::KeepWritten;
            for (const Member &m : members) {
                // With KeepWritten each of the earlier members must exist, with RemoveWritten none
                // of them, folder entries as well as files.
                ASSERT_EQ(exists(out / m.name), kept) << m.name;
                if (kept && m.name.back() != '/') {
                    ASSERT_EQ(slurp(out / m.name), m.data) << m.name;
                }
            }
            EXPECT_FALSE(exists(out / "later"));
            EXPECT_FALSE(exists(out / "later.txt"));
        }
    }
}

TEST(PayloadExtract, MembersMadeWhileAnEarlierOneFailsAreUndone)
{
    // A large member whose data turns out bad is still being decoded while
    // the other threads make the members after it: the outcome is the one
    // of making them one after the other.
    Member bad = testzip::file("payload/big.img", mixed_bytes(24u << 20, 21), testzip::Deflate);
    bad.flip_data_byte = true;
    std::vector<Member> members = {testzip::file("first.txt", "one"), bad};
    // Four hundred small files in eight folders follow the bad member, enough for the other
    // threads to be busy with while the 24 MiB are decoded.
    for (int i = 0; i < 400; ++i) {
        const std::string folder = "after/f" + std::to_string(i / 50) + "/";
        if (i % 50 == 0)
            members.push_back(testzip::dir(folder, 040700));
        members.push_back(testzip::file(folder + "m" + std::to_string(i), mixed_bytes(2000, i)));
    }
    // A later folder member naming a folder made before the failure: its
    // mode is not left changed either.
    members.push_back(testzip::dir("payload/", 040700));
    Package pkg(members);
    for (OnFailure mode : {OnFailure::KeepWritten, OnFailure::RemoveWritten}) {
        CapturedLog log;
        ScratchDir out;
        // Four threads, since with a single one nothing after the bad member would be started
        // before it fails.
        EXPECT_EQ(extract(pkg, out.path(), 4, mode), ExtractStatus::FailToExtract);
        const bool kept = mode == OnFailure::KeepWritten;
        EXPECT_EQ(exists(out / "first.txt"), kept);
        EXPECT_EQ(exists(out / "payload/big.img"), kept) << "the failing member's file stays with the kept ones";
        if (kept) {
            // The folder was made for big.img without an entry of its own and so has mode 0755;
            // the entry asking for 0700 comes after the failure and must have no effect.
            EXPECT_EQ(perms(out / "payload"), 0755u);
        }
        // Expected in both modes: keeping written files covers the members before the failure, not
        // those that were made ahead of their turn.
        EXPECT_FALSE(exists(out / "after"));
        // Just the start of the reason is compared, because a flipped byte in deflate data may
        // break the stream or come out as a checksum mismatch.
        EXPECT_NE(log.debug().find("Failed invalid Zip archive: "), std::string::npos);
    }
}

// Opens, lists, reads and extracts the same three members from archives whose directory is laid
// out differently; the results must not depend on the layout. Two packages without a usable
// directory then have to be refused.
TEST(PayloadArchiveReader, DirectoryShapes)
{
    const std::vector<Member> members = {testzip::dir("l64/"), testzip::file("l64/Runvex.bin", mixed_bytes(70000, 1)),
                                         testzip::file("package.xml", "manifest", testzip::Stored)};
    struct Case {
        const char *what;
        testzip::Options opt;
    };
    Case cases[] = {{"plain", {}},
                    {"Zip64 records and fields", {}},
                    {"offsets from the archive's start", {}},
                    {"long archive comment", {}},
                    {"Zip64, offsets from the archive's start", {}}};
    cases[1].opt.zip64 = true;
    // The stored offsets then count from the start of the archive, so the reader has to add the
    // length of the program in front of it.
    cases[2].opt.own_offsets = true;
    // The comment holds the signature of an end record, which a search from the end of the file
    // meets before the real one. Read as a record of 22 bytes it takes 18 of the 30 zeros and
    // claims no comment, yet 12 bytes still follow it.
    cases[3].opt.comment = std::string(3000, 'c') + "PK\x05\x06" + std::string(30, '\0');
    cases[4].opt.zip64 = true;
    cases[4].opt.own_offsets = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Package pkg(members, c.opt);
        std::string error;
        auto ar = PayloadArchive::open(pkg.fd, error);
        ASSERT_NE(ar, nullptr) << error;
        std::vector<std::string> names;
        ASSERT_TRUE(ar->list(names, error));
        EXPECT_EQ(names, (std::vector<std::string>{"l64/", "l64/Runvex.bin", "package.xml"}));
        PayloadMember m;
        ASSERT_EQ(ar->find("l64/Runvex.bin", m, error), 1);
        EXPECT_EQ(m.size, 70000u);
        std::string text;
        ASSERT_TRUE(ar->read_all(text, error)) << error;
        EXPECT_EQ(text, members[1].data);
        ScratchDir out;
        ASSERT_EQ(extract(pkg, out.path()), ExtractStatus::Success);
        EXPECT_EQ(slurp(out / "package.xml"), "manifest");
    }

    // No member at all, or a damaged directory entry: no archive.
    Package empty({});
    std::string error;
    // An archive without members is answered like a file without an archive, with the same text.
    EXPECT_EQ(PayloadArchive::open(empty.fd, error), nullptr);
    EXPECT_EQ(error, "invalid Zip archive: Could not find central directory end");
    Package damaged(members);
    const std::string bytes = slurp(damaged.path);
    std::string broken = bytes;
    // The directory follows the members' data, so the last such signature belongs to the last
    // directory entry. Spoiling its first byte leaves the end record intact, and the failure is a
    // damaged directory, not a missing one.
    broken[bytes.rfind(std::string("PK\x01\x02", 4))] = 'Q';
    // damaged.fd has been open since before this write, so the test relies on spit() rewriting
    // that same file and not putting a new one in its place.
    spit(damaged.path, broken);
    EXPECT_EQ(PayloadArchive::open(damaged.fd, error), nullptr);
    EXPECT_EQ(error, "invalid Zip archive: Damaged central directory");
}

TEST(PayloadExtract, ExecuteBitsGoWithTheModeWhenAsked)
{
    Member noattr = testzip::file("noattr.txt", "x", testzip::Stored);
    noattr.external_attr = 0;
    // This member has a mode, but one without any permission bits, whereas noattr has no
    // attributes at all. They end differently: noattr starts from the default 0644 and becomes
    // 0755, and bare becomes 0711.
    Member bare = testzip::file("bare.txt", "x", testzip::Stored, 0100000);
    Package pkg({testzip::dir("conf/", 040750), testzip::file("conf/a.xml", "a", testzip::Deflate, 0100644),
                 testzip::file("payload/fw.img", "fw", testzip::Deflate, 0100600), noattr, bare});
    ScratchDir out;
    ExtractOptions options;
    options.executable = true;
    ASSERT_EQ(extract_payload_from(pkg.fd, pkg.path, out.path(), options), ExtractStatus::Success);
    // Execute permission is added for owner, group and others: 0750 | 0111 = 0751, 0644 | 0111 =
    // 0755 and 0600 | 0111 = 0711. The payload folder has no entry and gets 0755 as usual.
    const std::pair<const char *, mode_t> expected[] = {{"conf", 0751},       {"conf/a.xml", 0755},
                                                        {"payload", 0755},    {"payload/fw.img", 0711},
                                                        {"noattr.txt", 0755}, {"bare.txt", 0711}};
    std::vector<struct stat> before;
    for (const auto &[name, mode] : expected) {
        EXPECT_EQ(perms(out / name), mode) << name;
        struct stat st {};
        ::lstat((out / name).c_str(), &st);
        before.push_back(st);
    }
    // Making the folder executable afterwards finds nothing left to change.
    EXPECT_FALSE(add_execute_permission(out.path()));
    for (std::size_t i = 0; i < before.size(); ++i) {
        struct stat st {};
        ::lstat((out / expected[i].first).c_str(), &st);
        // A chmod() moves the change time even when the mode stays the same, so an unchanged time
        // shows that the file was not touched again.
        EXPECT_EQ(st.st_ctim.tv_nsec, before[i].st_ctim.tv_nsec) << expected[i].first << ": mode set again";
    }
}

TEST(PayloadExtract, LargeDecoderWindowsAndManyMethodsAtOnce)
{
    // A Zstandard member whose window is larger than all decoders may take
    // together is decoded alone; the others go on around it.
    std::vector<Member> members;
    for (int i = 0; i < 12; ++i) {
        const testzip::Method method = i % 3 == 0 ? testzip::Bzip2 : i % 3 == 1 ? testzip::Zstd : testzip::Deflate;
        members.push_back(testzip::file("m" + std::to_string(i), mixed_bytes(300000 + i, i), method));
        // Member 5 would be a deflate one (5 % 3 = 2); it becomes the Zstandard member with a
        // window of 2^25 bytes, 32 MiB, in the middle of the others.
        if (i == 5)
            members.back().zstd_window_log = 25, members.back().method = testzip::Zstd;
    }
    Package pkg(members);
    for (unsigned threads : kThreadCounts) {
        ScratchDir out;
        ASSERT_EQ(extract(pkg, out.path(), threads), ExtractStatus::Success);
        for (const Member &m : members)
            EXPECT_EQ(slurp(out / m.name), m.data) << m.name;
    }
}

TEST(PayloadExtract, ZstandardMembersOfSeveralFrames)
{
    // Each frame's window is granted before it is decoded: a later frame
    // with a larger window than the first (beyond the decoder budget, too)
    // starts on a new decoder; a skippable frame takes nothing. Every byte
    // arrives, on one thread and on several.
    auto frame = [](const std::string &data, int window_log) {
        // Makes one complete Zstandard frame with the given window size, so that frames of
        // different windows can be joined into a single member.
        ZSTD_CCtx *cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
        // Without the content size in its header, a frame tells the decoder just its window, and
        // that is what has to be granted.
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
        std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
        // Streamed in two steps, so that the frame keeps the whole window.
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer first{data.data(), data.size() / 2, 0};
        ZSTD_compressStream2(cctx, &o, &first, ZSTD_e_continue);
        ZSTD_inBuffer rest{data.data() + data.size() / 2, data.size() - data.size() / 2, 0};
        // With ZSTD_e_end the call returns how much is still to be flushed, and 0 once the frame
        // is complete. The output buffer holds the worst case, so the loop does not run out of
        // room.
        while (ZSTD_compressStream2(cctx, &o, &rest, ZSTD_e_end) != 0) {
        }
        ZSTD_freeCCtx(cctx);
        out.resize(o.pos);
        return out;
    };
    // A header of eight bytes, whose length field says 4, and the four bytes "skip". The length of
    // 12 must be given, because the header contains zero bytes.
    const std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
    const std::string a = mixed_bytes(70000, 7), b = mixed_bytes(300000, 8), c = mixed_bytes(5000, 9);
    std::vector<Member> members;
    for (int i = 0; i < 6; ++i) {
        Member m = testzip::file("multi" + std::to_string(i), a + b + c, testzip::Zstd);
        // The first window grows from 1 KiB (2^10) to 32 KiB over the six members. The frame for b
        // then asks for 64 MiB in even members and 1 MiB in odd ones, and the last goes back to 4
        // KiB, so each member sees its window grow and shrink. The expected content is a + b + c,
        // as the skippable frame adds nothing.
        m.packed = frame(a, 10 + i) + skippable + frame(b, i % 2 == 0 ? 26 : 20) + frame(c, 12);
        members.push_back(m);
        // Bzip2 members stand in between, so that other decoders need memory while the large
        // windows are being granted.
        members.push_back(testzip::file("bz" + std::to_string(i), b, testzip::Bzip2));
    }
    Package pkg(members);
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        ScratchDir out;
        ASSERT_EQ(extract(pkg, out.path(), threads), ExtractStatus::Success);
        for (const Member &m : members)
            EXPECT_EQ(slurp(out / m.name), m.data) << m.name;
    }
}

namespace {

// Zeros; random bytes followed by 0xFF padding (a firmware image's shape);
// text.
std::string content(int kind, std::size_t size, unsigned seed)
{
    std::string s;
    if (kind == 0) {
        s.assign(size, '\0');
        return s;
    }
    if (kind == 1) {
        s.assign(size, '\xff');
        // The random part is capped at size, since replacing more characters than the string has
        // would make it longer than asked for.
        const std::string head = mixed_bytes(std::min<std::size_t>(size, 3000), seed);
        s.replace(0, head.size(), head);
        return s;
    }
    const std::string line = "Corvane backplane firmware image block: slot LED map, sensor table.\n";
    while (s.size() < size)
        s += line;
    // The loop overshoots by up to one line, which is cut off here to reach the exact size.
    s.resize(size);
    return s;
}

} // namespace

TEST(PayloadExtract, MembersEndingAroundEveryOutputPiece)
{
    // The extraction decodes into pieces of 256 KiB. A member whose data
    // ends a little after a piece boundary has its compressed data all taken
    // when the piece fills, with output still held by the decoder (a deflate
    // match, a bzip2 block, a Zstandard block): it must come out whole. The
    // smallest case: one deflate member of 262,165 zero bytes.
    struct Method {
        testzip::Method method;
        int level;
    };
    const Method methods[] = {{testzip::Deflate, 1}, {testzip::Deflate, 6}, {testzip::Deflate, 9},
                              {testzip::Bzip2, 0},   {testzip::Zstd, 0},    {testzip::Stored, 0}};
    // Sizes end one byte before a piece boundary, on it, and 1, 21 or 258 bytes after it. With k =
    // 1 and 21 that is 262,144 + 21 = 262,165, the smallest case named above; 258 is the longest
    // match deflate can encode.
    const long deltas[] = {-1, 0, 1, 21, 258};
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    std::vector<Member> members;
    for (const Method &m : methods) {
        for (int kind = 0; kind < 3; ++kind) {
            for (std::size_t k : {1u, 3u}) {
                for (long d : deltas) {
                    const auto size = static_cast<std::size_t>(static_cast<long>(k * kPiece) + d);
                    // The running index keeps the 180 names distinct (6 methods, 3 kinds, 2 piece
                    // counts, 5 deltas); a repeated name would make a later member replace an
                    // earlier one. The size in the name helps to read a failure.
                    Member member = testzip::file("m" + std::to_string(members.size()) + "_" + std::to_string(size),
                                                  content(kind, size, static_cast<unsigned>(size)), m.method);
                    member.level = m.level;
                    members.push_back(std::move(member));
                }
            }
        }
    }
    Package pkg(members);
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        ScratchDir out;
        ASSERT_EQ(extract(pkg, out.path(), threads), ExtractStatus::Success);
        for (const Member &m : members)
            ASSERT_EQ(slurp(out / m.name), m.data) << m.name << ", method " << m.method << " level " << m.level;
    }
    // Read back through the reader in pieces of the same size, of the
    // whole-member reader's first size, and of an odd size.
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (std::size_t read_size : {kPiece, std::size_t{64} << 10, std::size_t{4093}}) {
        for (const Member &m : members) {
            PayloadMember member;
            ASSERT_EQ(ar->find(m.name, member, error), 1);
            std::string back;
            // read() returns the number of bytes given, 0 at the end of the member and a negative
            // value on an error. The loop ends at 0 alone, so the assertion in its body is what
            // stops it on an error.
            for (ssize_t got; (got = ar->read(piece.get(), read_size, error)) != 0;) {
                ASSERT_GT(got, 0) << m.name << ", reads of " << read_size << ": " << error;
                back.append(piece.get(), static_cast<std::size_t>(got));
            }
            ASSERT_EQ(back, m.data) << m.name << ", reads of " << read_size;
        }
    }
}

TEST(PayloadExtract, LaterMemberOfTheSameNameWins)
{
    // As unzip and bsdtar do: each member's file replaces what an earlier
    // member of the same name wrote.
    const std::string big = mixed_bytes((3u << 20) + 5, 31);
    struct Case {
        const char *what;
        std::vector<Member> members;
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"two small members", {testzip::file("a.txt", "first"), testzip::file("a.txt", "second")}, "a.txt", "second"},
        {"a large member still being written, then a small one",
         {testzip::file("payload/fw.img", big), testzip::file("x.txt", "x"),
          testzip::file("payload/fw.img", "small", testzip::Stored, 0100600)},
         "payload/fw.img",
         "small"},
        {"a small member, then a large one",
         {testzip::file("payload/fw.img", "small", testzip::Stored),
          testzip::file("payload/fw.img", big, testzip::Zstd)},
         "payload/fw.img",
         big},
        {"the same name through a \".\" component",
         {testzip::file("d/a", "first"), testzip::file("d/./a", "second")},
         "d/a",
         "second"},
    };
    for (unsigned threads : kThreadCounts) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(threads);
            Package pkg(c.members);
            ScratchDir out;
            ASSERT_EQ(extract(pkg, out.path(), threads), ExtractStatus::Success);
            EXPECT_EQ(slurp(out / c.name), c.expected);
            // The shift binds tighter than the &, so this is the last member's stored mode without
            // special bits and without write for group and others: 0100600 gives 0600. The mode,
            // too, must come from the member that wins.
            EXPECT_EQ(perms(out / c.name), c.members.back().external_attr >> 16 & 0755);
            // One case alone has an x.txt. Where it exists its content must be whole; for the
            // others both sides are the empty string.
            EXPECT_EQ(slurp(out / "x.txt"), exists(out / "x.txt") ? "x" : "");
        }
    }
}

// With six threads the second a.txt may be ready while bad.img is still being decoded. The first
// file must therefore not be lost to it until the members in between have succeeded.
TEST(PayloadExtract, FailureBeforeALaterMemberOfTheSameNameKeepsTheEarlierOne)
{
    // As one after the other: the run stops at the bad member, so the
    // later member of the same name is never made and the earlier one stays
    // whole.
    Member bad = testzip::file("bad.img", mixed_bytes(3u << 20, 32));
    bad.flip_data_byte = true;
    Package pkg({testzip::file("a.txt", "first"), bad, testzip::file("a.txt", "second")});
    for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        ScratchDir out;
        EXPECT_EQ(extract(pkg, out.path(), threads), ExtractStatus::FailToExtract);
        EXPECT_EQ(slurp(out / "a.txt"), "first");
    }
}

TEST(PayloadExtract, OverlappingMembersAreRefusedAndLeaveNothing)
{
    // A zip bomb's shape: directory entries naming data that another entry
    // names too, or claiming data that runs into the next member or into
    // the directory. The members that overlap are refused from the
    // directory, before any of their data is decoded or a file is made.
    const std::string overlap = "invalid Zip archive: Member data overlaps another member or the central directory";
    const std::string image = std::string(100000, 'z');
    // The number is the position in the case's member list of the entry whose data this one names
    // as its own: 0 for the first, 1 for the second.
    auto copy_of = [](const char *name, int member) {
        Member m = testzip::file(name, "");
        m.same_data_as = member;
        return m;
    };
    // Makes the entry claim that many bytes more than its data has, so that its end moves into
    // whatever follows.
    auto claiming = [](Member m, std::uint32_t more) {
        m.claim_more = more;
        return m;
    };
    struct Case {
        const char *what;
        std::vector<Member> members;
        std::vector<std::string> left; // what a run keeping its files leaves
        bool from_directory = true;    // else found from the member's local header
    };
    // The name payload/fw.img takes 14 bytes in the member's local header. Claiming 40 bytes more
    // crosses the boundary even with the name left out of the sum, so the directory alone shows
    // it. Claiming 1 more crosses it only when the name is counted, which is known from the local
    // header; hence the false in the last case.
    const Case cases[] = {
        {"two entries, one member's data",
         {testzip::file("payload/fw.img", image), copy_of("payload/copy.img", 0)},
         {}},
        {"an entry naming an earlier member's data after others",
         {testzip::file("a.txt", "a"), testzip::file("payload/fw.img", image), testzip::file("b.txt", "b"),
          copy_of("payload/copy.img", 1)},
         {"a.txt"}},
        {"data running into the next member",
         {testzip::file("a.txt", "a"), claiming(testzip::file("payload/fw.img", image), 40),
          testzip::file("b.txt", "b")},
         {"a.txt"}},
        {"data running into the directory",
         {testzip::file("a.txt", "a"), claiming(testzip::file("payload/fw.img", image, testzip::Stored), 40)},
         {"a.txt"}},
        {"data running one byte into the directory (its name counted)",
         {testzip::file("a.txt", "a"), claiming(testzip::file("payload/fw.img", image, testzip::Stored), 1)},
         {"a.txt"},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Package pkg(c.members);
        std::string error;
        auto ar = PayloadArchive::open(pkg.fd, error);
        ASSERT_NE(ar, nullptr) << error;
        PayloadMember m;
        ASSERT_EQ(ar->find("payload/fw.img", m, error), 1);
        // readable() answers from the directory, so it still says yes for the case that needs the
        // local header; read_all() below fails in each case.
        EXPECT_EQ(ar->readable(error), !c.from_directory);
        std::string text;
        EXPECT_FALSE(ar->read_all(text, error));
        EXPECT_EQ(error, overlap);
        for (OnFailure mode : {OnFailure::KeepWritten, OnFailure::RemoveWritten}) {
            CapturedLog log;
            ScratchDir out;
            EXPECT_EQ(extract(pkg, out.path(), 4, mode), ExtractStatus::FailToExtract);
            EXPECT_NE(log.debug().find("Failed " + overlap + "\n"), std::string::npos) << log.debug();
            std::vector<std::string> left;
            // The listing includes folders, so a payload folder made for a refused member would be
            // noticed even when empty.
            for (const auto &entry : std::filesystem::recursive_directory_iterator(out.path()))
                left.push_back(std::filesystem::relative(entry.path(), out.path()).string());
            // Just a.txt may be left, and only when written files are kept. An entry whose data is
            // named by another is refused too, although it comes first in the archive.
            EXPECT_EQ(left, mode == OnFailure::KeepWritten ? c.left : std::vector<std::string>{});
        }
    }
}

TEST(PayloadArchiveReader, Zip64WithMoreThan65535MembersAppendedAsItIs)
{
    // More members than the classic end record can count, offsets counting
    // from the archive's own start, as an archiver's output appended to the
    // program leaves them.
    std::vector<Member> members;
    members.reserve(65537);
    // Each member holds its own number as text, so the data read back tells which member it came
    // from.
    for (int i = 0; i < 65537; ++i)
        members.push_back(testzip::file("m/" + std::to_string(i), std::to_string(i), testzip::Stored));
    testzip::Options opt;
    opt.zip64 = true;
    opt.own_offsets = true;
    Package pkg(members, opt);
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    // The classic end record counts in 16 bits, up to 65,535. 65,537 cut to 16 bits would be 1, so
    // the full number shows that the Zip64 record was used.
    EXPECT_EQ(ar->entries().size(), 65537u);
    // The first and the last member: the last one is found only when the directory is read to its
    // end, beyond what a 16-bit count reaches.
    for (const char *name : {"m/0", "m/65536"}) {
        PayloadMember m;
        ASSERT_EQ(ar->find(name, m, error), 1) << name;
        std::string text;
        ASSERT_TRUE(ar->read_all(text, error)) << error;
        EXPECT_EQ("m/" + text, name);
    }
}
