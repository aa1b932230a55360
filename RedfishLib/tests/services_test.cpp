// The service factories, the update-service information, the firmware
// inventory and the system actions against the simulated controllers.
#include "RedfishLib/KRVImplRedfishServiceInfo.h"
#include "RedfishLib/KRVImplRedfishSoftwareInventory.h"
#include "RedfishLib/KRVImplRedfishSystemAction.h"
#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/tests/services_fixture.h"

using namespace redfishtest;

namespace {
// The collection path the simulated controllers name in their stock answers. The inventory tests
// below also pass it straight to the constructor, which skips the factory's lookup through the
// update service.
const std::string kInventory = "/redfish/v1/UpdateService/FirmwareInventory";
}

// Two refusals are told apart by their codes: 0xE00A while the library is not initialised, 0xE00B
// when it is but the connection record or the output pointer is unusable. The first half therefore
// has to run before Open, which calls Initialize.
TEST_F(ServiceTest, FactoriesRefuseBeforeInitialiseAndBadConnections)
{
    // This record gets a host but no authentication method, which alone earns 0xE00B after
    // initialisation. The 0xE00A answers below show that the initialisation check comes first.
    KRVRedfishConnection c;
    c.socketInfo.host = "::1";
    IKRVRedfishSystemInfo *info = nullptr;
    IKRVRedfishSoftwareInventory *inventory = nullptr;
    IKRVRedfishSoftwareUpdate *update = nullptr;
    IKRVRedfishSystemAction *action = nullptr;
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishSystemInfoIF(c, &info), 0xE00Au);
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishInventoryIF(c, &inventory), 0xE00Au);
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishUpdateIF(c, &update), 0xE00Au);
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishSystemActionIF(c, &action), 0xE00Au);

    // The added route serves the firmware version that the end of the test reads back through the
    // created object, so success is proved by a real request and not just by a return code.
    Open(Kind::Tarnex, R"("routes": {"GET /redfish/v1/Managers/Kavlo.Embedded.1": [{"body":
        {"FirmwareVersion": "7.10.30"}}]})");
    struct Case {
        std::string host;
        bool withMethod;
        uint32_t code;
    };
    // Each of the first three rows spoils one field: a host already in brackets, an empty host, no
    // method. The fourth row is complete and must give 0, which shows that the spoilt field caused
    // the refusals.
    for (const Case &k :
         {Case{"[::1]", true, 0xE00B}, Case{"", true, 0xE00B}, Case{"::1", false, 0xE00B}, Case{"::1", true, 0}}) {
        // A fresh copy for each row keeps the fixture's own connection intact for the calls after
        // the loop.
        KRVRedfishConnection bad = connection;
        bad.socketInfo.host = k.host;
        bad.authentication.method = k.withMethod ? oauth : nullptr;
        // Cleared again so that the pointer check speaks of this call alone. A refused call must
        // leave it null, which also makes the delete at the end of the loop harmless.
        info = nullptr;
        EXPECT_EQ(API_KRV_REDFISH::CreateRedfishSystemInfoIF(bad, &info), k.code) << k.host;
        EXPECT_EQ(info != nullptr, k.code == 0);
        delete info;
    }
    // The connection is good here, so the code comes from the null output pointer.
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishSystemActionIF(connection, nullptr), 0xE00Bu);

    // The factory's validated copy knows the IPv6 family, so the host is
    // put in brackets although the caller's record says nothing of it.
    KRVRedfishConnection plain = connection;
    plain.socketInfo.addressFamily = 0;
    info = nullptr;
    ASSERT_EQ(API_KRV_REDFISH::CreateRedfishSystemInfoIF(plain, &info), 0u);
    std::unique_ptr<IKRVRedfishSystemInfo> owned(info);
    IKRVRedfishKavloInfo *kavlo = nullptr;
    EXPECT_EQ(owned->GetKavloInfo(&kavlo), 0);
    // ASSERT returns from the test, so the null pointer would not be dereferenced below. The
    // system info object is released even then, because a unique_ptr already holds it.
    ASSERT_NE(kavlo, nullptr);
    EXPECT_EQ(kavlo->GetFirmwareVersion(), "7.10.30");
    delete kavlo;
    EXPECT_NE(Log().find("CreateRedfishSystemInfoIF Ret Code = 0"), std::string::npos);
}

