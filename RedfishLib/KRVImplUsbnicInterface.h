// The controller's USB NIC seen from the host: enabled over IPMI, the new
// network interface found through link notifications, given its host
// address and brought up (Linux), or handed to the host daemon (VMkernel).
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

class KRVUsbnicIPMIHelper;

class KRVInterfaceNameFactory {
public:
    KRVInterfaceNameFactory();
    int GetInterfaceName(std::string &name) const;

private:
    std::string m_name;
};

class KRVImplUsbnicInterface : public IKRVUsbnicInterface {
public:
    explicit KRVImplUsbnicInterface(KRVUsbnicIPMIHelper *helper);

    int Enable(std::string *address, int *port) override;
    int Disable() override;
    int IsEnabled(bool *enabled) override;
    int ForceEnable(std::string *address, int *port) override;
    int ForceDisable() override;

    bool EnabledHere() const { return m_enabledHere; }

private:
    int finishEnable(int result, std::string *address, int *port);
    int isEnabled(bool *enabled);
    int getIPAddr(std::string *address);
    int setUsbnicState(bool enable);
    int enableTarnexState();
    int enableClassicState();
    int localEnable(bool *out);
    int enableUsbnic(bool *out);
    int enableAndSetupUsbnicInterface(bool *out);
    int getKavloNicIndex(int socket, int *index);
    int GetInterfaceIndexByName();
    int GetInterfaceNameByIndex();
    int setupHostUsbnicInterface();
    int bringInterfaceUP();
    int enableUsbnicESXi(bool *out);
    int enableAndSetupUsbnicInterfaceESXi(bool *out);
    int setupHostUsbnicInterfaceESXi();
    bool isIPv6Controller() const;

    KRVUsbnicIPMIHelper *m_helper;
    bool m_enabledHere = false;
    KRV_BMC_TYPES m_bmcType = KRV_BMC_UNDETERMINED;
    int m_index = 0;
    std::string m_name;
};

// Whether an address the controller announces for its USB NIC may be used:
// it lies in the link's ranges and leaves room for the host's address.
bool KRVLinkAddressUsable(const std::string &text);

// Host addresses in the controller's link-local network.
int buildLinkLocal(const std::string &controller, std::string *host);
int buildLinkLocalTarnex(const std::string &controller, std::string *host);

// The two netlink requests, byte for byte (host byte order).
std::vector<uint8_t> KRVLinkUpMessage(uint32_t index, uint32_t pid);
std::vector<uint8_t> KRVNewAddressMessage(uint32_t index, const in6_addr &address);

int is_interface_up(const std::string &name);
int set_interface_up(const std::string &name);
int setIPtoUsbnic(const std::string &name, const std::string &host);
int setIPtoUsbnicTarnex(const std::string &name, const std::string &host);

// True when a network interface is a USB network device (its sysfs device
// hangs below the USB bus).
bool KRVIsUsbNetworkDevice(const std::string &name);

// The exchange with the VMkernel host's daemon that sets up the virtual
// switch for the USB NIC.
class KRVESXiVirtualSwitchManager {
public:
    explicit KRVESXiVirtualSwitchManager(std::string controllerAddress,
                                         std::string folder = "/scratch/opt/corvane/corvane_zelp/");
    bool WaitForvSwitchConfigureByDaemon();
    // Host address for a controller address: last number plus 1.
    static std::string HostAddressFor(const std::string &controller);

private:
    std::string m_address;
    std::string m_folder;
};
