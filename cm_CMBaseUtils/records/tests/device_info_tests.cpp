/*
 * Checks CDeviceInfo as a plain value: what a new record holds, how its setters convert or replace
 * their input, what copies share, and which fields each comparison looks at. The tests that read
 * log text first create a TempFolder, then reset the CLogger singleton and initialize it with a
 * file name, and only then call the setters whose lines they search for. Application entries are
 * handed over as raw pointers that the record owns from then on, so the tests delete records but
 * not entries.
 */
#include <gtest/gtest.h>

#include <vector>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/DeviceInfo.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::TempFolder;

TEST(DeviceRecord, ConstructorDefaults)
{
    CDeviceInfo d;
    // Status starts at -1 while the other numbers compared with a literal here start at 0, so zero
    // is not the unset mark for it.
    EXPECT_EQ(-1, d.getStatus());
    EXPECT_EQ(CDeviceInfo::DEPENDENCY_HARD, d.getDependencyType());
    EXPECT_EQ(0, d.getDeviceType());
    EXPECT_EQ(0, d.getParentDeviceType());
    EXPECT_EQ(0, d.getUpdateStatus());
    EXPECT_EQ(0, d.getMessageID());
    EXPECT_FALSE(d.getRebootRequired());
    EXPECT_FALSE(d.getColdPowerCycleRequired());
    EXPECT_EQ(nullptr, d.getDeviceHandle());
    _BDFInfo bdf = d.getBDFInfo();
    EXPECT_EQ(0, bdf.segment);
    EXPECT_EQ(0, bdf.busNumber);
    EXPECT_EQ(0, bdf.deviceNumber);
    EXPECT_EQ(0, bdf.functionNumber);
    EXPECT_EQ(0u, d.getDeviceUdpateID());
    EXPECT_EQ(0, d.getDeviceSpecificID());
    EXPECT_EQ(0, d.getBus());
    EXPECT_EQ(0, d.get_DeviceBus());
    EXPECT_EQ(0, d.get_DeviceBusFunction());
    // Deducing a braced list needs one element type, so a getter added here must return the same
    // type as the rest.
    for (const std::string &text :
         {d.getReleaseID(), d.getComponentID(), d.getParentComponentID(), d.getComponentType(), d.getDeviceName(),
          d.getVersion(), d.getDependencyContext(), d.getErrorMsg(), d.getDisplay(), d.getDetail(),
          d.getCurrentVersion(), d.getEnumId(), d.getDeviceIdentifier(), d.getFQDDInfo()})
        EXPECT_TRUE(text.empty());
    SPCIInfo pci = d.getPCIInfo();
    EXPECT_TRUE(pci.componentID.empty() && pci.deviceID.empty() && pci.subDeviceID.empty() &&
                pci.vendorID.empty() && pci.subVendorID.empty() && pci.display.empty());
    EXPECT_TRUE(d.getDepenendencyPlatforms().empty());
    EXPECT_TRUE(d.getParentPCIInfo().empty());
    EXPECT_TRUE(d.getDependencyOS().empty());
    // This pointer and the one from getSystemInfo() are dereferenced on a record nothing was set
    // on, so neither may be null.
    EXPECT_TRUE(d.getApplicationInfo()->empty());
    KRVCSystemInfo *system = d.getSystemInfo();
    EXPECT_TRUE(system->text1.empty() && system->text4.empty());
}

TEST(DeviceRecord, PciIdentifiersFromNumbers)
{
    TempFolder folder;
    CLogger::GetInstance()->ResetForTests();
    ASSERT_FALSE(CLogger::GetInstance()->Initialize("pci.log"));
    CDeviceInfo d;
    // These two texts are set first so that the loop can show the numeric overload clearing them:
    // it replaces the whole SPCIInfo, not just the four ids.
    SPCIInfo before;
    before.componentID = "77";
    before.display = "old";
    d.setPCIInfo(before);

    // Ids become lower-case hex without padding or prefix: 0x00A0 gives "a0", 0 gives "0", and
    // 0xFFFFFFFF keeps all 32 bits as "ffffffff".
    struct Case {
        unsigned device, subDevice, vendor, subVendor;
        const char *deviceText, *subDeviceText, *vendorText, *subVendorText;
    } cases[] = {
        {0x97, 0x1F53, 0xF00D, 0x1, "97", "1f53", "f00d", "1"},
        {0x0, 0x00A0, 0xFFFFFFFF, 0x10, "0", "a0", "ffffffff", "10"},
    };
    for (const Case &c : cases) {
        d.setPCIInfo(c.device, c.subDevice, c.vendor, c.subVendor);
        SPCIInfo pci = d.getPCIInfo();
        EXPECT_EQ(c.deviceText, pci.deviceID);
        EXPECT_EQ(c.subDeviceText, pci.subDeviceID);
        EXPECT_EQ(c.vendorText, pci.vendorID);
        EXPECT_EQ(c.subVendorText, pci.subVendorID);
        EXPECT_TRUE(pci.componentID.empty());
        EXPECT_TRUE(pci.display.empty());
    }
    std::string log = readFile("pci.log");
    std::string::size_type first = log.find("CDeviceInfo::setPCIInfo() Device id  97\n");
    ASSERT_NE(std::string::npos, first);
    EXPECT_LT(first, log.find("CDeviceInfo::setPCIInfo() SubDevice id  1f53\n"));
    EXPECT_LT(log.find("CDeviceInfo::setPCIInfo() SubDevice id  1f53\n"),
              log.find("CDeviceInfo::setPCIInfo() Vendor id  f00d\n"));
    // The line end in the search text matters: the second case logs "10" for the same id, which a
    // search for a bare "1" would also match.
    EXPECT_NE(std::string::npos, log.find("CDeviceInfo::setPCIInfo() SubVendor id  1\n"));
}

