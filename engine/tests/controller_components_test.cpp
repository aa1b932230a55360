// Supported-component filter, SDK plug-in path and the config.xml flags of
// the rollback trigger.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/RVXController.h"
#include "staging/ZLQIPMIUtil.h"
#include "testing/support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

class ControllerInFolder : public ::testing::Test {
protected:
    // Runs after the test body has ended, so its lists and controllers are gone before the records
    // they point to are freed. A record may stand in owned_ only once, because a second entry
    // would delete it twice.
    void TearDown() override
    {
        for (CDeviceInfo *d : owned_)
            delete d;
    }
    static void write(const std::string &name, const std::string &text)
    {
        std::ofstream(name, std::ios::binary) << text;
    }
    // The devices text goes into SupportedDevices as raw XML, so an empty text gives a package
    // that supports nothing. A second call replaces package.xml, since opening the stream
    // truncates the file.
    static void package(const std::string &devices, const std::string &componentType = "FRMW")
    {
        write("package.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SoftwareComponent vendorVersion=\"1\">"
                             "<ComponentType value=\"" + componentType + "\"/><SupportedDevices>" + devices +
                                 "</SupportedDevices></SoftwareComponent>");
    }
    // The flags text is raw XML placed directly under CONTEXT, after one ordinary context. An
    // empty text leaves the flag element out, which is how the tests try the default.
    static void config(const std::string &flags)
    {
        write("config.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CONTEXT><CONTEXT_TYPE name=\"X\">"
                            "<Priority value=\"1\"/></CONTEXT_TYPE>" + flags + "</CONTEXT>");
    }
    // A record owned by the test (the filter never deletes).
    CDeviceInfo *record(const std::string &componentID, const std::string &dev = "", const std::string &subdev = "",
                        const std::string &ven = "", const std::string &subven = "")
    {
        // With an empty componentID the filter has only the four PCI ids to go by. They are stored
        // as given, without padding or a change of case, so a test can choose the exact spelling
        // that is compared.
        auto *d = new CDeviceInfo();
        d->setComponentID(componentID);
        SPCIInfo pci;
        pci.deviceID = dev;
        pci.subDeviceID = subdev;
        pci.vendorID = ven;
        pci.subVendorID = subven;
        d->setPCIInfo(pci);
        owned_.push_back(d);
        return d;
    }
    std::vector<CDeviceInfo *> owned_;
    testsupport::WorkingFolder work_{"controller-test-"};
    // Must stay below work_, because members are initialised in declaration order and this one
    // reads the path from it.
    fs::path folder_ = work_.str();
};

// The ids are upper case and four digits wide, so a record with "a0" matches only if the record is
// padded and the entry is lower-cased.
const char kPciEntry[] = "<Device componentID=\"113001\"><PCIInfo deviceID=\"00A0\" subDeviceID=\"1F53\" "
                         "vendorID=\"C0DE\" subVendorID=\"000C\"/><Display><![CDATA[Storage Controller]]></Display>"
                         "</Device>";
// Has no PCIInfo, so only a component ID can match it.
const char kBackplaneEntry[] = "<Device componentID=\"112968\"><Display><![CDATA[Drive Backplane]]></Display></Device>";

} // namespace

using SupportedFilter = ControllerInFolder;

// The two sides are treated differently. The record's ids are padded with zeros to four digits,
// "a0" to "00a0", and the entry's "00A0" is lower-cased to the same text. The record's own case is
// left alone, so "A0" becomes "00A0" and is dropped.
TEST_F(SupportedFilter, PciIdentifiersArePaddedAndComparedWithTheLowerCasedEntry)
{
    package(kPciEntry);
    // The first two rows match in short and in full form. The next four each change one id, which
    // shows that all four count, and the last two differ from the first row in letter case alone.
    struct Case {
        const char *dev, *subdev, *ven, *subven;
        bool kept;
    } cases[] = {
        {"a0", "1f53", "c0de", "c", true},   {"00a0", "1f53", "c0de", "000c", true},
        {"a1", "1f53", "c0de", "c", false},  {"a0", "1f54", "c0de", "c", false},
        {"a0", "1f53", "c0df", "c", false},  {"a0", "1f53", "c0de", "d", false},
        {"A0", "1f53", "c0de", "c", false},  {"a0", "1F53", "C0DE", "c", false},
    };
    CIEController controller;
    for (const auto &c : cases) {
        // Component ID is empty in each record here, since a filled one would decide the match
        // before the PCI ids are looked at.
        std::vector<CDeviceInfo *> list = {record("", c.dev, c.subdev, c.ven, c.subven)};
        controller.FilterSupportedCmps(list);
        EXPECT_EQ(list.size(), c.kept ? 1u : 0u) << c.dev << " " << c.subdev << " " << c.ven << " " << c.subven;
    }
}

