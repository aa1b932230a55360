// USB storage driver control, ESX detection and the hardware-API library
// installation, with a recording shell and a fake host.
#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "cm_CMBaseUtils/platform/LinuxImpl.h"
#include "cm_CMBaseUtils/platform/Logger.h"
#include "testing/support/scratch_folder.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// FakeEnvironment looks a command up by its whole text, so these strings must equal what
// CLinuxImpl passes to RunShell character for character, the two spaces before the redirection
// included. A string that differs anywhere is an unknown command and answers 256.
const std::string kLsmod = "lsmod | grep usb_storage  > /dev/null 2>&1";
const std::string kModprobe = "modprobe usb_storage  > /dev/null 2>&1";
const std::string kRmmod = "rmmod usb_storage  > /dev/null 2>&1";
// The bracket expression matches the module file written with a hyphen or an underscore. Status 0
// means the driver is listed as built into the running kernel, and then no module command is
// expected.
const std::string kBuiltin =
    "grep -i \"usb[-_]storage.ko\" /lib/modules/$(uname -r)/modules.builtin  > /dev/null 2>&1";

// A scripted host: the test sets the answers, the code under test asks for them through the
// interface, and what it ran or slept is read back afterwards.
class FakeEnvironment final : public cmbase::IDriverEnvironment {
public:
    // Status sequences per command; the last one repeats. Unknown: 256.
    std::map<std::string, std::vector<int>> statuses;
    // Every command in the order it was run. RunShell also counts earlier runs from this list to
    // find its place in a status sequence, so clearing it in mid-test would start the sequences
    // again.
    std::vector<std::string> commands;
    unsigned sleptSeconds = 0;
    std::string systemName = "Linux";
    // Returned as the result of VmwareReleaseLine; while it is false the host counts as having no
    // release line, whatever releaseLine holds.
    bool hasRelease = false;
    std::string releaseLine;
    std::string root;

    int RunShell(const std::string &command) override
    {
        // Counted before the command is recorded, so that the first run has index 0.
        size_t n = std::count(commands.begin(), commands.end(), command);
        commands.push_back(command);
        auto it = statuses.find(command);
        // An empty sequence is treated as unknown, which also keeps size() - 1 below from
        // wrapping. 256 is the wait status of a command that exited with 1.
        if (it == statuses.end() || it->second.empty())
            return 256;
        // With {256, 0} the first run gives index 0 and 256, the second index 1 and 0, and a third
        // is held at index 1 and gives 0 again.
        return it->second[std::min(n, it->second.size() - 1)];
    }
    // Only adds up the seconds, so the test with 59 failed removals does not really wait.
    void SleepSeconds(unsigned seconds) override { sleptSeconds += seconds; }
    bool SystemName(std::string &name) override
    {
        name = systemName;
        return true;
    }
    bool VmwareReleaseLine(std::string &line) override
    {
        line = releaseLine;
        return hasRelease;
    }
    std::string FolderRoot() override { return root; }
};

// Every test of this program starts with an environment that refuses shell
// commands (and fails the test), so that no test can reach the real lsmod,
// modprobe or rmmod by accident.
class RefusingEnvironment final : public cmbase::IDriverEnvironment {
public:
    int RunShell(const std::string &command) override
    {
        ADD_FAILURE() << "unexpected shell command: " << command;
        // The wait status of exit code 127, which a shell gives for a command it cannot find; the
        // code under test goes on as after a failure, while the test is already marked failed.
        return 127 << 8;
    }
    void SleepSeconds(unsigned) override {}
    bool SystemName(std::string &name) override
    {
        name = "Linux";
        return true;
    }
    bool VmwareReleaseLine(std::string &) override { return false; }
    std::string FolderRoot() override { return "/nonexistent"; }
};

// Has static storage because the global environment pointer refers to it before the first test and
// again after each DriversTest.
RefusingEnvironment gRefusing;

class GuardEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { cmbase::SetDriverEnvironment(&gRefusing); }
};

