// The frame of the Redfish library: initialisation and finalisation, the
// factories of the authentication methods and of the USB NIC interface, and
// the validation of connection records.
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

#include <functional>

class KRVUsbnicIPMIHelper;

namespace API_KRV_REDFISH {

uint32_t Initialize(const KRVRedfishLibInitParam &param);
uint32_t Finalize();
uint32_t CreateRedfishBasicAuthIF(const std::string &user, const std::string &password,
                                  IKRVRedfishBasicAuthMethod **out);
uint32_t CreateRedfishOAuthAuthIF(IKRVRedfishOAuthMethod **out);
uint32_t CreateUsbnicInterface(IKRVUsbnicInterface **out);
int GetSystemGeneration();
bool validateKRVRedfishConnection(KRVRedfishConnection &connection);

// Seam: how the USB NIC interface is made (null restores the real one).
using UsbnicFactory = std::function<IKRVUsbnicInterface *(KRVUsbnicIPMIHelper *)>;
void SetUsbnicFactory(UsbnicFactory factory);

} // namespace API_KRV_REDFISH
