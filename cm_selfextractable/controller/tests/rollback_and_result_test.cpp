// Rewindex.lst and the rollback program's judgement, the install path, the
// folder copy, and reading the execution document after the update.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "cm_selfextractable/cm_cmd_handler/rollback_program.h"
#include "cm_selfextractable/cm_file_manager/file_manager.h"
#include "cm_selfextractable/controller/selfextractable_controller.h"
#include "cm_selfextractable/tests/test_support.h"
#include "identity/testing/fake_identity_services.h"
#include "testing/support/package_log.h"
#include "testing/support/private_mounts.h"

namespace fs = std::filesystem;

namespace {

// Fixture whose test runs with a scratch folder as its working directory. GoogleTest builds a new
// object for each test, so files left by one test are not seen by the next. The aliases further
// down reuse it under other names, which gives each group its own suite name in the test report.
class InFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The working directory belongs to the whole process, so it is remembered here and put
        // back in TearDown, which runs before dir_ is destroyed. Otherwise a later test would
        // start in this test's folder.
        start_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(start_); }
    // The body is the last thing the shell runs, so its exit status becomes the script's. In a
    // body, $$ is the shell's own process id, so "kill -SEGV $$" makes the script itself die by a
    // signal. Mode 0755 lets it be started as a program.
    void script(const std::string &name, const std::string &body)
    {
        write_text(dir_.file(name), "#!/bin/sh\n" + body + "\n");
        ::chmod(dir_.file(name).c_str(), 0755);
    }
    ScratchDir dir_;
    fs::path start_;
};

} // namespace

using RewindexList = InFolder;

TEST_F(RewindexList, OneLinePerEntryAndNoFileForAnEmptyList)
{
    // Names go in relative to the folder and come out with "./" in front, each ended by a newline,
    // the last one too.
    EXPECT_EQ(write_rewindex_list(dir_.str(), {"a.bin", "sub/b.bin"}), 0);
    EXPECT_EQ(read_text(dir_.file("Rewindex.lst")), "./a.bin\n./sub/b.bin\n");
    // The list from the first call has to go, or the check below would find that file and not one
    // made for the empty list.
    fs::remove(dir_.file("Rewindex.lst"));
    EXPECT_EQ(write_rewindex_list(dir_.str(), {}), 1);
    EXPECT_FALSE(fs::exists(dir_.file("Rewindex.lst")));
    // A folder that does not exist gives the same 1 as an empty list, so the return value alone
    // does not tell the two apart.
    EXPECT_EQ(write_rewindex_list(dir_.file("missing"), {"a.bin"}), 1);
}

TEST_F(RewindexList, RollbackProgramOutcomes)
{
    // Pairs a script body with the code run_rewindex must return for it. The program's own exit
    // code is not passed on: 3 becomes 12, just as death by a signal does, and only a plain exit 0
    // yields 0.
    struct Case {
        const char *body;
        std::uint8_t expected;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 12},
        {"kill -SEGV $$", 12},  // a crashed rollback program failed
        {"kill -KILL $$", 12},
    };
    for (const auto &c : cases) {
        script("Rewindex", c.body);
        EXPECT_EQ(run_rewindex(dir_.str()), c.expected) << c.body;
    }
    // With the program gone there is nothing to start, and the caller gets the same 12 as for one
    // that ran and failed.
    fs::remove(dir_.file("Rewindex"));
    EXPECT_EQ(run_rewindex(dir_.str()), 12);  // not started
}

using InstallPath = InFolder;

TEST_F(InstallPath, ValueStaysOneArgumentInsideItsWord)
{
    // Rewrites RVXConfig.xml with another command line and leaves the rest alone. The function
    // under test is given no folder, so it depends on the working directory set by the fixture to
    // find this file.
    auto config = [&](const std::string &templ) {
        write_text(dir_.file("RVXConfig.xml"),
                   "<?xml version=\"1.0\"?><RVXConfig><Plugins/><FeatureSet><Feature name=\"InstallPath\">"
                   "<commandLine value=\"" +
                       templ + "\"/></Feature></FeatureSet></RVXConfig>");
    };
    // The template is cut into words before the value goes in, so the space in "/opt/My Apps" does
    // not split "--path=/opt/My Apps/app". The text form shows that space unquoted, so only words
    // tells where one argument ends.
    config("setup.bin -q --path=$PATH$/app -v");
    auto r = form_application_install_path("APAC", "/opt/My Apps");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "setup.bin -q --path=/opt/My Apps/app -v");
    EXPECT_EQ(r->words, (std::vector<std::string>{"setup.bin", "-q", "--path=/opt/My Apps/app", "-v"}));

    // A value that looks like an extra option must not become one: "/opt/x -f" stays a single word
    // and the installer gets no separate "-f".
    config("setup.bin $PATH$");
    r = form_application_install_path("APAC", "/opt/x -f");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->words, (std::vector<std::string>{"setup.bin", "/opt/x -f"}));

    // The placeholder is refused as the first word, where the value would name the program to be
    // run.
    config("$PATH$ x");
    EXPECT_FALSE(form_application_install_path("APAC", "/p"));
    // An unfinished placeholder is an error and is not handed on as literal text. The same goes
    // for "$$x" below.
    config("setup.bin $PATH");
    EXPECT_FALSE(form_application_install_path("APAC", "/p"));
    config("setup.bin $$x");
    EXPECT_FALSE(form_application_install_path("APAC", "/p"));
    // This template was accepted above with "APAC", so here the component type "FRMW" alone causes
    // the refusal.
    config("setup.bin $PATH$");
    EXPECT_FALSE(form_application_install_path("FRMW", "/p"));
}

