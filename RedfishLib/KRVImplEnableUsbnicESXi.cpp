/*
 * Turns the controller's USB network interface on for an ESXi host and leaves the network setup to
 * a daemon on that host. enableUsbnicESXi asks isEnabled first, then either enables over IPMI and
 * sets up, or runs the setup alone; both ways pass through WaitForvSwitchConfigureByDaemon. That
 * method hands the controller's and the host's address to the daemon in one file and polls for a
 * second file that carries the answer. getIPAddr has to succeed before it, because the
 * controller's address is what the first file is built from.
 */
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVRedfishConstants.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {
const char *const kConfigFile = ".USBNIC_EnableConfigFile.txt";
const char *const kCompletedFile = ".USBNIC_EnableConfigFileCompleted.txt";
} // namespace

int KRVImplUsbnicInterface::enableUsbnicESXi(bool *out)
{
    bool enabled = false;
    int r = isEnabled(&enabled);
    if (r != 0) {
        *out = enabled;
        return r;
    }
    if (!enabled) {
        KRV_LOG("Preparing to enable USB-NIC - ESXi");
        return enableAndSetupUsbnicInterfaceESXi(out);
    }
    KRV_LOG("USB-NIC is already enabled. Checking for interface status - ESXi");
    KRVInterfaceNameFactory().GetInterfaceName(m_name);
    r = setupHostUsbnicInterfaceESXi();
    if (r == 0)
        *out = true;
    return r;
}

int KRVImplUsbnicInterface::enableAndSetupUsbnicInterfaceESXi(bool *out)
{
    bool enabled = false;
    int r = 1;
    // Starting r at 1 gets the loop going; it ends at the first zero result, so localEnable runs
    // three times at most.
    for (int left = 3; left > 0 && r != 0; --left) {
        KRV_LOG("Trying to Enable USB-NIC via IPMI calls on ESXi with retry conunt: %d", left); // sic
        r = localEnable(&enabled);
        KRV_LOG("IPMI ret value = %d", r);
    }
    std::string controller;
    if (getIPAddr(&controller) != 0)
        return KRVCode::UsbnicState;
    if (!KRVESXiVirtualSwitchManager(controller).WaitForvSwitchConfigureByDaemon()) {
        KRV_LOG("Error occurred for getting IP mapped to host OS from daemon.");
        return KRVCode::Generic;
    }
    *out = enabled;
    KRV_LOG("Successfully enabled and configured vSwitch");
    return r == 0 ? 0 : KRVCode::UsbnicSocket;
}

int KRVImplUsbnicInterface::setupHostUsbnicInterfaceESXi()
{
    std::string controller;
    if (getIPAddr(&controller) != 0)
        return KRVCode::UsbnicState;
    if (!KRVESXiVirtualSwitchManager(controller).WaitForvSwitchConfigureByDaemon()) {
        KRV_LOG("Error occured during check vSwitch and other details."); // sic
        return KRVCode::Generic;
    }
    std::string host;
    buildLinkLocal(controller, &host);
    return 0;
}

KRVESXiVirtualSwitchManager::KRVESXiVirtualSwitchManager(std::string controllerAddress, std::string folder)
    : m_address(std::move(controllerAddress)), m_folder(std::move(folder))
{
}

// Splits at the last dot and adds one to the number after it: a last part of 17 becomes 18, and
// everything before the dot is kept.
std::string KRVESXiVirtualSwitchManager::HostAddressFor(const std::string &controller)
{
    std::string::size_type dot = controller.rfind('.');
    std::string head = dot == std::string::npos ? std::string() : controller.substr(0, dot);
    std::string tail = dot == std::string::npos ? controller : controller.substr(dot + 1);
    long n = std::strtol(tail.c_str(), nullptr, 10);
    return head + "." + std::to_string(n + 1);
}

// The daemon's answer is the completion file. A completion file left by an
// earlier run is removed first, and the wait is bounded so that a host
// without the daemon cannot hold the update for ever.
bool KRVESXiVirtualSwitchManager::WaitForvSwitchConfigureByDaemon()
{
    const std::string config = m_folder + kConfigFile;
    const std::string completed = m_folder + kCompletedFile;
    ::unlink(completed.c_str());
    {
        // Truncating drops the lines of an earlier run, and the enclosing block closes the file
        // before the wait starts.
        std::ofstream out(config, std::ios::trunc);
        if (!out) {
            KRV_LOG("Error opening the config file");
            return false;
        }
        out << "Kavlo_OS_PASSTHROUGH_IP=" << m_address << "\n" << std::flush;
        out << "OS_MAPPED_STATIC_IP=" << HostAddressFor(m_address) << "\n" << std::flush;
    }
    struct stat st {};
    bool present = false;
    // Each look comes after a sleep of 5 seconds, so a limit of 12 would mean three looks within
    // 15 seconds. The loop ends early once stat finds the file.
    for (int waited = 0; waited < KRVConst::kEsxiDaemonWaitSeconds && !present; waited += 5) {
        API_KRV_REDFISH::Sleeper().SleepSeconds(5);
        present = ::stat(completed.c_str(), &st) == 0;
    }
    if (!present) {
        KRV_LOG("The host daemon did not answer within %d seconds", KRVConst::kEsxiDaemonWaitSeconds);
        return false;
    }
    char digit = '\0';
    {
        std::ifstream in(completed);
        in >> digit;
    }
    // Just the first non-blank character counts: a file starting with 0 makes the method return
    // true, one starting with 3 makes it return false.
    long status = std::isdigit(static_cast<unsigned char>(digit)) ? digit - '0' : 0;
    KRV_LOG("Satus of action performed by daemon %ld", status); // sic: the library's own text
    ::unlink(completed.c_str());
    return status == 0;
}
