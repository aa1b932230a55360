// The frame of the Redfish library: initialisation and finalisation, the
// factories of the authentication methods and of the USB NIC interface, and
// the validation of connection records.
#pragma once

#include "RedfishLib/KRVRedfishServices.h"
#include "RedfishLib/KRVRedfishTypes.h"

#include <functional>

class KRVUsbnicIPMIHelper;
class IKRVRedfishSystemInfo;

namespace API_KRV_REDFISH {

uint32_t Initialize(const KRVRedfishLibInitParam &param);
uint32_t Finalize();
uint32_t CreateRedfishBasicAuthIF(const std::string &user, const std::string &password,
                                  IKRVRedfishBasicAuthMethod **out);
uint32_t CreateRedfishOAuthAuthIF(IKRVRedfishOAuthMethod **out);
uint32_t CreateUsbnicInterface(IKRVUsbnicInterface **out);
int GetSystemGeneration();

// The service interfaces, each built from a validated copy of the
// connection record; the object belongs to the caller.
uint32_t CreateRedfishSystemInfoIF(const KRVRedfishConnection &connection, IKRVRedfishSystemInfo **out);
uint32_t CreateRedfishInventoryIF(const KRVRedfishConnection &connection, IKRVRedfishSoftwareInventory **out);
uint32_t CreateRedfishUpdateIF(const KRVRedfishConnection &connection, IKRVRedfishSoftwareUpdate **out);
uint32_t CreateRedfishSystemActionIF(const KRVRedfishConnection &connection, IKRVRedfishSystemAction **out);
bool validateKRVRedfishConnection(KRVRedfishConnection &connection);

// A new USB NIC interface over the helper, without the library lock (for
// classes that may run inside a factory); null when it cannot be made.
IKRVUsbnicInterface *NewUsbnicInterface(KRVUsbnicIPMIHelper *helper);

// Seam: how the USB NIC interface is made (null restores the real one).
using UsbnicFactory = std::function<IKRVUsbnicInterface *(KRVUsbnicIPMIHelper *)>;
void SetUsbnicFactory(UsbnicFactory factory);

} // namespace API_KRV_REDFISH
