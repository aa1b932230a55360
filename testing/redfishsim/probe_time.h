// Time of the probe programs: their pauses are recorded, and with a ratio
// scale N also slept for an N-th of their length while the transfer bounds
// and the operation deadline are production's divided by N. A run then
// keeps production's ratios between transfers, pauses and deadlines in an
// N-th of the time.
#pragma once

#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishHelpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace probe {

class RecordingSleeper final : public API_KRV_REDFISH::ISleeper {
public:
    void SleepSeconds(unsigned int seconds) override
    {
        pauses.push_back(seconds);
        if (scale <= 0)
            return;
        const long long ns = static_cast<long long>(seconds) * 1000000000LL / scale;
        timespec left{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
        while (nanosleep(&left, &left) != 0) {
        }
    }
    void Print() const
    {
        std::printf("pauses");
        for (unsigned p : pauses)
            std::printf(" %u", p);
        std::printf("\n");
    }
    std::vector<unsigned> pauses;
    long scale = 0;
};

// Takes "--ratio-scale N" at argv[at] (when there): the bounds shortened
// and the sleeper's pauses slept at that scale. False for other arguments
// there or a scale below 1.
inline bool TakeRatioScale(int argc, char **argv, int at, RecordingSleeper &sleeper)
{
    if (argc == at)
        return true;
    if (argc != at + 2 || std::strcmp(argv[at], "--ratio-scale") != 0)
        return false;
    const long scale = std::strtol(argv[at + 1], nullptr, 10);
    if (scale < 1)
        return false;
    sleeper.scale = scale;
    auto limits = KRVCurlCommon::DefaultTransferLimits();
    limits.requestDeadlineMs /= scale;
    limits.operationDeadlineMs /= scale;
    limits.promptTransferMs /= scale;
    KRVCurlCommon::SetTransferLimits(limits);
    return true;
}

} // namespace probe
