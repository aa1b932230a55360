// The USB NIC link for real, inside a private network namespace of the test
// process: the simulated controller "presents" its USB NIC as one end of a
// veth pair when it is told to enable it, the client finds the new link
// through its link notification, gives it the host address with its own
// netlink request and reaches the HTTPS simulator on the far end.
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "RedfishLib/redfish_client.h"
#include "RedfishLib/tests/redfish_fixture.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>

#include <array>

using namespace redfishtest;

namespace {

// Runs an iproute2 command inside the test's own network namespace.
bool Ip(const std::string &args)
{
    return std::system(("/sbin/ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

bool HasAddress(const std::string &ifname, const std::string &text)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name)
            continue;
        char buf[64];
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        found = found || text == buf;
    }
    freeifaddrs(list);
    return found;
}

// The controller's USB NIC state and address commands (CF) and its port
// query (2E 02). Enabling creates the link pair kavlo / bmcusb0 with the
// controller's address fd00::1 on bmcusb0 and starts the Redfish service
// there; disabling removes the pair.
class UsbnicLink final : public ipmisim::ICommandHandler {
public:
    UsbnicLink(fs::path simDir, std::string scenario) : mSimDir(std::move(simDir)), mScenario(std::move(scenario)) {}
    ipmisim::Step Handle(const ipmisim::Request &r) override
    {
        ipmisim::Step s;
        if (r.netfn == 0x2E) {
            s.data.assign(22, 0);
            s.data[20] = uint8_t(port & 0xFF);
            s.data[21] = uint8_t(port >> 8);
            return s;
        }
        if (r.data.size() >= 2 && r.data[0] == 0x01 && r.data[1] == 0x02) {
            s.data.assign(35, 0);
            s.data[7] = enabled ? 0x01 : 0x00;
            std::copy(address.begin(), address.end(), s.data.begin() + 9);
            return s;
        }
        if (r.data.size() >= 10 && r.data[0] == 0x00 && r.data[1] == 0x02 && r.data[6] == 0x18) {
            bool on = r.data[9] == 0x01;
            if (on && !enabled)
                Present();
            if (!on && enabled)
                Ip("link del bmcusb0");
            enabled = on;
            transitions.push_back(on);
            return s;
        }
        s.cc = 0xC1;
        return s;
    }
    void Present()
    {
        // Another link appears in the same window first: it is no USB
        // device and has no controller name, so it never gets the
        // controller's host address.
        Ip("link add decoy0 type veth peer name decoy1");
        Ip("link add kavlo type veth peer name bmcusb0");
        Ip("addr add fd00::1/64 dev bmcusb0 nodad");
        Ip("link set bmcusb0 up");
        sim = std::make_unique<RedfishSim>(mSimDir, mScenario, "ca", "fd00::1");
        port = sim->port;
    }
    bool enabled = false;
    int port = 0;
    std::array<uint8_t, 16> address = {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}; // fd00::1
    std::vector<bool> transitions;
    std::unique_ptr<RedfishSim> sim;

private:
    fs::path mSimDir;
    std::string mScenario;
};

// A veth pair may be made only where that loads no kernel module: a kernel
// without modules, or one whose veth module is already loaded.
bool VethWithoutModuleLoad()
{
    std::ifstream modules("/proc/modules");
    if (!modules)
        return true;
    for (std::string line; std::getline(modules, line);)
        if (line.rfind("veth ", 0) == 0)
            return true;
    return false;
}

class UsbnicNamespace : public RedfishTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private network namespace";
        if (!VethWithoutModuleLoad())
            GTEST_SKIP() << "veth pairs would need a kernel-module load here";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no private network namespace here";
        RedfishTest::SetUp();
        ASSERT_TRUE(Ip("link set lo up"));
    }
};

} // namespace

TEST_F(UsbnicNamespace, ControllerLinkIsFoundAddressedUsedAndTakenDown)
{
    auto link = std::make_shared<UsbnicLink>(
        dir / "sim", R"({"attributes": {"IDModule.1.BrandStatus": 1, "IDModule.1.AllowUpdate": "Enabled",
                         "IDModule.1.AllowBIOSUpdate": "Enabled", "IDModule.1.AllowKAVLOUpdate": "Disabled"}})");
    ipmisim::Scenario s;
    std::string error;
    ASSERT_TRUE(ipmisim::Scenario::Parse("use usbnic\n", s, error)) << error;
    ipmi = std::make_unique<ipmisim::ScopedSimulator>(s);
    ipmi->controller.AddHandler(0x30, 0xCF, link);
    ipmi->controller.AddHandler(0x2E, 0x02, link);

    EXPECT_EQ(KRVIDModule::GetIDModuleUpdateFlags(), 0b110011);

    ASSERT_TRUE(link->sim);
    EXPECT_EQ(link->sim->Count("CorvaneAttributes"), 1u);
    EXPECT_EQ(link->transitions, (std::vector<bool>{true, false}));
    std::string log = Log();
    EXPECT_NE(log.find("assigning host IP6 address as [fd00::2]"), std::string::npos);
    EXPECT_NE(log.find("IPv6 address fd00::2 set on interface kavlo"), std::string::npos);
    EXPECT_EQ(log.find("set on interface decoy0"), std::string::npos);
    // The pause after enabling (Kavlo: 10 s), the host set-up pauses and the
    // pause after disabling, all through the sleeper.
    EXPECT_EQ(sleeper.sleeps, (std::vector<unsigned>{10, 5, 2, 5, 10}));
}

