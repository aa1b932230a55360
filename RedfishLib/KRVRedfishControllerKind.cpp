#include "RedfishLib/KRVRedfishControllerKind.h"

#include "RedfishLib/KRVImplRedfishSystemInfo.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"

#include <algorithm>

namespace API_KRV_REDFISH {

namespace {

int inBand(KRV_BMC_TYPES &type, int &generation, bool stopOnFailure)
{
    KRVUsbnicIPMIHelper *helper = KRVUsbnicIPMIHelper::Create() ? KRVUsbnicIPMIHelper::GetIf() : nullptr;
    if (helper == nullptr)
        return KRVCode::Generic;
    if (helper->GetConnectedBMC(type) != 0) {
        KRV_LOG("Failed to retreive BMC type."); // the controller's own spelling of the log text
        if (stopOnFailure)
            return KRVCode::Generic;
    }
    helper->GetSystemGeneration();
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
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    return control ? std::string() : text;
}

std::string LowerCase(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace API_KRV_REDFISH
