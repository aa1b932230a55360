/*
 * Brings up the USB network link to the controller on Linux and gives the host an address next to
 * the controller's. enableUsbnic either reuses an interface that is already enabled or has
 * enableAndSetupUsbnicInterface enable one and wait for the kernel to announce it. Both ways fill
 * m_name and m_index and then meet in setupHostUsbnicInterface, which relies on the two, raises
 * the link and sets the address. IPv4 goes through ioctl calls, IPv6 through hand-built netlink
 * messages. The sockets are held in Fd, so the early returns need no close of their own.
 */
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice, so copying is ruled out.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Copies byte by byte, so the offset needs no alignment, and keeps the host byte order that
// netlink headers use. The explicit T at each call fixes the field's width. There is no bounds
// check: at plus sizeof(T) must stay within the vector.
template <typename T>
void put(std::vector<uint8_t> &m, size_t at, T value)
{
    std::memcpy(m.data() + at, &value, sizeof value);
}

// Wipes the whole request first, so a field set earlier is lost. The zeroes also keep the name
// terminated: strncpy writes at most IFNAMSIZ - 1 characters and a longer name is cut.
void copyName(ifreq &request, const std::string &name)
{
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

// A zero nl_pid in the target address means the kernel itself. True says only that the message was
// sent; the kernel's verdict comes as a reply that the caller has to read.
bool sendToKernel(int fd, std::vector<uint8_t> &message)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec io{message.data(), message.size()};
    msghdr header{};
    header.msg_name = &kernel;
    header.msg_namelen = sizeof kernel;
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    return ::sendmsg(fd, &header, 0) >= 0;
}

} // namespace

// Lays out a 16-byte nlmsghdr followed by a 16-byte ifinfomsg, 32 bytes in all. Offset 20 is the
// interface index, 24 the flags and 28 the mask of flags to change.
std::vector<uint8_t> KRVLinkUpMessage(uint32_t index, uint32_t pid)
{
    std::vector<uint8_t> m(32, 0);
    put<uint32_t>(m, 0, 32);
    put<uint16_t>(m, 4, RTM_NEWLINK);
    // NLM_F_ACK makes the kernel answer on success too; without it the recv in set_interface_up
    // would wait for a reply that does not come.
    put<uint16_t>(m, 6, NLM_F_REQUEST | NLM_F_ACK);
    put<uint32_t>(m, 8, 0);
    put<uint32_t>(m, 12, pid);
    put<int32_t>(m, 20, static_cast<int32_t>(index));
    put<uint32_t>(m, 24, IFF_UP);
    // The mask is 1, the value of IFF_UP, so the interface's other flags stay as they are.
    put<uint32_t>(m, 28, 1);
    return m;
}

// The 44 bytes are a 16-byte nlmsghdr, an 8-byte ifaddrmsg and one attribute of 4 header bytes
// plus the 16 address bytes. A change of the attribute's size has to be made in the total at
// offset 0, in the attribute length at offset 24 and in the vector.
std::vector<uint8_t> KRVNewAddressMessage(uint32_t index, const in6_addr &address)
{
    std::vector<uint8_t> m(44, 0);
    put<uint32_t>(m, 0, 44);
    put<uint16_t>(m, 4, RTM_NEWADDR);
    // Create together with replace lets the request succeed when the address is already on the
    // interface.
    put<uint16_t>(m, 6, NLM_F_REQUEST | NLM_F_REPLACE | NLM_F_CREATE);
    m[16] = AF_INET6;
    // The prefix length in bits: the first 8 bytes of the address name the network.
    m[17] = 64;
    m[18] = IFA_F_PERMANENT;
    m[19] = 0;
    put<uint32_t>(m, 20, index);
    put<uint16_t>(m, 24, 20);
    put<uint16_t>(m, 26, IFA_LOCAL);
    std::memcpy(m.data() + 28, &address, 16);
    return m;
}