TEST_F(UsbnicNamespace, LinkFoundEnabledIsSetUpAndLeftEnabled)
{
    auto link = std::make_shared<UsbnicLink>(dir / "sim", "{}");
    ipmisim::Scenario s;
    std::string error;
    ASSERT_TRUE(ipmisim::Scenario::Parse("use usbnic\n", s, error)) << error;
    ipmi = std::make_unique<ipmisim::ScopedSimulator>(s);
    ipmi->controller.AddHandler(0x30, 0xCF, link);
    ipmi->controller.AddHandler(0x2E, 0x02, link);
    link->Present();
    link->enabled = true;

    ASSERT_TRUE(KRVUsbnicIPMIHelper::Create());
    KRVImplUsbnicInterface nic(KRVUsbnicIPMIHelper::GetIf());
    std::string address;
    int port = 0;
    ASSERT_EQ(nic.Enable(&address, &port), 0);
    EXPECT_EQ(address, "fd00:0000:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(port, link->port);
    EXPECT_TRUE(HasAddress("kavlo", "fd00::2"));
    EXPECT_EQ(is_interface_up("kavlo"), 1);
    EXPECT_FALSE(nic.EnabledHere());
    EXPECT_EQ(nic.Disable(), 0);
    EXPECT_TRUE(link->transitions.empty());
    KRVUsbnicIPMIHelper::Delete();
}

TEST_F(UsbnicNamespace, InterfaceUpThroughNetlinkAndIPv4Address)
{
    ASSERT_TRUE(Ip("link add kavlo type veth peer name bmcusb0"));
    EXPECT_EQ(is_interface_up("kavlo"), 0);
    EXPECT_EQ(set_interface_up("kavlo"), 0);
    EXPECT_EQ(is_interface_up("kavlo"), 1);
    EXPECT_EQ(setIPtoUsbnic("kavlo", "169.254.0.2"), 0);
    EXPECT_EQ(set_interface_up("nosuchif"), -1);
    EXPECT_EQ(is_interface_up("nosuchif"), -1);
}

// An address the controller announces outside the link's ranges (global,
// loopback, or no room for the host's address) fails the link set-up: the
// host side gets no address and no Redfish request is sent.
TEST_F(UsbnicNamespace, AnnouncedAddressOutsideTheLinkRangesFailsTheSetUp)
{
    struct Case {
        const char *name;
        std::array<uint8_t, 16> address;
    };
    const Case cases[] = {{"global 2001:db8::1", {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                          {"fd00::ff", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
                          // a first byte 0 stands for the IPv4 default: no IPv6 link address
                          {"loopback ::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    CLogger::GetInstance()->Initialize("debug_status.log");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto link = std::make_shared<UsbnicLink>(dir / "sim", "{}");
        link->address = c.address;
        ipmisim::Scenario s;
        std::string error;
        ASSERT_TRUE(ipmisim::Scenario::Parse("use usbnic\n", s, error)) << error;
        ipmi.reset();
        ipmi = std::make_unique<ipmisim::ScopedSimulator>(s);
        ipmi->controller.AddHandler(0x30, 0xCF, link);
        ipmi->controller.AddHandler(0x2E, 0x02, link);

        ASSERT_TRUE(KRVUsbnicIPMIHelper::Create());
        {
            KRVImplUsbnicInterface nic(KRVUsbnicIPMIHelper::GetIf());
            std::string address;
            int port = 0;
            EXPECT_EQ(nic.Enable(&address, &port), 0xE002);
            EXPECT_EQ(address, "");
        }
        KRVUsbnicIPMIHelper::Delete();
        ifaddrs *list = nullptr;
        ASSERT_EQ(getifaddrs(&list), 0);
        for (ifaddrs *a = list; a != nullptr; a = a->ifa_next)
            EXPECT_FALSE(std::string(a->ifa_name) == "kavlo" && a->ifa_addr != nullptr &&
                         a->ifa_addr->sa_family == AF_INET6 &&
                         !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6 *>(a->ifa_addr)->sin6_addr))
                << "kavlo got an address";
        freeifaddrs(list);
        ASSERT_TRUE(link->sim);
        EXPECT_TRUE(link->sim->Requests().empty());
        EXPECT_NE(Log().find("lies outside the link's ranges or leaves no room"), std::string::npos);
        Ip("link del kavlo");
        link->sim.reset();
    }
}
