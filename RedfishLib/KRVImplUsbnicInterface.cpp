/*
 * Switches the controller's USB NIC on and off through the IPMI helper and hands back the address
 * and HTTPS port to reach it. Enable and ForceEnable choose a path by host type, then both end in
 * finishEnable, which fetches address and port. The member m_enabledHere ties the calls together:
 * the enabling paths set it, a completed switch-off clears it, and Disable acts only while it is
 * set. An address read from the controller has to pass KRVLinkAddressUsable before it is handed
 * out.
 */
#include "RedfishLib/KRVImplUsbnicInterface.h"

#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <arpa/inet.h>

KRVInterfaceNameFactory::KRVInterfaceNameFactory() : m_name("kavlo")
{
    if (KRVSingletonQueryHostOS::GetInstance()->IsESXiKernel()) {
        KRV_LOG("Found ESXi Kernel");
        m_name = "vmk1";
    }
    KRV_LOG("Interface name assigned as %s", m_name.c_str());
}

int KRVInterfaceNameFactory::GetInterfaceName(std::string &name) const
{
    name = m_name;
    return 0;
}

KRVImplUsbnicInterface::KRVImplUsbnicInterface(KRVUsbnicIPMIHelper *helper) : m_helper(helper)
{
    KRV_BMC_TYPES type = KRV_BMC_OPENBMC;
    // The fallback is assigned again on failure, so the stored type does not depend on what a
    // failed query left in the variable.
    if (m_helper->GetConnectedBMC(type) != 0)
        type = KRV_BMC_OPENBMC;
    m_bmcType = type;
    // isIPv6Controller later reads StoredGeneration from the helper, so the generation is queried
    // here first.
    m_helper->GetSystemGeneration();
}

bool KRVImplUsbnicInterface::isIPv6Controller() const
{
    // Picks only the address query in getIPAddr; the state calls branch on the helper's IsTarnex
    // instead, so changing one test does not move the other.
    return m_bmcType == KRV_BMC_KAVLO && m_helper->StoredGeneration() == 6;
}

int KRVImplUsbnicInterface::finishEnable(int result, std::string *address, int *port)
{
    if (result != 0) {
        KRV_LOG("Error encountered while enabling interface!! Error Code = 0x%02x", result);
        return result;
    }
    KRV_LOG("Interface Enabled successfully!!");
    int r = getIPAddr(address);
    if (r != 0)
        return r;
    int p = 0;
    r = m_helper->GetNICPort(&p);
    KRV_LOG("NIC Port num = %d", p);
    if (r != 0)
        KRV_LOG("Error encountered while getPort Num, switching to default HTTPS Port: 443");
    // A failed port query does not fail the call. r = 0 with p = 8443 gives 8443, while p = 0 or
    // any error gives 443. port may be null.
    if (port != nullptr)
        *port = (r != 0 || p == 0) ? 443 : p;
    return 0;
}

int KRVImplUsbnicInterface::Enable(std::string *address, int *port)
{
    if (address == nullptr) {
        KRV_LOG("NULL ! Invalid Input");
        return KRVCode::Generic;
    }
    bool enabled = false;
    int r;
    if (KRVSingletonQueryHostOS::GetInstance()->IsESXiKernel()) {
        KRV_LOG("Found ESXi Kernel");
        r = enableUsbnicESXi(&enabled);
    } else {
        r = enableUsbnic(&enabled);
    }
    return finishEnable(r, address, port);
}

int KRVImplUsbnicInterface::ForceEnable(std::string *address, int *port)
{
    // Saved because the enabling below may set the flag. Restoring it keeps a forced enable from
    // making a later Disable switch the NIC off.
    bool remembered = m_enabledHere;
    if (address == nullptr) {
        KRV_LOG("NULL ! Invalid Input");
        return KRVCode::Generic;
    }
    bool enabled = false;
    if (KRVSingletonQueryHostOS::GetInstance()->IsESXiKernel()) {
        KRV_LOG("Found ESXi Kernel");
        enableUsbnicESXi(&enabled);
    }
    int r = enableUsbnic(&enabled);
    m_enabledHere = remembered;
    KRV_LOG("Force Enabled USBNIC");
    return finishEnable(r, address, port);
}

int KRVImplUsbnicInterface::Disable()
{
    // A NIC that was already on before Enable is left alone, and the call still counts as a
    // success.
    if (!m_enabledHere)
        return 0;
    if (setUsbnicState(false) != 0)
        return KRVCode::UsbnicState;
    API_KRV_REDFISH::Sleeper().SleepSeconds(10);
    return 0;
}

int KRVImplUsbnicInterface::ForceDisable()
{
    // A completed switch-off clears the flag, so it is put back afterwards: the forced calls leave
    // the bookkeeping of Enable and Disable as they found it.
    bool remembered = m_enabledHere;
    int r = setUsbnicState(false);
    KRV_LOG("Force Disabled USBNIC");
    m_enabledHere = remembered;
    if (r != 0)
        return KRVCode::UsbnicState;
    API_KRV_REDFISH::Sleeper().SleepSeconds(10);
    return 0;
}

int KRVImplUsbnicInterface::IsEnabled(bool *enabled)
{
    if (enabled == nullptr)
        return KRVCode::BadArgument;
    // The helper's own code is folded into UsbnicState for outside callers; the private isEnabled
    // passes it on unchanged.
    return isEnabled(enabled) != 0 ? KRVCode::UsbnicState : 0;
}