// Picks a host address beside the controller's by its last octet: 17 gives 18, 2 gives 5, 254
// gives 253 and 255 gives 254. Stepping down at the top avoids the octet 255 and a carry into the
// next octet. Text that is not an IPv4 address returns an error and leaves *host untouched.
int buildLinkLocal(const std::string &controller, std::string *host)
{
    in_addr a{};
    if (inet_pton(AF_INET, controller.c_str(), &a) != 1)
        return KRVCode::UsbnicSocket;
    // The sum needs host byte order, in which the last octet is the lowest byte; htonl turns the
    // result back.
    uint32_t n = ntohl(a.s_addr);
    uint32_t last = n & 0xFF;
    if (last == 254 || last == 255)
        n -= 1;
    else if (last == 2)
        n += 3;
    else
        n += 1;
    a.s_addr = htonl(n);
    char buffer[32] = {};
    inet_ntop(AF_INET, &a, buffer, sizeof buffer);
    *host = buffer;
    KRV_LOG("Read USBNIC host IP address: %s", buffer);
    return 0;
}

int buildLinkLocalTarnex(const std::string &controller, std::string *host)
{
    in6_addr a{};
    if (inet_pton(AF_INET6, controller.c_str(), &a) != 1)
        return KRVCode::UsbnicSocket;
    // Only the last of the 16 bytes changes, so the host keeps the controller's 64-bit prefix. An
    // address ending in 1 gives one ending in 2.
    a.s6_addr[15] = static_cast<uint8_t>(a.s6_addr[15] + 1);
    char buffer[128] = {};
    inet_ntop(AF_INET6, &a, buffer, sizeof buffer);
    *host = buffer;
    KRV_LOG("assigning host IP6 address as [%s]", buffer);
    return 0;
}

// Three results: 1 for up, 0 for down, -1 when the state could not be read.
// setupHostUsbnicInterface compares with 1, so an unreadable state is treated like a link that is
// down.
int is_interface_up(const std::string &name)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        KRV_LOG("socket : %s", std::strerror(errno));
        return -1;
    }
    ifreq request;
    copyName(request, name);
    if (::ioctl(s.fd, SIOCGIFFLAGS, &request) < 0) {
        KRV_LOG("ioctl : %s", std::strerror(errno));
        return -1;
    }
    int up = (request.ifr_flags & IFF_UP) ? 1 : 0;
    KRV_LOG("is_interface_up result : [%d]", up);
    return up;
}

int set_interface_up(const std::string &name)
{
    Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0) {
        KRV_LOG("socket : %s", std::strerror(errno));
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // With nl_pid left at zero the kernel chooses the socket's port number at bind.
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        KRV_LOG("bind : %s", std::strerror(errno));
        return -1;
    }
    // Interface indexes start at 1, so 0 means that no interface has this name.
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0) {
        KRV_LOG("if_nametoindex : %s", std::strerror(errno));
        return -1;
    }
    auto message = KRVLinkUpMessage(index, static_cast<uint32_t>(::getpid()));
    if (!sendToKernel(s.fd, message)) {
        KRV_LOG("sendmsg : %s", std::strerror(errno));
        return -1;
    }
    uint8_t reply[2048];
    ssize_t n = ::recv(s.fd, reply, sizeof reply, 0);
    if (n < 0) {
        KRV_LOG("recv : %s", std::strerror(errno));
        return -1;
    }
    auto *header = reinterpret_cast<nlmsghdr *>(reply);
    // The length is checked before the nlmsgerr is read. An acknowledgement has this same type
    // with error 0; a refusal carries a negative errno, hence the minus sign for strerror.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && header->nlmsg_type == NLMSG_ERROR) {
        auto *error = static_cast<nlmsgerr *>(NLMSG_DATA(header));
        if (error->error < 0)
            KRV_LOG("error : %s", std::strerror(-error->error));
    }
    KRV_LOG("set_interface_up is successful");
    return 0;
}

int setIPtoUsbnic(const std::string &name, const std::string &host)
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        KRV_LOG("Socket open to fail");
        return KRVCode::UsbnicSocket;
    }
    ifreq request;
    copyName(request, name);
    auto *address = reinterpret_cast<sockaddr_in *>(&request.ifr_addr);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = inet_addr(host.c_str());
    if (::ioctl(s.fd, SIOCSIFADDR, &request) < 0) {
        KRV_LOG("Unable to set IP addr to Kavlo usbnic interface");
        return KRVCode::UsbnicSocket;
    }
    // ifr_flags and ifr_addr share one union, so this read replaces the address, which the kernel
    // has already taken; the name lies outside the union and stays valid.
    if (::ioctl(s.fd, SIOCGIFFLAGS, &request) < 0) {
        KRV_LOG("Unable to get IF flags of Kavlo usbnic interface");
        return KRVCode::UsbnicSocket;
    }
    // The flags are added to those just read, so the ones already set survive the write.
    request.ifr_flags |= IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    if (::ioctl(s.fd, SIOCSIFFLAGS, &request) < 0) {
        KRV_LOG("Unable to set IF flags of Kavlo usbnic interface");
        return KRVCode::UsbnicSocket;
    }
    KRV_LOG("Set usbnic host address and IF flags to interface name %s", name.c_str());
    return 0;
}

