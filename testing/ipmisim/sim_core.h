// Core of the management-controller simulator: answers IPMI requests
// (network function, command, data) from a scenario. It knows nothing about
// how requests arrive; the in-process device and the LD_PRELOAD shim both
// feed it.
//
// Scenario text, one directive per line ('#' starts a comment):
//   device <path>          a device node that opens (default: /dev/ipmi0);
//   device none            no device node opens at all;
//   on <nf> <cmd> [<byte>...] -> <step> ; <step> ...
//                          answers for requests with this network function,
//                          command and leading data bytes (hex); the steps
//                          are used one per request, the last one repeats;
//   fallback -> <step>     answer to requests no rule or handler takes
//                          (default: completion code C1, invalid command);
//   use <name>             switches on a registered set of command handlers
//                          (stateful emulations written in C++, see
//                          RegisterHandlerSet);
//   usbdisk <node> <host> <image> <folder> [<label>]
//                          a partition the controller presents as a virtual
//                          USB disk, as the device shim presents it: the disk
//                          node (e.g. /dev/sdq) opens as the image file (a FAT
//                          image made by the test, labelled like the
//                          partition), answers the SCSI address questions
//                          with the host number, and a mount of it binds the
//                          folder in its place (keeping the mount's read-only
//                          flag). The label names the
//                          partition whose contents the folder holds for the
//                          partition service (default: the drop box SECUPD);
//                          one line per partition, each with its own node.
//                          sysfs shows the disk as the controller presents
//                          it: its SCSI model (/sys/block/<name>/device/model)
//                          is the label and its host is a USB storage host
//                          (/sys/class/scsi_host/host<host>/proc_name);
//   usbstick <node> <host> <image> <folder> [<model>]
//                          a user's USB stick next to the controller's disks:
//                          presented the same way (its FAT image may carry the
//                          label of a partition), with its own SCSI model
//                          (default "Flash Disk"), and no partition of the
//                          controller;
//   signal <n> on mount    the program gets signal n (e.g. 15 SIGTERM, 9
//                          SIGKILL) once, right after the first mount of a disk;
//   signal <n> on create <path>
//                          the same, right after the program first creates the
//                          file at path (an open with O_CREAT);
// A step is made of:
//   cc <hex>               completion code (default 00);
//   data <hex>...          response data after the completion code;
//   delay <ms>             the answer becomes readable only after this time;
//   foreign                an answer with another message id comes first;
//   silent                 no answer at all;
//   sendfail               the send itself fails;
//   oversize <n>           an answer with n data bytes (more than fit);
//   signal <n>             the program that sent the request gets signal n
//                          as soon as the request is taken (the answer
//                          follows as the rest of the step says);
//   pass                   no answer of the rule's own: the registered handler
//                          (or the fallback) answers this request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ipmisim {

struct Request {
    long msgid = 0;
    uint8_t netfn = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
};

// A message the device will hand out: data starts with the completion code.
struct Message {
    long msgid = 0;
    uint8_t netfn = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
    uint64_t readyAtMs = 0;
};

enum class StepKind { Answer, Silent, SendFail, Pass };

struct Step {
    StepKind kind = StepKind::Answer;
    uint8_t cc = 0;
    std::vector<uint8_t> data;
    uint64_t delayMs = 0;
    bool foreignFirst = false;
    int signal = 0; // raised in the sending program when the step is used
};

struct Rule {
    uint8_t netfn = 0;
    uint8_t cmd = 0;
    std::vector<uint8_t> prefix;
    std::vector<Step> steps;
};

// A partition the controller presents as a virtual USB disk, as the device
// shim presents it.
struct UsbDisk {
    std::string node;
    int scsiHost = 0;
    std::string image;
    std::string folder;
    std::string label = "SECUPD";
    bool controller = true; // false: a user's stick, no partition of the controller
    std::string model;      // SCSI model; a controller's disk shows its label
};

// A signal the device shim raises in the program when an event of the host
// side happens (the first time only).
struct SignalEvent {
    int signal = 0;
    std::string event; // "mount", "create"
    std::string path;  // the created file
};

struct Scenario {
    std::vector<std::string> devices{"/dev/ipmi0"};
    std::vector<UsbDisk> usbDisks;
    std::vector<SignalEvent> signalEvents;
    std::vector<std::string> handlerSets;
    std::vector<Rule> rules;
    Step fallback{StepKind::Answer, 0xC1, {}, 0, false};

    // Parses scenario text; false with a message naming the line on error.
    static bool Parse(const std::string& text, Scenario& out, std::string& error);
    static bool Load(const std::string& path, Scenario& out, std::string& error);
};

// Stateful emulation of one command (identity, partition service, token ...).
class ICommandHandler {
public:
    virtual ~ICommandHandler() = default;
    virtual Step Handle(const Request& request) = 0;
};

class Controller;

// A named set of handlers that a scenario switches on with "use <name>".
// Handler sources register themselves at start-up, e.g.
//   static const bool registered = RegisterHandlerSet("partition", [](Controller& c) {
//       c.AddHandler(0x30, 0xA2, std::make_shared<PartitionService>()); });
// and are listed in IPMISIM_HANDLER_SOURCES (testing/ipmisim/CMakeLists.txt)
// so that both the in-process simulator and the device shim carry them.
using HandlerSetFactory = void (*)(Controller&);
bool RegisterHandlerSet(const std::string& name, HandlerSetFactory factory);
bool IsHandlerSet(const std::string& name);

// Fictional identity of the simulated controller.
inline constexpr uint32_t kManufacturerId = 0x00C0A5;  // three bytes, sent LS byte first
inline constexpr uint16_t kProductId = 0x0A1F;

class Controller {
public:
    explicit Controller(Scenario scenario = Scenario());

    // Handlers answer after the scenario rules, before the fallback.
    void AddHandler(uint8_t netfn, uint8_t cmd, std::shared_ptr<ICommandHandler> handler);

    bool HasDevice(const std::string& path) const;
    const std::vector<UsbDisk>& UsbDisks() const { return mScenario.usbDisks; }
    const std::vector<SignalEvent>& SignalEvents() const { return mScenario.signalEvents; }
    // The signal the step of the last request asked for (0: none), once.
    int TakeSignal() {
        int signal = mPendingSignal;
        mPendingSignal = 0;
        return signal;
    }

    // Takes one request sent at nowMs. False when the send must fail;
    // otherwise appends the messages to deliver (possibly none).
    bool Submit(const Request& request, uint64_t nowMs, std::vector<Message>& out);

    const std::vector<Request>& Received() const { return mReceived; }

private:
    Step Choose(const Request& request);

    Scenario mScenario;
    std::vector<size_t> mNextStep;  // per rule
    std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<ICommandHandler>> mHandlers;
    std::vector<Request> mReceived;
    int mPendingSignal = 0;
};

std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace ipmisim