// An update object needs an upload address, an inventory object does not. One service answer that
// names just the inventory makes the first factory fail with 0xE005 and leaves the second working.
TEST_F(ServiceTest, UpdateFactoryWithoutUploadUriCreatesNothing)
{
    Open(Kind::OpenBmc, R"("routes": {"GET /redfish/v1/UpdateService": [{"body": {"FirmwareInventory":
        {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"}}}]})");
    IKRVRedfishSoftwareUpdate *update = nullptr;
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishUpdateIF(connection, &update), 0xE005u);
    EXPECT_EQ(update, nullptr);
    // Inventory found once; install, upload and rollback each queried again.
    EXPECT_EQ(Requests("GET", "/redfish/v1/UpdateService").size(), 4u);
    IKRVRedfishSoftwareInventory *inventory = nullptr;
    EXPECT_EQ(API_KRV_REDFISH::CreateRedfishInventoryIF(connection, &inventory), 0u);
    delete inventory;
}

// One row of the table: what the controller answers and what must be read from it. An empty "more"
// keeps the simulator's stock answer for the kind. "multipart" is the value the shared push flag
// must have afterwards, and an empty address means that none was found.
struct ServiceCase {
    const char *name;
    Kind kind;
    std::string more;
    std::string inventory, upload, install, rollback;
    bool multipart, enabled;
};

// GoogleTest finds this by argument lookup and shows the row's name in its messages; without it
// the record would be printed as raw bytes.
void PrintTo(const ServiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class ServiceInfoTable : public ServiceTest, public ::testing::WithParamInterface<ServiceCase> {};

// One object is asked for all four addresses and the service state, so a row also checks that
// reading one of them does not disturb the others.
TEST_P(ServiceInfoTable, UrisFlagAndServiceStateFollowTheAnswerForm)
{
    const ServiceCase &c = GetParam();
    // The Kavlo form leaves the flag as it was.
    const bool kavloForm = c.kind == Kind::Kavlo5;
    // The flag is static and outlives a test, so it is set before the service is read. Forms that
    // write it start from the opposite value: Tarnex expects true and starts false, so a missing
    // write fails. Kavlo rows start at the expected value, once true and once false, so a write
    // that changes it fails.
    KRVCurlCommon::isMultipartHttpPushUri = kavloForm ? c.multipart : !c.multipart;
    Open(c.kind, c.more);
    KRVImplRedfishServiceInfo info(REDFISH_V1_UPDATESERVICE_ROOT_URL, connection);
    EXPECT_EQ(info.GetInventoryURL(), c.inventory);
    EXPECT_EQ(info.GetUploadURL(), c.upload);
    EXPECT_EQ(info.GetInstallURL(), c.install);
    EXPECT_EQ(info.GetRollbackKavloTarnexURL(), c.rollback);
    EXPECT_EQ(KRVCurlCommon::isMultipartHttpPushUri, c.multipart);
    EXPECT_EQ(info.IsServiceEnabled(), c.enabled);
}

// The install target expected from the stock Kavlo answer. It differs from the upload address,
// which for this form is the inventory collection itself.
const std::string kKavloAction = "/redfish/v1/UpdateService/Actions/Oem/CorvaneUpdateService.Install";

// The push-only row shows that member names match in any letter case. The Kavlo row with two Oem
// members shows that the first one decides: "#A" has no target, so the install address stays empty
// although "#B" offers "/b". In the last row a full URL and a path without its leading slash are
// both dropped. Row names become part of the test names, so they must be unique and consist of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, ServiceInfoTable,
    ::testing::Values(ServiceCase{"Kavlo5", Kind::Kavlo5, "", kInventory, kInventory, kKavloAction, "", true, true},
                      ServiceCase{"Tarnex", Kind::Tarnex, "", kInventory, "/update/multipart", "/update/multipart",
                                  "/update/multipart", true, false},
                      ServiceCase{"OpenBmcMultipart", Kind::OpenBmc, "", kInventory,
                                  "/redfish/v1/UpdateService/update-multipart",
                                  "/redfish/v1/UpdateService/update-multipart", "", true, false},
                      ServiceCase{"OpenBmcPushOnly", Kind::OpenBmc,
                                  R"("routes": {"GET /redfish/v1/UpdateService": [{"body": {"firmwareinventory":
                       {"@odata.id": "/fw"}, "HTTPPUSHURI": "/push", "ServiceEnabled": true}}]})",
                                  "/fw", "/push", "/push", "", false, false},
                      ServiceCase{"KavloFirstOemMemberWithoutTarget", Kind::Kavlo5,
                                  R"("routes": {"GET /redfish/v1/UpdateService": [{"body": {"ServiceEnabled": "true",
                       "FirmwareInventory": {"@odata.id": "/fw"}, "Actions": {"Oem": {"#A": {"x": 1},
                       "#B": {"target": "/b"}}}}}]})",
                                  "/fw", "/fw", "", "", false, true},
                      ServiceCase{"PeerPathsThatAreNoPaths", Kind::Tarnex,
                                  R"("routes": {"GET /redfish/v1/UpdateService": [{"body": {"FirmwareInventory":
                       {"@odata.id": "https://elsewhere/fw"}, "HttpPushUri": "push"}}]})",
                                  "", "", "", "", false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// An address once found is kept in the object, while an empty one counts as not yet known and is
