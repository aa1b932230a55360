// The SMBIOS reader, smbios_inv.xml and the manufacturer name on generated
// fixture roots: firmware files, a physical-memory image, the ESXi device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cm_CMBaseUtils/xmlguard/XmlGuard.h"
#include "identity/smbios/smbios_information.h"
#include "identity/smbios/smbios_inventory.h"
#include "testing/smbios/smbios_fixture.h"
#include "testing/support/own_process.h"
#include "testing/support/scratch_folder.h"

namespace fs = std::filesystem;
using namespace smbiosfix;

namespace {

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// The blank after each equals sign and the one before the closing bracket belong to the format,
// since the tests compare the file byte for byte.
const std::string kMainDocument =
    kDeclaration +
    "<SMBIOSInventory BiosVersion= \"2.19.1\" SystemId= \"0x0C66\" ServiceTag= \"ABC1234\" ProductName= \"Model Q7\" "
    "VendorName= \"Corvane Inc.\" OEMName= \"Corvane System\" ></SMBIOSInventory>\n";
const std::string kEmptyDocument = kDeclaration + "<SMBIOSInventory ></SMBIOSInventory>\n";

std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes over a C string that the caller must release with free, and copies it before doing so.
// Null becomes nullopt, so "no name" stays distinct from an empty name.
std::optional<std::string> Take(char *text)
{
    if (text == nullptr)
        return std::nullopt;
    std::string value(text);
    std::free(text);
    return value;
}

// A type 1 structure. The first four formatted bytes are string numbers, counted from 1:
// manufacturer, product, version and serial. The rest is padded with zeros to 21 bytes, which with
// the 4-byte header makes a structure of 25.
Structure System(const std::string &manufacturer, const std::string &product, const std::string &serial)
{
    Bytes formatted{1, 2, 3, 4};
    formatted.resize(21, 0);
    return Structure{1, formatted, {manufacturer, product, "Not Specified", serial}, 0};
}

// Runs each test in its own working folder (smbios_inv.xml and the debug log
// are written there) with a fresh fixture root.
class SmbiosTest : public ::testing::Test {
protected:
    // Writes the document into the working folder and reads it back. A result of 1 is expected
    // even when no table can be found; the document then has no attributes.
    std::string Document()
    {
        EXPECT_EQ(getsmbiosinventory(root.path()), 1);
        return ReadText("smbios_inv.xml");
    }
    void UseTable(const std::vector<Structure> &structures)
    {
        // The 0x1000 is a maximum size and may exceed the table, which is read from the file next
        // to the entry point.
        root.WriteFirmwareFiles(EntryPoint3(0x1000, 0x7F000), Table(structures));
    }
    // Turns on the shared debug log; the first reader of the process opens
    // it, and once closed it stays closed for the process.
    void EnableDebugLog() { std::ofstream("zelpdebuglog").close(); }
    // False when an earlier test of this process already used up the log (a
    // whole-program run); the cases that read it are OWN_PROCESS ones, which
    // ctest runs in a process of their own in every build.
    static bool DebugLogOpened() { return fs::exists("baseutils.log"); }
    std::string DebugLog() { return ReadText("baseutils.log"); }

