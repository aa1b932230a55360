// One rollback staging on a simulated current-generation controller: the
// staging driver queues the given payload files and package.xml, copies
// them into the drop box (a folder the simulator owns) and hands over the
// manifest digest. Every wait of the staging code is virtual.
//   staging_bench PACKAGE_XML DROPBOX_FOLDER PAYLOAD_FILE...
// Prints the driver's result and the staging status the simulator saw.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/DriverEnvironment.h"
#include "staging/RewindexWrapper.h"
#include "staging/StagingHost.h"
#include "staging/ZLQIPMIUtil.h"
#include "staging/tests/simulated_volumes.h"
#include "testing/hostvolumes/FakeHost.h"
#include "testing/ipmisim/direct_library.h"
#include "testing/ipmisim/partition_service.h"

namespace {

// Pauses return at once; no shell command is expected.
class VirtualClock final : public cmbase::IDriverEnvironment {
public:
    int RunShell(const std::string &) override { return 0; }
    void SleepSeconds(unsigned int) override {}
    bool SystemName(std::string &name) override
    {
        name = "Linux";
        return true;
    }
    bool VmwareReleaseLine(std::string &) override { return false; }
    std::string FolderRoot() override { return ""; }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: staging_bench PACKAGE_XML DROPBOX_FOLDER PAYLOAD_FILE...\n");
        return 2;
    }
    VirtualClock clock;
    cmbase::SetDriverEnvironment(&clock);
    hostvolumes::fakes::FakeHost host;
    host.env().sleeper = nullptr;
    SetStagingHost(&host.env());
    auto service = std::make_shared<ipmisim::PartitionService>();
    service->state.volumes.folders["SECUPD"] = argv[2];
    service->state.stageAnswer = 0x03;
    service->state.captureAllFiles = false; // the controller's own reading is not the host's cost
    ipmisim::Controller controller{ipmisim::Scenario{}};
    ipmisim::InstallPartitionService(controller, service);
    SetIPMILibraryFactory([&controller] { return new ipmisim::DirectLibrary(controller); });

    int result = -1;
    try {
        stagingtest::SimulatedVolumes<RewindexWrapper> wrapper{*service};
        std::string error;
        result = wrapper.doRollbackAndUpdate(std::vector<std::string>(argv + 3, argv + argc), nullptr, nullptr, true,
                                             error, false, true, argv[1]);
    } catch (unsigned char error) {
        result = error;
    }
    bool digestMatched = !service->state.receivedDigest.empty() &&
                         service->state.receivedDigest == ipmisim::CapturedManifestDigest(service->state);
    std::printf("result %d digest %s\n", result, digestMatched ? "matched" : "not matched");
    SetStagingHost(nullptr);
    cmbase::SetDriverEnvironment(nullptr);
    return result == 0 && digestMatched ? 0 : 1;
}