int KRVImplUsbnicInterface::isEnabled(bool *enabled)
{
    return m_helper->IsTarnex() ? m_helper->GetNICStatusTarnex(enabled) : m_helper->GetNICStatus(enabled);
}

int KRVImplUsbnicInterface::getIPAddr(std::string *address)
{
    std::string text;
    int r = isIPv6Controller() ? m_helper->GetNICIpAddr_Tarnex(&text) : m_helper->GetNICIpAddr(&text);
    if (r != 0)
        return r;
    std::string::size_type hash = text.find('#');
    if (hash != std::string::npos)
        text.erase(hash);
    if (!KRVLinkAddressUsable(text)) {
        KRV_LOG("The USB NIC address [%s] the controller announced lies outside the link's ranges or leaves no "
                "room for the host's address; the link is not set up",
                text.c_str());
        return KRVCode::UsbnicState;
    }
    if (address != nullptr)
        *address = text;
    KRV_LOG("USB-NIC IP Addr = %s", text.c_str());
    return 0;
}

// The link's ranges: IPv4 link-local (169.254.0.0/16), IPv6 link-local
// (fe80::/10) and unique-local (fc00::/7). The host takes the next address,
// so an IPv6 address ending in ff leaves it no room.
bool KRVLinkAddressUsable(const std::string &text)
{
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        uint32_t n = ntohl(v4.s_addr);
        return (n >> 16) == 0xA9FE;
    }
    in6_addr v6{};
    // Text that is neither address form, the empty string included, ends here as unusable.
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1)
        return false;
    const uint8_t *b = v6.s6_addr;
    // A /10 prefix fixes only the top two bits of the second byte: 0xBF & 0xC0 is 0x80 and passes,
    // 0xC0 & 0xC0 is 0xC0 and does not.
    bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    bool uniqueLocal = (b[0] & 0xFE) == 0xFC;
    return (linkLocal || uniqueLocal) && b[15] != 0xFF;
}

int KRVImplUsbnicInterface::enableTarnexState()
{
    if (m_helper->SetIPandPTModeTarnex(true) != 0)
        return 1;
    bool enabled = false;
    std::string address;
    int port = 0;
    int r = m_helper->GetNICStatusTarnex(&enabled);
    if (r == 0)
        r = getIPAddr(&address);
    if (r == 0) {
        r = m_helper->GetNICPort(&port);
        KRV_LOG("NIC Port num = %d", port);
    }
    if (r != 0 || (enabled && !address.empty())) {
        KRV_LOG("Enabled USBNIC successfully");
        m_enabledHere = true;
    }
    return r;
}

int KRVImplUsbnicInterface::enableClassicState()
{
    // The calls go out in this order, and the first failure skips the rest and leaves
    // m_enabledHere unchanged.
    if (m_helper->SetIPandPTMode(true) != 0 || m_helper->SetKavloIPAddr("") != 0 || m_helper->SetHostIPAddr("") != 0 ||
        m_helper->SetIPSubnetAddr() != 0)
        return 1;
    if (m_helper->SetVLANId() == 0) {
        KRV_LOG("Enabled USBNIC successfully");
        m_enabledHere = true;
        return 0;
    }
    // Reached when the VLAN call failed; the NIC's own report now decides. If it says off, the
    // result is still 0 but the flag stays unset, and localEnable asks for the state again.
    bool enabled = false;
    std::string address;
    int port = 0;
    int r = isEnabled(&enabled);
    if (r == 0)
        r = getIPAddr(&address);
    if (r == 0)
        r = m_helper->GetNICPort(&port);
    if (r != 0)
        return r;
    if (enabled && !address.empty()) {
        KRV_LOG("Enabled USBNIC successfully");
        m_enabledHere = true;
    }
    return 0;
}

int KRVImplUsbnicInterface::setUsbnicState(bool enable)
{
    if (enable)
        return m_helper->IsTarnex() ? enableTarnexState() : enableClassicState();
    bool ok;
    if (m_helper->IsTarnex()) {
        ok = m_helper->SetIPandPTModeTarnex(false) == 0;
    } else {
        // All five calls must succeed here, whereas the classic enable tolerates a failed VLAN
        // call.
        ok = m_helper->SetIPandPTMode(false) == 0 && m_helper->SetKavloIPAddr("") == 0 &&
             m_helper->SetHostIPAddr("") == 0 && m_helper->SetIPSubnetAddr() == 0 && m_helper->SetVLANId() == 0;
    }
    if (!ok)
        return 1;
    KRV_LOG("Disbled USBNIC successfully"); // sic: the library's own text
    // Cleared only after every step succeeded, so a Disable that failed halfway can be tried
    // again.
    m_enabledHere = false;
    return 0;
}

int KRVImplUsbnicInterface::localEnable(bool *out)
{
    bool enabled = false;
    int r = isEnabled(&enabled);
    // A NIC that is already on is not touched, which also leaves m_enabledHere as it was.
    if (r == 0 && !enabled) {
        r = setUsbnicState(true);
        // Read again so that *out carries the state the controller reports after the change.
        if (r == 0)
            r = isEnabled(&enabled);
    }
    if (out != nullptr)
        *out = enabled;
    KRV_LOG("USBNIC Enable status = %d, ret = %d", enabled ? 1 : 0, r);
    return r;
}