    // Declared before root, so the working folder is entered before the fixture is built and left
    // only after the fixture is gone.
    testsupport::WorkingFolder work{"smbios-work-"};
    Root root;
};

using smbios_inventory = SmbiosTest;
using smbios_entry_point = SmbiosTest;
using smbios_reader = SmbiosTest;
using smbios_queries = SmbiosTest;

// ---------------------------------------------------------------------------
// smbios_inv.xml and the manufacturer name

TEST_F(smbios_inventory, MainFixtureGivesTheDocumentByteForByte)
{
    UseTable(MainStructures());
    EXPECT_EQ(Document(), kMainDocument);
    EXPECT_EQ(Document(), kMainDocument); // written again, same content
    // The structure says "Corvane Inc."; this call gives the short form, while VendorName in the
    // document keeps the full one.
    EXPECT_EQ(Take(get_manufacturer_name(root.path())), "Corvane");
}

// A structure 208 is used first and gives upper-case digits. Without it the byte at 0xFE845 is
// tried, then the word at 0xFE840, in lower case: AB 00 is read low byte first and gives 0x00ab.
// Neither 0 nor FE in the byte counts as an ID. All of this needs the OEM string "Corvane System"
// exactly; one trailing blank, as in the last case, leaves the ID out.
TEST_F(smbios_inventory, SystemIdForms)
{
    struct Case {
        const char *what;
        std::vector<Structure> structures;
        std::optional<std::pair<std::uint32_t, Bytes>> memory;
        const char *expected; // "" when left out
    } cases[] = {
        {"one byte", Replace(MainStructures(), 208, {SystemIdStructure(0x2C)}), std::nullopt, "0x2C"},
        {"one byte, padded", Replace(MainStructures(), 208, {SystemIdStructure(0x0A)}), std::nullopt, "0x0A"},
        {"two bytes", MainStructures(), std::nullopt, "0x0C66"},
        {"no 208: memory byte", Replace(MainStructures(), 208, {}), std::pair{0xFE845u, Bytes{0x5D}}, "0x5d"},
        {"no 208: memory word", Replace(MainStructures(), 208, {}), std::pair{0xFE840u, Bytes{0xAB, 0, 0, 0, 0, 0}},
         "0x00ab"},
        {"no 208: memory empty", Replace(MainStructures(), 208, {}), std::pair{0xFE840u, Bytes{0, 0, 0, 0, 0, 0xFE}},
         ""},
        {"no 208, no memory", Replace(MainStructures(), 208, {}), std::nullopt, ""},
        {"no OEM strings", Replace(MainStructures(), 11, {}), std::nullopt, ""},
        {"other maker", Replace(MainStructures(), 11, {Structure{11, {1}, {"Corvane System "}, 0}}), std::nullopt, ""},
    };
    for (const Case &c : cases) {
        // A fresh root for each case, so that memory poked for one cannot answer for the next.
        Root r;
        r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), Table(c.structures));
        if (c.memory)
            r.PokeMemory(c.memory->first, c.memory->second);
        CSMBIOSInventory reader(r.path());
        ASSERT_TRUE(reader.LoadBIOSTable()) << c.what;
        EXPECT_EQ(reader.GetSystemID(), c.expected) << c.what;
    }
    UseTable(Replace(MainStructures(), 208, {SystemIdStructure(0x2C)}));
    EXPECT_NE(Document().find(" SystemId= \"0x2C\" "), std::string::npos);
    // Without the OEM strings two attributes disappear: OEMName itself and SystemId, although
    // structure 208 is still in the table.
    UseTable(Replace(MainStructures(), 11, {}));
    EXPECT_EQ(Document(), kDeclaration +
                              "<SMBIOSInventory BiosVersion= \"2.19.1\" ServiceTag= \"ABC1234\" ProductName= "
                              "\"Model Q7\" VendorName= \"Corvane Inc.\" ></SMBIOSInventory>\n");
}

TEST_F(smbios_inventory, WithoutSmbiosTheElementHasNoAttributes)
{
    EXPECT_EQ(Document(), kEmptyDocument);
    // The name is null here and not an empty text, so callers have to test the pointer.
    EXPECT_EQ(Take(get_manufacturer_name(root.path())), std::nullopt);
}

TEST_F(smbios_inventory, EmptyValuesAreLeftOutAndOthersEscaped)
{
    // The first byte picks string 1 as the vendor. String number 0 means that the structure has no
    // such string, so BiosVersion is left out.
    Structure bios{0, {1, 0, 0, 0xF0}, {"Tessaro & Sons"}, 0}; // version string number 0
    UseTable({bios, System("A&B <\"C\">", "Q'7", "")});
    EXPECT_EQ(Document(), kDeclaration +
                              "<SMBIOSInventory ProductName= \"Q&apos;7\" VendorName= \"Tessaro &amp; Sons\" "
                              "></SMBIOSInventory>\n");
    // The name is handed out raw. Escaping belongs to the document only.
    EXPECT_EQ(Take(get_manufacturer_name(root.path())), "A&B <\"C\">");
}