// Once a record has a component ID, its PCI identity neither helps nor harms. 12345 stays in spite
// of four foreign ids, and 54321 goes although its ids fit the first entry.
TEST_F(SupportedFilter, ComponentIdDecidesWhenTheRecordHasOne)
{
    package(kPciEntry + std::string("<Device componentID=\"12345\"/>"));
    CIEController controller;
    std::vector<CDeviceInfo *> list = {
        record("12345", "ffff", "ffff", "ffff", "ffff"), // listed id, other PCI identity
        record("54321", "a0", "1f53", "c0de", "c"),      // unlisted id, listed PCI identity
        record("123456"),                                 // ids compare whole
    };
    controller.FilterSupportedCmps(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->getComponentID(), "12345");
}

// An empty ID must not be taken as equal to an entry's missing data. The second record has ids of
// "0", so padding cannot make a match with an entry that has no PCIInfo either.
TEST_F(SupportedFilter, RecordWithoutComponentIdNeverMatchesAComponentOnlyEntry)
{
    package(kBackplaneEntry);
    CIEController controller;
    std::vector<CDeviceInfo *> list = {record(""), record("", "0", "0", "0", "0")};
    controller.FilterSupportedCmps(list);
    EXPECT_TRUE(list.empty());
}

// The first two records to go stand next to each other. A loop that erases an element and then
// still steps forward would jump over the second one.
TEST_F(SupportedFilter, RemovesWithoutSkippingAndKeepsOrderAndRecords)
{
    package(kBackplaneEntry + std::string("<Device componentID=\"7\"/>"));
    CIEController controller;
    CDeviceInfo *gone1 = record("1");
    CDeviceInfo *gone2 = record("2");
    CDeviceInfo *kept1 = record("7");
    CDeviceInfo *gone3 = record("3");
    CDeviceInfo *kept2 = record("112968");
    gone1->setDeviceName("still here");
    std::vector<CDeviceInfo *> list = {gone1, gone2, kept1, gone3, kept2};
    controller.FilterSupportedCmps(list);
    // Compares pointers, so the list must hold the very same records in their old order, not
    // copies of them.
    EXPECT_EQ(list, std::vector<CDeviceInfo *>({kept1, kept2}));
    // Reading the name of a removed record shows that the filter only took the pointer out; the
    // fixture still has to delete it.
    EXPECT_EQ(gone1->getDeviceName(), "still here");
}

// A package that is missing and one without entries both support nothing, so every record goes.
// The list that is empty from the start has to pass through unharmed.
TEST_F(SupportedFilter, NoPackageOrNoEntryEmptiesTheList)
{
    CIEController controller;
    std::vector<CDeviceInfo *> list = {record("112968")};
    controller.FilterSupportedCmps(list);
    EXPECT_TRUE(list.empty());

    package("");
    std::vector<CDeviceInfo *> again = {record("112968")};
    controller.FilterSupportedCmps(again);
    EXPECT_TRUE(again.empty());

    std::vector<CDeviceInfo *> none;
    controller.FilterSupportedCmps(none);
    EXPECT_TRUE(none.empty());
}