::testing::Environment *const kGuard = ::testing::AddGlobalTestEnvironment(new GuardEnvironment);

// Library loads by bare name look in a private folder instead of the
// loader's search path; the install script runs through ExecuteCmd.
class TestLinuxImpl final : public CLinuxImpl {
public:
    std::string systemLibraryFolder;
    // The space shows that the script path is quoted in the command, and the trailing slash
    // accounts for the double slash in the expected texts.
    std::string processDirectory = "/opt/pkg dir/";
    std::vector<std::string> executed;
    // A wait status as from a shell: 0 is success, 256 is exit code 1.
    int scriptStatus = 0;

    LIBHANDLE LoadLibrary(const std::string &name) override
    {
        if (name.find('/') == std::string::npos) {
            std::string path = systemLibraryFolder + "/" + name;
            // The path built here contains a slash, so dlopen takes it literally and a library of
            // the real system can't be picked up. A missing file answers null without a call to
            // dlopen.
            return ::access(path.c_str(), F_OK) == 0 ? ::dlopen(path.c_str(), RTLD_NOW) : nullptr;
        }
        return CLinuxImpl::LoadLibrary(name);
    }
    int ExecuteCmd(std::string command, bool, const long &) override
    {
        executed.push_back(command);
        return scriptStatus;
    }
    std::string getCurrentProcessDirectory() override { return processDirectory; }
};

class DriversTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logFile = dir + "/debug.log";
        CLogger::GetInstance()->ResetForTests();
        CLogger::GetInstance()->Initialize(logFile);
        env.root = dir + "/root";
        cmbase::SetDriverEnvironment(&env);
        // These flags and the count below are static members, shared by every CLinuxImpl in the
        // process; without the reset a test would start from what the one before it left.
        CLinuxImpl::bUSBBlocklistCheckDone = CLinuxImpl::bUSBDriverLoadedByZELP =
            CLinuxImpl::bUSBDriverNotLoaded = false;
        CLinuxImpl::nMORVIInstallRefCount = 0;
        CLinuxImpl::bMORVIAlreadyInstalled = false;
    }
    void TearDown() override
    {
        // env is a member of the fixture and is destroyed after TearDown, so the global pointer
        // has to leave it here.
        cmbase::SetDriverEnvironment(&gRefusing);
    }
    // Texts of the debug lines written so far (file and line columns cut).
    std::vector<std::string> lines() const
    {
        std::ifstream in(logFile);
        std::vector<std::string> out;
        std::string line;
        // "[time] : " + 25 columns of file name + ":" + 5 of line + ": " + text
        while (std::getline(in, line)) {
            // The text starts 4 + 25 + 1 + 5 + 2 = 37 characters after the bracket: with the
            // bracket at column 20 it starts at column 57. The length test skips shorter lines,
            // for which substr could throw.
            size_t head = line.find("] : ");
            if (head != std::string::npos && line.size() >= head + 4 + 25 + 1 + 5 + 2)
                out.push_back(line.substr(head + 4 + 25 + 1 + 5 + 2));
        }
        return out;
    }
    bool hasLine(const std::string &text) const
    {
        // Compares the whole text, so a leading space in an expected line counts.
        auto l = lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    // A loadable shared library (a copy of the maths library) under the
    // given name.
    void placeLibrary(const std::string &path)
    {
        fs::create_directories(fs::path(path).parent_path());
        Dl_info info{};
        // cos is overloaded in C++; the pointer's type selects the double version, whose address
        // dladdr can then trace to its library file.
        double (*mathFunction)(double) = &::cos;
        ASSERT_NE(::dladdr(reinterpret_cast<void *>(mathFunction), &info), 0);
        // Where the function comes from another file, such as the program itself when linked
        // statically, the copy would not be the wanted library. A failed ASSERT leaves only this
        // helper, not the calling test.
        ASSERT_NE(std::string(info.dli_fname).find("libm"), std::string::npos) << info.dli_fname;
        fs::copy_file(info.dli_fname, path, fs::copy_options::overwrite_existing);
    }

    // Must be declared before dir, which is initialised from it.
    testsupport::ScratchFolder folder{"drivers-test-"};
    std::string dir = folder.str(), logFile;
    FakeEnvironment env;
    CLinuxImpl impl;
};

