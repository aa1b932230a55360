/*
 * Finds out the type and generation of the controller behind a connection, and checks texts that
 * come back from it. FindControllerKind asks over IPMI or over the connection itself, depending on
 * the authentication type. LocationPath reduces an absolute URL to its path when it names the same
 * host and port, and passes every path through UsablePath. The two task-state tests compare
 * against lower-case words, so their input has to go through LowerCase first.
 */
#include "RedfishLib/KRVRedfishControllerKind.h"

#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace API_KRV_REDFISH {

namespace {

int inBand(KRV_BMC_TYPES &type, int &generation, bool stopOnFailure)
{
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::Create() ? KRVUsbnicIPMIHelper::GetIf() : nullptr;
    if (helper == nullptr)
        return KRVCode::Generic;
    if (helper->GetConnectedBMC(type) != 0) {
        KRV_LOG("Failed to retreive BMC type."); // the controller's own spelling of the log text
        // Without stopOnFailure an unknown type is tolerated, and the generation alone decides the
        // result.
        if (stopOnFailure)
            return KRVCode::Generic;
    }
    helper->GetSystemGeneration();
    // The value is read back from the helper, where -1 means that no generation is known.
    generation = helper->StoredGeneration();
    if (generation == -1) {
        KRV_LOG("Failed to retreive system generation type.");
        return KRVCode::Generic;
    }
    return 0;
}

void remote(const KRVRedfishConnection &connection, int &generation)
{
    KRVImplRedfishSystemInfo info(connection);
    generation = info.GetRemoteSystemGeneration();
    if (generation >= 1 && generation <= 6)
        KRV_LOG(" RemoteSystemGeneration: %d ", generation);
    else
        KRV_LOG("Failed to retreive Remote system generation type.");
}

} // namespace

int FindControllerKind(const KRVRedfishConnection &connection, KRV_BMC_TYPES &type, int &generation, bool stopOnFailure)
{
    switch (connection.authentication.authenticationType) {
    case 0:
        return inBand(type, generation, stopOnFailure);
    case 1:
        // Returns 0 even for a generation outside 1 to 6, which is only logged, and leaves type
        // untouched; the caller has to check the range.
        remote(connection, generation);
        return 0;
    default:
        return 0;
    }
}

std::string UsablePath(const std::string &text)
{
    if (text.empty() || text.front() != '/')
        return {};
    bool control = std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
        // cast keeps UTF-8 paths from being refused.
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    return control ? std::string() : text;
}

namespace {

// An address text without square brackets.
std::string bareHost(const std::string &host)
{
    // Undoes the brackets USBNicInterfaceEnable puts around IPv6 hosts, which inet_pton does not
    // accept.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Two host texts name the same host: equal addresses, or equal names.
bool sameHost(const std::string &a, const std::string &b)
{
    for (int family : {AF_INET6, AF_INET}) {
        unsigned char x[16], y[16];
        bool ax = inet_pton(family, a.c_str(), x) == 1, by = inet_pton(family, b.c_str(), y) == 1;
        // The binary forms are compared, so fe80::1 equals fe80:0:0:0:0:0:0:1. If only one text is
        // an address of this family, the hosts differ and no name comparison follows.
        if (ax || by)
            return ax && by && std::memcmp(x, y, family == AF_INET6 ? 16 : 4) == 0;
    }
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

} // namespace

std::string LocationPath(const std::string &location, const KRVRedfishSocketInfo &controller)
{
    static const std::string kScheme = "https://";
    if (location.size() <= kScheme.size() || strncasecmp(location.c_str(), kScheme.c_str(), kScheme.size()) != 0)
        return UsablePath(location);
    const std::string rest = location.substr(kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return {};
    const std::string authority = rest.substr(0, slash);
    std::string host = authority, port = "443";
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return {};
        // In "[fe80::1]:8443" close is 8: the host is the 7 characters from position 1, and the
        // port starts at close + 2 = 10.
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return {};
            port = authority.substr(close + 2);
        }
    } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // Tested before std::stol in the condition below, which would throw on text that is not a
    // number; five digits also always fit a long.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (authority.find('@') != std::string::npos || !digits || std::stol(port) != controller.port ||
        !sameHost(host, bareHost(controller.host)))
        return {};
    return UsablePath(rest.substr(slash));
}

std::string LowerCase(std::string text)
{
    // Changes ASCII letters only, so the result does not depend on the locale.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool TaskUnderWay(const std::string &lowerState)
{
    static const char *const kUnderWay[] = {"new",     "starting", "running", "suspended", "interrupted",
                                            "pending", "stopping", "service", "cancelling"};
    return std::any_of(std::begin(kUnderWay), std::end(kUnderWay), [&](const char *s) { return lowerState == s; });
}

bool TaskEndedUnfinished(const std::string &lowerState)
{
    // "completed" is in neither list, so false from both tests may mean a finished task or an
    // unknown word.
    return lowerState == "killed" || lowerState == "exception" || lowerState == "cancelled";
}

} // namespace API_KRV_REDFISH