// asked for again on the next call.
TEST_F(ServiceTest, KavloServiceQueriesAgainOnlyForMissingUris)
{
    Open(Kind::Kavlo5);
    KRVImplRedfishServiceInfo info(REDFISH_V1_UPDATESERVICE_ROOT_URL, connection);
    EXPECT_EQ(info.GetInventoryURL(), kInventory);
    EXPECT_EQ(info.GetUploadURL(), kInventory);
    EXPECT_EQ(info.GetRollbackKavloTarnexURL(), "");
    EXPECT_EQ(info.GetRollbackKavloTarnexURL(), "");
    // One GET supplies both the inventory and the upload address. The two rollback calls find
    // nothing stored and send one GET each: 1 + 2 = 3.
    EXPECT_EQ(Requests("GET", "/redfish/v1/UpdateService").size(), 3u);
}

// A 503 is treated as passing: the first request is followed by ten more before the address is
// given up as empty.
TEST_F(ServiceTest, ServiceAnsweringUnavailableIsAskedElevenTimes)
{
    Open(Kind::Kavlo5, R"("routes": {"GET /redfish/v1/UpdateService": [{"status": 503}]})");
    KRVImplRedfishServiceInfo info(REDFISH_V1_UPDATESERVICE_ROOT_URL, connection);
    // Pauses recorded during the setup are dropped, so the comparison below covers this one query.
    sleeper.sleeps.clear();
    EXPECT_EQ(info.GetInventoryURL(), "");
    EXPECT_EQ(Requests("GET", "/redfish/v1/UpdateService").size(), 11u);
    // Each GET is sent without the transport's rounds (its one pause) and
    // followed by the service query's own pause.
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>(22, 10));
    std::string log = Log();
    size_t lines = 0;
    // Counts the matches in the log. Stepping one character past each match keeps find from
    // returning the same place forever.
    for (size_t at = 0;
         (at = log.find("retryQuerytoRedfishService HTTP Status: 503, RetryCount = ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 11u);
}

// Without a host the query ends before anything is sent. The second call repeats the check, since
// no address was stored by the first.
TEST_F(ServiceTest, EmptyHostAsksNothing)
{
    Open(Kind::Kavlo5);
    KRVRedfishConnection c = connection;
    c.socketInfo.host.clear();
    KRVImplRedfishServiceInfo info(REDFISH_V1_UPDATESERVICE_ROOT_URL, c);
    EXPECT_EQ(info.GetInventoryURL(), "");
    EXPECT_EQ(info.GetInventoryURL(), "");
    EXPECT_TRUE(Requests("GET", "/redfish/v1/UpdateService").empty());
    std::string log = Log();
    // Looks for a second message behind the first, one for each call. If there were none at all,
    // npos + 1 wraps to 0 and the outer search fails as well, so the check cannot pass by
    // accident.
    EXPECT_NE(log.find("IP Address Invalid", log.find("IP Address Invalid") + 1), std::string::npos);
}

// A connection closed without an answer is handled differently from a 503: the USB network
// interface is enabled anew before further tries, and the count of these renewals is bounded.
TEST_F(ServiceTest, NoAnswerRenewsTheUsbNicThreeTimesAtMost)
{
    Open(Kind::Kavlo5, R"("routes": {"GET /redfish/v1/UpdateService": [{"drop": true}]})");
    KRVImplRedfishServiceInfo info(REDFISH_V1_UPDATESERVICE_ROOT_URL, connection);
    EXPECT_EQ(info.GetInventoryURL(), "");
    // Asks for at least one ten-second pause and leaves their number open; the exact bound is
    // checked on the renewals below.
    EXPECT_EQ(std::count(sleeper.sleeps.begin(), sleeper.sleeps.end(), 10u) > 0, true);
    std::string log = Log();
    size_t refreshes = 0;
    for (size_t at = 0; (at = log.find("USBNIC Connection enabled", at)) != std::string::npos; ++at)
        ++refreshes;
    EXPECT_EQ(refreshes, 3u);
}

// ---- inventory

namespace {
// Runs one inventory read and takes ownership of its result. When the read hands out nothing, the
// returned pointer is empty, so callers check the code and the pointer separately.
std::unique_ptr<IKRVRedfishInventoryResult> Take(IKRVRedfishSoftwareInventory *inv, int *code)
{
    IKRVRedfishInventoryResult *result = nullptr;
    *code = inv->Inventory(&result);
    return std::unique_ptr<IKRVRedfishInventoryResult>(result);
}
} // namespace

TEST_F(ServiceTest, KavloInventoryFetchesInstalledMembersOnly)
{
    Open(Kind::Kavlo5);
    IKRVRedfishSoftwareInventory *made = nullptr;
    ASSERT_EQ(API_KRV_REDFISH::CreateRedfishInventoryIF(connection, &made), 0u);
    std::unique_ptr<IKRVRedfishSoftwareInventory> inv(made);
    int code = -1;
    auto result = Take(inv.get(), &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(result);
    // The list holds pointers to records that belong to the result, so the result has to stay
    // alive for as long as they are used.
    auto devices = result->GetDeviceList();
    ASSERT_EQ(devices.size(), 2u);
    const IKRVDeviceInfo *bios = devices.front(), *nic = devices.back();
    EXPECT_EQ(bios->GetDeviceType(), 2);
    EXPECT_EQ(bios->GetDisplayName(), "BIOS");
    EXPECT_EQ(bios->GetDeviceName(), "System BIOS");
    EXPECT_EQ(bios->GetComponentType(), "BIOS");
    EXPECT_EQ(bios->GetComponentId(), "159");
    EXPECT_EQ(bios->GetSoftwareVersion(), "2.1.0");
    EXPECT_EQ(nic->GetDeviceType(), 1);
    auto pci = nic->GetPCIDeviceInfo();
    // The four identifiers are joined in the order device, subdevice, vendor, subvendor, so one
    // comparison also catches two of them being swapped.
    EXPECT_EQ(pci.deviceId + pci.subDeviceId + pci.vendorId + pci.subVendorId, "16D70A1214E41F0B");
    EXPECT_TRUE(Requests("GET", kInventory + "/Previous-159-2.0.0").empty());
    EXPECT_EQ(result->GetDeviceList(), devices); // the same records, owned by the result
}

// Four members lead to two records. The member without "@odata.id" has no address to fetch, and a
// component whose type cannot be read is reported in the log instead of failing the whole
// inventory.
TEST_F(ServiceTest, OpenBmcInventoryMapsTheBiosComponent)
{
    Open(Kind::OpenBmc, R"("routes": {"GET /redfish/v1/UpdateService/FirmwareInventory": [{"body": {"Members": [
        {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/bios_active"},
        {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/bmc_active"},
        {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory/psu"}, {"Name": "no id"}]}}],
        "GET /redfish/v1/UpdateService/FirmwareInventory/psu": [{"body": {"Description": "PSU",
        "SoftwareId": "77", "Oem": {"Other": {}}}}]})");
    KRVImplRedfishSoftwareInventory inv(connection, kInventory);
    int code = -1;
    auto result = Take(&inv, &code);
    ASSERT_EQ(code, 0);
    auto devices = result->GetDeviceList();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.front()->GetDisplayName(), "Host BIOS");
    EXPECT_EQ(devices.front()->GetDeviceName(), "Host BIOS");
    EXPECT_EQ(devices.front()->GetComponentType(), "BIOS");
    EXPECT_EQ(devices.back()->GetComponentType(), "FRMW");
    EXPECT_EQ(devices.back()->GetDeviceType(), 2);
    EXPECT_NE(Log().find("Error reading Instance Type for component"), std::string::npos);
    // The map from component id to type is static and shared by all inventory objects. Creating a
    // second object must leave the single entry as it is, neither doubled nor cleared.
    EXPECT_EQ(KRVImplRedfishSoftwareInventory::m_listCompIDCompType.size(), 1u);
    KRVImplRedfishSoftwareInventory second(connection, kInventory);
    EXPECT_EQ(KRVImplRedfishSoftwareInventory::m_listCompIDCompType,
              (std::map<std::string, std::string>{{"159", "BIOS"}}));
}

// This kind delivers its whole inventory in one Oem list, so the records come from a single answer
// instead of a GET per member.
TEST_F(ServiceTest, TarnexInventoryReadsTheOemListInOneGet)
{
    Open(Kind::Tarnex);
    KRVImplRedfishSoftwareInventory inv(connection, kInventory);
    int code = -1;
    auto result = Take(&inv, &code);
    ASSERT_EQ(code, 0);
    auto devices = result->GetDeviceList();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.front()->GetDeviceType(), 2);
    EXPECT_EQ(devices.front()->GetSoftwareVersion(), "3.0.1");
    EXPECT_EQ(Requests("GET", REDFISH_V1_UPDATESERVICE_ROOT_URL_TARNEX).size(), 1u);
    std::string log = Log();
    auto count = [&](const std::string &needle) {
        size_t n = 0;
        for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    // Three entries are named in the log although one record is returned, so entries are logged
    // before the selection is made.
    EXPECT_EQ(count("Name : ["), 3u);
    EXPECT_EQ(count("Device list : [1]"), 2u);
}

TEST_F(ServiceTest, InventoryEdgeAnswers)
{
    // The collection answers with a "Count" but no "Members", which must read as an empty
    // inventory and not as an error.
    Open(Kind::Kavlo5, R"("sequences": {"GET /redfish/v1/UpdateService/FirmwareInventory": [[{"Count": 0}, 1]]})");
    KRVImplRedfishSoftwareInventory inv(connection, kInventory);
    int code = -1;
    auto result = Take(&inv, &code); // no "Members": an empty result
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->GetDeviceList().empty());

    // A marker address that is never dereferenced. Comparing it afterwards proves that the call
    // did not write its output at all, which a null start value could not tell from a written
    // null.
    IKRVRedfishInventoryResult *untouched = reinterpret_cast<IKRVRedfishInventoryResult *>(0x1);
    EXPECT_EQ(inv.Inventory(nullptr, &untouched), 0xE000);
    EXPECT_EQ(untouched, reinterpret_cast<IKRVRedfishInventoryResult *>(0x1));
    EXPECT_NE(Log().find("Not Implemented"), std::string::npos);
}

// The code carries the HTTP status: 0xE000 + 503 = 0xE1F7. The collection is asked as patiently as
// the service root, eleven GETs with two ten-second pauses each, 22 in all.
TEST_F(ServiceTest, InventoryAnsweringUnavailableGivesItsCodeAndNoResult)
{
    Open(Kind::Kavlo5, R"("routes": {"GET /redfish/v1/UpdateService/FirmwareInventory": [{"status": 503}]})");
    KRVImplRedfishSoftwareInventory inv(connection, kInventory);
    sleeper.sleeps.clear();
    int code = -1;
    auto result = Take(&inv, &code);
    EXPECT_EQ(code, 0xE1F7);
    EXPECT_FALSE(result);
    EXPECT_EQ(Requests("GET", kInventory).size(), 11u);
    EXPECT_EQ(sleeper.sleeps, std::vector<unsigned>(22, 10));
}

// The Tarnex list is the whole inventory: when it cannot be read the read
// fails with that GET's code and hands out no result.
TEST_F(ServiceTest, TarnexInventoryListThatCannotBeReadFailsTheRead)
{
    const std::string list = std::string("GET ") + REDFISH_V1_UPDATESERVICE_ROOT_URL_TARNEX;
    // The three entries are used up in turn, one per read. If the 404 were asked again, the first
    // read would already run into the 403 and return the wrong code.
    Open(Kind::Tarnex, R"("routes": {")" + list + R"(": [{"status": 404}, {"status": 403}, {"drop": true}]})");
    KRVImplRedfishSoftwareInventory inv(connection, kInventory);
    for (int expected : {0xE194, 0xE193}) {
        int code = -1;
        auto result = Take(&inv, &code);
        EXPECT_EQ(code, expected);
        EXPECT_FALSE(result);
    }
    int code = -1;
    auto result = Take(&inv, &code);
    // The mask keeps the part that marks a transport failure and ignores the low bits, which hold
    // the particular curl error.
    EXPECT_EQ(code & 0xF000, 0xC000); // no answer at all
    EXPECT_FALSE(result);
    // The log writes the code in decimal: 57748 is 0xE194, the 404 of the first read.
    EXPECT_NE(Log().find("The software inventory list could not be read: 57748"), std::string::npos);
}

// Needs no controller, hence a plain TEST. The record is changed after it was added, and the list
// must still show "159", so callers may reuse or drop their record.
TEST(InventoryResult, RecordsAreCopiedAndOwned)
{
    KRVImplRedfishInventoryResult result;
    EXPECT_TRUE(result.GetDeviceList().empty());
    KRVImplDeviceInfo record;
    record.m_componentId = "159";
    result.AddDeviceToList(record);
    record.m_componentId = "changed";
    ASSERT_EQ(result.GetDeviceList().size(), 1u);
    EXPECT_EQ(result.GetDeviceList().front()->GetComponentId(), "159");
    result.SetETag("e1");
    EXPECT_EQ(result.GetETag(), "e1");
}

// ---- system actions

TEST_F(ServiceTest, RebootPostsAForcedRestart)
{
    // The reset is answered with 204 and no body, which must count as success just like a 200.
    Open(Kind::Kavlo5, R"("routes": {"POST /redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset":
        [{"status": 204}]})");
    IKRVRedfishSystemAction *made = nullptr;
    ASSERT_EQ(API_KRV_REDFISH::CreateRedfishSystemActionIF(connection, &made), 0u);
    std::unique_ptr<IKRVRedfishSystemAction> action(made);
    EXPECT_EQ(action->Reboot(), 0);
    auto posts = Requests("POST", "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset");
    ASSERT_EQ(posts.size(), 1u);
    // The exact text, with its line breaks and tabs, is what cJSON's formatted printing produces.
    // A switch to the unformatted call would fail here although the JSON means the same.
    EXPECT_EQ(posts[0].body, "{\n\t\"ResetType\":\t\"ForceRestart\"\n}");
    EXPECT_NE(posts[0].headers.find("application/json"), std::string::npos);
}

// "routes" is inserted between the braces of the scenario's route table, so it carries none of its
// own. "deleted" lists the expected DELETE paths in the order they must be sent.
struct QueueCase {
    const char *name;
    std::string routes;
    int result;
    std::vector<std::string> deleted;
};

void PrintTo(const QueueCase &c, std::ostream *os)
{
    *os << c.name;
}

class JobQueue : public ServiceTest, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(JobQueue, FirmwareUpdateJobsAreDeleted)
{
    Open(Kind::Kavlo5, R"("routes": {)" + GetParam().routes + "}");
    KRVImplRedfishSystemAction action(connection);
    EXPECT_EQ(action.ClearKavloJobQueue(), GetParam().result);
    // Collects by method alone, whatever the path, so a DELETE sent to an unexpected address makes
    // the comparison fail too.
    std::vector<std::string> deleted;
    for (auto &r : Requests())
        if (r.method == "DELETE")
            deleted.push_back(r.path);
    EXPECT_EQ(deleted, GetParam().deleted);
}

// Jobs 1 and 3 are firmware updates, job 2 is not, and the fourth member has an empty link that
// must be passed over. The answer to deleting job 1 is left out, because the rows that use this
// text differ in just that.
const std::string kJobs = R"("GET /redfish/v1/Managers/Kavlo.Embedded.1/Jobs": [{"body": {"Members": [
    {"@odata.id": "/j/1"}, {"@odata.id": "/j/2"}, {"@odata.id": "/j/3"}, {"@odata.id": ""}]}}],
    "GET /j/1": [{"body": {"JobType": "FirmwareUpdate"}}], "GET /j/2": [{"body": {"JobType": "RAIDConfiguration"}}],
    "GET /j/3": [{"body": {"JobType": "FirmwareUpdate"}}], "DELETE /j/3": [{"status": 200}])";

