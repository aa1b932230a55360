/*
 * Carries IPMI requests to the controller through an OpenIPMI device file and brings back the
 * matching answers. Create hands out a processor only once a device is open. ExecuteCommand checks
 * the caller's record, has Process send it and wait, and sends it again while the completion code
 * in Response[2] is not final. Request and answer share that record: byte 0 is the network
 * function, byte 1 the command, and the rest starts at byte 2. Device calls and pauses go through
 * the replaceable objects of ipmi_seams.
 */
#include "zlq/ipmi/ipmi_log.h"
#include "zlq/ipmi/ipmi_seams.h"
#include "zlq/ipmi/ipmi_transport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zlqipmi {
namespace {

// Atomic because processors on different threads draw from this one counter.
std::atomic<uint32_t> gMessageId{1};

// Tried in this order in each round; the first path that opens is used.
constexpr const char* kDevicePaths[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};
constexpr int kOpenRounds = 5;
constexpr uint64_t kOpenPauseMs = 1000;
// The controller gets 20 s and 60 us per receive attempt.
constexpr timespec kReceiveWait{20, 60 * 1000};
// Room for the answer's data: response bytes 2..254.
constexpr unsigned kReceiveRoom = ZLQIPMI_MAX_RESPONSE_LENGTH - 2;

constexpr unsigned char kTokenNetFn = 0x30;
constexpr unsigned char kTokenCommand = 0xD6;

void AppendBytes(std::string& out, const uint8_t* bytes, size_t count) {
    // One byte takes five characters and the terminating null, as in " 0x0a", so eight are enough.
    char hex[8];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(hex, sizeof hex, " 0x%02x", bytes[i]);
        out += hex;
    }
}

// Writes at most header bytes and replaces the rest by their count: 10 bytes with a header of 2
// end in " <8 bytes redacted>".
void AppendRedacted(std::string& out, const uint8_t* bytes, size_t length, size_t header) {
    AppendBytes(out, bytes, std::min(length, header));
    if (length > header) out += " <" + std::to_string(length - header) + " bytes redacted>";
}

}  // namespace

// fetch_add returns the value before the increment, so two threads cannot draw the same number
// until the 32-bit counter wraps.
uint32_t NextMessageId() { return gMessageId.fetch_add(1); }

// ExecuteCommand stops resending on these codes. A code outside the set, such as 0xC0, leads to
// another send while retries are left.
bool IsFinalCompletionCode(unsigned char cc) {
    if (cc <= 0x06) return true;
    switch (cc) {
        case 0x08: case 0x10: case 0xC1: case 0xC2: case 0xC7:
        case 0xC8: case 0xC9: case 0xCC: case 0xCE:
            return true;
        default:
            return false;
    }
}

std::string DumpText(const _ZLQIPMICommandData& command) {
    // Both lengths come from the caller's record and are cut to the library's limits before a byte
    // is read. Process also dumps the record before sending, when ResponseLength is still whatever
    // the caller left there.
    size_t requestLength = std::min<size_t>(command.RequestLength, ZLQIPMI_MAX_REQUEST_LENGTH);
    size_t responseLength = std::min<size_t>(command.ResponseLength, ZLQIPMI_RESPONSE_BUFFER_SIZE);
    // The bearer-token exchange carries a secret in both directions: only
    // its header bytes are written.
    bool secret = requestLength >= 2 && command.Request[0] == kTokenNetFn &&
                  command.Request[1] == kTokenCommand;
    std::string text = "\nIPMI Request : ";
    if (secret)
        AppendRedacted(text, command.Request, requestLength, 2);
    else
        AppendBytes(text, command.Request, requestLength);
    text += "     ";
    text += " IPMI Response : ";
    text += " ";
    // Three bytes stay visible here, one more than for the request, so that the completion code
    // can still be read in the log.
    if (secret)
        AppendRedacted(text, command.Response, responseLength, 3);
    else
        AppendBytes(text, command.Response, responseLength);
    text += "\n";
    return text;
}

void ResetMessageIdForTests() {
    gMessageId = 1;
}

}  // namespace zlqipmi

using namespace zlqipmi;

IPMIProcessor::IPMIProcessor() {
    ZLQIPMI_INFO("Entering IPMIProcessor::IPMIProcessor");
    ZLQIPMI_INFO("Leaving IPMIProcessor::IPMIProcessor");
}

