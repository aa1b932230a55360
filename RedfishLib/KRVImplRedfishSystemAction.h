// Two actions sent to the controller: a forced restart of the server and
// the clean-up of the firmware update jobs in the controller's job queue.
#pragma once

#include "RedfishLib/KRVRedfishServices.h"

inline constexpr const char *REDFISH_V1_SYSTEM_RESET_URL =
    "/redfish/v1/Systems/System.Embedded.1/Actions/ComputerSystem.Reset";
inline constexpr const char *REDFISH_V1_Kavlo_JOBS_URL = "/redfish/v1/Managers/Kavlo.Embedded.1/Jobs";

class KRVImplRedfishSystemAction final : public IKRVRedfishSystemAction {
public:
    explicit KRVImplRedfishSystemAction(const KRVRedfishConnection &connection);

    int Reboot() override;
    int ClearKavloJobQueue() override;

private:
    int DeleteKavloJobQueueURLs(const std::string &body);
    static std::string createPostFieldsForReboot();

    KRVRedfishConnection m_connection;
};
