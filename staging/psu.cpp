// Volume sync and the power-supply queries.
#include <unistd.h>

#include <cstring>

#include "staging/IPMIRequest.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

// Flushes every file system; the mount point is only logged.
int syncAll(std::string mountPoint)
{
    MASER_LOG("Entering syncAll and the mount point is " + mountPoint);
    ::sync();
    MASER_LOG("Leaving syncAll");
    return 0;
}

namespace {

// Sends a plain query; false when it failed or its answer is shorter than
// the bytes read.
bool query(_ZLQIPMICommandData &record, unsigned bytesRead)
{
    if (ProcessIPMICommand(&record) && answerHolds(record, bytesRead))
        return true;
    MASER_LOG("IPMI Command ERROR");
    return false;
}

} // namespace

int secureMaser::getPSCount(int &count)
{
    _ZLQIPMICommandData record{};
    record.RequestLength = 6;
    record.ResponseLength = 30;
    const uint8_t request[] = {0x06, 0x59, 0x00, 0xEA, 0x00, 0x00};
    std::memcpy(record.Request, request, sizeof request);
    if (!query(record, 12))
        return -1;
    count = record.Response[11];
    return 0;
}

int secureMaser::getPSUVersion(unsigned char supply, unsigned int &version, std::string &text, unsigned int &flag)
{
    _ZLQIPMICommandData record{};
    record.RequestLength = 4;
    record.ResponseLength = 30;
    const uint8_t request[] = {kOEMNetFn, 0xB0, 0x0A, supply};
    std::memcpy(record.Request, request, sizeof request);
    if (!query(record, 25))
        return -1;
    const uint8_t *r = record.Response;
    flag = (r[24] & 0x01) != 0 && (r[4] != 0 || r[5] != 0) ? 1 : 0;
    version = static_cast<unsigned>(r[9]) | (static_cast<unsigned>(r[10]) << 8) | (static_cast<unsigned>(r[11]) << 16) |
              (static_cast<unsigned>(r[12]) << 24);
    char name[9] = {};
    std::memcpy(name, r + 13, 8);
    text = name;
    return 0;
}