TEST(DeviceRecord, BdfInfoLogsBusDeviceFunctionButNotSegment)
{
    TempFolder folder;
    CLogger::GetInstance()->ResetForTests();
    ASSERT_FALSE(CLogger::GetInstance()->Initialize("bdf.log"));
    CDeviceInfo d;
    // The segment is the last argument, after bus, device and function.
    d.setBDFInfo(3, 0, 1, 0x1234);
    _BDFInfo bdf = d.getBDFInfo();
    EXPECT_EQ(0x1234, bdf.segment);
    EXPECT_EQ(3, bdf.busNumber);
    EXPECT_EQ(0, bdf.deviceNumber);
    EXPECT_EQ(1, bdf.functionNumber);
    std::string log = readFile("bdf.log");
    EXPECT_NE(std::string::npos, log.find("CDeviceInfo::setBDFInfo() Bus Number is  3\n"));
    EXPECT_NE(std::string::npos, log.find("CDeviceInfo::setBDFInfo() Device Number is  0\n"));
    EXPECT_NE(std::string::npos, log.find("CDeviceInfo::setBDFInfo() Function Number is  1\n"));
    // 0x1234 is 4660 in decimal, so the absence of that text shows that the segment was not logged
    // as a decimal number.
    EXPECT_EQ(std::string::npos, log.find("4660"));
}

namespace {
// Makes a heap entry whose text1 tells it apart from others. The record it is passed to takes
// ownership, so the caller must not delete it or give it to a second record.
CDeviceApplicationInfo *application(const char *tag)
{
    CDeviceApplicationInfo *entry = new CDeviceApplicationInfo();
    entry->text1 = tag;
    entry->text2 = "b";
    entry->text3 = "c";
    entry->text4 = "d";
    return entry;
}
} // namespace

// Run under AddressSanitizer this also proves every entry is deleted once.
TEST(DeviceRecord, CopiesOwnTheirApplicationEntries)
{
    // Both records live on the heap so that the original can be destroyed while the copy is still
    // in use.
    CDeviceInfo *original = new CDeviceInfo();
    original->setComponentID("112968");
    original->setApplicationInfo(application("first"));
    // A null entry is dropped, not stored: three calls leave two entries.
    original->setApplicationInfo(nullptr);
    original->setApplicationInfo(application("second"));
    ASSERT_EQ(2u, original->getApplicationInfo()->size());

    CDeviceInfo *copy = new CDeviceInfo(*original);
    ASSERT_EQ(2u, copy->getApplicationInfo()->size());
    for (std::size_t i = 0; i < 2; ++i) {
        CDeviceApplicationInfo *mine = (*original->getApplicationInfo())[i];
        CDeviceApplicationInfo *theirs = (*copy->getApplicationInfo())[i];
        EXPECT_NE(mine, theirs);
        EXPECT_EQ(mine->text1, theirs->text1);
        EXPECT_EQ(mine->text4, theirs->text4);
    }
    EXPECT_EQ("112968", copy->getComponentID());

    CDeviceInfo assigned;
    // The target already owns an entry, so assignment has to release it and end with the source's
    // two entries, not three.
    assigned.setApplicationInfo(application("replaced"));
    assigned = *original;
    ASSERT_EQ(2u, assigned.getApplicationInfo()->size());
    EXPECT_EQ("first", (*assigned.getApplicationInfo())[0]->text1);
    // Self-assignment must not delete the entries before they have been copied.
    assigned = assigned;
    EXPECT_EQ(2u, assigned.getApplicationInfo()->size());

    // operator== works on a copy; the original's entries stay intact.
    EXPECT_TRUE(*original == *copy);
    EXPECT_EQ("second", (*original->getApplicationInfo())[1]->text1);

    // With the original gone, reading the copy's entry would touch freed memory if the two records
    // shared pointers.
    delete original;
    EXPECT_EQ("second", (*copy->getApplicationInfo())[1]->text1);
    delete copy;
}

