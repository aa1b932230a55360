// The rollback staging driver on older controllers (no single-request
// staging service): the package goes into the simulated controller's
// repository on the firmware-images partition and is read back.
#include <sys/stat.h>

#include <filesystem>

#include "staging/RewindexWrapper.h"
#include "staging/tests/simulated_volumes.h"
#include "staging/tests/staging_test_support.h"

using namespace stagingtest;
namespace fs = std::filesystem;

namespace {

using Wrapper = SimulatedVolumes<RewindexWrapper>;

// Packages differ only in version. The component ID 1042 matches the repository folder the tests
// create and inspect.
std::string packageXml(const std::string &version)
{
    return "<?xml version=\"1.0\"?>\n<SoftwareComponent vendorVersion=\"" + version +
           "\"><SupportedDevices><Device componentID=\"1042\"/></SupportedDevices></SoftwareComponent>\n";
}

// Sets up a controller whose repository already holds an installed and a previous firmware, each
// with its own text, so a test can tell by content where each one ended up after staging.
class OlderDriverTest : public StagingTest {
protected:
    void SetUp() override
    {
        // Has to run first, since the lines below already use the service.
        StagingTest::SetUp();
        PrepareStagingHost();
        fs::create_directories("dropbox");
        fs::create_directories("mas022/1042/current");
        fs::create_directories("mas022/1042/previous");
        fs::create_directories("pkg/payload");
        // The simulator backs each named partition with one of these folders, so what the driver
        // stages on a partition can be read back as ordinary files.
        service->state.volumes.folders = {{"SECUPD", fs::absolute("dropbox").string()},
                                          {"MAS022", fs::absolute("mas022").string()}};
        service->state.generation = 0x10; // Anwick
        // Without the single-request service the driver has to take the older path through the
        // repository, which is what these tests exercise.
        service->state.singleRequestOffered = false;
        testsupport::writeFile("mas022/1042/current/package.xml", packageXml("1.00"));
        testsupport::writeFile("mas022/1042/current/fw.bin", "installed firmware");
        testsupport::writeFile("mas022/1042/previous/fw.bin", "firmware before it");
        // The engine runs in the extraction folder, which holds package.xml.
        testsupport::writeFile("package.xml", packageXml("2.00"));
        testsupport::writeFile("pkg/package.xml", packageXml("2.00"));
        // The payload is 70003 bytes, more than 64 KiB, and ends in different bytes from the rest,
        // so a copy that is cut short or loses its tail does not compare equal.
        testsupport::writeFile("pkg/payload/fw.bin", std::string(70000, '\x33') + "new");
    }

    std::string Pkg(const std::string &name) const { return fs::absolute("pkg/" + name).string(); }

    // Needs a started controller, because it first notes how many requests have been received.
    // Without a type and file no task-file details are passed on. Returns the driver's code, 0 on
    // success, and leaves any message in error.
    int Stage(RewindexWrapper &wrapper, std::string &error, bool stageAndUpdate = false, const char *type = nullptr,
              const char *file = nullptr)
    {
        first = controller->Received().size();
        return wrapper.doRollbackAndUpdate({Pkg("payload/fw.bin")}, type, file, true, error, stageAndUpdate, true,
                                           Pkg("package.xml"));
    }

    // Drops the requests counted before the last Stage call, leaving those the staging itself
    // caused.
    std::vector<std::string> SentSinceStage() const
    {
        std::vector<std::string> all = Sent();
        return std::vector<std::string>(all.begin() + long(first), all.end());
    }

    std::size_t first = 0;
};

} // namespace

// The new package ends up in current, the old current moves to previous, and the old previous
// content is replaced. The package is handed over once and the drop box is gone afterwards.
TEST_F(OlderDriverTest, StagesIntoTheRepositoryAndVerifiesIt)
{
    MarkDebugLog();
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    ASSERT_EQ(0, Stage(wrapper, error)) << DebugLog();
    EXPECT_EQ("", error);
    EXPECT_EQ(1, wrapper.updateMethod);
    EXPECT_EQ(packageXml("2.00"), testsupport::readFile("mas022/1042/current/package.xml"));
    EXPECT_EQ(testsupport::readFile(Pkg("payload/fw.bin")), testsupport::readFile("mas022/1042/current/fw.bin"));
    EXPECT_EQ(packageXml("1.00"), testsupport::readFile("mas022/1042/previous/package.xml"));
    EXPECT_EQ("installed firmware", testsupport::readFile("mas022/1042/previous/fw.bin"));
    EXPECT_EQ(1, service->state.volumes.handOvers);
    EXPECT_TRUE(service->state.dynamicNames[0].empty());
    EXPECT_NE(std::string::npos, DebugLog().find("VerifyCopyFiles Succeeded"));
    EXPECT_TRUE(fs::exists("rollback_attempt.txt"));
    // The moves come first, in the order the controller must carry them out.
    const std::vector<cfgEntry> &list = wrapper.copyList;
    // Stops the test here if the list is too short, since the next lines index it directly. Only
    // the modes are compared, not the paths.
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(EXML_DIRMAKE, list[0].mode);
    EXPECT_EQ(EXML_DIRDELETE, list[1].mode);
    EXPECT_EQ(EXML_DIRMOVE, list[2].mode);
    EXPECT_EQ(EXML_DIRMAKE, list[3].mode);
}

