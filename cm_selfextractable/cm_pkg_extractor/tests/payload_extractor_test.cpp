#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_archive.h"
#include "cm_selfextractable/cm_pkg_extractor/payload_extractor.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/test_util.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/zip_writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace testutil;
using testzip::Member;

namespace {

// Stands in for the program part of a package file.
const std::string kProgramBytes = std::string("\x7f" "ELF", 4) + std::string(5000, '\x90');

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

ExtractStatus extract(const Package &pkg, const std::string &target)
{
    return extract_payload_from(pkg.fd, pkg.path, target);
}

} // namespace

TEST(PayloadExtract, AllMethodsGiveIdenticalFiles)
{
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
    EXPECT_EQ(::umask(022), 022) << "file-creation mask restored";
    ::umask(before);

    EXPECT_EQ(slurp(out / "package.xml"), members[1].data);
    EXPECT_EQ(slurp(out / "l64/Runvex.bin"), big);
    EXPECT_EQ(slurp(out / "payload/fw.img"), members[3].data);
    EXPECT_EQ(slurp(out / "payload/deep/er/blob.zst"), big);
    EXPECT_EQ(slurp(out / "a/b.txt"), "dot component");
    EXPECT_TRUE(exists(out / "empty.txt"));
    EXPECT_EQ(slurp(out / "payload/r\xc3\xa9sum\xc3\xa9.txt"), "utf-8 name");
    EXPECT_EQ(perms(out / "l64/Runvex.bin"), 0755u);
    // Folders without an entry of their own.
    EXPECT_EQ(perms(out / "payload"), 0755u);
    EXPECT_EQ(perms(out / "payload/deep/er"), 0755u);
}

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

TEST(PayloadExtract, BadMembersStopWithFailToExtract)
{
    struct Case {
        const char *what;
        Member bad;
        testzip::Options opt;
    };
    std::vector<Case> cases;
    {
        Member m = testzip::file("bad.bin", mixed_bytes(50000, 3), testzip::Deflate);
        m.flip_data_byte = true;
        cases.push_back({"flipped deflate byte", m, {}});
    }
    {
        Member m = testzip::file("bad.bin", mixed_bytes(50000, 4), testzip::Stored);
        m.flip_data_byte = true;
        cases.push_back({"flipped stored byte (CRC)", m, {}});
    }
    {
        Member m = testzip::file("bad.bin", "hello", testzip::Zstd);
        m.bad_crc = true;
        cases.push_back({"wrong CRC zstd", m, {}});
    }
    {
        Member m = testzip::file("bad.bin", "secret", testzip::Stored);
        m.encrypted_flag = true;
        cases.push_back({"encrypted", m, {}});
    }
    {
        Member m = testzip::file("bad.bin", "implode", testzip::Stored);
        m.method_override = 6;
        cases.push_back({"unsupported method", m, {}});
    }
    cases.push_back({"dotdot", testzip::file("../escape.txt", "x"), {}});
    cases.push_back({"nested dotdot", testzip::file("a/../../escape.txt", "x"), {}});
    cases.push_back({"absolute", testzip::file("/tmp/escape-absolute.txt", "x"), {}});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir top;  // the target is top/out, so ".." lands in top
        std::string target = top / "out";
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        Package pkg({testzip::file("first.txt", "one"), c.bad, testzip::file("later.txt", "two")}, c.opt);
        mode_t before = ::umask(022);
        EXPECT_EQ(extract(pkg, target), ExtractStatus::FailToExtract);
        EXPECT_EQ(::umask(before), 022);
        EXPECT_EQ(slurp(target + "/first.txt"), "one") << "members before the failure stay";
        EXPECT_FALSE(exists(target + "/later.txt")) << "no member after the failure";
        EXPECT_FALSE(exists(top / "escape.txt"));
        EXPECT_FALSE(exists("/tmp/escape-absolute.txt"));
    }
}

TEST(PayloadExtract, TruncatedMemberData)
{
    ScratchDir out;
    Package pkg({testzip::file("a.txt", "a"), testzip::file("big.bin", mixed_bytes(80000, 5), testzip::Deflate)},
                testzip::Options{false, 0, true});
    EXPECT_EQ(extract(pkg, out.path()), ExtractStatus::FailToExtract);
}

