// Test tool: one firmware update or one rollback through the library's
// update interface, made as a device module of the payload makes it, in a
// process of its own: the library brought up, the controller's USB NIC
// enabled, a bearer-token method, the update object from the factory, then
// the install or the rollback of the image. The pauses are recorded instead
// of slept. It prints "result <code>", "message <id>" and the pauses.
// With --ratio-scale N the install or rollback keeps production's ratios at
// an N-th of its bounds and pauses (probe_time.h).
//   update_probe install|rollback <image> [--ratio-scale N]
#include "RedfishLib/KRVRedfishIFBuilder.h"
#include "RedfishLib/KRVRedfishServices.h"
#include "testing/redfishsim/probe_time.h"

#include <memory>
#include <string>
#include <vector>

namespace {
// The install or the rollback over a library that is up and a link that is
// enabled; the result code and the job message's identifier.
int Run(bool install, const char *image, const std::string &host, int port, std::string &messageId)
{
    IKRVRedfishOAuthMethod *made = nullptr;
    if (API_KRV_REDFISH::CreateRedfishOAuthAuthIF(&made) != 0)
        return -2;
    std::unique_ptr<IKRVRedfishOAuthMethod> oauth(made);
    KRVRedfishReadinessSettings readiness{1, 720, 30, 1800, 10, 1, 1};
    KRVRedfishConnection connection;
    connection.socketInfo.host = host;
    connection.socketInfo.port = port;
    connection.authentication.authenticationType = 0;
    connection.authentication.method = oauth.get();
    connection.readiness = &readiness;
    IKRVRedfishSoftwareUpdate *update = nullptr;
    if (API_KRV_REDFISH::CreateRedfishUpdateIF(connection, &update) != 0)
        return -3;
    std::unique_ptr<IKRVRedfishSoftwareUpdate> owned(update);
    IKRVRedfishUpdateJobMessage *message = nullptr;
    int r = install ? owned->InstallPackage(image, &message) : owned->PopulateRollback(image, &message);
    std::unique_ptr<IKRVRedfishUpdateJobMessage> ownedMessage(message);
    messageId = ownedMessage ? ownedMessage->GetJobMessageID() : "-";
    return r;
}
} // namespace

int main(int argc, char **argv)
{
    probe::RecordingSleeper sleeper;
    if (argc < 3 || (std::strcmp(argv[1], "install") != 0 && std::strcmp(argv[1], "rollback") != 0) ||
        !probe::TakeRatioScale(argc, argv, 3, sleeper)) {
        std::fprintf(stderr, "usage: update_probe install|rollback <image> [--ratio-scale N]\n");
        return 2;
    }
    API_KRV_REDFISH::SetSleeper(&sleeper);
    if (API_KRV_REDFISH::Initialize(KRVRedfishLibInitParam{"debug_status.log"}) != 0)
        return 3;
    IKRVUsbnicInterface *made = nullptr;
    std::string host;
    int port = 0;
    int r = -1;
    std::string messageId = "-";
    if (API_KRV_REDFISH::CreateUsbnicInterface(&made) == 0) {
        std::unique_ptr<IKRVUsbnicInterface> nic(made);
        if (nic->Enable(&host, &port) == 0) {
            r = Run(std::strcmp(argv[1], "install") == 0, argv[2], host, port, messageId);
            nic->Disable();
        }
    }
    API_KRV_REDFISH::Finalize();
    std::printf("result %d\nmessage %s\n", r, messageId.c_str());
    sleeper.Print();
    return 0;
}