TEST_F(OlderDriverTest, FreshInstallFillsCurrentAndPrevious)
{
    // With no component folder there is no installed firmware to move to previous, so both folders
    // must receive the new package.
    fs::remove_all("mas022/1042");
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    ASSERT_EQ(0, Stage(wrapper, error));
    for (const char *folder : {"current", "previous"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(packageXml("2.00"), testsupport::readFile(std::string("mas022/1042/") + folder + "/package.xml"));
        EXPECT_EQ(testsupport::readFile(Pkg("payload/fw.bin")),
                  testsupport::readFile(std::string("mas022/1042/") + folder + "/fw.bin"));
    }
}

// The copies themselves go through, but one is altered on the way. Reading the repository back has
// to notice this and turn it into error 47 rather than a success.
TEST_F(OlderDriverTest, FlippedByteFailsTheStaging)
{
    service->state.volumes.corruptCopies = true;
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    EXPECT_EQ(47, Stage(wrapper, error));
    EXPECT_EQ("TORQ updateFirmwarePartition failed", error);
}

TEST_F(OlderDriverTest, EsxiIsDeclined)
{
    // This kernel name makes the driver treat the host as ESXi. The shell status set next, 1 << 8,
    // is the wait-status form of exit code 1, which grep returns when nothing matches.
    stagingHost.identity.kernel = "VMkernel";
    // The USB arbitrator is not running.
    environment.shellStatus["ps | grep -i -q vmware-usbarbitrator  > /dev/null"] = 1 << 8;
    StartController();
    {
        // The inner scope destroys the wrapper before the final checks, so the request that ends
        // the session can be told apart from the staging requests.
        Wrapper wrapper{*service};
        // A declined host is not an error: the code is 0 and the message must keep the text it was
        // given.
        std::string error = "unchanged";
        EXPECT_EQ(0, Stage(wrapper, error));
        EXPECT_EQ("unchanged", error);
        std::vector<std::string> sent = SentSinceStage();
        // back() on an empty vector is undefined, so the test stops here if nothing was sent.
        ASSERT_FALSE(sent.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test that ignores
        // the rest of the request.
        EXPECT_EQ(0u, sent.back().rfind("30 a2 26 34 12 01", 0)) << "nothing after the probe: " << sent.back();
        EXPECT_TRUE(wrapper.copyList.empty());
    }
    EXPECT_EQ(0u, Sent().back().rfind("30 a2 01", 0)) << "then only the end of the session";
    EXPECT_EQ("installed firmware", testsupport::readFile("mas022/1042/current/fw.bin"));
}

// With stage-and-update the driver also writes two task files into the working folder. The
// component file is copied into the repository under 1042, the place the command in the second
// file refers to as frmw:\1042\1042.xml.
TEST_F(OlderDriverTest, StageAndUpdateAddsTheSsibTaskFiles)
{
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    ASSERT_EQ(0, Stage(wrapper, error, true, "BIOS", "fw.exe")) << error;
    EXPECT_EQ("<Wrapper name=\"BIOS\" filePathName=\"fw.exe\" digitalSignature=\"false\" timeout=\"300\" >"
              "<SupportedDevices><Device componentID=\"1042\" impactsTPMmeasurements=\"true\" "
              "fieldservice=\"forced\" ><FmpInfo vendorcode=\"\" vendorcodetype=\"UINT32\" FileExtension=\".hdr\" "
              "fmpGUID=\"B1FF281A-918F-4603-B8D2-125E02299D50\" /></Device></SupportedDevices><Inventory "
              "supported=\"true\" source=\"Device\" /><Update supported=\"true\" rollback=\"true\" "
              "validationNeeded=\"true\" /></Wrapper>\n",
              testsupport::readFile("1042.xml"));
    EXPECT_EQ(testsupport::readFile("1042.xml"), testsupport::readFile("mas022/1042/1042.xml"));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SSIB><Record type=\"0\" blockid=\"6\" "
              "reboot_required=\"1\" reboot_type=\"1\" timeout=\"300\" returncode=\"0\" retrycount=\"0\" "
              "cmd=\"fw.exe /u frmw:\\1042\\1042.xml ramfs:\\output.xml\" /></SSIB>\n",
              testsupport::readFile("ssibinput.xml"));
    // The SSIB entry has to close the list, after the entries for the package files.
    EXPECT_EQ(EXML_SSIB, wrapper.copyList.back().mode);
}

// Calls the two file writers directly, without a full staging. Of the types listed, only CPLD gets
// firmware details inside the device element and a category in the record; PSU and NIC get a bare
// device and differ in the inventory source.
TEST_F(OlderDriverTest, TaskFilesByComponentType)
{
    struct Case {
        const char *type;
        std::string device;
        std::string inventory;
        std::string recordTail;
    } cases[] = {
        {"CPLD",
         "<Device componentID=\"1042\" impactsTPMmeasurements=\"true\" fieldservice=\"forced\" ><FmpInfo "
         "vendorcode=\"\" vendorcodetype=\"UINT32\" FileExtension=\".jbc\" "
         "fmpGUID=\"B77ACD42-04B9-4404-8B77-A02DAA872880\" /></Device>",
         "source=\"Device\"",
         "reboot_required=\"2\" reboot_type=\"0\" timeout=\"300\" returncode=\"0\" retrycount=\"0\" cmd=\"x.exe /u "
         "frmw:\\1042\\1042.xml ramfs:\\output.xml\"  category=\"CPLD\" taskName=\"CPLD\"   /></SSIB>\n"},
        {"PSU", "<Device componentID=\"1042\" ></Device>", "source=\"VNL\"",
         "reboot_required=\"\" reboot_type=\"\" timeout=\"300\""},
        {"NIC", "<Device componentID=\"1042\" ></Device>", "source=\"\"",
         "reboot_required=\"\" reboot_type=\"\" timeout=\"300\""},
    };
    StartController();
    Wrapper wrapper{*service};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Ends the previous pass before a new one starts, so the copy list begins empty. Without a
        // fresh list the count of 2 at the end of the loop would be 4 on the second pass.
        wrapper.EndCopyFile();
        // StartCopyFile reports success as 1, unlike the file writers below, which return 0.
        ASSERT_EQ(1, wrapper.StartCopyFile());
        ASSERT_EQ(0, wrapper.createComponentIdFile(c.type, "x.exe", ""));
        ASSERT_EQ(0, wrapper.createSSIBUpdateFile("x.exe", "", c.type));
        std::string wrapperLine = testsupport::readFile("1042.xml");
        // The enclosing tags are part of the search, so an additional device or extra text inside
        // the element would fail it.
        EXPECT_NE(std::string::npos, wrapperLine.find("<SupportedDevices>" + c.device + "</SupportedDevices>"));
        EXPECT_NE(std::string::npos, wrapperLine.find("<Inventory supported=\"true\" " + c.inventory + " />"));
        EXPECT_NE(std::string::npos, testsupport::readFile("ssibinput.xml").find(c.recordTail));
        // Each of the two writers adds one entry for its file.
        EXPECT_EQ(2u, wrapper.copyList.size());
    }
    // Files that cannot be written are refused with their own numbers.
    EXPECT_EQ(82, wrapper.createComponentIdFile("BIOS", "x.exe", "/nonexistent-folder"));
    EXPECT_EQ(83, wrapper.createSSIBUpdateFile("x.exe", "/nonexistent-folder", "BIOS"));
}

// A component folder with previous but no current is neither a fresh install nor a normal update.
// Staging stops with 86 while the file list is being built, so nothing is handed over to the
// controller.
TEST_F(OlderDriverTest, RepositoryThatCannotBePreparedFailsTheFileList)
{
    fs::remove_all("mas022/1042/current"); // only "previous": the comparison fails
    StartController();
    Wrapper wrapper{*service};
    std::string error;
    EXPECT_EQ(86, Stage(wrapper, error));
    EXPECT_EQ("TORQ addPayloadFiles failed", error);
    EXPECT_EQ(0, service->state.volumes.handOvers);
}