TEST_F(DriversTest, EsxiAndEsxHostsTouchNoDriver)
{
    // Three spellings, as the system name is matched without regard to case.
    for (const char *name : {"VMkernel", "vmkernel", "VMKERNEL"}) {
        env.systemName = name;
        EXPECT_FALSE(impl.isUSBblocklisted()) << name;
    }
    env.systemName = "Linux";
    env.hasRelease = true;
    env.releaseLine = "VMware ESX 4.1.0 (Kandinsky)\n";
    EXPECT_FALSE(impl.isUSBblocklisted());
    EXPECT_THAT(env.commands, IsEmpty());
    EXPECT_TRUE(hasLine("getLinuxOSVer: ESX 4 Found"));
    EXPECT_TRUE(hasLine(" CLinuxImpl::Skipping USB blocklisting check for ESXi and ESX"));
    // A skipped check is not recorded as done, so the answer for an ESX host is not kept for later
    // calls.
    EXPECT_FALSE(CLinuxImpl::bUSBBlocklistCheckDone);

    env.releaseLine = "VMware ESX Server 3 (Dali)";
    EXPECT_TRUE(impl.isESXSystem());
    env.releaseLine = "VMware Workstation";
    EXPECT_FALSE(impl.isESXSystem());
    EXPECT_TRUE(hasLine("getLinuxOSVer: Unrecognized VMWare Found"));
}

TEST_F(DriversTest, BuiltInDriverSkipsTheModuleCommands)
{
    env.statuses[kBuiltin] = {0};
    EXPECT_FALSE(impl.isUSBblocklisted());
    EXPECT_FALSE(impl.isUSBblocklisted());
    // The built-in test runs again on each call; neither lsmod nor modprobe follows it.
    EXPECT_THAT(env.commands, ElementsAre(kBuiltin, kBuiltin));
    impl.unloadUSB();
    EXPECT_TRUE(hasLine(" CLinuxImpl::unloadUSB is not required."));
}

TEST_F(DriversTest, PresentDriverIsNeverRemoved)
{
    env.statuses[kLsmod] = {0};
    EXPECT_FALSE(impl.isUSBblocklisted());
    EXPECT_TRUE(CLinuxImpl::bUSBBlocklistCheckDone);
    EXPECT_FALSE(CLinuxImpl::bUSBDriverLoadedByZELP);
    impl.unloadUSB();
    // unloadUSB adds no command: a driver that was there before is not marked as loaded by this
    // code, and only a marked one is removed.
    EXPECT_THAT(env.commands, ElementsAre(kBuiltin, kLsmod));
}

TEST_F(DriversTest, MissingDriverIsLoadedOnceAndRemovedAgain)
{
    // Absent at the first lsmod, present at the one that verifies modprobe.
    env.statuses[kLsmod] = {256, 0};
    env.statuses[kModprobe] = {0};
    env.statuses[kRmmod] = {0};
    EXPECT_FALSE(impl.isUSBblocklisted());
    EXPECT_TRUE(hasLine("CLinuxImpl::isUSBblocklisted loading usb_storage module is successful."));
    EXPECT_FALSE(impl.isUSBblocklisted());
    EXPECT_TRUE(hasLine(" CLinuxImpl::isUSBblocklisted check has already been performed earlier."));
    // The first call runs the first four commands; the second runs only the built-in test and then
    // relies on the finished check.
    EXPECT_THAT(env.commands, ElementsAre(kBuiltin, kLsmod, kModprobe, kLsmod, kBuiltin));
    impl.unloadUSB();
    EXPECT_EQ(env.commands.back(), kRmmod);
    EXPECT_TRUE(hasLine("CLinuxImpl::unloadUSB unloading usb module is successful."));
    EXPECT_FALSE(CLinuxImpl::bUSBDriverLoadedByZELP || CLinuxImpl::bUSBBlocklistCheckDone);
}