// Uses netlink because the sockaddr inside an ifreq is too small for an IPv6 address. The message
// asks for no acknowledgement, so nothing is read back after sending.
int setIPtoUsbnicTarnex(const std::string &name, const std::string &host)
{
    KRV_LOG("setIPtoUsbnicTarnex");
    Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (s.fd < 0) {
        KRV_LOG("socket : %s", std::strerror(errno));
        return KRVCode::UsbnicSocket;
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) {
        KRV_LOG("inet_pton : %s", host.c_str());
        return KRVCode::UsbnicSocket;
    }
    auto message = KRVNewAddressMessage(if_nametoindex(name.c_str()), address);
    if (!sendToKernel(s.fd, message)) {
        KRV_LOG("sendmsg : %s", std::strerror(errno));
        return KRVCode::UsbnicSocket;
    }
    KRV_LOG("IPv6 address %s set on interface %s ", host.c_str(), name.c_str());
    return 0;
}

// Follows the sysfs link that names the device's bus: a target ending in "/bus/usb" gives true,
// "/bus/pci" gives false. An interface without a device behind it, such as loopback, has no such
// link and gives false as well.
bool KRVIsUsbNetworkDevice(const std::string &name)
{
    char target[512] = {};
    std::string link = "/sys/class/net/" + name + "/device/subsystem";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    // readlink writes no terminating zero, so the string is built from the returned length.
    std::string path(target, static_cast<size_t>(n));
    return path.size() >= 4 && path.compare(path.size() - 4, 4, "/usb") == 0;
}

// The controller type is read first, since it decides below whether an enabled interface is kept
// and later how long the enable step sleeps. *out starts as false, which the later failures that
// do not write it rely on.
int KRVImplUsbnicInterface::enableUsbnic(bool *out)
{
    *out = false;
    if (m_helper->GetConnectedBMC(m_bmcType) != 0) {
        KRV_LOG("Failed to retreive BMC type."); // sic: the library's own text
        return 1;
    }
    bool enabled = false;
    int r = isEnabled(&enabled);
    if (r != 0) {
        *out = enabled;
        return r;
    }
    if (enabled && m_bmcType != KRV_BMC_OPENBMC) {
        KRV_LOG("USB-NIC is already enabled. Checking for interface status.");
        // Here the name is found first and the index derived from it; the enabling path goes the
        // other way, from index to name. setupHostUsbnicInterface needs both.
        KRVInterfaceNameFactory().GetInterfaceName(m_name);
        r = GetInterfaceIndexByName();
        if (r == 0)
            r = setupHostUsbnicInterface();
        if (r == 0)
            *out = true;
        return r;
    }
    if (enabled) {
        KRV_LOG("USB-NIC is already enabled. Disabling usbnic for OpenBMC.");
        // The flag is true just for the length of this Disable() call. Control then goes on to the
        // same enable path as for a controller whose interface was off.
        m_enabledHere = true;
        Disable();
        m_enabledHere = false;
    }
    KRV_LOG("Preparing to enable USB-NIC");
    return enableAndSetupUsbnicInterface(out);
}