// Selected-component filter: the records whose FQDD a selective update
// names stay (letter case does not count), in order; the others are taken
// out of the list but not deleted.
TEST_F(ControllerInFolder, SelectedFilterKeepsTheNamedDevices)
{
    CIEController controller;
    auto named = [this](const std::string &fqdd) {
        // All records share component ID "1", so nothing but the FQDD can tell them apart.
        CDeviceInfo *d = record("1");
        d->setFQDDInfo(fqdd);
        return d;
    };
    CDeviceInfo *first = named("Backplane.Demo.1");
    CDeviceInfo *second = named("Backplane.Demo.2");
    CDeviceInfo *third = named("BACKPLANE.DEMO.3");
    CDeviceInfo *unnamed = named("");
    // The third row names device 3 before device 1, yet the result is first, third: the list gives
    // the order, not the selection. "backplane.demo" is only the start of a name and matches
    // nothing, and an empty selection keeps no record, not even the unnamed one.
    struct Case {
        std::vector<std::string> selected;
        std::vector<CDeviceInfo *> kept;
    } cases[] = {
        {{"backplane.demo.1"}, {first}},
        {{"Backplane.Demo.2"}, {second}},
        {{"backplane.demo.3", "backplane.demo.1"}, {first, third}},
        {{"backplane.demo"}, {}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        std::vector<CDeviceInfo *> list = {first, second, third, unnamed};
        controller.FilterSelectedCmps(list, c.selected);
        EXPECT_EQ(list, c.kept) << (c.selected.empty() ? "(none)" : c.selected[0]);
    }
    EXPECT_EQ(unnamed->getComponentID(), "1"); // still a valid record
}

using SdkPath = ControllerInFolder;

// The value comes back as written, so "TRUE" stays "TRUE" and it is up to the caller to compare
// it. A missing attribute, element or file, and text that is not XML, all give "false".
TEST_F(SdkPath, TagIsReadExactlyAndDefaultsToFalse)
{
    struct Case {
        const char *flags;
        const char *value;
    } cases[] = {
        {"<SDK_PLUGIN value=\"true\"/>", "true"},
        {"<SDK_PLUGIN value=\"TRUE\"/>", "TRUE"},
        {"<SDK_PLUGIN/>", "false"},
        {"", "false"},
    };
    for (const auto &c : cases) {
        config(c.flags);
        CIEController controller;
        EXPECT_EQ(controller.getSDKPluginTagValue(), c.value) << c.flags;
    }
    fs::remove("config.xml");
    CIEController controller;
    EXPECT_EQ(controller.getSDKPluginTagValue(), "false");
    write("config.xml", "not xml at all");
    EXPECT_EQ(controller.getSDKPluginTagValue(), "false");
}

// One record comes from each Device entry, in document order. The middle entry lacks subVendorID,
// so it becomes a non-PCI record and its three ids are not stored.
TEST_F(SdkPath, RecordsAreBuiltFromThePackageEntries)
{
    package(std::string(kPciEntry) +
                "<Device componentID=\"113002\"><Display><![CDATA[Three Ids]]></Display>"
                "<PCIInfo deviceID=\"1\" subDeviceID=\"2\" vendorID=\"3\"/></Device>" +
                kBackplaneEntry,
            "FRMW");
    CIEController controller;
    std::vector<CDeviceInfo *> made = controller.populateDeviceVecForSDK();
    // The new records belong to the caller. They are handed to the fixture before the first
    // assertion, so a failing ASSERT cannot leak them.
    owned_.insert(owned_.end(), made.begin(), made.end());
    ASSERT_EQ(made.size(), 3u);

    CDeviceInfo &pci = *made[0];
    EXPECT_EQ(pci.getDeviceType(), CDeviceInfo::DEVICE_TYPE_PCI);
    EXPECT_EQ(pci.getComponentID(), "113001");
    EXPECT_EQ(pci.getPCIInfo().componentID, "113001");
    EXPECT_EQ(pci.getPCIInfo().deviceID, "00A0");
    EXPECT_EQ(pci.getPCIInfo().display, "Storage Controller");
    EXPECT_EQ(pci.getDisplay(), "Storage Controller");
    EXPECT_EQ(pci.getDeviceName(), "Storage Controller");

    CDeviceInfo &three = *made[1];
    EXPECT_EQ(three.getDeviceType(), CDeviceInfo::DEVICE_TYPE_NON_PCI);
    EXPECT_EQ(three.getPCIInfo().deviceID, "");
    EXPECT_EQ(three.getDisplay(), "Three Ids");

    CDeviceInfo &backplane = *made[2];
    EXPECT_EQ(backplane.getDeviceType(), CDeviceInfo::DEVICE_TYPE_NON_PCI);
    EXPECT_EQ(backplane.getComponentID(), "112968");
    EXPECT_EQ(backplane.getDisplay(), "Drive Backplane");
    EXPECT_EQ(backplane.getDeviceName(), "Drive Backplane");

    // The entries give no installed version or status, so every record starts with version "0.0.0"
    // and status 0, and takes its type from the package.
    for (CDeviceInfo *d : made) {
        EXPECT_EQ(d->getVersion(), "0.0.0");
        EXPECT_EQ(d->getStatus(), 0);
        EXPECT_EQ(d->getComponentType(), "FRMW");
    }
}

// Runs the flag, the filter and the record building together. Record 999 is not in the package, so
// the entry 112968 is added behind it; a list that already has 112968 gains nothing.
TEST_F(SdkPath, AppendsOnlyWhenNoSupportedDeviceWasFound)
{
    package(kBackplaneEntry);
    config("<SDK_PLUGIN value=\"true\"/>");
    CIEController controller;

    std::vector<CDeviceInfo *> unsupported = {record("999")};
    controller.checkAndUpdateCompForSDKPlugin(unsupported);
    ASSERT_EQ(unsupported.size(), 2u);
    // The unsupported record is still in front, so the check for supported devices does not thin
    // out the caller's list.
    EXPECT_EQ(unsupported[0]->getComponentID(), "999");
    EXPECT_EQ(unsupported[1]->getComponentID(), "112968");
    // Only the appended record is added here, as record() has already entered the first one in
    // owned_.
    owned_.push_back(unsupported[1]);

    std::vector<CDeviceInfo *> supported = {record("112968")};
    controller.checkAndUpdateCompForSDKPlugin(supported);
    EXPECT_EQ(supported.size(), 1u);

    // The same controller sees the new value, so the flag is read again at each call. "True" is
    // not the exact text "true", and an empty list therefore stays empty.
    config("<SDK_PLUGIN value=\"True\"/>");
    std::vector<CDeviceInfo *> none;
    controller.checkAndUpdateCompForSDKPlugin(none);
    EXPECT_TRUE(none.empty());
}

using RollbackFlag = ControllerInFolder;

// The attribute value is compared as it stands, without trimming or a change of case. Text inside
// the element does not count, and a missing element or file means no rollback.
TEST_F(RollbackFlag, OnlyTheExactValueTrueAsksForStaging)
{
    struct Case {
        const char *flags;
        bool supported;
    } cases[] = {
        {"<ROLLBACK_REQUIRED_INBAND value=\"true\"/>", true},
        {"<ROLLBACK_REQUIRED_INBAND value=\"TRUE\"/>", false},
        {"<ROLLBACK_REQUIRED_INBAND value=\" true\"/>", false},
        {"<ROLLBACK_REQUIRED_INBAND value=\"\"/>", false},
        {"<ROLLBACK_REQUIRED_INBAND>true</ROLLBACK_REQUIRED_INBAND>", false},
        {"<ROLLBACK_REQUIRED_INBAND value=\"false\"/>", false},
        {"", false},
    };
    for (const auto &c : cases) {
        config(c.flags);
        CIEController controller;
        EXPECT_EQ(controller.isCmpRollbackSupported(), c.supported) << c.flags;
    }
    fs::remove("config.xml");
    CIEController controller;
    EXPECT_FALSE(controller.isCmpRollbackSupported());
}

namespace {

// No controller here: the IPMI library reports that it cannot start, and
// no driver module is ever looked for or loaded.
class NoControllerLibrary final : public ZLQIPMIInterfaceImpl {
public:
    using ZLQIPMIInterfaceImpl::Initialize;
    int Initialize(const _ZLQIPMIConfiguration *) override { return 1; }
};

} // namespace

// The failed start must come back as a return value and not as an exception, and the later request
// to stage must then refuse with -1.
TEST_F(RollbackFlag, UnavailableStagingReportsItsErrorAndStagesNothing)
{
    // The factory is a process-wide setting, so it is put back at the end for tests that follow.
    // The inner block destroys the controller while this factory is still in place.
    SetIPMILibraryFactory([] { return new NoControllerLibrary(); });
    {
        CIEController controller;
        // The staging object cannot be made ready: its constructor throws
        // the library error (46), which comes back as the result.
        EXPECT_EQ(controller.IntializeTORQWrapper(), 46);
        EXPECT_EQ(controller.stageCmpRollBack(), -1);
    }
    SetIPMILibraryFactory({});
}
