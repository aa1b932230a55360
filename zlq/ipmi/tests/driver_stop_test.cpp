// A module load that a stop request cuts short, within a session's start:
// the session is refused, and the process does not remember the host as
// one whose IPMI drivers cannot be loaded (the cut load says nothing of
// the host; the clean-up of the run may still need the library).
#include "testing/ipmisim/ipmi_test_support.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool gStopAsked = false;
bool StopAsked() { return gStopAsked; }

// No module loaded; each command succeeds, and the stop is asked once the
// first module load has run.
class StopDuringTheFirstLoad final : public zlqipmi::IIPMICommandRunner {
public:
    int Run(const std::string& commandLine) override {
        if (commandLine.rfind("modprobe", 0) == 0) gStopAsked = true;
        return 0;
    }
    int Capture(const std::vector<std::string>&, std::string& output) override {
        output.clear();
        return 0;
    }
};

}  // namespace

TEST(DriverStop, ALoadAStopCutShortIsNotRememberedAsDriversUnavailable) {
    StopDuringTheFirstLoad stopping;
    ipmisim::ScopedRunner installStopping(stopping);
    ipmisim::VirtualClock clock;
    zlqipmi::IIPMISleeper* previousSleeper = &zlqipmi::Sleeper();
    zlqipmi::SetSleeper(&clock);
    gStopAsked = false;
    zlqipmi::SetStopQuery(StopAsked);
    {
        ZLQIPMIInterfaceImpl facade;
        EXPECT_EQ(facade.Initialize(static_cast<const _ZLQIPMIConfiguration*>(nullptr)), ZLQIPMI_DRIVER_NOT_LOADABLE);
    }
    EXPECT_TRUE(gStopAsked) << "the load never ran";
    EXPECT_FALSE(zlqipmi::DriversKnownUnavailable()) << "a load a stop cut short says nothing of the host";
    zlqipmi::SetStopQuery(nullptr);
    zlqipmi::SetSleeper(previousSleeper);
}