TEST(DeviceRecord, DownloadAddressRewritesBackslashes)
{
    CDeviceInfo d;
    // With no path set, the getter returns the bare base address. It ends in a slash, so a
    // relative path can be appended directly.
    std::string base = d.getFilePath();
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(0u, base.find("https://"));
    EXPECT_EQ('/', base.back());
    d.setFilePath("drivers\\tools\\x.bin");
    EXPECT_EQ(base + "drivers/tools/x.bin", d.getFilePath());
    // A second call must give the same text, which shows that reading does not add the base to the
    // stored path again.
    EXPECT_EQ(base + "drivers/tools/x.bin", d.getFilePath());
}

TEST(DeviceRecord, SystemInfoIsCopiedIn)
{
    CDeviceInfo d;
    KRVCSystemInfo info{"a", "b", "c", "d"};
    d.setSystemInfo(&info);
    // The caller's struct is changed after the call; the record still reads "a" because it holds
    // its own copy.
    info.text1 = "changed";
    EXPECT_EQ("a", d.getSystemInfo()->text1);
    EXPECT_EQ("d", d.getSystemInfo()->text4);
}

TEST(DeviceRecord, Comparisons)
{
    auto base = [] {
        CDeviceInfo d;
        d.setComponentType("FRMW");
        d.setComponentID("100");
        d.setVersion("1.0");
        // The SPCIInfo order is component, device, subdevice, vendor, subvendor, display.
        d.setPCIInfo(SPCIInfo{"", "a0", "1f53", "f00d", "1", "disp"});
        return d;
    };
    // One row per changed field, with the expected results of operator==, checkForEquality and
    // checkForEqualityMIC in that order. Display and dependency type matter to operator== alone;
    // enumId, FQDD and bus to checkForEquality alone. The MIC check accepts an empty version on
    // one side but not "1.00" against "1.0". Ids are compared as exact text, so "F00D" differs
    // from "f00d" in all three.
    struct Case {
        const char *what;
        void (*change)(CDeviceInfo &);
        bool equal, equality, mic;
    } cases[] = {
        {"identical", [](CDeviceInfo &) {}, true, true, true},
        {"pci display", [](CDeviceInfo &d) { SPCIInfo p = d.getPCIInfo(); p.display = "x"; d.setPCIInfo(p); }, true,
         true, true},
        {"releaseID", [](CDeviceInfo &d) { d.setReleaseID("r"); }, true, true, true},
        {"empty version", [](CDeviceInfo &d) { d.setVersion(""); }, false, false, true},
        {"version 1.00", [](CDeviceInfo &d) { d.setVersion("1.00"); }, false, false, false},
        {"display", [](CDeviceInfo &d) { d.setDisplay("other"); }, false, true, true},
        {"enumId", [](CDeviceInfo &d) { d.setEnumId("E"); }, true, false, true},
        {"FQDD", [](CDeviceInfo &d) { d.setFQDDInfo("F"); }, true, false, true},
        {"bus", [](CDeviceInfo &d) { d.setBDFInfo(1, 0, 0, 0); }, true, false, true},
        {"segment", [](CDeviceInfo &d) { d.setBDFInfo(0, 0, 0, 9); }, true, true, true},
        {"dependency type", [](CDeviceInfo &d) { d.setDependencyType(CDeviceInfo::DEPENDENCY_SOFT); }, false, true,
         true},
        {"componentID case", [](CDeviceInfo &d) { d.setComponentID("100 "); }, false, false, false},
        {"vendor", [](CDeviceInfo &d) { SPCIInfo p = d.getPCIInfo(); p.vendorID = "F00D"; d.setPCIInfo(p); }, false,
         false, false},
    };
    // Both records are rebuilt for each row and only the right one is changed, so rows cannot
    // affect each other.
    for (const Case &c : cases) {
        CDeviceInfo left = base();
        CDeviceInfo right = base();
        c.change(right);
        EXPECT_EQ(c.equal, left == right) << c.what;
        EXPECT_EQ(c.equality, left.checkForEquality(&right)) << c.what;
        EXPECT_EQ(c.mic, left.checkForEqualityMIC(&right)) << c.what;
    }
}
