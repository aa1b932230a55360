/*
 * Turns each library call into a direct exchange with the simulated controller. IPMIRequest
 * unpacks the caller's record, submits it, picks out the matching answer and packs it back into
 * the same record.
 */
#include "testing/ipmisim/direct_library.h"

#include <algorithm>
#include <csignal>

namespace ipmisim {

// A null configuration keeps the earlier one; the result is fixed at construction.
int DirectLibrary::Initialize(const _ZLQIPMIConfiguration *given)
{
    if (given)
        configuration = *given;
    return mInitializeResult;
}

int DirectLibrary::Release()
{
    ++releases;
    return 1;
}

int DirectLibrary::IPMIRequest(_ZLQIPMICommandData *command)
{
    if (!command || command->RequestLength < 2 || command->RequestLength > ZLQIPMI_MAX_REQUEST_LENGTH)
        return ZLQIPMI_INVALID_PARAMETER;
    Request request;
    request.msgid = mNextId++;
    request.netfn = command->Request[0];
    request.cmd = command->Request[1];
    request.data.assign(command->Request + 2, command->Request + command->RequestLength);
    std::vector<Message> out;
    bool sent = mController.Submit(request, 0, out);
    // Raised before the answer is examined, even when the send failed; if a handler returns, the
    // request carries on.
    if (int signal = mController.TakeSignal())
        ::raise(signal);
    if (!sent)
        return ZLQIPMI_NO_RESPONSE;
    // Matched by id, since out may hold other messages.
    auto answer = std::find_if(out.begin(), out.end(), [&](const Message &m) { return m.msgid == request.msgid; });
    if (answer == out.end())
        return ZLQIPMI_NO_RESPONSE;
    // The two extra bytes are netfn and cmd, so one data byte gives a ResponseLength of 3.
    if (answer->data.size() + 2 > ZLQIPMI_MAX_RESPONSE_LENGTH) {
        command->Response[2] = 16; // the library's overrun mark
        return ZLQIPMI_NO_RESPONSE;
    }
    command->Response[0] = answer->netfn;
    command->Response[1] = answer->cmd;
    std::copy(answer->data.begin(), answer->data.end(), command->Response + 2);
    command->ResponseLength = uint32_t(answer->data.size() + 2);
    return ZLQIPMI_SUCCESS;
}

} // namespace ipmisim