// Strings from firmware may hold anything: control characters and bytes that
// are no UTF-8 become U+FFFD, so the document always parses and every
// readable value, the system ID first, stays.
TEST_F(smbios_inventory, StringsThatAreNoTextStillGiveAReadableDocument)
{
    // The three UTF-8 bytes of U+FFFD.
    const std::string R = "\xEF\xBF\xBD";
    // The Q ends the hex escape before it. A hex digit in that place would be taken into the
    // escape and change the byte.
    std::vector<Structure> structures = Replace(MainStructures(), 1, {System("Corvane Inc.", "Model\x01Q7", "SN\xE9")});
    Structure bios{0, {1, 2, 0, 0xF0}, {"Tessaro\x80", "2.19\xFF.1\t"}, 0};
    structures = Replace(structures, 0, {bios});
    UseTable(structures);
    const std::string document = Document();
    // The tab is a legal XML character and survives as a reference, while 01 is not and is
    // replaced just like the stray bytes 80, E9 and FF.
    EXPECT_EQ(document, kDeclaration + "<SMBIOSInventory BiosVersion= \"2.19" + R + ".1&#x9;\" SystemId= \"0x0C66\" " +
                            "ServiceTag= \"SN" + R + "\" ProductName= \"Model" + R + "Q7\" VendorName= \"Tessaro" + R +
                            "\" OEMName= \"Corvane System\" ></SMBIOSInventory>\n");
    xmlguard::DocumentPtr parsed = xmlguard::parse_document(document, "smbios_inv.xml", 0);
    ASSERT_NE(parsed, nullptr);
    // xmlGetProp returns a copy that belongs to the caller, hence the xmlFree below.
    xmlChar *id = xmlGetProp(xmlDocGetRootElement(parsed.get()), reinterpret_cast<const xmlChar *>("SystemId"));
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(id), "0x0C66");
    xmlFree(id);
}

// The comparison is exact: another case or a trailing blank keeps the name whole. An empty name
// comes back as null.
TEST_F(smbios_inventory, OnlyTheMakersExactFullNameIsShortened)
{
    struct Case {
        const char *manufacturer;
        std::optional<std::string> expected;
    } cases[] = {
        {"Corvane Inc.", "Corvane"},
        {"Corvane Inc. ", "Corvane Inc. "},
        {"CORVANE INC.", "CORVANE INC."},
        {"Acme", "Acme"},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        Root r;
        r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), Table({System(c.manufacturer, "X", "Y")}));
        EXPECT_EQ(Take(get_manufacturer_name(r.path())), c.expected) << c.manufacturer;
    }
}

TEST_F(smbios_inventory, ThisMachineWithoutTablesGivesTheEmptyDocument)
{
    // This test uses the real paths, without a fixture root. If one of the sources is readable,
    // the machine may have tables and the empty document could not be expected.
    for (const char *source : {"/sys/firmware/dmi/tables/smbios_entry_point", "/dev/mem", "/dev/char/mem/smbios"})
        if (::access(source, R_OK) == 0)
            GTEST_SKIP() << source << " is readable here";
    EXPECT_EQ(getsmbiosinventory(), 1);
    EXPECT_EQ(ReadText("smbios_inv.xml"), kEmptyDocument);
    EXPECT_EQ(Take(get_manufacturer_name()), std::nullopt);
}