IPMIProcessor::~IPMIProcessor() {
    ZLQIPMI_INFO("Entering IPMIProcessor::~IPMIProcessor");
    Release();
    ZLQIPMI_INFO("Leaving IPMIProcessor::~IPMIProcessor");
}

// Makes up to five rounds over the device paths, with a pause of 1000 ms after each failed round,
// so a missing device costs about 5 s before ZLQIPMI_NO_RESPONSE comes back.
int IPMIProcessor::Initialize() {
    ZLQIPMI_INFO("Entering IPMIProcessor::Init()\n");
    int result = ZLQIPMI_NO_RESPONSE;
    for (int round = 0; round < kOpenRounds && result != ZLQIPMI_SUCCESS; ++round) {
        for (const char* path : kDevicePaths) {
            ZLQIPMI_INFO("Open IPMI device : %s", path);
            int fd = Device().Open(path);
            if (fd >= 0) {
                mFd = fd;
                result = ZLQIPMI_SUCCESS;
                break;
            }
            // Saved at once, because the log call may change errno.
            int error = errno;
            ZLQIPMI_INFO("Errno: %d, %s, open failed for device: %s", error, std::strerror(error), path);
        }
        if (result != ZLQIPMI_SUCCESS) {
            ZLQIPMI_INFO("Can't Open any IPMI Device, retries left : %d\n", kOpenRounds - round);
            SleepInMs(kOpenPauseMs);
        }
    }
    if (result != ZLQIPMI_SUCCESS) {
        mFd = -1;
        std::fputs("Can't open IPMI device\n", stderr);
    }
    ZLQIPMI_INFO("File Descriptor Value %d", mFd);
    ZLQIPMI_INFO("Leaving IPMIProcessor::Init()\n");
    return result;
}

void IPMIProcessor::Release() {
    ZLQIPMI_INFO("Entering IPMIProcessor::Release()\n");
    if (mFd > 0) Device().Close(mFd);
    // With 0 stored here, the destructor's own Release does not close the descriptor a second
    // time.
    mFd = 0;
    ZLQIPMI_INFO("Leaving IPMIProcessor::Release()\n");
}

void IPMIProcessor::LogIPMIResponse(CZLQIPMICommandData& command) {
    ZLQIPMI_INFO("%s", DumpText(*command.Record()).c_str());
}