using CopyDir = InFolder;

TEST_F(CopyDir, CopiesTreesAndRefusesAMissingParent)
{
    fs::create_directories(dir_.file("src/sub"));
    write_text(dir_.file("src/a.bin"), "A");
    write_text(dir_.file("src/sub/b.bin"), "B");
    ::chmod(dir_.file("src/a.bin").c_str(), 0750);
    // copy_dir returns an error, so EXPECT_FALSE means that the copy worked. dst does not exist
    // beforehand; its last level is created by the call.
    EXPECT_FALSE(copy_dir(dir_.file("src"), dir_.file("dst")));
    EXPECT_EQ(read_text(dir_.file("dst/a.bin")), "A");
    EXPECT_EQ(read_text(dir_.file("dst/sub/b.bin")), "B");
    // The mode travels with the content: 0750 is all rights for the owner, read and execute for
    // the group and none for others. A new file made with default rights would lack the execute
    // bits.
    EXPECT_EQ(fs::status(dir_.file("dst/a.bin")).permissions() & fs::perms::mask,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

    EXPECT_FALSE(copy_dir(dir_.file("src/a.bin"), dir_.file("other")));  // a file: nothing to copy
    EXPECT_FALSE(fs::exists(dir_.file("other")));
    std::string why;
    // Only the last level of the target may be absent. With "no" missing as well, the call fails,
    // and the reason names the target path with the system's text for error 2.
    EXPECT_TRUE(copy_dir(dir_.file("src"), dir_.file("no/parent"), &why));
    EXPECT_EQ(why, dir_.file("no/parent") + ": No such file or directory (os error 2)");
}

using PayloadMove = InFolder;

// A file system mounted in the payload folder (a device module's disk
// image, or a bind mount of another folder of the same file system) is not
// moved off and stays, with the payload folder around it; the move fails,
// naming it, and so does the removal of the payload folder.
TEST_F(PayloadMove, MountPointsStayAndFailTheMove)
{
    if (!testsupport::PrivateMounts::enter_namespace())
        GTEST_SKIP() << "real mounts need root and a private mount namespace";
    FakeIdentityServices identity; // not a Tarnex server: the payload is moved
    ScopedIdentityServices scope{identity};
    testsupport::PackageLog log{dir_.str()};
    ScratchDir source;
    write_text(source.file("precious"), "bound");
    const std::string payload = dir_.file("payload");
    fs::create_directories(payload + "/bound");
    fs::create_directories(payload + "/tools/disk");
    write_text(payload + "/fw.img", "fw");
    write_text(payload + "/tools/flash", "flash");
    testsupport::PrivateMounts mounts;
    // A bind mount within one file system has the same device number as the folders around it, so
    // comparing device numbers would miss it. The tmpfs below has a number of its own; the two
    // together cover both kinds of mount.
    ASSERT_TRUE(mounts.bind(source.str(), payload + "/bound"));
    ASSERT_TRUE(mounts.tmpfs(payload + "/tools/disk"));
    // Written after the mount, so the file lives on the tmpfs and not in the folder beneath it.
    write_text(payload + "/tools/disk/image", "mounted");
    PackageContext context;
    context.extraction_folder = dir_.str();

    // True stands for an error here. The move does not stop at the first mount: the checks below
    // still expect fw.img and tools/flash in their new place, although tools also holds a mounted
    // disk.
    EXPECT_TRUE(move_payload_dir(context, true)) << "a kept mount fails the move";
    EXPECT_EQ(read_text(dir_.file("fw.img")), "fw");
    EXPECT_EQ(read_text(dir_.file("tools/flash")), "flash");
    // The bound folder is another view of source, so deleting through it would destroy the
    // original file. Both views must still hold it.
    EXPECT_EQ(read_text(source.file("precious")), "bound");
    EXPECT_EQ(read_text(payload + "/bound/precious"), "bound");
    EXPECT_FALSE(fs::exists(dir_.file("bound/precious")));
    EXPECT_EQ(read_text(payload + "/tools/disk/image"), "mounted");
    EXPECT_FALSE(fs::exists(dir_.file("tools/disk/image")));
    const std::string debug = log.debug();
    EXPECT_NE(debug.find("move_payload_dir() - Move subdir from " + payload + "/bound to " + dir_.str() +
                         " failed. Error code is:Path \"" + payload + "/bound\" is a mount point\n"),
              std::string::npos)
        << debug;
    EXPECT_NE(debug.find("remove_folder_tree() - Kept " + payload + "/bound: a file system is mounted there\n"),
              std::string::npos);
    EXPECT_NE(
        debug.find("move_payload_dir() - Remove dir " + payload + " Failed. Error code is:Device or resource busy\n"),
        std::string::npos);
}

using UpdateResult = InFolder;

TEST_F(UpdateResult, StatusFromTheExecutionDocument)
{
    PackageContext context;
    context.extraction_folder = dir_.str();
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SVMExecution lang=\"en\">";
    // Builds one device record. The result goes in as the text "true" or "false", as the document
    // spells it.
    auto device = [](const char *result, const char *version) {
        return std::string("<Device componentID=\"104271\" display=\"Backplane\"><Application componentType=\"FRMW\" "
                           "version=\"") +
               version + "\" display=\"Backplane\"><SPStatus result=\"" + result +
               "\"><Message id=\"0\">done</Message></SPStatus></Application></Device>";
    };
    // One document body and what must be read from it. For the failed and then successful pair,
    // the first device makes the status 1 and the second sets rollback, giving 1, true and two
    // entries. Without devices, an entry is made only when a message is present, hence 0 entries
    // for the bare SPStatus and 1 for "Device not found".
    struct Case {
        std::string body;
        std::uint8_t status;
        bool rollback;
        std::size_t entries;
    } cases[] = {
        {device("true", "1.2.0"), 0, true, 1},
        {device("true", "1.2.0") + "<RebootRequired>1</RebootRequired>", 2, true, 1},
        // One failed device fails the update, whichever comes last.
        {device("false", "1.1.0") + device("true", "1.2.0"), 1, true, 2},
        {"<SPStatus result=\"true\"></SPStatus>", 0, true, 0},
        {"<SPStatus result=\"false\"><Message id=\"1\">Device not found</Message></SPStatus>", 1, false, 1},
    };
    for (const auto &c : cases) {
        // The folder has no RVXConfig.xml, so get_execxml_filename falls back to "update.xml", the
        // name used here.
        write_text(dir_.file("update.xml"), head + c.body + "</SVMExecution>");
        UpdateStatus s = get_updatexml_status(context, false);
        EXPECT_EQ(s.status, c.status) << c.body;
        EXPECT_EQ(s.rollback, c.rollback) << c.body;
        EXPECT_EQ(s.entries.size(), c.entries) << c.body;
    }
    // No document at all counts as a failed update without rollback, the same answer as for one
    // that cannot be read.
    fs::remove(dir_.file("update.xml"));
    UpdateStatus missing = get_updatexml_status(context, false);
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(missing.rollback);
}

// A document that is there but not well-formed is no result, whatever its
// records before the fault say: a failure, with its reason told.
TEST_F(UpdateResult, ADocumentThatCannotBeReadFailsWithItsReason)
{
    // A file an earlier test could not write would be this run's fault.
    forget_unwritten_file();
    PackageContext context;
    context.extraction_folder = dir_.str();
    const std::string device = "<Device componentID=\"104271\" display=\"Backplane\"><Application "
                               "componentType=\"FRMW\" version=\"1.2.0\" display=\"Backplane\"><SPStatus "
                               "result=\"true\"><Message id=\"0\">done</Message></SPStatus></Application></Device>";
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SVMExecution lang=\"en\">" + device;
    // The first text is cut before the closing tag, the second goes on after it. Both contain a
    // complete successful device, which would give status 0 if the records read before the fault
    // were used.
    for (const std::string &bytes : {head, head + "</SVMExecution>garbage"}) {
        SCOPED_TRACE(bytes);
        write_text(dir_.file("update.xml"), bytes);
        testing::internal::CaptureStdout();
        const UpdateStatus s = get_updatexml_status(context, false);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(s.status, 1);
        EXPECT_FALSE(s.rollback);
        EXPECT_TRUE(s.entries.empty());
        // The expected text stops after "(line " so that the test does not depend on the position
        // or wording the XML parser reports.
        EXPECT_NE(out.find("The result document update.xml in " + dir_.str() + " cannot be read (line "),
                  std::string::npos)
            << out;
    }
}

using Cleanup = InFolder;

TEST_F(Cleanup, RemovesTheFolderOnlyForTheRestartCodes)
{
    // Codes 0, 1 and 13 leave the folder to the end of the run; 2 and 14
    // remove it at once and clear the context's folder. (Code 6 also starts
    // the restart command and is tested end to end behind a stub.)
    for (std::uint8_t code : {0, 1, 13, 2, 14}) {
        // A folder of its own for each code, so a removal in one round cannot pass for one in
        // another. The payload folder inside means that removing an empty directory would not be
        // enough.
        const std::string folder = dir_.file("extract" + std::to_string(code));
        fs::create_directories(folder + "/payload");
        PackageContext context;
        context.extraction_folder = folder;
        EXPECT_EQ(cleanup_n_exit(context, code), code);
        const bool removed = code == 2 || code == 14;
        // The cast makes a failure print the code as a number, since a std::uint8_t is streamed as
        // a character.
        EXPECT_EQ(fs::exists(folder), !removed) << int(code);
        EXPECT_EQ(context.extraction_folder.empty(), removed) << int(code);
    }
}