int KRVImplUsbnicInterface::enableAndSetupUsbnicInterface(bool *out)
{
    // Listen for link notifications before the USB NIC appears, so that the
    // new link's message waits in the socket.
    Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to link changes; without this group the socket would get no RTM_NEWLINK
    // notifications.
    local.nl_groups = RTMGRP_LINK;
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        *out = false;
        return KRVCode::UsbnicSocket;
    }
    bool enabled = false;
    int r = 1;
    for (int attempt = 0; attempt < 3 && r != 0; ++attempt)
        r = localEnable(&enabled);
    // Notifications that arrive during this sleep queue up in the socket, so the select below can
    // return at once.
    API_KRV_REDFISH::Sleeper().SleepSeconds(m_bmcType == KRV_BMC_KAVLO ? 10 : 20);
    if (r != 0 || !enabled) {
        *out = enabled;
        return KRVCode::UsbnicState;
    }
    KRV_LOG("waiting for interface information");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s.fd, &readable);
    timeval limit{45, 0};
    // Waits up to 45 seconds. Zero means that nothing was announced in that time and a negative
    // value that select failed; both end the setup here.
    int ready = ::select(s.fd + 1, &readable, nullptr, nullptr, &limit);
    if (ready <= 0) {
        KRV_LOG("Error encountered with value = [%d] [%s]", ready, std::strerror(errno));
        return KRVCode::UsbnicSocket;
    }
    r = getKavloNicIndex(s.fd, &m_index);
    if (r == 0)
        r = GetInterfaceNameByIndex();
    if (r == 0)
        r = setupHostUsbnicInterface();
    // Set only when the whole chain has worked, so an interface that was enabled but got no
    // address is not reported as enabled.
    if (r == 0)
        *out = enabled;
    return r;
}

// The controller's link is recognised by its name first; another link
// announced in the same window is accepted only when it is a USB network
// device, so that an unrelated interface never gets the controller's address.
int KRVImplUsbnicInterface::getKavloNicIndex(int socket, int *index)
{
    uint8_t buffer[4096];
    iovec io{buffer, sizeof buffer};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    // One receive can return several messages back to back; the loop below walks them. A result
    // below the 16 bytes of a netlink header, or an error, is refused first.
    ssize_t length = ::recvmsg(socket, &header, 0);
    KRV_LOG("Netlink message length = %d", static_cast<int>(length));
    if (length <= 15)
        return KRVCode::UsbnicSocket;
    bool found = false;
    auto remaining = static_cast<size_t>(length);
    // Every pass needs a full header and a message that lies within the bytes received, so a wrong
    // length ends the walk before anything outside the buffer is read.
    for (auto *m = reinterpret_cast<nlmsghdr *>(buffer);
         remaining > 15 && m->nlmsg_len > 15 && m->nlmsg_len <= remaining;
         m = reinterpret_cast<nlmsghdr *>(reinterpret_cast<uint8_t *>(m) + NLMSG_ALIGN(m->nlmsg_len))) {
        KRV_LOG("Netlink message Type = %d", m->nlmsg_type);
        size_t step = NLMSG_ALIGN(m->nlmsg_len);
        if (m->nlmsg_type == RTM_NEWLINK && m->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            int linkIndex = static_cast<ifinfomsg *>(NLMSG_DATA(m))->ifi_index;
            KRV_LOG("Interface Index: %d", linkIndex);
            struct if_nameindex *list = if_nameindex();
            for (auto *e = list; e != nullptr && e->if_index != 0; ++e) {
                KRV_LOG("Interface Index: %d, interface name: %s", e->if_index, e->if_name);
                // The name test covers the whole interface list, so the match need not be the link
                // that was announced; the index stored is that of the matching entry.
                bool byName = std::strncmp(e->if_name, "kavlo", 5) == 0;
                bool byIndex = static_cast<int>(e->if_index) == linkIndex && KRVIsUsbNetworkDevice(e->if_name);
                if (byName || byIndex) {
                    *index = static_cast<int>(e->if_index);
                    found = true;
                    // Leaves only the interface list; the walk over the messages goes on, and a
                    // later match overwrites the index.
                    break;
                }
            }
            if (list != nullptr)
                if_freenameindex(list);
        }
        // Alignment can push the step past the end: a last message of 33 bytes has a step of 36.
        // Stopping here keeps the unsigned subtraction from wrapping round.
        if (step >= remaining)
            break;
        remaining -= step;
    }
    return found ? 0 : KRVCode::UsbnicSocket;
}

// Fills m_index from m_name. The socket is only a handle for the ioctl and sends nothing.
int KRVImplUsbnicInterface::GetInterfaceIndexByName()
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        KRV_LOG("Failed to create scoket to get interface name %s", m_name.c_str()); // sic
        return KRVCode::UsbnicSocket;
    }
    ifreq request;
    copyName(request, m_name);
    if (::ioctl(s.fd, SIOCGIFINDEX, &request) < 0) {
        KRV_LOG("Error occurred while fetching interface index for name : %s", m_name.c_str());
        return KRVCode::UsbnicSocket;
    }
    m_index = request.ifr_ifindex;
    KRV_LOG("Fetched interface index %d for name %s", m_index, m_name.c_str());
    return 0;
}