TEST_F(smbios_inventory, DebugLogFollowsTheMarker)
{
    // The marker has to be in the working folder before the first reader is made, because that
    // reader decides whether the log is opened.
    EnableDebugLog();
    UseTable(MainStructures());
    EXPECT_EQ(Document(), kMainDocument);
    // Asked only after the document was written, since it is the reader inside that call that
    // creates the log.
    if (!DebugLogOpened())
        GTEST_SKIP() << testsupport::kNeedsOwnProcess << ": the debug log was closed earlier in this process";
    const std::string text = DebugLog();
    for (const char *line :
         {" ------- Entered getsmbiosinventory ------------------", "Entered FetchRawBIOSTable",
          "Requested Data Found: 2.19.1", "Exiting GetSystemID", "CSMBIOSInventory::Terminate() - close baseutils.log"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // After the reader closed the shared log nothing more is written.
    const auto size = fs::file_size("baseutils.log");
    EXPECT_EQ(Take(get_manufacturer_name(root.path())), "Corvane");
    EXPECT_EQ(fs::file_size("baseutils.log"), size);
}

// ---------------------------------------------------------------------------
// Entry points and table sources

TEST_F(smbios_entry_point, SourcesAndValidation)
{
    const Bytes table = Table(MainStructures());
    // Same maker but another product name, so the product that comes back tells which source was
    // used.
    const Bytes memoryTable = Table({System("Corvane Inc.", "From memory", "M1")});
    Bytes brokenAnchor = EntryPoint2(0x100, 0);
    brokenAnchor[0x14] = 'X'; // "_DMI_" becomes "_DMX_", checksums made good again
    brokenAnchor[0x15] = 0;
    {
        // Both checksums are repaired so that only the anchor is wrong. The inner one, at 0x15
        // over bytes 0x10 to 0x1E, comes first because its byte also counts in the outer sum at 4.
        // A sum that is already a multiple of 256 gives 0x100, which the cast turns into 0.
        unsigned sum = 0;
        for (int i = 0x10; i < 0x1F; ++i)
            sum += brokenAnchor[i];
        brokenAnchor[0x15] = std::uint8_t(0x100 - (sum & 0xFF));
        brokenAnchor[4] = 0;
        sum = 0;
        for (std::uint8_t b : brokenAnchor)
            sum += b;
        brokenAnchor[4] = std::uint8_t(0x100 - (sum & 0xFF));
    }
    Bytes badSum = EntryPoint3(0x1000, 0);
    // Flips one bit of the checksum byte, so the sum over the entry point is no longer zero.
    badSum[5] ^= 1;

    // What the physical-memory image holds in a case. Every state but Good must make the load fail
    // unless another source answers.
    enum Memory { None, Good, NoAnchor, BadChecksum, AnchorAtWindowEnd };
    struct Case {
        const char *what;
        std::optional<Bytes> entryPoint;
        Memory memory;
        bool esxi;
        const char *product; // "" when the load fails
    } cases[] = {
        {"_SM3_ point", EntryPoint3(0x1000, 0), Good, false, "Model Q7"},
        {"_SM_ point with _DMI_", EntryPoint2(0x100, 0), Good, false, "Model Q7"},
        {"_SM_ point without _DMI_", brokenAnchor, Good, false, "From memory"},
        {"checksum off", badSum, Good, false, "From memory"},
        {"no files", std::nullopt, Good, false, "From memory"},
        {"memory without anchor", std::nullopt, NoAnchor, false, ""},
        {"memory with a bad checksum", std::nullopt, BadChecksum, false, ""},
        {"anchor too close to the window end", std::nullopt, AnchorAtWindowEnd, false, ""},
        {"ESXi device", std::nullopt, None, true, "From memory"},
        {"nothing at all", std::nullopt, None, false, ""},
    };
    for (const Case &c : cases) {
        Root r;
        if (c.entryPoint)
            r.WriteFirmwareFiles(*c.entryPoint, table);
        // Describes the table at the address where it is placed below. This one point serves both
        // the memory image and the ESXi device.
        const Bytes ep = EntryPoint2(static_cast<std::uint16_t>(memoryTable.size()), 0xE1230);
        switch (c.memory) {
        case None:
            break;
        case Good:
            r.WriteMemory(ep, 0xF5A10, memoryTable, 0xE1230);
            break;
        case NoAnchor:
            r.PokeMemory(0xF5A14, ep); // not on an 8-byte step
            break;
        case BadChecksum: {
            Bytes bad = ep;
            // Byte 0x1E is covered by the inner and the outer checksum, so this single change
            // spoils both.
            bad[0x1E] ^= 0x40;
            r.WriteMemory(bad, 0xF5A10, memoryTable, 0xE1230);
            break;
        }
        case AnchorAtWindowEnd:
            // The address is on an 8-byte step, so the anchor is looked at. Only 8 bytes are left
            // up to 0xFFFFF, though, and the point says it is 0x1F long.
            r.PokeMemory(0xFFFF8, Bytes{'_', 'S', 'M', '_', 0, 0x1F});
            break;
        }
        if (c.esxi)
            r.WriteEsxiDevice(ep, memoryTable);
        CSMBIOSInventory reader(r.path());
        // The same column gives both expectations: an empty product means that the load fails, and
        // a reader without a table returns an empty name.
        EXPECT_EQ(reader.LoadBIOSTable(), *c.product != '\0') << c.what;
        EXPECT_EQ(reader.GetProductName(), c.product) << c.what;
    }
}

// A FIFO at any source path counts as a missing source: the reader never
// waits on it and goes on to the next source.
TEST_F(smbios_entry_point, FifoAtASourcePathIsNeverWaitedOn)
{
    const Bytes table = Table(MainStructures());
    const Bytes memoryTable = Table({System("Corvane Inc.", "From memory", "M1")});
    const Bytes ep = EntryPoint2(static_cast<std::uint16_t>(memoryTable.size()), 0xE1230);
    // The source that is left to answer once the FIFO has been passed over. With Nothing the load
    // has to fail.
    enum Next { Memory, Esxi, Nothing };
    struct Case {
        const char *fifo;
        bool firmwareFiles;
        Next next;
        const char *product;
    } cases[] = {
        {"/sys/firmware/dmi/tables/smbios_entry_point", false, Memory, "From memory"},
        {"/sys/firmware/dmi/tables/DMI", true, Memory, "From memory"},
        {"/dev/mem", false, Esxi, "From memory"},
        {"/dev/mem", false, Nothing, ""},
        {"/dev/char/mem/smbios", false, Nothing, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fifo);
        Root r;
        // For the DMI case the entry point is good and only the table is a FIFO. The reader must
        // then drop the pair and go on to memory.
        if (c.firmwareFiles)
            r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), table);
        if (c.next == Memory)
            r.WriteMemory(ep, 0xF5A10, memoryTable, 0xE1230);
        if (c.next == Esxi)
            r.WriteEsxiDevice(ep, memoryTable);
        const std::string fifo = r.path() + c.fifo;
        fs::create_directories(fs::path(fifo).parent_path());
        // WriteFirmwareFiles may already have put a regular file there, and mkfifo fails on an
        // existing name.
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        CSMBIOSInventory reader(r.path());
        EXPECT_EQ(reader.LoadBIOSTable(), *c.product != '\0');
        EXPECT_EQ(reader.GetProductName(), c.product);
    }
}