// Sends the request once and waits for the answer to it. ExecuteCommand has already checked that
// the record exists and that RequestLength is in range; a direct caller must do the same. The
// retry count limits the receive attempts here, so a count of 0 sends the request and returns
// ZLQIPMI_NO_RESPONSE without waiting.
int IPMIProcessor::Process(CZLQIPMICommandData& command) {
    ZLQIPMI_INFO("Entering IPMIProcessor::Process\n");
    LogIPMIResponse(command);

    _ZLQIPMICommandData& record = *command.Record();
    IPMISystemInterfaceAddr address{kSystemInterfaceAddrType, kBmcChannel, 0};
    const uint32_t messageId = NextMessageId();

    IPMIRequestBlock request{};
    request.addr = reinterpret_cast<unsigned char*>(&address);
    request.addr_len = sizeof address;
    request.msgid = static_cast<long>(messageId);
    request.msg.netfn = record.Request[0];
    request.msg.cmd = record.Request[1];
    // Network function and command travel in fields of their own, so a RequestLength of 6 leaves 4
    // data bytes, taken from Request + 2.
    request.msg.data_len = static_cast<unsigned short>(record.RequestLength - 2);
    request.msg.data = record.Request + 2;

    if (Device().Send(mFd, &request) < 0) {
        // No controller has answered at this point; the library itself puts 1 in the
        // completion-code byte.
        record.Response[2] = 1;
        ZLQIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand()");
        return ZLQIPMI_NO_RESPONSE;
    }

    const unsigned int attempts = command.GetRetryCount();
    const unsigned int interval = command.GetRetryInterval();
    for (unsigned int attempt = 1; attempt <= attempts; ++attempt) {
        int ready = Device().WaitReadable(mFd, kReceiveWait);
        // Time-out and failure are treated alike: either uses up an attempt. With a retry count of
        // 5, a silent controller takes five waits of a little over 20 s, plus the pauses.
        if (ready <= 0) {
            ZLQIPMI_INFO("IPMI Driver Not available for Receiving IPMI Command response for  %d time\n",
                         static_cast<int>(attempt));
            SleepInMs(interval);
            continue;
        }
        // The receive call writes into these blocks, so they are set up anew for each attempt.
        // Data goes to Response + 2, which leaves bytes 0 and 1 for the network function and
        // command.
        unsigned char addressBuffer[8] = {};
        IPMIReceiveBlock receive{};
        receive.addr = addressBuffer;
        receive.addr_len = sizeof addressBuffer;
        receive.msg.data = record.Response + 2;
        receive.msg.data_len = kReceiveRoom;
        if (Device().Receive(mFd, &receive) < 0) {
            int error = errno;
            // The answer was longer than kReceiveRoom. The exchange ends here, with 16 in the
            // completion-code byte, and no further attempt is made.
            if (error == EMSGSIZE) {
                record.Response[0] = receive.msg.netfn;
                record.Response[1] = receive.msg.cmd;
                record.Response[2] = 16;
                ZLQIPMI_INFO("Overurn of data and Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error is %d: \n", 90);
                ZLQIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand()");
                return ZLQIPMI_NO_RESPONSE;
            }
            ZLQIPMI_INFO("Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error is %d:", error);
            SleepInMs(interval);
            continue;
        }
        // An answer to an earlier request that timed out may still be queued. Only the identifier
        // sent above is accepted; another one uses up an attempt, and the loop goes on without a
        // pause.
        if (receive.msgid == static_cast<long>(messageId)) {
            record.Response[0] = receive.msg.netfn;
            record.Response[1] = receive.msg.cmd;
            // data_len does not count the network function and command, hence the 2: 16 received
            // bytes give a ResponseLength of 18.
            record.ResponseLength = std::min<unsigned>(receive.msg.data_len, kReceiveRoom) + 2;
            ZLQIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand()");
            return ZLQIPMI_SUCCESS;
        }
        ZLQIPMI_INFO("Mismatch in message id for id number %d", static_cast<int>(messageId));
    }
    ZLQIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand()");
    return ZLQIPMI_NO_RESPONSE;
}

// Repeats the exchange until the completion code is final or the retries are used up. With a retry
// count of 3 and a code that stays 0xC0, left goes 3, 2, 1, 0 and the request is sent three times.
// ZLQIPMI_SUCCESS means only that an answer came; the caller must still read Response[2].
int IPMIProcessor::ExecuteCommand(CZLQIPMICommandData& command) {
    ZLQIPMI_INFO("Entering IPMIProcessor::ExecuteCommand");
    _ZLQIPMICommandData* record = command.Record();
    if (!record || !record->Configuration || record->RequestLength < 2 ||
        record->RequestLength > ZLQIPMI_MAX_REQUEST_LENGTH)
        return ZLQIPMI_INVALID_PARAMETER;

    const unsigned int retries = command.GetRetryCount();
    const unsigned int interval = command.GetRetryInterval();
    unsigned int left = retries;
    unsigned char cc = 0;
    do {
        int result = Process(command);
        // A failed exchange is not sent again: the retry loop is for answers with a code that is
        // not final.
        if (result != ZLQIPMI_SUCCESS) return result;
        cc = record->Response[2];
        if (IsFinalCompletionCode(cc)) {
            left = 0;
        } else {
            SleepInMs(interval);
            if (left) --left;
        }
        ZLQIPMI_INFO("IPMIProcessor::ExecuteCommand Got IPMI return code as %x and number of retries left are %d out of %d",
                     cc, static_cast<int>(left), static_cast<int>(retries));
        LogIPMIResponse(command);
    } while (left != 0 && cc != 0);
    LogIPMIResponse(command);
    ZLQIPMI_INFO("Leaving IPMIProcessor::ExecuteCommand");
    return ZLQIPMI_SUCCESS;
}

// The caller owns the processor and must delete it, which also closes the device.
IIPMICommandProcessor* IPMICommandProcessorCreator::Create() {
    ZLQIPMI_INFO("IPMICommandProcessorCreator::Create() Entering");
    auto* processor = new IPMIProcessor();
    if (processor->Initialize() != ZLQIPMI_SUCCESS) {
        delete processor;
        processor = nullptr;
    }
    ZLQIPMI_INFO("IPMICommandProcessorCreator::Create() Leaving");
    return processor;
}