// The reverse of GetInterfaceIndexByName: the kernel reads ifr_ifindex and writes the name into
// the same request.
int KRVImplUsbnicInterface::GetInterfaceNameByIndex()
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        KRV_LOG("Failed to create scoket to get interface index %d", m_index); // sic
        return KRVCode::UsbnicSocket;
    }
    ifreq request{};
    request.ifr_ifindex = m_index;
    if (::ioctl(s.fd, SIOCGIFNAME, &request) < 0) {
        KRV_LOG("Error occurred while fetching interface name for index : %d", m_index);
        return KRVCode::UsbnicSocket;
    }
    m_name = request.ifr_name;
    KRV_LOG("Fetched interface name %s for index %d", m_name.c_str(), m_index);
    return 0;
}

// Expects m_name and m_index to be set. The link is raised first, then the controller's address is
// asked for and the host's derived from it. UsbnicState means that the controller gave no address;
// the other failures return UsbnicSocket.
int KRVImplUsbnicInterface::setupHostUsbnicInterface()
{
    if (bringInterfaceUP() != 0)
        return KRVCode::UsbnicSocket;
    API_KRV_REDFISH::Sleeper().SleepSeconds(5);
    if (is_interface_up(m_name) != 1) {
        KRV_LOG("Interface is not 'UP' yet, let try to bring it up with netlink");
        // A second attempt by another route; its result is not tested, and the address is set in
        // either case.
        set_interface_up(m_name);
    }
    std::string controller;
    std::string host;
    if (isIPv6Controller()) {
        API_KRV_REDFISH::Sleeper().SleepSeconds(2);
        if (getIPAddr(&controller) != 0)
            return KRVCode::UsbnicState;
        // The order of the two calls matters: the second runs only when the first has filled host.
        if (buildLinkLocalTarnex(controller, &host) != 0 || setIPtoUsbnicTarnex(m_name, host) != 0)
            return KRVCode::UsbnicSocket;
    } else {
        if (getIPAddr(&controller) != 0)
            return KRVCode::UsbnicState;
        if (buildLinkLocal(controller, &host) != 0 || setIPtoUsbnic(m_name, host) != 0)
            return KRVCode::UsbnicSocket;
    }
    API_KRV_REDFISH::Sleeper().SleepSeconds(5);
    return 0;
}

int KRVImplUsbnicInterface::bringInterfaceUP()
{
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        KRV_LOG("Error for creating scoket for interface Name: %s", m_name.c_str()); // sic
        return KRVCode::UsbnicSocket;
    }
    ifreq request{};
    request.ifr_ifindex = m_index;
    // An interface can be renamed while its index stays the same, so the index is trusted over the
    // stored name. m_name is updated here because the later steps address the interface by name.
    if (::ioctl(s.fd, SIOCGIFNAME, &request) == 0 && m_name != request.ifr_name) {
        KRV_LOG("Interface Name: %s, alternate interface name %s", request.ifr_name, m_name.c_str());
        m_name = request.ifr_name;
    }
    // Needed after the lookup above, which left an index in the union that the flags share.
    copyName(request, m_name);
    if (::ioctl(s.fd, SIOCGIFFLAGS, &request) < 0) {
        KRV_LOG("Error (%d) for getting the interface status : %d (index), %s", errno, m_index, m_name.c_str());
        return KRVCode::UsbnicSocket;
    }
    KRV_LOG("Interface %s status flags: %d", m_name.c_str(), request.ifr_flags);
    if (request.ifr_flags & IFF_UP) {
        KRV_LOG("Interface name %s status is UP", m_name.c_str());
        return 0;
    }
    KRV_LOG("Interface name %s status is DOWN. Bring interface is UP.", m_name.c_str());
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s.fd, SIOCSIFFLAGS, &request) < 0) {
        KRV_LOG("Error for setting the status as running for interface %s", m_name.c_str());
        return KRVCode::UsbnicSocket;
    }
    KRV_LOG("Set the status for %s as 'UP'", m_name.c_str());
    return 0;
}