TEST(PayloadExtract, OpenAndTargetFailures)
{
    ScratchDir out;
    // Not open.
    EXPECT_EQ(extract_payload_from(-1, "", out.path()), ExtractStatus::EexcPathFailed);
    // No archive at the end of the file.
    Package noeocd({testzip::file("a.txt", "a")}, testzip::Options{true, 0, false});
    EXPECT_EQ(extract(noeocd, out.path()), ExtractStatus::FailToOpenArchive);
    std::string error;
    EXPECT_EQ(PayloadArchive::open(noeocd.fd, error), nullptr);
    EXPECT_EQ(error, "invalid Zip archive: Could not find central directory end");
    // A file cut short loses its directory.
    Package good({testzip::file("a.txt", mixed_bytes(10000, 6))});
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
    ASSERT_EQ(::symlink(outside.path().c_str(), (out / "payload").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (out / "package.xml").c_str()), 0);
    spit(outside / "victim", "keep");

    Package via_dir({testzip::file("payload/fw.img", "evil")});
    EXPECT_EQ(extract(via_dir, out.path()), ExtractStatus::FailToExtract);
    EXPECT_FALSE(exists(outside / "fw.img"));

    Package via_file({testzip::file("package.xml", "evil")});
    EXPECT_EQ(extract(via_file, out.path()), ExtractStatus::FailToExtract);
    EXPECT_EQ(slurp(outside / "victim"), "keep");
}

TEST(PayloadExtract, WriteFailureStops)
{
    // A file-size limit makes the write fail the way a full disk does.
    ScratchDir out;
    Package pkg({testzip::file("big.bin", mixed_bytes(200000, 7)), testzip::file("later.txt", "x")});
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl {65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        _exit(static_cast<int>(extract(pkg, out.path())));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ExtractStatus::FailToExtract));
    EXPECT_FALSE(exists(out / "later.txt"));
}

TEST(PayloadArchiveReader, ListsAndFindsMembers)
{
    Package pkg({testzip::dir("l64/"), testzip::file("l64/Runvex.bin", "bin"), testzip::file("Version.txt", "v1\r\n"),
                 testzip::file("version.TXT", "other")});
    std::string error;
    auto ar = PayloadArchive::open(pkg.fd, error);
    ASSERT_NE(ar, nullptr) << error;
    std::vector<std::string> names;
    ASSERT_TRUE(ar->list(names, error)) << error;
    EXPECT_EQ(names, (std::vector<std::string>{"l64/", "l64/Runvex.bin", "Version.txt", "version.TXT"}));

    PayloadMember m;
    ASSERT_EQ(ar->find("Version.txt", m, error), 1);
    std::string text;
    ASSERT_TRUE(ar->read_all(text, error));
    EXPECT_EQ(text, "v1\r\n");
    EXPECT_EQ(ar->find("VERSION.txt", m, error), 0);
    EXPECT_EQ(ar->find("Runvex.bin", m, error), 0) << "names are matched whole";
    // The descriptor's own offset is never moved.
    EXPECT_EQ(::lseek(pkg.fd, 0, SEEK_CUR), 0);
}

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

TEST(PayloadExtract, DebugLinesThroughTheOwnFile)
{
    CapturedLog log;
    ScratchDir top;
    std::string target = top / "out";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    Member crc = testzip::file("fw.img", mixed_bytes(30000, 9), testzip::Stored);
    crc.flip_data_byte = true;
    Package bad({testzip::file("ok.txt", "ok"), crc});
    SelfExecutable::instance().fill(bad.path, ::dup(bad.fd));
    EXPECT_EQ(extract_payload(target), ExtractStatus::FailToExtract);
    EXPECT_NE(log.debug().find("Failed invalid Zip archive: Invalid checksum\n"), std::string::npos) << log.debug();
    EXPECT_NE(log.debug().find("extracted! FailToExtract\n"), std::string::npos);

    Package escape({testzip::file("../x", "x")});
    SelfExecutable::instance().fill(escape.path, ::dup(escape.fd));
    EXPECT_EQ(extract_payload(target), ExtractStatus::FailToExtract);
    EXPECT_NE(log.debug().find("Failed invalid Zip archive: Invalid file path\n"), std::string::npos);

    Package good({testzip::file("a.txt", "a")});
    SelfExecutable::instance().fill(good.path, ::dup(good.fd));
    EXPECT_EQ(extract_payload(top / "nothere"), ExtractStatus::NotADirectory);
    EXPECT_NE(log.debug().find(" error : It is not a directory : " + (top / "nothere") + "\n\n\nextracted! NotADirectory\n"),
              std::string::npos);
    EXPECT_EQ(extract_payload(target), ExtractStatus::Success);
    EXPECT_NE(log.debug().find("file extracted successfully at " + target + "\n\nextracted! Success\n"),
              std::string::npos);

    Package noarchive({testzip::file("a.txt", "a")}, testzip::Options{true, 0, false});
    SelfExecutable::instance().fill(noarchive.path, ::dup(noarchive.fd));
    EXPECT_EQ(extract_payload(target), ExtractStatus::FailToOpenArchive);
    EXPECT_NE(log.debug().find("Failed to open " + noarchive.path +
                               " : err invalid Zip archive: Could not find central directory end\n\nextracted! "
                               "FailToOpenArchive\n"),
              std::string::npos);

    SelfExecutable::instance().fill("", -1);
    std::string before = log.debug();
    EXPECT_EQ(extract_payload(target), ExtractStatus::EexcPathFailed);
    EXPECT_EQ(log.debug(), before + "Failed to get current exe path\n\n");
}
