// What the Redfish client reads from the controller: answer bodies (job and
// task states, inventory collections and members, identity-module
// attributes), header blocks and the Location taken from them, the USB NIC
// address the controller announces and the bearer token it hands out. The
// same bytes go through every reader.
#include "RedfishLib/KRVImplRedfishSoftwareInventory.h"
#include "RedfishLib/KRVImplRedfishSoftwareUpdate.h"
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVRedfishControllerKind.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "RedfishLib/redfish_client.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    using Inventory = KRVImplRedfishSoftwareInventory;
    Inventory::parseInventoryJSON(text);
    Inventory::parseInventoryJSONWendal(text);
    std::unique_ptr<KRVImplDeviceInfo>(Inventory::parseDeviceInventoryJSON(text));
    std::unique_ptr<KRVImplDeviceInfo>(Inventory::parseDeviceInventoryJSONWendal(text));
    std::unique_ptr<KRVImplDeviceInfo>(Inventory::parseDeviceInventoryJSONTarnex(text));

    using Update = KRVImplRedfishSoftwareUpdate;
    std::string taskState, jobState, taskStatus, name, messageId;
    if (Update::parseJobStatus(text, taskState, jobState, taskStatus, name, messageId) == 0)
        Update::validatejobstatus(taskState, jobState, taskStatus, messageId);
    if (Update::ParseJobURI(text, jobState, taskStatus) == 0)
        Update::validateJobUri(jobState, taskStatus);
    Update::parseJobStatusWendal(text, taskState, taskStatus);

    KRVIDModule::ParseIDModuleAttributes(text);

    std::map<std::string, std::string> headers;
    API_KRV_REDFISH::parseHttpHeader(text, &headers);
    KRVRedfishSocketInfo controller;
    controller.addressFamily = 10;
    controller.port = 443;
    controller.host = "[fd00::1]";
    API_KRV_REDFISH::LocationPath(text, controller);
    for (const auto &[header, value] : headers)
        API_KRV_REDFISH::LocationPath(value, controller);

    KRVLinkAddressUsable(text);
    KRVUsbnicIPMIHelper::UsableBearerToken(text, size);
    return 0;
}