TEST_F(smbios_entry_point, WindowWithoutAnchorIsLogged)
{
    EnableDebugLog();
    root.PokeMemory(0xF5A14, Bytes{'_', 'S', 'M', '_'}); // not on an 8-byte step
    // Making the reader opens the log, so the question whether it was opened comes after this
    // line.
    CSMBIOSInventory reader(root.path());
    if (!DebugLogOpened())
        GTEST_SKIP() << testsupport::kNeedsOwnProcess << ": the debug log was closed earlier in this process";
    EXPECT_FALSE(reader.LoadBIOSTable());
    const std::string text = DebugLog();
    EXPECT_NE(text.find("Found Linux System"), std::string::npos);
    EXPECT_NE(text.find("No Entry Point Structure Found"), std::string::npos);
}

TEST_F(smbios_entry_point, ValidationRules)
{
    const Bytes sm3 = EntryPoint3(0x1000, 0);
    const Bytes sm2 = EntryPoint2(0x100, 0);
    EXPECT_TRUE(CSMBIOSInventory::ValidateEntryPoint(sm3.data(), sm3.size()));
    EXPECT_TRUE(CSMBIOSInventory::ValidateEntryPoint(sm2.data(), sm2.size()));
    // Null with length 0 passes, so a true result alone does not prove that there is an entry
    // point.
    EXPECT_TRUE(CSMBIOSInventory::ValidateEntryPoint(nullptr, 0));
    // A short "_SM_" point is checked in a zero-filled copy.
    const Bytes shortPoint{'_', 'S', 'M', '_', 0x54};
    EXPECT_FALSE(CSMBIOSInventory::ValidateEntryPoint(shortPoint.data(), shortPoint.size()));
    // One changed bit in the last bytes is enough to spoil the sum.
    Bytes off = sm2;
    off[0x1D] ^= 1;
    EXPECT_FALSE(CSMBIOSInventory::ValidateEntryPoint(off.data(), off.size()));
    // The function expects a pointer to the inner part, which starts 0x10 bytes into the entry
    // point.
    EXPECT_TRUE(CSMBIOSInventory::ValidateIntermediateAnchor(sm2.data() + 0x10));
    Bytes noAnchor = sm2;
    noAnchor[0x10] = '-'; // the sums stay good: only the anchor is wrong
    // The second byte gains what the first one lost. With '_' as 5F and 'D' as 44 the pair adds up
    // to A3, and 2D + 76 gives A3 again.
    noAnchor[0x11] = static_cast<std::uint8_t>(noAnchor[0x11] + ('_' - '-'));
    EXPECT_FALSE(CSMBIOSInventory::ValidateIntermediateAnchor(noAnchor.data() + 0x10));
}