TEST_F(DriversTest, UnloadableDriverStaysBlocklistedUntilUnload)
{
    // lsmod and the built-in test have no sequence here and so answer 256 each time: the driver is
    // never seen.
    env.statuses[kModprobe] = {256};
    EXPECT_TRUE(impl.isUSBblocklisted());
    EXPECT_TRUE(impl.isUSBblocklisted());
    // The second call answers from the stored result without trying modprobe again.
    EXPECT_EQ(std::count(env.commands.begin(), env.commands.end(), kModprobe), 1);
    impl.unloadUSB();
    EXPECT_TRUE(impl.isUSBblocklisted());  // checked again
    EXPECT_EQ(std::count(env.commands.begin(), env.commands.end(), kModprobe), 2);
    // Nothing was loaded, so unloadUSB only clears the stored result and has nothing to remove.
    EXPECT_EQ(std::count(env.commands.begin(), env.commands.end(), kRmmod), 0);

    // modprobe reports success but the driver does not show
    CLinuxImpl::bUSBBlocklistCheckDone = false;
    env.statuses[kModprobe] = {0};
    EXPECT_TRUE(impl.isUSBblocklisted());
    EXPECT_FALSE(CLinuxImpl::bUSBDriverLoadedByZELP);
}

TEST_F(DriversTest, RemovalGivesUpAfterFiftyNineAttempts)
{
    // rmmod is left without a sequence, so every removal fails with 256.
    env.statuses[kLsmod] = {256, 0};
    env.statuses[kModprobe] = {0};
    ASSERT_FALSE(impl.isUSBblocklisted());
    impl.unloadUSB();
    EXPECT_EQ(std::count(env.commands.begin(), env.commands.end(), kRmmod), 59);
    EXPECT_EQ(env.sleptSeconds, 59u);
    auto l = lines();
    EXPECT_EQ(std::count(l.begin(), l.end(), "CLinuxImpl::unloadUSB unloading usb module is not successful."), 59);
    // The mark is cleared although the driver could not be removed, so a later unload does not
    // start another round of attempts.
    EXPECT_FALSE(CLinuxImpl::bUSBDriverLoadedByZELP);
}

TEST_F(DriversTest, MorviFoundUnderItsSecondNameInThePackageFolder)
{
    // Only the second name exists, so the search has to get past the first one.
    placeLibrary(env.root + "/opt/corvane/zelp64/lib/libzoltm64.so");
    EXPECT_TRUE(impl.isMORVIInstalled());
    const std::string folder = env.root + "/opt/corvane/zelp64/lib/";
    auto l = lines();
    std::vector<std::string> expected = {
        "CLinuxImpl::IsFileExistsAbs() File name " + folder + "libzoltm.so doesnt exist",
        "Load library using " + folder + "libzoltm.so",
        "CLinuxImpl::IsFileExistsAbs() File name " + folder + "libzoltm64.so exist",
        "MORVI is installed in the system"};
    // Compares the complete log, so an added, missing or reordered debug line fails the test.
    EXPECT_EQ(l, expected);

    // On a VMkernel host only the scratch folder counts.
    env.systemName = "VMkernel";
    // The library placed above is still there, but its folder is not searched on this host.
    EXPECT_FALSE(impl.isMORVIInstalled());
    placeLibrary(env.root + "/scratch/opt/corvane/zelp/lib/libzoltm.so");
    EXPECT_TRUE(impl.isMORVIInstalled());
}

