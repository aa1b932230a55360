#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/zip_writer.h"
#include "cm_selfextractable/main_sequence.h"
#include "cm_selfextractable/tests/test_support.h"
#include "testing/support/package_log.h"

namespace {

// A ZIP archive in memory with members of the given sizes (deflate), its
// offsets counting from its own start.
std::string make_zip(const std::vector<std::pair<std::string, std::size_t>> &members)
{
    std::vector<testzip::Member> files;
    for (const auto &[name, size] : members)
        files.push_back(testzip::file(name, std::string(size, 'z')));
    return testzip::build(files, 0);
}

bool total_of(const std::string &path, std::uint64_t &bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool ok = zip_uncompressed_total(fd, bytes);
    ::close(fd);
    return ok;
}

} // namespace

TEST(SpaceCheck, NeedsMoreThanSizePlusSix)
{
    EXPECT_FALSE(enough_free_space(10, 16));
    EXPECT_TRUE(enough_free_space(10, 17));
    EXPECT_FALSE(enough_free_space(0, 6));
    EXPECT_TRUE(enough_free_space(0, 7));
    std::uint64_t free = 0;
    EXPECT_TRUE(free_megabytes("/", free));
    EXPECT_FALSE(free_megabytes("/no/such/folder", free));
    EXPECT_EQ(free, 0u);
}

TEST(SpaceCheck, MemberSizesFromTheAppendedArchive)
{
    ScratchDir dir;
    const std::string zip = make_zip({{"package.xml", 1000}, {"payload/fw.bin", 3 << 20}, {"l64/x", 0}});
    const std::string program = "\x7f" "ELF" + std::string(5000, '\1');
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
        std::uint64_t total;
    } cases[] = {
        {"plain archive", zip, true, 1000 + (3u << 20)},
        {"archive after a program", program + zip, true, 1000 + (3u << 20)},
        // An archive without members is no payload.
        {"archive without members", make_zip({}), false, 0},
        {"no archive", program, false, 0},
        {"truncated archive", (program + zip).substr(0, program.size() + zip.size() - 30), false, 0},
        {"empty file", "", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir.file("pkg"), c.bytes);
        std::uint64_t total = 12345;
        EXPECT_EQ(total_of(dir.file("pkg"), total), c.ok);
        if (c.ok) {
            EXPECT_EQ(total, c.total);
        }
    }
}

TEST(ExitTail, DebugRenderingOfThePair)
{
    EXPECT_EQ(debug_pair("  ", "  "), "(\"  \", \"  \")");
    EXPECT_EQ(debug_pair("Execution", "<a b=\"1\">\\\n</a>\t"),
              "(\"Execution\", \"<a b=\\\"1\\\">\\\\\\n</a>\\t\")");
}

TEST(ExitTail, ChildLogsAreCollectedOnFailureAndTheFolderRemoved)
{
    if (!is_release_build())
        GTEST_SKIP() << "a debug build keeps its working folder";
    ScratchDir dir;

    for (int code : {5, 0, 12}) {
        SCOPED_TRACE(code);
        const testsupport::PackageLog log(dir.str(), "pkg.BIN");
        const std::string temp = dir.file("tmp-" + std::to_string(code));
        std::filesystem::create_directories(temp + "/sub");
        const std::map<std::string, std::string> files = {
            {"debug_inv.log", "engine log"},  {"notes.txt", "child text"},  {"Version.txt", "version"},
            {"RVXInfo.txt", "info"},          {"HashOfHashFileList.txt", "hash"}, {"UPPER.LOG", "upper"},
            {"plain", "no extension"},        {".log", "hidden"},           {"sub/deep.log", "deep"},
        };
        for (const auto &[name, text] : files)
            write_text(temp + "/" + name, text + " " + std::to_string(code));
        set_temp_dir(temp);
        delete_temp_dir(static_cast<std::uint8_t>(code));
        EXPECT_FALSE(std::filesystem::exists(temp));
        const std::string debug = log.debug();
        const bool copied = code != 0;
        for (const auto &[name, text] : files) {
            const bool wanted = name == "debug_inv.log" || name == "notes.txt";
            EXPECT_EQ(debug.find(text + " " + std::to_string(code)) != std::string::npos, wanted && copied) << name;
        }
        EXPECT_NE(debug.find("Temp dir exist"), std::string::npos);
    }
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(get_start_dir()));
}

TEST(ExitTail, MissingTemporaryFolder)
{
    if (!is_release_build())
        GTEST_SKIP() << "a debug build keeps its working folder";
    ScratchDir dir;
    const testsupport::PackageLog log(dir.str(), "pkg.BIN");
    delete_temp_dir(1);
    const std::string debug = log.debug();
    EXPECT_NE(debug.find("delete_temp_dir -begin\n\nTemp dir does not exist\n\n"), std::string::npos);
}
