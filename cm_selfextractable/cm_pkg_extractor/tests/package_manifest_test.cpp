/*
 * Checks that parse_package_xml() reads a UTF-16 manifest from the archive inside a package file,
 * that a failed read gives an empty PackageInfo, and that a debug build reads the current folder
 * instead. The fixture writes a package and registers it in the process-wide SelfExecutable, from
 * which the parser takes its input, so use() has to come before the parse. Exact log lines are
 * part of what is checked, so a change of wording in the parser shows up here.
 */
#include "cm_selfextractable/cm_common_utility/path_utils.h"
#include "cm_selfextractable/cm_common_utility/self_executable.h"
#include "cm_selfextractable/cm_logger/logger.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/test_util.h"
#include "cm_selfextractable/cm_pkg_extractor/tests/zip_writer.h"
#include "cm_selfextractable/controller/package_manifest.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace testutil;

namespace {

// Puts a byte order mark in front and widens each char with a zero byte, which is right for ASCII
// input only: '<' (0x3C) becomes 3C 00 in little-endian and 00 3C in big-endian order.
std::string utf16(const std::string &ascii, bool big_endian)
{
    std::string out = big_endian ? std::string("\xfe\xff", 2) : std::string("\xff\xfe", 2);
    for (char c : ascii) {
        if (big_endian) {
            out.push_back('\0');
            out.push_back(c);
        } else {
            out.push_back(c);
            out.push_back('\0');
        }
    }
    return out;
}

const char *kManifest = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
                        "<SoftwareComponent vendorVersion=\"1.2.0\" releaseID=\"CVX7K\">"
                        "<ComponentType value=\"FRMW\"/></SoftwareComponent>";

class ManifestTest : public ::testing::Test {
protected:
    void use(const std::vector<testzip::Member> &members, const testzip::Options &opt = {})
    {
        path_ = dir_ / "pkg_1.2.BIN";
        testzip::write_package(path_, "ELF-program", members, opt);
        SelfExecutable::instance().fill(path_, ::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    }
    // SelfExecutable outlives the fixture, so it is set back to no file; otherwise the next test
    // would start with this one's package registered.
    void TearDown() override { SelfExecutable::instance().fill("", -1); }

    CapturedLog log_;
    ScratchDir dir_;
    std::string path_;
};

} // namespace

TEST_F(ManifestTest, ReadsTheMemberInEitherByteOrder)
{
    for (bool be : {false, true}) {
        use({testzip::file("Version.txt", "v"), testzip::file("package.xml", utf16(kManifest, be), testzip::Zstd)});
        PackageContext ctx = parse_package_xml();
        EXPECT_EQ(ctx.packageInfo.vendorVersion, "1.2.0");
        EXPECT_EQ(ctx.packageInfo.releaseID, "CVX7K");
        EXPECT_EQ(ctx.packageInfo.componentType, "FRMW");
        // Parsing reads the manifest and extracts nothing, so the extraction fields keep their
        // empty values.
        EXPECT_TRUE(ctx.payload_files.empty());
        EXPECT_TRUE(ctx.extraction_folder.empty());
        EXPECT_FALSE(ctx.extracted);
    }
    // The success line belongs to the debug-build path; a release build logs the package file it
    // opened instead.
    EXPECT_EQ(log_.debug().find("Successully read package.xml"), std::string::npos);
    EXPECT_NE(log_.debug().find("parse_package_xml() - Begin\n\nparse_package_xml() - Build mode is release.\n\n"
                                "parse_package_xml() - File open success. File Path: " + path_),
              std::string::npos);
}

TEST_F(ManifestTest, FailuresGiveTheEmptyRecord)
{
    use({testzip::file("Version.txt", "v")});
    EXPECT_EQ(parse_package_xml().packageInfo, PackageInfo{});
    EXPECT_NE(log_.debug().find("parse_package_xml() - Filed to read package.xml from ziparchive\n\n"
                                "parse_package_xml() - End\n"),
              std::string::npos);

    // Stored bytes decode whatever they hold, so the flipped one can be noticed only through the
    // CRC.
    testzip::Member corrupt = testzip::file("package.xml", utf16(kManifest, false), testzip::Stored);
    corrupt.flip_data_byte = true;
    use({corrupt});
    EXPECT_EQ(parse_package_xml().packageInfo, PackageInfo{}) << "a CRC mismatch is not parsed";

    use({testzip::file("package.xml", utf16(kManifest, false))}, testzip::Options{.drop_eocd = true});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(parse_package_xml().packageInfo, PackageInfo{});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Result is: invalid Zip archive: Could not find central directory end\n");
    EXPECT_NE(log_.debug().find("parse_package_xml() - Buffered Reader failed to open file"), std::string::npos);

    // With no file registered the log gains just the begin, build mode and end lines; comparing
    // the whole text shows that no failure line is added.
    SelfExecutable::instance().fill("", -1);
    std::string before = log_.debug();
    EXPECT_EQ(parse_package_xml().packageInfo, PackageInfo{});
    EXPECT_EQ(log_.debug(), before + "parse_package_xml() - Begin\n\nparse_package_xml() - Build mode is release.\n\n"
                                     "parse_package_xml() - End\n\n");
}

// A debug build reads package.xml from the current folder. The build kind
// follows the program's file name, so this test runs a copy of the test
// program named "SelfExtractable_deb" on the inner test below.
TEST(ManifestDebugBuild, ReadsFromTheCurrentFolder)
{
    // This branch runs in the child process; the name check also keeps the copy from starting a
    // further copy of itself.
    if (executable_file_name() == "SelfExtractable_deb") {
        ASSERT_FALSE(is_release_build());
        CapturedLog log;
        std::string cwd = current_directory_text();
        PackageContext ctx = parse_package_xml();
        EXPECT_EQ(ctx.packageInfo.vendorVersion, "1.2.0");
        EXPECT_EQ(get_temp_dir(), cwd);
        EXPECT_NE(log.debug().find("parse_package_xml() - Build mode is not release\n\n"
                                   "parse_package_xml() - Package.xml path is: " + cwd + "/package.xml\n\n"),
                  std::string::npos);
        EXPECT_NE(log.debug().find("parse_package_xml() - Successully read package.xml\n\nparse_package_xml() - End"),
                  std::string::npos);

        // With the file gone, the second parse in the same process takes the failure path.
        ASSERT_EQ(::unlink("package.xml"), 0);
        EXPECT_EQ(parse_package_xml().packageInfo, PackageInfo{});
        EXPECT_NE(log.debug().find("parse_package_xml() - Failed to open package.xml\n\nparse_package_xml() - End"),
                  std::string::npos);
        return;
    }
    ScratchDir dir;
    spit(dir / "package.xml", utf16(kManifest, false));
    std::string copy = dir / "SelfExtractable_deb";
    spit(copy, slurp("/proc/self/exe"));
    ::chmod(copy.c_str(), 0755);
    // The child's current folder must be the one holding package.xml. The filter limits it to this
    // test, and its output goes to a file that the failure message below can show.
    std::string cmd = "cd '" + dir.path() + "' && ./SelfExtractable_deb --gtest_filter=ManifestDebugBuild.* > run.out 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << slurp(dir / "run.out");
}