TEST_F(DriversTest, InstallCountsAndRunsTheScriptOncePerCycle)
{
    TestLinuxImpl t;
    t.systemLibraryFolder = dir + "/syslib";
    // No library exists in either folder, so the install has to go through the script, whose
    // status 0 is success.
    EXPECT_EQ(t.InstallMorvi(), 0);
    EXPECT_EQ(t.InstallMorvi(), 0);  // only counts
    EXPECT_THAT(t.executed, ElementsAre("'/opt/pkg dir//zelpquarvoinstall.sh' install"));
    EXPECT_TRUE(hasLine("Executimg command: '/opt/pkg dir//zelpquarvoinstall.sh' install"));
    EXPECT_EQ(t.UninstallMorvi(), 0);  // count 1: nothing removed
    EXPECT_EQ(t.executed.size(), 1u);
    t.scriptStatus = 256;
    // The count falls from 1 to 0, which is what runs the uninstall; the script's status 256 comes
    // back as 1.
    EXPECT_EQ(t.UninstallMorvi(), 1);
    EXPECT_EQ(t.executed.back(), "'/opt/pkg dir//zelpquarvoinstall.sh' uninstall");
    EXPECT_EQ(CLinuxImpl::nMORVIInstallRefCount, 0);
}

TEST_F(DriversTest, FailedInstallFallsBackToTheSystemCopy)
{
    TestLinuxImpl t;
    t.systemLibraryFolder = dir + "/syslib";
    t.scriptStatus = 256;
    EXPECT_EQ(t.InstallMorvi(), 1);
    EXPECT_TRUE(hasLine("InstallMorvi: VASK Morvi Not Present"));
    // Makes the next call a first install again, not one that only counts.
    CLinuxImpl::nMORVIInstallRefCount = 0;
    placeLibrary(dir + "/syslib/libzoltm64.so");
    EXPECT_EQ(t.InstallMorvi(), 0);
    EXPECT_TRUE(hasLine("InstallMorvi: Found VASK Morvi"));
}

TEST_F(DriversTest, AlreadyPresentLibraryIsNeverUninstalled)
{
    TestLinuxImpl t;
    placeLibrary(env.root + "/opt/corvane/zelp64/lib/libzoltm.so");
    EXPECT_EQ(t.InstallMorvi(), 0);
    EXPECT_EQ(t.UninstallMorvi(), 0);
    // Neither call ran the script: a library found at install time is left alone at uninstall.
    EXPECT_THAT(t.executed, IsEmpty());

    // An uninstall without an install runs nothing and the next install only counts.
    CLinuxImpl::bMORVIAlreadyInstalled = false;
    EXPECT_EQ(t.UninstallMorvi(), 0);
    // The count may go below zero; the next install brings it from -1 back to 0 and runs no
    // script.
    EXPECT_EQ(CLinuxImpl::nMORVIInstallRefCount, -1);
    EXPECT_EQ(t.InstallMorvi(), 0);
    EXPECT_THAT(t.executed, IsEmpty());
}

TEST_F(DriversTest, LoadMorviLibraryFallsBackToTheSearchPath)
{
    TestLinuxImpl t;
    t.systemLibraryFolder = dir + "/syslib";
    placeLibrary(dir + "/syslib/libzoltm.so");
    LIBHANDLE handle = t.LoadMorviLibrary("libzoltm.so");
    ASSERT_NE(handle, nullptr);
    t.FreeLibrary(handle);
    const std::string folder = env.root + "/opt/corvane/zelp64/lib/";
    EXPECT_TRUE(hasLine("CLinuxImpl::IsFileExistsAbs() File name " + folder + "libzoltm.so doesnt exist"));
    EXPECT_TRUE(hasLine("LoadMorviLibrary: Unable to Load libzoltm.so from " + folder));
    // The line about the search path is written only when that second attempt fails too, as with
    // the missing library below.
    EXPECT_FALSE(hasLine("LoadMorviLibrary: Unable to Load libzoltm.so from VASK"));
    EXPECT_EQ(t.LoadMorviLibrary("libmissing.so"), nullptr);
    EXPECT_TRUE(hasLine("LoadMorviLibrary: Unable to Load libmissing.so from VASK"));
}

}  // namespace
