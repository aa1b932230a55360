// Module dispatch, result readers and the context walks of the executors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/DeviceActionExecutor.h"
#include "engine/DeviceInventoryExecutor.h"
#include "engine/DeviceUpdateExecutor.h"
#include "testing/support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh working folder (tests run in parallel).
class InTempFolder : public ::testing::Test {
protected:
    static void write(const std::string &name, const std::string &text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }
    static std::string read(const std::string &name)
    {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The read and write helpers use relative names, which lead into this folder. It must be
    // declared before folder_, which is initialised from it.
    testsupport::WorkingFolder work_{"executors-test-"};
    fs::path folder_ = work_.str();
};

// Deletes the records a test created.
struct Records {
    std::vector<CDeviceInfo *> list;
    ~Records()
    {
        for (CDeviceInfo *d : list)
            delete d;
    }
};

// Gives the caller a new record to own; the tests put it into a Records list or let a simulated
// module append it to the list under test.
CDeviceInfo *device(const std::string &componentID, int status = 0, int updateStatus = 0)
{
    auto *d = new CDeviceInfo();
    d->setComponentID(componentID);
    d->setStatus(status);
    d->setUpdateStatus(updateStatus);
    return d;
}

// An executor whose library modules are simulated in the test.
template <class Base>
class Scripted : public Base {
public:
    // The output name is the same for both executor types, and no module here writes to it.
    Scripted() : Base("out.xml") {}
    // Replaces the loading of a library. The call is noted before the lookup, so calls also shows
    // modules that could not be loaded.
    int ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string) override
    {
        calls.push_back(moduleText);
        auto it = modules.find(moduleText);
        if (it == modules.end())
            return 1; // as for a module that cannot be loaded
        it->second(devices);
        return 0;
    }
    // Maps a module's text to what it does to the device list. A name left out acts as a module
    // that is missing.
    std::map<std::string, std::function<void(std::vector<CDeviceInfo *> &)>> modules;
    std::vector<std::string> calls;
};

// Fills the inventory and the update fields alike, so the same map serves both kinds of executor.
// The map sorts by priority, whatever the order of the list, and a repeated priority would replace
// the earlier context.
ContextMap contexts(const std::vector<std::pair<unsigned, std::string>> &list)
{
    ContextMap map;
    for (const auto &[priority, module] : list) {
        CContextList c;
        c.contextName = "ctx" + std::to_string(priority);
        c.invModule = module;
        c.updateModule = module;
        c.invInterface = "GetSelectiveInventory";
        c.updateInterface = "UpdateDevice";
        map[priority] = c;
    }
    return map;
}

} // namespace

// ---------------------------------------------------------------------------
// Result document name and module classification

TEST(ResultDocumentName, FollowsTheFirstOutputOption)
{
    // The name starts three characters after the first "-o" and ends at the next blank. So
    // "-omyinv.xml" loses its m, and "my-ocmd.bin" matches inside the program name and gives
    // "md.bin". "-O" is used only where no "-o" is found, and an empty result, as after two
    // blanks, falls back to "inv.xml".
    struct Case {
        const char *command;
        const char *name;
    } cases[] = {
        {"invcmd.bin -x", "inv.xml"},
        {"invcmd.bin -o myinv.xml -x", "myinv.xml"},
        {"invcmd.bin -O other.xml -x", "other.xml"},
        {"invcmd.bin -O other.xml -o first.xml", "first.xml"},
        {"invcmd.bin -omyinv.xml", "yinv.xml"},
        {"my-ocmd.bin -o a.xml", "md.bin"},
        {"cmd.bin -o res.xml   ", "res.xml"},
        {"cmd.bin -o", "inv.xml"},
        {"cmd.bin -o ", "inv.xml"},
        {"cmd.bin -o  x.xml", "inv.xml"},
    };
    Scripted<CDeviceInventoryExecutor> executor;
    for (const auto &c : cases)
        EXPECT_EQ(executor.GetXMLFileName(c.command), c.name) << c.command;
}

