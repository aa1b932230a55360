// The collector's own requests to the controller's personality module and
// secure-update service, each traced on standard error.
#include "identity/pmdata/pm_collector.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/zlq_ipmi.h"

namespace pmdata {
namespace {

constexpr std::uint8_t kNetfnOem = 0x30;
constexpr std::uint8_t kCmdSecureUpdate = 0xA2;
constexpr std::uint8_t kCmdPersonalityModule = 0xA9;
constexpr std::uint8_t kCmdLockdown = 0xD0;
constexpr std::uint8_t kSubEndSession = 0x01;
constexpr std::uint8_t kSubMaserStatus = 0x0A;
constexpr std::uint8_t kSubGetPMData = 0x21;
constexpr std::uint8_t kSubEndSecureUpdate = 0x23;
// Two pending marks share the value 2 but sit in different bytes: kCcPending is compared with the
// completion code in Response[2], kDataPending with the data byte in Response[4].
constexpr std::uint8_t kCcPending = 0x02;
constexpr std::uint8_t kDataPending = 0x02;
constexpr std::uint32_t kCapacity = 32;
constexpr std::uint32_t kStatusAnswerLength = 32;
// With kPollPauseMs this bounds one wait at 9 x 2000 ms, so 18 seconds of pauses plus the time of
// the requests themselves.
constexpr int kMaxPolls = 9;
constexpr unsigned kPollPauseMs = 2000;
// The result of a request that never reached the controller.
constexpr int kNotTransported = 1;

constexpr const char *kDashes = "\n----------------------------------\n";
constexpr const char *kPollDashes = "\n---------------------------------\n";

// Owned here: InitPMIPMI creates the object and ReleasePMIPMI deletes it and sets null again.
// While it is null, send reports that no answer came instead of calling through it.
ZLQIPMIInterfaceImpl *g_ipmi = nullptr;
_ZLQIPMIConfiguration g_config{};
// Holds one exchange at a time. Each send on it wipes the previous answer, so whatever is needed
// from a response must be read or copied out before the next request.
_ZLQIPMICommandData g_command{};

// Zeroes the module's command record, fills in the request and sends it.
// True when an answer came.
bool send(_ZLQIPMICommandData &record, std::initializer_list<std::uint8_t> request,
          _ZLQIPMIConfiguration *configuration = nullptr)
{
    // Clearing the whole record also resets RequestLength to 0, which the loop below relies on as
    // its write index.
    std::memset(&record, 0, sizeof record);
    record.Configuration = configuration;
    for (std::uint8_t b : request)
        record.Request[record.RequestLength++] = b;
    // Set before the call as the room offered for the answer; the callers read the same field
    // afterwards as the length of the answer.
    record.ResponseLength = kCapacity;
    return g_ipmi != nullptr && g_ipmi->IPMIRequest(&record) == ZLQIPMI_SUCCESS;
}

// The response is indexed from its raw start: byte 2 is the completion code and the payload begins
// at byte 3, so data(r, 1) is Response[4]. Neither accessor looks at ResponseLength.
std::uint8_t cc(const _ZLQIPMICommandData &r) { return r.Response[2]; }
std::uint8_t data(const _ZLQIPMICommandData &r, std::size_t n) { return r.Response[3 + n]; }
std::uint32_t response_length(const _ZLQIPMICommandData &r)
{
    // Caps the reported length at the buffer size, so that dumping or copying by this length
    // cannot run past Response.
    return r.ResponseLength < ZLQIPMI_RESPONSE_BUFFER_SIZE ? r.ResponseLength : ZLQIPMI_RESPONSE_BUFFER_SIZE;
}

void dump(const std::uint8_t *bytes, std::uint32_t count, const char *end = kDashes)
{
    for (std::uint32_t i = 0; i < count; ++i)
        std::fprintf(stderr, " 0x%x", bytes[i]);
    std::fputs(end, stderr);
}

void dump_response(const _ZLQIPMICommandData &r, const char *end = kDashes) { dump(r.Response, response_length(r), end); }

void report_failure(unsigned command, long result)
{
    std::fprintf(stderr, "In ProcessCommand: IPMI command: %d failed: status: %ld", command, result);
}

// Copies count response bytes from index first into the state's text.
void copy_response(PMCommandState *state, std::uint32_t first, std::uint32_t count)
{
    if (count > sizeof state->responseText)
        count = sizeof state->responseText;
    // The second limit is the source buffer: a range that would run over its end is cut there, and
    // a start at or beyond the end copies nothing.
    if (first + count > ZLQIPMI_RESPONSE_BUFFER_SIZE)
        count = first < ZLQIPMI_RESPONSE_BUFFER_SIZE ? ZLQIPMI_RESPONSE_BUFFER_SIZE - first : 0;
    std::memcpy(state->responseText, &g_command.Response[first], count);
    state->responseCount = count;
}

// The pending code counts as an answer worth reading, but the request functions still return it
// unchanged, so a caller that tests for 0 does not take it for success.
bool good_code(std::uint8_t code) { return code == 0x00 || code == kCcPending; }

int get_pm_status(PMCommandState *state)
{
    const bool answered = send(g_command, {kNetfnOem, kCmdPersonalityModule, 0x12, 0x00, 0x00, 0x00});
    // An answer of any length other than 32 gives 1, the same value as no answer at all.
    // ReadPMStatus turns that 1 into status 0, the default brand.
    const int result = !answered ? kNotTransported : g_command.ResponseLength == kStatusAnswerLength ? cc(g_command) : 1;
    std::fprintf(stderr, "\n------GET_PM_STATUS status = [0x%x] and Response ------\n", result);
    dump_response(g_command);
    if (!answered || !good_code(cc(g_command)) || g_command.ResponseLength != kStatusAnswerLength) {
        report_failure(GET_PM_STATUS, result);
        return result;
    }
    // Bytes 4 to 31 of the 32-byte answer are kept, so responseText[1], which ReadPMStatus takes
    // as the brand status, is Response[5].
    copy_response(state, 4, 28);
    return result;
}

// Serves both name commands, which differ only in the selector byte passed as which. The returned
// value is the completion code, or kNotTransported when no answer came.
int get_name(unsigned command, std::uint8_t which, PMCommandState *state)
{
    if (!send(g_command, {kNetfnOem, kCmdPersonalityModule, which, 0x00, 0x00, 0x00})) {
        report_failure(command, kNotTransported);
        return kNotTransported;
    }
    const int result = cc(g_command);
    if (!good_code(cc(g_command))) {
        report_failure(command, result);
        return result;
    }
    const std::uint32_t length = response_length(g_command);
    // The name starts at Response[5]. A 12-byte answer gives 7 name bytes; one of 5 bytes or fewer
    // gives a count of 0, since the unsigned subtraction would otherwise wrap.
    copy_response(state, 5, length > 5 ? length - 5 : 0);
    return result;
}

// Polls the secure-update service until it stops answering "pending": at
// most nine polls, two seconds apart. Returns the last completion code, or
// kNotTransported when a poll got no answer.
int poll_maser_status(PMCommandState *state, std::uint8_t subcommand, const char *header, bool take_handle)
{
    // Starting as pending makes the first poll happen in any case. If the ninth poll is still
    // pending, 2 is returned, which callers see as non-zero.
    int result = kCcPending;
    for (int poll = 0; poll < kMaxPolls && result == kCcPending; ++poll) {
        // The pause comes before the request, so the service has two seconds even ahead of the
        // first poll.
        zlqipmi::SleepInMs(kPollPauseMs);
        const bool answered = send(g_command, {kNetfnOem, kCmdSecureUpdate, kSubMaserStatus, state->sessionHandle[0],
                                               state->sessionHandle[1], subcommand, 0x00, 0x00});
        std::fputs("\n------ GET_MASER_STATUS request------\n", stderr);
        dump(g_command.Request, g_command.RequestLength);
        result = answered ? cc(g_command) : kNotTransported;
        // The header is itself the format string, so each caller must pass a text with exactly one
        // %d.
        std::fprintf(stderr, header, result);
        dump_response(g_command, take_handle ? kDashes : kPollDashes);
        // A status answer carries the handle in data bytes 0 and 1, and the next poll sends the
        // refreshed one. When ending an update the handle is left alone.
        if (answered && take_handle) {
            state->sessionHandle[0] = data(g_command, 0);
            state->sessionHandle[1] = data(g_command, 1);
        }
    }
    return result;
}

int get_pm_data(PMCommandState *state, bool esxi)
{
    const bool answered =
        send(g_command, {kNetfnOem, kCmdSecureUpdate, kSubGetPMData, 0xFA, 0x00,
                         static_cast<std::uint8_t>(state->callerKind), 0xFF, 0xFF, 0x00, 0x00, 0x00,
                         static_cast<std::uint8_t>(esxi ? 1 : 0)});
    const int sent = answered ? ZLQIPMI_SUCCESS : ZLQIPMI_NO_RESPONSE;
    std::fprintf(stderr, "\n------ GET_PM_DATA response retCode : %d------\n", sent);
    dump_response(g_command);
    if (!answered || !good_code(cc(g_command))) {
        const int result = answered ? cc(g_command) : kNotTransported;
        report_failure(GET_PM_DATA, result);
        return result;
    }
    // In this answer the handle sits in data bytes 2 and 3, not 0 and 1 as in a status answer. It
    // is stored before any polling because the polls and END_SECURE_UPDATE send it back.
    state->sessionHandle[0] = data(g_command, 2);
    state->sessionHandle[1] = data(g_command, 3);
    // Work that is not pending ends here, with the raw answer copied from index 0, header bytes
    // included. Otherwise the result of the polling decides.
    if (data(g_command, 1) != kDataPending) {
        copy_response(state, 0, response_length(g_command));
        return cc(g_command);
    }
    const int result =
        poll_maser_status(state, kSubGetPMData, "\n------ GET_MASER_STATUS for GET_MASER_STATUS response retCode : %d------\n", true);
    report_failure(GET_PM_DATA, result);
    return result;
}

// Ends the secure update (polling while it is pending) and the partition
// session that GET_PM_DATA opened. Always 0.
int end_secure_update(PMCommandState *state)
{
    // Copied once so that both closing requests and the trace name the same session.
    const std::uint8_t h0 = state->sessionHandle[0], h1 = state->sessionHandle[1];
    const bool answered =
        send(g_command, {kNetfnOem, kCmdSecureUpdate, kSubEndSecureUpdate, h0, h1, 0x00, 0x00, 0x00, 0x00}, &g_config);
    std::fprintf(stderr, "\n------ END_SECURE_UPDATE response retCode : %d------\n",
                 answered ? ZLQIPMI_SUCCESS : ZLQIPMI_NO_RESPONSE);
    dump_response(g_command);
    long status = answered ? cc(g_command) : kNotTransported;
    // This must be tested before polling, because the first poll overwrites g_command.
    if (answered && data(g_command, 1) == kDataPending)
        status = poll_maser_status(state, kSubEndSecureUpdate,
                                   "\n------ GET_MASER_STATUS for END_SECURE_UPDATE response retCode : %d------\n",
                                   false);
    std::fprintf(stderr, "DEBUG:ZOLTMOEMMaserEndSecureUpdate maserhandle:0x%x 0x%x Status:%ld\n", h0, h1, status);
    // Sent whatever the status above was, so a failed or still pending end does not keep the
    // session from being closed. Its outcome is only traced.
    const bool ended = send(g_command, {kNetfnOem, kCmdSecureUpdate, kSubEndSession, h0, h1, 0x00, 0x00});
    std::fprintf(stderr, "\n------ END_MASER SESSION response retCode : %d------\n",
                 ended ? ZLQIPMI_SUCCESS : ZLQIPMI_NO_RESPONSE);
    dump_response(g_command);
    std::fprintf(stderr, "DEBUG:EndSession Status:%ld\n", ended ? long(cc(g_command)) : long(kNotTransported));
    return 0;
}

int get_lockdown_status()
{
    // Uses a record of its own rather than g_command.
    _ZLQIPMICommandData record{};
    const bool answered = send(record, {kNetfnOem, kCmdLockdown, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00});
    // Unlike the other commands, 1 here means locked, not failed. No answer, a completion code
    // other than 0 or a zero in data byte 7 (Response[10]) all give 0, so CollectPMData records
    // the system as not locked.
    return answered && cc(record) == 0x00 && data(record, 7) != 0 ? 1 : 0;
}

} // namespace

bool InitPMIPMI()
{
    // An object left from an earlier call is reused. A failed Initialize does not delete it, so a
    // later call can try again with the same one.
    if (g_ipmi == nullptr)
        g_ipmi = new (std::nothrow) ZLQIPMIInterfaceImpl();
    g_config = _ZLQIPMIConfiguration{60, 5, 5, 50, 0, 0};
    if (g_ipmi != nullptr && g_ipmi->Initialize(&g_config) == 0)
        return true;
    // "Intialization": the misspelling is the system's own text; keep it.
    std::fputs("ZLQ IPMI Intialization Failed\n", stderr);
    return false;
}

int ReleasePMIPMI()
{
    // Calling this without a live object does nothing, and the result is 1 either way. Requests
    // made afterwards count as not transported until InitPMIPMI succeeds again.
    if (g_ipmi != nullptr) {
        g_ipmi->Release();
        delete g_ipmi;
        g_ipmi = nullptr;
    }
    return 1;
}

// Single entry for the commands. The result is 0 on success, otherwise a completion code,
// kNotTransported or -1 for an unknown command; GET_LOCKDOWN_STATUS instead returns the lock
// state. Except for that one and unknown commands, state must not be null.
int ProcessPMCommand(unsigned command, PMCommandState *state)
{
    std::memset(&g_command, 0, sizeof g_command);
    switch (command) {
    case GET_PM_STATUS:
        return get_pm_status(state);
    case GET_BRAND_NAME:
        return get_name(command, 0x14, state);
    case GET_DEFAULT_BRAND_NAME:
        return get_name(command, 0x13, state);
    case GET_PM_DATA:
        // The host flag must be set in the state beforehand; fetch_pm_files does so just before
        // issuing this command.
        return get_pm_data(state, state->esxiHost);
    case END_SECURE_UPDATE:
        return end_secure_update(state);
    case GET_LOCKDOWN_STATUS:
        return get_lockdown_status();
    default:
        report_failure(command, -1);
        return -1;
    }
}

} // namespace pmdata
