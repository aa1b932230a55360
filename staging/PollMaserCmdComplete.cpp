/*
 * Waits for a controller command to finish by asking for its status about once a second, up to a
 * given number of times. Each round sends one query through the shared PollReqBuf and reads the
 * status from its answer; status 2 means ask again, and another value ends the loop. The caller
 * needs an active session, whose handle goes into each query.
 */
#include <exception>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "staging/IPMIRequest.h"
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

namespace {

constexpr uint8_t kGetMaserStatus = 10;
constexpr int kPollWaitSeconds = 1;
// The status byte of the waited-for command is answer byte 5.
constexpr unsigned kStatusByte = 5;
constexpr uint8_t kStillPending = 2;

// One GetMASERStatus request for the waited-for subcommand.
int sendStatusQuery(uint16_t handle, uint8_t subCommand)
{
    clearRecord(PollReqBuf);
    putLowFirst(PollReqBuf, 3, handle);
    // The 16-bit handle is put in from byte 3, so the subcommand follows it at byte 5.
    PollReqBuf.Request[5] = subCommand;
    int result = OEMIPMIRequest(OEM_PARTITION_SERVICE, kGetMaserStatus, &PollReqBuf, 8, 7);
    if (result == kRequestSuccess && !answerHolds(PollReqBuf, kStatusByte + 1))
        result = kRequestFailed; // an answer without the status byte
    if (bMaserDebugLog) {
        std::string bytes;
        for (unsigned i = 0; i < 7; ++i)
            bytes += " 0x" + hexByte(PollReqBuf.Response[i]);
        MASER_LOG(" PollMaserCmdComplete IPMIResponse[" + bytes + "]\n");
    }
    return result;
}

} // namespace

bool secureMaser::PollMaserCmdComplete(int maxPolls, unsigned char subCommand)
{
    if (!IsSessionActive())
        return false;
    try {
        uint8_t status = kStillPending;
        for (int poll = 0; poll < maxPolls; ++poll) {
            MASER_LOG("Polling Count " + std::to_string(poll) + " \n ");
            // The wait comes before the query, so even a command that is already done costs one
            // wait.
            CPlatformLayer::Sleep(kPollWaitSeconds);
            int result = sendStatusQuery(session.handle, subCommand);
            status = PollReqBuf.Response[kStatusByte];
            if (result == kRequestFailed) {
                MASER_LOG("SubCmdStatus: " + hexByte(status));
                MASER_LOG("GetMASERStatus Command returned: FAILURE.  Breaking out of Poll Loop");
                return false;
            }
            if (result == kRequestUnfinished) {
                MASER_LOG("SubCmdStatus: " + hexByte(status) +
                          " PollMaserCmdComplete Response = " + std::to_string(result));
                continue;
            }
            MASER_LOG("SubCmdStatus: " + hexByte(status));
            // Kept in the other shared record, IPMIReqBuf, where the last status can still be read
            // after the return; PollReqBuf is cleared by the next query.
            IPMIReqBuf.Response[2] = status;
            if (status != kStillPending)
                break;
        }
        // Zero is success. If the polls run out with 2 still there, or maxPolls is 0 and status
        // keeps its starting value, the result is false.
        return status == 0;
    } catch (unsigned char error) {
        storeErrorInfo(error);
    } catch (const std::exception &e) {
        MASER_LOG(std::string("Bad Alloc Exception caught : ") + e.what());
    } catch (...) {
        MASER_LOG("Generic Exception caught");
    }
    return false;
}