// A refused DELETE does not stop the run: after the 403 for job 1, job 3 is still deleted and the
// call reports 0xE011. A refused collection instead returns its own status, 0xE000 + 403 = 0xE193.
// The job type is compared with its letter case, so "firmwareupdate" is left alone and the result
// is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobQueue,
    ::testing::Values(
        QueueCase{"Empty", R"("GET /redfish/v1/Managers/Kavlo.Embedded.1/Jobs": [{"body": {"Members": []}}])", 0, {}},
        QueueCase{"TwoOfThree", kJobs + R"(, "DELETE /j/1": [{"status": 200}])", 0, {"/j/1", "/j/3"}},
        QueueCase{"FirstRefuses", kJobs + R"(, "DELETE /j/1": [{"status": 403}])", 0xE011, {"/j/1", "/j/3"}},
        QueueCase{"OtherLetterCase",
                  R"("GET /redfish/v1/Managers/Kavlo.Embedded.1/Jobs": [{"body": {"Members": [{"@odata.id": "/j/1"}]}}],
                     "GET /j/1": [{"body": {"JobType": "firmwareupdate"}}])",
                  0,
                  {}},
        QueueCase{
            "CollectionRefused", R"("GET /redfish/v1/Managers/Kavlo.Embedded.1/Jobs": [{"status": 403}])", 0xE193, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// The object can be created without a host; the refusal comes when the queue is to be cleared.
TEST_F(ServiceTest, JobQueueWithoutHostIsRefused)
{
    Open(Kind::Kavlo5);
    KRVRedfishConnection c = connection;
    c.socketInfo.host.clear();
    KRVImplRedfishSystemAction action(c);
    EXPECT_EQ(action.ClearKavloJobQueue(), 0xE000);
    // Looks at all recorded requests, not just those for jobs, so this also relies on Open itself
    // sending none to the simulator.
    EXPECT_TRUE(sim->Requests().empty());
}
