/*
 * Tests the backplane library's state file, image checks and image search against real files. Each
 * test works in a temporary folder of its own, which the fixture creates before it and removes
 * after it. Images are built as text by a helper that takes the body, digest and length
 * separately, so a case can make them disagree. The resource-limit cases run in child processes,
 * because the limits they set would cripple the rest of the test run.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/demo_modules/backplane.h"
#include "testing/support/address_sanitizer.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder, dir_, and helpers that write and read whole files in binary
// mode, so that bytes are compared unchanged.
class Backplane : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process number and the test name together keep test programs running at the same
        // time out of each other's folders.
        dir_ = fs::temp_directory_path() /
               ("backplane_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run may have left a folder of the same name, since process numbers are reused.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &data)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(dir_ / name, std::ios::binary) << data;
        return (dir_ / name).string();
    }
    static std::string read(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
};

// "abc" has the well-known SHA-256 below.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Length and digest are inserted as given, not computed from the body, so callers can pass wrong
// or malformed ones. The empty line ends the header and the body follows directly.
std::string image(const std::string &body, const std::string &sha, const std::string &length)
{
    return "CVBPFW01\ncomponent=104271\nversion=1.2.0\nlength=" + length + "\nsha256=" + sha + "\n\n" + body;
}

} // namespace

TEST_F(Backplane, MissingStateIsTheFactoryStateAndWriteReplacesItAtomically)
{
    // On a fresh system not even the parent folder exists.
    const std::string state_dir = (dir_ / "lib/corvane/state").string();
    std::string error;
    auto s = backplane::read_state(state_dir, error);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, backplane::kFactoryVersion);

    // A stale file of an interrupted earlier write does not get in the way.
    ASSERT_TRUE(backplane::write_state(state_dir, {"104271", "1.1.5", "sha256:x"}, error)) << error;
    write("lib/corvane/state/firmware.state.new", "half-writ");
    ASSERT_TRUE(backplane::write_state(state_dir, {"104271", "1.2.0", "sha256:" + kAbcSha}, error)) << error;
    EXPECT_FALSE(fs::exists(dir_ / "lib/corvane/state/firmware.state.new"));
    // Compares the whole text, which pins the order of the keys and the final newline as well as
    // the values.
    EXPECT_EQ(read(dir_ / "lib/corvane/state/firmware.state"),
              "component=104271\nversion=1.2.0\ndigest=sha256:" + kAbcSha + "\n");
    s = backplane::read_state(state_dir, error);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, "1.2.0");
}

TEST_F(Backplane, DamagedStateIsRefused)
{
    // In turn: no key at all, another component's number, a version containing ";", and a file
    // without version and digest. Each must give both no state and a reason.
    for (const std::string text : {"garbage", "component=999\nversion=1.0\ndigest=x\n",
                                   "component=104271\nversion=1.0;rm\ndigest=x\n", "component=104271\n"}) {
        write("firmware.state", text);
        std::string error;
        EXPECT_FALSE(backplane::read_state(dir_.string(), error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(Backplane, ImageIsVerifiedAgainstItsHeader)
{
    struct Case {
        std::string data;
        bool header_ok;
        bool body_ok;
    } cases[] = {
        {image("abc", kAbcSha, "3"), true, true},
        {image("abd", kAbcSha, "3"), true, false},          // flipped byte
        {image("ab", kAbcSha, "3"), true, false},           // truncated
        {image("abc", kAbcSha, "x3"), false, false},        // bad length
        {image("abc", "1234", "3"), false, false},          // bad digest text
        {"NOTANIMG\n" + image("abc", kAbcSha, "3"), false, false},
        {"CVBPFW01\ncomponent=104271\n", false, false},     // no header end
    };
    for (const auto &c : cases) {
        const std::string path = write("fw.img", c.data);
        std::string error;
        auto h = backplane::read_image_header(path, error);
        ASSERT_EQ(static_cast<bool>(h), c.header_ok) << c.data;
        // Without a header there is nothing to verify the body against, so body_ok is not looked
        // at in the rows whose header is refused.
        if (h) {
            EXPECT_EQ(backplane::verify_image(path, *h, error), c.body_ok) << c.data;
        }
    }
}

// A folder that is there but cannot be listed (no descriptor or no memory
// left for its listing) is no verdict that no image is there: its error
// names it with the system's reason.
TEST_F(Backplane, AFolderThatCannotBeListedIsNamed)
{
    if (testsupport::kAddressSanitizer)
        GTEST_SKIP() << "a sanitizer build cannot run under an address-space limit";
    write("b.img", image("abc", kAbcSha, "3"));
    const std::string folder = dir_.string();
    const struct {
        const char *name;
        void (*use_up)();
        int err;
    } cases[] = {
        {"no descriptor left",
         [] {
             // A limit of 0 leaves descriptors already open usable but refuses every new one, so
             // opening the folder fails with EMFILE.
             const rlimit none{0, 0};
             ::setrlimit(RLIMIT_NOFILE, &none);
         },
         EMFILE},
        {"no memory left",
         [] {
             // The limit stops the address space from growing, but the heap may still hold free
             // blocks. The loop below uses them up until even 1024 bytes are refused.
             const rlimit none{0, 0};
             ::setrlimit(RLIMIT_AS, &none);
             while (std::malloc(1024) != nullptr) {
             }
         },
         ENOMEM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built before the child uses up its resources, since putting the text together needs
        // memory itself.
        const std::string expected = "cannot list " + folder + ": " + std::strerror(c.err);
        // The statement runs in a child process, so the limits end with it. The child reports
        // through its exit status alone, 0 when result, error number and text all match, and _Exit
        // leaves without running exit handlers or static destructors.
        EXPECT_EXIT(
            {
                c.use_up();
                std::string error;
                int err = 0;
                const auto found = backplane::find_images({folder}, "104271", error, &err);
                std::_Exit(found.empty() && err == c.err && error == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(Backplane, FindsImagesOfTheComponentOnly)
{
    write("b.img", image("abc", kAbcSha, "3"));
    write("a.txt", "not an image");
    std::string other = image("abc", kAbcSha, "3");
    // Both numbers have six digits and the rest stays as it was, so c.img is a well-formed image
    // that differs from b.img only in its component.
    other.replace(other.find("104271"), 6, "555555");
    write("c.img", other);
    std::string error;
    // Neither the missing folder nor the text file that is no image may count as an error; both
    // are simply passed over.
    auto found = backplane::find_images({dir_.string(), (dir_ / "missing").string()}, "104271", error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(fs::path(found[0]).filename(), "b.img");
}