// ---------------------------------------------------------------------------
// Damaged tables: every read stays inside the table

TEST_F(smbios_reader, DamagedFieldsGiveEmptyTexts)
{
    Structure shortBios{0, {}, {"Vendor", "1.0"}, 0};         // no fields at all
    Structure farString{1, {1, 2, 3, 9}, {"M", "P", "N"}, 0}; // serial is string 9 of 3
    const Bytes farTable = Table({farString});
    Structure short208{208, {0x01, 0x00, 0xFE}, {}, 0}; // FE, then nothing
    struct Case {
        const char *what;
        Bytes table;
        const char *document;
    } cases[] = {
        {"fields beyond the formatted area", Table({shortBios}), "<SMBIOSInventory >"},
        {"string number beyond the set", Table({farString}), "<SMBIOSInventory ProductName= \"P\" >"},
        {"system ID cut short", Table({Structure{11, {1}, {"Corvane System"}, 0}, short208}),
         "<SMBIOSInventory OEMName= \"Corvane System\" >"},
        {"table cut after the first string", Bytes(farTable.begin(), farTable.begin() + 10), "<SMBIOSInventory >"},
    };
    for (const Case &c : cases) {
        root.WriteFirmwareFiles(EntryPoint3(0x1000, 0), c.table);
        EXPECT_EQ(Document(), kDeclaration + c.document + "</SMBIOSInventory>\n") << c.what;
    }
}

// Tries every length from an empty table up to and including the full one. The load succeeds for
// all of them, so it is the queries that have to stop at the end of the data. Their results are
// ignored for the cut tables, where the point is that no read leaves the table; only the full
// length has known texts.
TEST_F(smbios_reader, EveryCutOfTheMainTableIsReadSafely)
{
    const Bytes full = Table(MainStructures());
    for (std::size_t length = 0; length <= full.size(); ++length) {
        Root r;
        r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), Bytes(full.begin(), full.begin() + length));
        CSMBIOSInventory reader(r.path());
        ASSERT_TRUE(reader.LoadBIOSTable());
        const std::string texts = reader.GetBiosVersion() + reader.GetVendorName() + reader.GetProductName() +
                                  reader.GetManufacturerName() + reader.GetSerialNumber() + reader.GetOEMName() +
                                  reader.GetSystemID();
        std::vector<std::string> oem;
        reader.getOEMStringsFromTable(oem, 0);
        reader.findToken(0x5C);
        reader.GetCMOSEqEFIVarData();
        // The numbers are the structure type, the offset of the value and the offset of the string
        // number.
        SMBIOSSlotRequest request{9, 9, 4, {}, 0};
        reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0, 0x0F, 0x10}, request);
        reader.GetDeviceCountMatchingStructNumber(1);
        if (length == full.size()) {
            EXPECT_EQ(texts, "2.19.1Corvane Inc.Model Q7Corvane Inc.ABC1234Corvane System0x0C66");
        }
    }
}

