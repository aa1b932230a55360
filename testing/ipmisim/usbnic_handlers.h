// The USB NIC and bearer-token handler set of the simulator ("use usbnic").
#pragma once

#include "testing/ipmisim/sim_core.h"

#include <string>

namespace ipmisim {

// The 130-character bearer token the simulated controller hands out.
inline std::string UsbnicToken()
{
    std::string t;
    for (int i = 0; t.size() < 130; ++i)
        t += "tk" + std::to_string(i * 7919 % 1000) + "Z";
    t.resize(130);
    return t;
}

} // namespace ipmisim
