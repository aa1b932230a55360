// Test tool: one identity-module permission read, made as the package
// program makes it, in a process of its own. The pauses of the read are
// recorded instead of slept so that a run takes milliseconds; it prints
// "mask <n>" and the pauses. With --ratio-scale N the read keeps
// production's ratios at an N-th of its bounds and pauses (probe_time.h):
//   idmodule_probe [--ratio-scale N]
#include "RedfishLib/redfish_client.h"
#include "testing/redfishsim/probe_time.h"

int main(int argc, char **argv)
{
    probe::RecordingSleeper sleeper;
    if (!probe::TakeRatioScale(argc, argv, 1, sleeper)) {
        std::fprintf(stderr, "usage: idmodule_probe [--ratio-scale N]\n");
        return 2;
    }
    API_KRV_REDFISH::SetSleeper(&sleeper);
    int mask = KRVIDModule::GetIDModuleUpdateFlags();
    std::printf("mask %d\n", mask);
    sleeper.Print();
    return 0;
}