TEST_F(smbios_reader, ArbitraryBytesAreReadSafely)
{
    // A fixed seed gives the same 300 tables on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a few steps.
        return static_cast<std::uint8_t>(state >> 16);
    };
    for (int round = 0; round < 300; ++round) {
        // Tables of 1 to 96 bytes, never empty.
        Bytes table(1 + next() % 96);
        for (auto &b : table)
            b = next() % 4 == 0 ? 0 : next() % 16; // small types, lengths and many zeros
        Root r;
        r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), table);
        CSMBIOSInventory reader(r.path());
        ASSERT_TRUE(reader.LoadBIOSTable());
        for (std::uint8_t type : {0, 1, 2, 3, 11, 208, 212})
            for (std::uint32_t offset : {1u, 4u, 6u, 8u, 200u}) {
                std::string out;
                reader.getDataFromTable(type, offset, 2, out, 0);
            }
        std::vector<std::string> oem;
        reader.getOEMStringsFromTable(oem, 0);
        reader.findToken(0x1234);
        reader.GetDeviceCountMatchingStructNumber(3);
        SMBIOSSlotRequest request{1, 2, 3, {}, 0};
        reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{1, 2, 1, 2}, request);
    }
}

// ---------------------------------------------------------------------------
// Tokens, OEM strings, slots and counts

Structure Tokens(std::initializer_list<std::uint16_t> tokens)
{
    Bytes formatted(8, 0);
    for (std::uint16_t t : tokens)
        formatted.insert(formatted.end(), {std::uint8_t(t & 0xFF), std::uint8_t(t >> 8), 0x00, 0xF0, 0x02});
    return Structure{212, formatted, {}, 0};
}

TEST_F(smbios_queries, TokenStructures)
{
    UseTable(MainStructures());
    {
        CSMBIOSInventory reader(root.path());
        EXPECT_FALSE(reader.findToken(0x5C)); // no table loaded yet
        ASSERT_TRUE(reader.LoadBIOSTable());
        EXPECT_TRUE(reader.findToken(0x5C));
        // 0xFFFF is the mark that ends a token list, so it is not found as a token.
        EXPECT_FALSE(reader.findToken(0xFFFF));
        // The start value shows both steps: 0F AND F0 is 00, and OR 01 makes it 01. Without the
        // AND the result would still be 0F.
        reader.SetTokenFlagValue(0x0F);
        EXPECT_TRUE(reader.GetCMOSEqEFIVarData()); // AND F0, OR 01
        EXPECT_EQ(reader.TokenFlagValue(), 0x01);
    }
    // Fifteen structures with another token, so that the one searched for is in the sixteenth and
    // last one that is looked at.
    std::vector<Structure> sixteen(15, Tokens({1}));
    sixteen.push_back(Tokens({0x42}));
    struct Case {
        const char *what;
        std::vector<Structure> structures;
        std::uint16_t token;
        bool found;
    } cases[] = {
        {"after the end mark", {Tokens({0x11, 0xFFFF, 0x88})}, 0x88, false},
        {"in the next instance", {Tokens({0xFFFF, 0x77}), Tokens({0x12, 0x77})}, 0x77, true},
        {"no token structure", {System("M", "P", "S")}, 0x5C, false},
        {"sixteenth instance", sixteen, 0x42, true},
    };
    // The end mark closes only its own structure: a token behind it is not found there, but the
    // search goes on with the next structure.
    for (const Case &c : cases) {
        Root r;
        r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), Table(c.structures));
        CSMBIOSInventory reader(r.path());
        ASSERT_TRUE(reader.LoadBIOSTable());
        EXPECT_EQ(reader.findToken(c.token), c.found) << c.what;
    }
    // A seventeenth structure is not searched.
    std::vector<Structure> many(16, Tokens({1}));
    many.push_back(Tokens({0x42}));
    Root r;
    r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), Table(many));
    CSMBIOSInventory reader(r.path());
    ASSERT_TRUE(reader.LoadBIOSTable());
    EXPECT_FALSE(reader.findToken(0x42));
    // The search before it failed and this call reports false as well.
    EXPECT_FALSE(reader.GetCMOSEqEFIVarData());
}

