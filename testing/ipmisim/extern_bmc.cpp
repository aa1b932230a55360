// A management controller for a QEMU guest: QEMU's ipmi-bmc-extern device
// connects to it over a chardev socket and hands it every request the
// guest's KCS interface receives, in the virtual-machine serial protocol
// QEMU documents for that device: a message is its bytes followed by 0xA0,
// a control command is followed by 0xA1, and a 0xA0, 0xA1 or 0xAA inside
// either is sent as 0xAA and the byte with bit 4 flipped. A message is a
// sequence number, the network function shifted left by two with the LUN in
// the low bits, the command, the data and a checksum that brings the sum of
// all its bytes to zero; the answer has the same form with the completion
// code after the command.
//
// The answers come from the simulator core (sim_core.h), scenario text as in
// every other test, with a few answers that the kernel's IPMI drivers ask
// for when they start (global enables, message flags). The guest chooses
// the scenario by writing a case name into the control file; the next
// request is answered from "<scenario folder>/<name>.scenario", by a fresh
// controller. Every request and its answer go into the request log, with the
// case name.
//
//   ipmi_extern_bmc SOCKET CONTROL_FILE SCENARIO_FOLDER REQUEST_LOG
//
// It serves until SIGTERM or SIGINT; a closed connection waits for the next.
#include "testing/ipmisim/sim_core.h"

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kMessageEnd = 0xA0;
constexpr uint8_t kCommandEnd = 0xA1;
constexpr uint8_t kEscape = 0xAA;
constexpr uint8_t kEscapeBit = 0x10;

// What the kernel's drivers ask when they find the controller, answered the
// way a plain controller answers (Get Device ID is built into the core).
constexpr const char *kDriverAnswers = "on 06 2e -> cc 00\n"    // Set BMC Global Enables
                                       "on 06 2f -> data 0c\n"  // Get BMC Global Enables
                                       "on 06 30 -> cc 00\n"    // Clear Message Flags
                                       "on 06 31 -> data 00\n"; // Get Message Flags

volatile sig_atomic_t gStop = 0;

void Stop(int)
{
    gStop = 1;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

class Bmc {
public:
    Bmc(std::string control, std::string scenarios, std::string log)
        : mControl(std::move(control)), mScenarios(std::move(scenarios)), mLog(std::move(log))
    {
    }

    // One message from the guest (sequence number to checksum, unescaped);
    // the framed answer to send back, or nothing.
    std::vector<uint8_t> Answer(const std::vector<uint8_t> &message)
    {
        uint8_t sum = 0;
        for (uint8_t b : message)
            sum = uint8_t(sum + b);
        if (message.size() < 4 || sum != 0) {
            Log("dropped a message with a bad length or checksum");
            return {};
        }
        SelectCase();
        ipmisim::Request request;
        request.msgid = message[0];
        request.netfn = uint8_t(message[1] >> 2);
        request.cmd = message[2];
        request.data.assign(message.begin() + 3, message.end() - 1);
        std::vector<ipmisim::Message> out;
        const bool sent = mController && mController->Submit(request, 0, out);
        std::string line = "case=" + mCase + " netfn=" + Hex(request.netfn) + " cmd=" + Hex(request.cmd) +
                           " data=" + ipmisim::HexBytes(request.data);
        for (const ipmisim::Message &m : out) {
            if (m.msgid != request.msgid)
                continue; // a scripted foreign answer has no place here
            Log(line + " -> " + ipmisim::HexBytes(m.data));
            std::vector<uint8_t> answer{message[0], uint8_t((m.netfn << 2) | (message[1] & 0x03)), m.cmd};
            answer.insert(answer.end(), m.data.begin(), m.data.end());
            uint8_t check = 0;
            for (uint8_t b : answer)
                check = uint8_t(check - b);
            answer.push_back(check);
            return Framed(answer, kMessageEnd);
        }
        Log(line + (sent ? " -> no answer" : " -> send refused"));
        return {};
    }

    void Log(const std::string &line) { std::ofstream(mLog, std::ios::app) << line << "\n"; }

private:
    static std::string Hex(uint8_t b)
    {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", b);
        return text;
    }

    static std::vector<uint8_t> Framed(const std::vector<uint8_t> &bytes, uint8_t end)
    {
        std::vector<uint8_t> out;
        for (uint8_t b : bytes) {
            if (b == kMessageEnd || b == kCommandEnd || b == kEscape) {
                out.push_back(kEscape);
                out.push_back(uint8_t(b ^ kEscapeBit));
            } else {
                out.push_back(b);
            }
        }
        out.push_back(end);
        return out;
    }

    // The case the control file names; a new name brings a fresh controller.
    void SelectCase()
    {
        const std::string name = Trimmed(ReadFile(mControl));
        if (mController && name == mCase)
            return;
        mCase = name;
        ipmisim::Scenario scenario;
        std::string error;
        const std::string text = kDriverAnswers + (name.empty() ? "" : ReadFile(mScenarios + "/" + name + ".scenario"));
        if (!ipmisim::Scenario::Parse(text, scenario, error)) {
            Log("case=" + name + " scenario error: " + error);
            mController.reset();
            return;
        }
        mController = std::make_unique<ipmisim::Controller>(std::move(scenario));
        Log("case=" + name + " selected");
    }

    std::string mControl;
    std::string mScenarios;
    std::string mLog;
    std::string mCase;
    std::unique_ptr<ipmisim::Controller> mController;
};

// Reads framed bytes from the connection and answers each message until the
// connection closes or a stop is asked for.
void Serve(int connection, Bmc &bmc)
{
    std::vector<uint8_t> frame;
    bool escaped = false;
    uint8_t buffer[512];
    while (!gStop) {
        pollfd p{connection, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(connection, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const uint8_t b = buffer[i];
            if (escaped) {
                frame.push_back(uint8_t(b ^ kEscapeBit));
                escaped = false;
            } else if (b == kEscape) {
                escaped = true;
            } else if (b == kMessageEnd) {
                const std::vector<uint8_t> answer = bmc.Answer(frame);
                for (size_t done = 0; done < answer.size();) {
                    const ssize_t w = write(connection, answer.data() + done, answer.size() - done);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0)
                        return;
                    done += size_t(w);
                }
                frame.clear();
            } else if (b == kCommandEnd) {
                frame.clear(); // version, capabilities, reset: nothing to answer
            } else {
                frame.push_back(b);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SOCKET CONTROL_FILE SCENARIO_FOLDER REQUEST_LOG\n", argv[0]);
        return 2;
    }
    struct sigaction stop {};
    stop.sa_handler = Stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::perror("socket");
        return 1;
    }
    std::strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    Bmc bmc(argv[2], argv[3], argv[4]);
    bmc.Log("listening");
    while (!gStop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        bmc.Log("connected");
        Serve(connection, bmc);
        close(connection);
        bmc.Log("disconnected");
    }
    close(listener);
    unlink(argv[1]);
    return 0;
}