TEST(ProbeLine, GivesTheModuleKind)
{
    // What follows the first colon and one more character must equal the type exactly, so a
    // trailing blank gives 0. In "a:b: text/x-shellscript" the first colon is the wrong one, and
    // the rest does not fit. Without a colon the comparison starts at the second character, which
    // is why "xapplication/x-sharedlib" gives 1.
    struct Case {
        const char *line;
        int kind;
    } cases[] = {
        {"mod: application/x-sharedlib", 1},
        {"mod: text/x-shellscript", 2},
        {"mod: application/x-pie-executable", 0},
        {"mod: application/x-sharedlib ", 0},
        {"xapplication/x-sharedlib", 1},
        {"a:b: text/x-shellscript", 0},
        {"mod:", 0},
        {"mod: ", 0},
        {"", 0},
        {":", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CDeviceActionExecutor::FileTypeFromProbeLine(c.line), c.kind) << '"' << c.line << '"';
}

class ModuleKind : public InTempFolder {};

// The extension is everything after the first dot of the first word. "tool.a.bin" therefore has
// the extension "a.bin", and "./tool.bin" has "/tool.bin"; neither is known, so both give 0.
// Leading blanks and arguments do not count, but letter case does.
TEST_F(ModuleKind, WordsWithADotDecideByTheirExtension)
{
    Scripted<CDeviceInventoryExecutor> executor;
    struct Case {
        const char *module;
        int kind;
    } cases[] = {
        {"./libfennick.so", 0}, {"libfennick.so", 0}, {"tool.bin", 1},        {"tool.exe -a -b", 1},
        {"  tool.bin x", 1},    {"tool.BIN", 0},      {"tool.a.bin", 0},      {"./tool.bin", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(executor.GetFileType(c.module), c.kind) << c.module;
    // res.txt is where a probe leaves its answer, so its absence shows that the names alone
    // decided.
    EXPECT_FALSE(fs::exists("res.txt")) << "no probe runs for a word with a dot";
}

// Without a dot in the word the content of the file decides. The numbers do not mean the same
// format on both paths: a shared library probed here gives 1, while a name ending in .so gave 0
// above.
TEST_F(ModuleKind, WordsWithoutADotAreProbed)
{
    write("scriptmod", "#!/bin/sh\necho hi\n");
    // Copied from the build tree under a name without a dot, since its own name would be judged by
    // the extension and never reach the probe.
    fs::copy_file(fs::path(CORVANE_BINARY_DIR) / "testing/modules/libtnoentry.so", "sharedcopy");
    write("plaintext", "just words\n");
    Scripted<CDeviceInventoryExecutor> executor;

    EXPECT_EQ(executor.GetFileType("scriptmod -x"), 2);
    // The arguments after the module name are not part of what is probed.
    EXPECT_EQ(read("res.txt"), "scriptmod: text/x-shellscript\n");
    EXPECT_EQ(executor.GetFileType("sharedcopy"), 1);
    EXPECT_EQ(executor.GetFileType("plaintext"), 0);
    // A module that does not exist is of kind 0 and not an error, the same answer as for plain
    // text.
    EXPECT_EQ(executor.GetFileType("nothere"), 0);
}

TEST_F(ModuleKind, ProbeNeitherRunsTheWordThroughAShellNorFollowsALink)
{
    write("victim", "keep");
    // Puts a link where the probe writes its answer. If the probe opened it as it is, the text
    // would land in victim.
    fs::create_symlink("victim", "res.txt");
    Scripted<CDeviceInventoryExecutor> executor;
    // The word has no blank and no dot, so it reaches the probe whole. A shell would split it at
    // the semicolon and create the file pwned.
    EXPECT_EQ(executor.GetFileType("x;touch${IFS}pwned"), 0);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_EQ(read("victim"), "keep");
    // The link itself must have been replaced; the file it pointed to is checked above to be
    // unchanged.
    EXPECT_FALSE(fs::is_symlink("res.txt"));
}

// The script is executable and would leave a file behind, so a missing "ran" shows that it was
// refused. The refusal is reported as 1, and the module is not passed to ExecuteLIB either.
TEST_F(ModuleKind, ShellScriptIsNeverRun)
{
    write("scriptmod", "#!/bin/sh\ntouch ran\n");
    fs::permissions("scriptmod", fs::perms::owner_all);
    Scripted<CDeviceUpdateExecutor> executor;
    Records r;
    EXPECT_EQ(executor.IdentifyModuleTypeAndExecute(r.list, "scriptmod", "-x", 1), 1);
    EXPECT_FALSE(fs::exists("ran"));
    EXPECT_TRUE(executor.calls.empty());
}

// ---------------------------------------------------------------------------
// Result readers

class ResultReaders : public InTempFolder {};

// The records of the document go behind those already in the list, which stay as they are. Only
// Device elements directly under the root count: three of them make 2 + 3 = 5 records, and the
// nested one is passed over.
TEST_F(ResultReaders, InventoryDocumentIsAppended)
{
    write("doc.xml",
          "<?xml version=\"1.0\"?><SVMInventory lang=\"en\">"
          "<Device componentID=\"4711\" display=\"Both\" vendorID=\"C0DE\" deviceID=\"a0\" subVendorID=\"c\" "
          "subDeviceID=\"1f53\"><Application componentType=\"FRMW\" version=\"1.0\" display=\"Name\"/></Device>"
          "<Device deviceID=\"a0\" subDeviceID=\"1\" vendorID=\"c0de\" display=\"NoSubVendor\">"
          "<Application componentType=\"FRMW\" version=\"2.0\"/></Device>"
          "<Device/>"
          "<Other><Device componentID=\"nested\"/></Other>"
          "</SVMInventory>");
    Records r;
    r.list = {device("a"), device("b")};
    Scripted<CDeviceInventoryExecutor> executor;
    EXPECT_EQ(executor.ReadInventoryXML(r.list, "doc.xml"), 0);
    ASSERT_EQ(r.list.size(), 5u);
    EXPECT_EQ(r.list[0]->getComponentID(), "a");

    CDeviceInfo &both = *r.list[2];
    EXPECT_EQ(both.getStatus(), 0);
    EXPECT_EQ(both.getDeviceType(), CDeviceInfo::DEVICE_TYPE_PCI);
    EXPECT_EQ(both.getComponentID(), "4711");
    EXPECT_EQ(both.getPCIInfo().vendorID, "C0DE");
    EXPECT_EQ(both.getPCIInfo().subDeviceID, "1f53");
    // The component ID is set on the record only; its PCI data does not repeat it.
    EXPECT_EQ(both.getPCIInfo().componentID, "");
    EXPECT_EQ(both.getVersion(), "1.0");
    EXPECT_EQ(both.getDeviceName(), "Name");
    EXPECT_EQ(both.getUpdateStatus(), 0);

    // Without subVendorID the device is not a PCI device, and the three ids it does have are not
    // stored. The Application has no display attribute, so the device name stays empty although
    // the Device has one.
    CDeviceInfo &partial = *r.list[3];
    EXPECT_EQ(partial.getDeviceType(), CDeviceInfo::DEVICE_TYPE_NON_PCI);
    EXPECT_EQ(partial.getPCIInfo().deviceID, "");
    EXPECT_EQ(partial.getDisplay(), "NoSubVendor");
    EXPECT_EQ(partial.getDeviceName(), "");
    EXPECT_EQ(partial.getVersion(), "2.0");

    // Even a Device without any attributes gets a record.
    EXPECT_EQ(r.list[4]->getDeviceType(), CDeviceInfo::DEVICE_TYPE_NON_PCI);
    EXPECT_EQ(r.list[4]->getStatus(), 0);
}

// A missing file, broken XML and a document with another root all add nothing. The result is still
// 0, so a caller can tell this only by the unchanged length of the list.
TEST_F(ResultReaders, UnreadableInventoryDocumentLeavesTheList)
{
    write("bad.xml", "<SVMInventory><Device");
    write("other.xml", "<SVMExecution><Device componentID=\"1\"/></SVMExecution>");
    Scripted<CDeviceInventoryExecutor> executor;
    for (const char *name : {"missing.xml", "bad.xml", "other.xml"}) {
        Records r;
        r.list = {device("a")};
        EXPECT_EQ(executor.ReadInventoryXML(r.list, name), 0);
        EXPECT_EQ(r.list.size(), 1u) << name;
    }
}

// Unlike the inventory reader, this one puts the document's records in place of the old ones.
// Records frees only what the list holds at the end, so old1 and old2 have left the test's hands
// after the call.
TEST_F(ResultReaders, ExecutionDocumentReplacesTheList)
{
    // Message ids are read as far as they are a number: "007" gives 7, "12ab" gives 12 and "x1"
    // gives 0. The lower-case spstatus of device 2 is accepted as well. A message counts only if
    // SPStatus has a result, and in device 6 it begins with an element in place of text, which
    // costs the whole record.
    write("upd.xml",
          "<SVMExecution lang=\"en\">"
          "<Device componentID=\"1\"><Application version=\"1.1\"><SPStatus result=\"true\">"
          "<Message id=\"007\">done</Message></SPStatus></Application></Device>"
          "<Device componentID=\"2\"><Application><spstatus result=\"true\"><Message id=\"12ab\">x</Message>"
          "</spstatus></Application></Device>"
          "<Device componentID=\"3\"><Application><SPStatus result=\"true\"><Message id=\"x1\"/></SPStatus>"
          "</Application></Device>"
          "<Device componentID=\"4\"><Application><SPStatus><Message id=\"9\">ignored</Message></SPStatus>"
          "</Application></Device>"
          "<Device componentID=\"5\"><Application><SPStatus result=\"false\"><Message id=\"-3\">flash failed"
          "</Message></SPStatus></Application></Device>"
          "<Device componentID=\"6\"><Application><SPStatus result=\"true\"><Message id=\"1\"><b>no text</b>"
          "</Message></SPStatus></Application></Device>"
          "<Device componentID=\"7\"><Application/></Device>"
          "</SVMExecution>");
    Records r;
    r.list = {device("old1"), device("old2")};
    Scripted<CDeviceUpdateExecutor> executor;
    EXPECT_EQ(executor.ReadUpdateXML(r.list, "upd.xml"), 0);
    ASSERT_EQ(r.list.size(), 6u); // the record of Device 6 is dropped
    EXPECT_EQ(r.list[0]->getMessageID(), 7);
    EXPECT_EQ(r.list[0]->getErrorMsg(), "done");
    EXPECT_EQ(r.list[0]->getVersion(), "1.1");
    EXPECT_EQ(r.list[0]->getStatus(), 0);
    EXPECT_EQ(r.list[1]->getMessageID(), 12);
    EXPECT_EQ(r.list[2]->getMessageID(), 0);
    EXPECT_EQ(r.list[2]->getErrorMsg(), "");
    EXPECT_EQ(r.list[3]->getMessageID(), 0) << "no result attribute: no message data";
    EXPECT_EQ(r.list[3]->getErrorMsg(), "");
    EXPECT_EQ(r.list[4]->getComponentID(), "5");
    EXPECT_EQ(r.list[4]->getStatus(), 1) << "a device reported as not updated is a failure";
    EXPECT_EQ(r.list[4]->getUpdateStatus(), 1);
    EXPECT_EQ(r.list[4]->getMessageID(), -3);
    // Device 7 moves up to index 5 because device 6 has no record. It has no SPStatus at all, yet
    // it is kept with status 0.
    EXPECT_EQ(r.list[5]->getComponentID(), "7");
    EXPECT_EQ(r.list[5]->getStatus(), 0);
}

// A document that gives no device result must not empty the list, or the update walk would lose
// its records. The return value 1 tells this apart from a successful read, and the old record
// stays in place.
TEST_F(ResultReaders, ExecutionDocumentWithoutDevicesLeavesTheListAndReportsIt)
{
    write("notfound.xml", "<SVMExecution><SPStatus result=\"false\"><Message id=\"1\">Device not found</Message>"
                          "</SPStatus></SVMExecution>");
    write("inventory.xml", "<SVMInventory><Device componentID=\"1\"/></SVMInventory>");
    Scripted<CDeviceUpdateExecutor> executor;
    for (const char *name : {"missing.xml", "notfound.xml", "inventory.xml"}) {
        Records r;
        r.list = {device("a", 0, 0)};
        EXPECT_EQ(executor.ReadUpdateXML(r.list, name), 1) << name;
        ASSERT_EQ(r.list.size(), 1u);
        EXPECT_EQ(r.list[0]->getComponentID(), "a");
    }
}

TEST_F(ResultReaders, PciIdentityNeedsAllFourAttributes)
{
    write("d.xml", "<R><Device deviceID=\"1\" subDeviceID=\"2\" vendorID=\"3\" subVendorID=\"4\"/>"
                   "<Device deviceID=\"1\" subDeviceID=\"2\" vendorID=\"3\"/></R>");
    CSoftwareComponentInfo reader("d.xml");
    xmlXPathObjectPtr set = reader.ParseXmlUsingXpath("//R/Device");
    ASSERT_NE(set, nullptr);
    Scripted<CDeviceInventoryExecutor> executor;
    EXPECT_FALSE(executor.IsPCIDevice(set->nodesetval->nodeTab[0], &reader));
    EXPECT_TRUE(executor.IsPCIDevice(set->nodesetval->nodeTab[1], &reader));
    // Frees the result set only; the nodes it pointed to belong to the document tree.
    xmlXPathFreeObject(set);
}

// ---------------------------------------------------------------------------
// Context walks

TEST(InventoryWalk, StopsAfterTheContextThatCompletesTheList)
{
    Scripted<CDeviceInventoryExecutor> executor;
    executor.modules["./a.so"] = [](auto &list) { list.push_back(device("1")); };
    executor.modules["./b.so"] = [](auto &list) { list.push_back(device("2")); };
    // Listed with priority 5 first, but the walk goes by rising priority, so a.so runs and its
    // complete list ends the walk before b.so. A name with a dot is not probed, which lets these
    // walks do without a folder.
    executor.SetContextList(contexts({{5, "./b.so"}, {2, "./a.so"}}));
    Records r;
    EXPECT_FALSE(executor.ExecuteAction(r.list));
    EXPECT_EQ(executor.calls, std::vector<std::string>({"./a.so"}));
    EXPECT_EQ(r.list.size(), 1u);
}

// One device with a status other than 0 is enough to make a list incomplete.
TEST(InventoryWalk, GoesOnWhileTheListIsEmptyOrIncomplete)
{
    // What the first module found is kept and the second adds one record: 2 + 1 = 3, 0 + 1 = 1 and
    // 1 + 1 = 2. A negative status counts as incomplete in the same way as a positive one.
    struct Case {
        std::function<void(std::vector<CDeviceInfo *> &)> first;
        size_t finalSize;
    } cases[] = {
        {[](auto &list) { list.push_back(device("1", 0)), list.push_back(device("2", 4)); }, 3},
        {[](auto &) {}, 1},
        {[](auto &list) { list.push_back(device("1", -1)); }, 2},
    };
    for (auto &c : cases) {
        Scripted<CDeviceInventoryExecutor> executor;
        executor.modules["./a.so"] = c.first;
        executor.modules["./b.so"] = [](auto &list) { list.push_back(device("9")); };
        executor.SetContextList(contexts({{1, "./a.so"}, {2, "./b.so"}}));
        Records r;
        executor.ExecuteAction(r.list);
        EXPECT_EQ(executor.calls.size(), 2u);
        EXPECT_EQ(r.list.size(), c.finalSize);
    }
}

// A module that cannot be loaded and one that finds nothing both let the walk go on. The result is
// true when the contexts are used up without a device, and also when there are none to try.
TEST(InventoryWalk, TriesEveryContextWhenNothingIsFound)
{
    Scripted<CDeviceInventoryExecutor> executor;
    executor.SetContextList(contexts({{1, "./missing.so"}, {2, "./a.so"}, {3, "./b.so"}}));
    executor.modules["./a.so"] = [](auto &) {};
    Records r;
    EXPECT_TRUE(executor.ExecuteAction(r.list));
    EXPECT_EQ(executor.calls.size(), 3u);

    Scripted<CDeviceInventoryExecutor> empty;
    EXPECT_TRUE(empty.ExecuteAction(r.list));
    EXPECT_TRUE(empty.calls.empty());
}

// An update walk is judged by the update status of the records, not by the length of the list.
// Both are 0 after a.so, so b.so is not called and the result is false.
TEST(UpdateWalk, StopsWhenNoDeviceReportsANonZeroStatus)
{
    Scripted<CDeviceUpdateExecutor> executor;
    executor.modules["./a.so"] = [](auto &list) {
        for (auto *d : list)
            d->setUpdateStatus(0);
    };
    executor.modules["./b.so"] = [](auto &) {};
    executor.SetContextList(contexts({{1, "./a.so"}, {2, "./b.so"}}));
    Records r;
    r.list = {device("1"), device("2")};
    EXPECT_FALSE(executor.ExecuteAction(r.list));
    EXPECT_EQ(executor.calls, std::vector<std::string>({"./a.so"}));
}

// Any status other than 0 on one device sends the walk on, including 2 and 88, which the exit
// status treats as special.
TEST(UpdateWalk, NonZeroStatusesGoOnToTheNextContextWithTheSameRecords)
{
    for (int status : {1, 2, 88}) {
        Scripted<CDeviceUpdateExecutor> executor;
        std::vector<CDeviceInfo *> seen;
        // Only the second record changes, so the walk has to look beyond the first one.
        executor.modules["./a.so"] = [status](auto &list) { list[1]->setUpdateStatus(status); };
        executor.modules["./b.so"] = [&seen](auto &list) {
            seen = list;
            list[1]->setUpdateStatus(0);
        };
        executor.SetContextList(contexts({{1, "./a.so"}, {2, "./b.so"}}));
        Records r;
        r.list = {device("1"), device("2")};
        EXPECT_FALSE(executor.ExecuteAction(r.list));
        // Compares pointers: the next module gets the whole list with the same records, not just
        // the devices that failed.
        EXPECT_EQ(seen, r.list);
        EXPECT_EQ(executor.calls.size(), 2u);
    }
}

// The record starts with update status 0, so the statuses alone would make the first context look
// finished. The walk must also heed that ExecuteLIB returned 1 and go on to b.so.
TEST(UpdateWalk, ContextWhoseModuleDidNotRunIsNotDone)
{
    Scripted<CDeviceUpdateExecutor> executor;
    executor.modules["./b.so"] = [](auto &list) { list[0]->setUpdateStatus(2); };
    executor.SetContextList(contexts({{1, "./missing.so"}, {2, "./b.so"}}));
    Records r;
    r.list = {device("1")};
    EXPECT_TRUE(executor.ExecuteAction(r.list));
    EXPECT_EQ(executor.calls.size(), 2u);
    EXPECT_EQ(r.list[0]->getUpdateStatus(), 2);
    // A module did run, so the device keeps its own update status 2 and is not marked as failed by
    // the walk.
    EXPECT_EQ(r.list[0]->getStatus(), 0);
}

// When no module could run, nobody has set a result, and the untouched zeros would read as
// success. The walk therefore sets both statuses to 1 on every device, for an empty context map
// too, but leaves message ID and text alone.
TEST(UpdateWalk, NoModuleRanMarksEveryDeviceFailed)
{
    for (auto map : {contexts({{1, "./missing.so"}, {2, "./gone.so"}}), ContextMap()}) {
        Scripted<CDeviceUpdateExecutor> executor;
        executor.SetContextList(map);
        Records r;
        r.list = {device("1"), device("2")};
        r.list[1]->setMessageID(42);
        r.list[1]->setErrorMsg("kept");
        EXPECT_TRUE(executor.ExecuteAction(r.list));
        for (auto *d : r.list) {
            EXPECT_EQ(d->getUpdateStatus(), 1);
            EXPECT_EQ(d->getStatus(), 1);
        }
        EXPECT_EQ(r.list[1]->getMessageID(), 42);
        EXPECT_EQ(r.list[1]->getErrorMsg(), "kept");
    }
}

// With no records there is no status other than 0, so the first module that runs completes the
// walk. That module is still called, with the empty list.
TEST(UpdateWalk, EmptyListCallsTheFirstModuleAndStops)
{
    Scripted<CDeviceUpdateExecutor> executor;
    executor.modules["./a.so"] = [](auto &) {};
    executor.modules["./b.so"] = [](auto &) {};
    executor.SetContextList(contexts({{1, "./a.so"}, {2, "./b.so"}}));
    Records r;
    EXPECT_FALSE(executor.ExecuteAction(r.list));
    EXPECT_EQ(executor.calls, std::vector<std::string>({"./a.so"}));
}