TEST_F(smbios_queries, OemStringsAndNvmeRaidMode)
{
    // The count in the structure and the strings that are really there both limit the result: a
    // count of 5 with two strings gives two, and a count of 0 gives none. The mark 26[1] may stand
    // anywhere inside a string.
    struct Case {
        std::vector<std::string> strings;
        std::uint8_t count;
        bool raid;
    } cases[] = {
        {{"Corvane System", "26[1]"}, 2, true},
        {{"Corvane System", "x26[1]y", "z"}, 3, true},
        {{"Corvane System", "26[0]"}, 2, false},
        {{"26[1]"}, 0, false}, // counted strings only
        {{"a", "b"}, 5, false},
    };
    for (const Case &c : cases) {
        Root r;
        r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), Table({Structure{11, {c.count}, c.strings, 0}}));
        CSMBIOSInventory reader(r.path());
        EXPECT_EQ(reader.getNVMERAIDMode(), c.raid); // loads the table itself
        // Starts with an entry to show that strings are added to the list and do not replace it.
        std::vector<std::string> got{"kept"};
        EXPECT_TRUE(reader.getOEMStringsFromTable(got, 0));
        std::vector<std::string> expected{"kept"};
        for (std::size_t i = 0; i < c.count && i < c.strings.size(); ++i)
            expected.push_back(c.strings[i]);
        EXPECT_EQ(got, expected);
        // The last argument picks the instance, counted from 0. There is only one structure 11, so
        // instance 1 does not exist.
        EXPECT_FALSE(reader.getOEMStringsFromTable(got, 1));
    }
    Root none;
    CSMBIOSInventory reader(none.path());
    // With no source to load from, the answer is false.
    EXPECT_FALSE(reader.getNVMERAIDMode());
}

TEST_F(smbios_queries, SlotsCountsAndTheMakersName)
{
    UseTable(MainStructures());
    CSMBIOSInventory reader(root.path());
    ASSERT_TRUE(reader.LoadBIOSTable());
    // Asks a type 9 slot structure for the value at offset 9 and for the string whose number is at
    // offset 4. The match compares the bus at offset 0x0F with 3B and the device and function byte
    // at 0x10 with 00.
    SMBIOSSlotRequest request{9, 9, 4, {}, 0};
    EXPECT_TRUE(reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x00, 0x0F, 0x10}, request));
    EXPECT_EQ(request.value, 3);
    EXPECT_EQ(request.text, "SLOT 3");
    SMBIOSSlotRequest other{9, 9, 4, {}, 0};
    // Same bus, but the device and function byte 08 stands for device 1, function 0, and no slot
    // has it.
    EXPECT_FALSE(reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x08, 0x0F, 0x10}, other));
    SMBIOSSlotRequest outside{9, 0x10, 0x40, {}, 0}; // value and string fields beyond the structure
    EXPECT_FALSE(reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x00, 0x0F, 0x10}, outside));
    // Here it is the match field itself, at offset 0x90, that lies outside the structure.
    EXPECT_FALSE(reader.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x00, 0x0F, 0x90}, outside));

    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(212), 1);
    EXPECT_EQ(reader.GetDeviceCountMatchingStructNumber(7), 0);
    EXPECT_TRUE(reader.IsCorvaneSystem("Corvane System"));
    // The comparison respects case.
    EXPECT_FALSE(reader.IsCorvaneSystem("Corvane system"));

    // Structures after the end-of-table structure are not counted, but the
    // slot lookup walks the whole table.
    Bytes table = Table({Tokens({1})});
    // With false no end-of-table structure is added. The joined table is a token structure, the
    // end mark, a second token structure and the slot, so the count stays at 1 while the slot
    // behind the mark is still found.
    const Bytes more = Table({Tokens({2}), MainStructures()[5]}, false);
    table.insert(table.end(), more.begin(), more.end());
    Root r;
    r.WriteFirmwareFiles(EntryPoint3(0x1000, 0), table);
    CSMBIOSInventory after(r.path());
    ASSERT_TRUE(after.LoadBIOSTable());
    EXPECT_EQ(after.GetDeviceCountMatchingStructNumber(212), 1);
    SMBIOSSlotRequest late{9, 9, 4, {}, 0};
    EXPECT_TRUE(after.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x00, 0x0F, 0x10}, late));
    Root none;
    CSMBIOSInventory empty(none.path());
    // No table was loaded into this reader, so the count is 0 and the lookup fails.
    EXPECT_EQ(empty.GetDeviceCountMatchingStructNumber(212), 0);
    EXPECT_FALSE(empty.GetDataWithMatchingBDF(SMBIOSBDFMatch{0x3B, 0x00, 0x0F, 0x10}, late));
}

} // namespace
