/*
 * Parses scenario text into rules, fallback, disks and signal events, then answers IPMI requests
 * from them. Scenario::Parse cuts the text into lines, and ParseSteps and ParseStep turn the part
 * after "->" into Step values. A Controller takes a finished Scenario and runs the handler sets it
 * names. For each request, Submit logs it, lets Choose pick a step from the rules, then the
 * handlers, then the fallback, and turns that step into messages with a delivery time. Rule
 * positions and the pending signal live in the Controller, so the order of requests affects the
 * answers.
 */
#include "testing/ipmisim/sim_core.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <sstream>

namespace ipmisim {
namespace {

// Accepts one or two hex digits, with or without a 0x prefix: "5", "c1" and "0xC1" pass, "123"
// fails. out is written on success alone.
bool ParseHexByte(const std::string& token, uint8_t& out) {
    if (token.empty() || token.size() > 4) return false;
    std::string t = token;
    // The size test leaves a bare "0x" unstripped, so it fails in the loop on 'x' instead of
    // becoming an empty token.
    if (t.size() > 2 && (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0)) t = t.substr(2);
    if (t.empty() || t.size() > 2) return false;
    unsigned value = 0;
    for (char c : t) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
        else return false;
    }
    out = uint8_t(value);
    return true;
}

bool ParseNumber(const std::string& token, uint64_t& out) {
    // Twelve decimal digits stay below 10^12, so the multiplication below cannot overflow 64 bits.
    if (token.empty() || token.size() > 12) return false;
    uint64_t v = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    out = v;
    return true;
}

std::vector<std::string> Split(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string t;
    while (in >> t) out.push_back(t);
    return out;
}

// Marks where a data list ends, so each word ParseStep understands must be listed here, or it
// would be read as a data byte. Matching is case-sensitive: after "data", a lower-case "cc" starts
// a completion code, while the byte 0xCC can be written "CC" or "0xcc".
bool IsKeyword(const std::string& t) {
    return t == "cc" || t == "data" || t == "delay" || t == "foreign" || t == "silent" || t == "sendfail" ||
           t == "oversize" || t == "pass" || t == "signal";
}

// Reads the words from left to right into one step. They may come in any order, and of several
// words that set the kind the last one wins. On failure step may be partly filled, so the caller
// must drop it.
bool ParseStep(const std::string& text, Step& step, std::string& error) {
    std::vector<std::string> tokens = Split(text);
    if (tokens.empty()) {
        error = "empty step";
        return false;
    }
    for (size_t i = 0; i < tokens.size();) {
        // i already points past the keyword here, so each branch finds its argument at tokens[i]
        // and must check that it exists.
        const std::string& k = tokens[i++];
        if (k == "cc") {
            if (i >= tokens.size() || !ParseHexByte(tokens[i], step.cc)) {
                error = "cc needs a hex byte";
                return false;
            }
            ++i;
        } else if (k == "data") {
            while (i < tokens.size() && !IsKeyword(tokens[i])) {
                uint8_t b;
                if (!ParseHexByte(tokens[i], b)) {
                    error = "bad data byte '" + tokens[i] + "'";
                    return false;
                }
                step.data.push_back(b);
                ++i;
            }
        } else if (k == "signal") {
            uint64_t n = 0;
            if (i >= tokens.size() || !ParseNumber(tokens[i], n) || n == 0 || n > 64) {
                error = "signal needs a signal number";
                return false;
            }
            ++i;
            step.signal = int(n);
        } else if (k == "delay" || k == "oversize") {
            uint64_t n = 0;
            if (i >= tokens.size() || !ParseNumber(tokens[i], n)) {
                error = k + " needs a number";
                return false;
            }
            ++i;
            if (k == "delay") {
                step.delayMs = n;
            } else {
                if (n > 4096) {
                    error = "oversize too large";
                    return false;
                }
                // Replaces bytes gathered by an earlier "data" in the same step, whereas a "data"
                // that follows appends to the filler.
                step.data.assign(size_t(n), 0xA5);
            }
        } else if (k == "foreign") {
            step.foreignFirst = true;
        } else if (k == "silent") {
            step.kind = StepKind::Silent;
        } else if (k == "sendfail") {
            step.kind = StepKind::SendFail;
        } else if (k == "pass") {
            step.kind = StepKind::Pass;
        } else {
            error = "unknown word '" + k + "'";
            return false;
        }
    }
    return true;
}

// An empty piece is an error, so a trailing ';' is rejected and success means at least one step.
// Choose depends on that when it computes the index of the last step.
bool ParseSteps(const std::string& text, std::vector<Step>& steps, std::string& error) {
    size_t start = 0;
    while (true) {
        size_t end = text.find(';', start);
        Step step;
        if (!ParseStep(text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                       step, error))
            return false;
        steps.push_back(std::move(step));
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Get Device ID answered the way a plain controller answers it.
class DeviceIdHandler final : public ICommandHandler {
public:
    Step Handle(const Request&) override {
        Step s;
        // The completion code is not part of this list: cc keeps its default 0 and Submit puts it
        // in front. The identifiers go out low byte first, so 0x00C0A5 becomes A5 C0 00 and 0x0A1F
        // becomes 1F 0A.
        s.data = {0x20,  // device id
                  0x01,  // device revision
                  0x02,  // firmware major
                  0x15,  // firmware minor (BCD)
                  0x02,  // IPMI version 2.0
                  0xBF,  // additional device support
                  uint8_t(kManufacturerId & 0xFF), uint8_t((kManufacturerId >> 8) & 0xFF),
                  uint8_t((kManufacturerId >> 16) & 0xFF),
                  uint8_t(kProductId & 0xFF), uint8_t(kProductId >> 8),
                  0x00, 0x00, 0x00, 0x00};  // auxiliary firmware revision
        return s;
    }
};

// Handler sources register from static initialisers, whose order across source files is not fixed.
// Building the map on first use makes it ready for whichever runs first, and as it is never
// deleted it also outlives static destruction.
std::map<std::string, HandlerSetFactory>& HandlerSets() {
    static auto* sets = new std::map<std::string, HandlerSetFactory>();
    return *sets;
}

}  // namespace

// The constant result lets a static variable's initialiser make the call. Registering a name again
// replaces the earlier factory.
bool RegisterHandlerSet(const std::string& name, HandlerSetFactory factory) {
    HandlerSets()[name] = factory;
    return true;
}

bool IsHandlerSet(const std::string& name) { return HandlerSets().count(name) != 0; }

// Works on a local Scenario and moves it to out at the end, so a failed parse leaves out as it
// was. The first bad line stops the parse.
bool Scenario::Parse(const std::string& text, Scenario& out, std::string& error) {
    Scenario s;
    bool devicesGiven = false;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so error messages match the line
        // numbers of the text.
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::string> tokens = Split(line);
        if (tokens.empty()) continue;
        std::string where = "line " + std::to_string(number) + ": ";
        if (tokens[0] == "device") {
            if (tokens.size() != 2) {
                error = where + "device needs one path";
                return false;
            }
            // The first device line drops the default /dev/ipmi0, and later ones add to the list.
            // With "none" nothing is added, which leaves the list empty unless another device line
            // names a path.
            if (!devicesGiven) s.devices.clear();
            devicesGiven = true;
            if (tokens[1] != "none") s.devices.push_back(tokens[1]);
            continue;
        }
        if (tokens[0] == "usbdisk" || tokens[0] == "usbstick") {
            // <node> <host> <image> <folder>, then a disk's label or a
            // stick's model (which may hold blanks).
            const bool stick = tokens[0] == "usbstick";
            if (tokens.size() < 5 || (!stick && tokens.size() > 6)) {
                error = where + tokens[0] + " needs a node, a SCSI host number, an image, a folder and maybe a " +
                        (stick ? "model" : "label");
                return false;
            }
            UsbDisk disk;
            disk.node = tokens[1];
            disk.scsiHost = std::atoi(tokens[2].c_str());
            disk.image = tokens[3];
            disk.folder = tokens[4];
            std::string rest;
            // Joins the remaining words with single blanks, so a run of blanks inside a model name
            // shrinks to one.
            for (size_t i = 5; i < tokens.size(); ++i) rest += (i > 5 ? " " : "") + tokens[i];
            disk.controller = !stick;
            // A UsbDisk starts with a default label, which a stick must lose because it is no
            // partition. A disk line without a label keeps that default.
            if (stick) disk.label.clear();
            else if (!rest.empty()) disk.label = rest;
            disk.model = stick ? (rest.empty() ? "Flash Disk" : rest) : disk.label;
            s.usbDisks.push_back(std::move(disk));
            continue;
        }
        if (tokens[0] == "signal") {
            uint64_t n = 0;
            SignalEvent event;
            // event.signal stays 0 unless the number and the "on" are valid, and the check below
            // uses that 0 to reject the line.
            if (tokens.size() >= 4 && ParseNumber(tokens[1], n) && n > 0 && n <= 64 && tokens[2] == "on") {
                event.signal = int(n);
                event.event = tokens[3];
                if (event.event == "create" && tokens.size() == 5) event.path = tokens[4];
            }
            if (event.signal == 0 || !((event.event == "mount" && tokens.size() == 4) ||
                                       (event.event == "create" && !event.path.empty()))) {
                error = where + "expected 'signal <n> on mount' or 'signal <n> on create <path>'";
                return false;
            }
            s.signalEvents.push_back(std::move(event));
            continue;
        }
        if (tokens[0] == "use") {
            // The set must be registered by the time the text is parsed, not just when the
            // Controller is built.
            if (tokens.size() != 2 || !IsHandlerSet(tokens[1])) {
                error = where + "unknown handler set";
                return false;
            }
            s.handlerSets.push_back(tokens[1]);
            continue;
        }
        size_t arrow = line.find("->");
        if (arrow == std::string::npos) {
            error = where + "expected '->'";
            return false;
        }
        std::vector<std::string> head = Split(line.substr(0, arrow));
        std::vector<Step> steps;
        std::string stepError;
        // Steps are parsed before the head is checked, so a line with mistakes on both sides of
        // the arrow reports the step error.
        if (!ParseSteps(line.substr(arrow + 2), steps, stepError)) {
            error = where + stepError;
            return false;
        }
        if (head.size() == 1 && head[0] == "fallback") {
            if (steps.size() != 1) {
                error = where + "fallback takes one step";
                return false;
            }
            s.fallback = steps[0];
            continue;
        }
        if (head.size() < 3 || head[0] != "on") {
            error = where + "expected 'on <netfn> <cmd> ...'";
            return false;
        }
        Rule rule;
        if (!ParseHexByte(head[1], rule.netfn) || !ParseHexByte(head[2], rule.cmd)) {
            error = where + "bad network function or command";
            return false;
        }
        // Whatever follows the command is the data prefix. With none given, the rule matches the
        // command whatever its data.
        for (size_t i = 3; i < head.size(); ++i) {
            uint8_t b;
            if (!ParseHexByte(head[i], b)) {
                error = where + "bad data byte '" + head[i] + "'";
                return false;
            }
            rule.prefix.push_back(b);
        }
        rule.steps = std::move(steps);
        // Text order is kept and Choose takes the first match, so a rule with a longer prefix has
        // to stand before a more general one for the same command.
        s.rules.push_back(std::move(rule));
    }
    out = std::move(s);
    return true;
}

bool Scenario::Load(const std::string& path, Scenario& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return Parse(buffer.str(), out, error);
}

Controller::Controller(Scenario scenario)
    : mScenario(std::move(scenario)), mNextStep(mScenario.rules.size(), 0) {
    // Added before the scenario's sets, so a set can replace it by calling AddHandler for the same
    // pair.
    AddHandler(0x06, 0x01, std::make_shared<DeviceIdHandler>());
    for (const std::string& name : mScenario.handlerSets) {
        auto it = HandlerSets().find(name);
        if (it != HandlerSets().end()) it->second(*this);
    }
}

void Controller::AddHandler(uint8_t netfn, uint8_t cmd, std::shared_ptr<ICommandHandler> handler) {
    mHandlers[{netfn, cmd}] = std::move(handler);
}

bool Controller::HasDevice(const std::string& path) const {
    return std::find(mScenario.devices.begin(), mScenario.devices.end(), path) !=
           mScenario.devices.end();
}

// Finds the first rule whose function, command and prefix fit, and advances that rule's own
// counter. With steps A ; B, three matching requests get A, B, B.
Step Controller::Choose(const Request& request) {
    for (size_t i = 0; i < mScenario.rules.size(); ++i) {
        const Rule& r = mScenario.rules[i];
        if (r.netfn != request.netfn || r.cmd != request.cmd) continue;
        if (r.prefix.size() > request.data.size() ||
            !std::equal(r.prefix.begin(), r.prefix.end(), request.data.begin()))
            continue;
        size_t& next = mNextStep[i];
        const Step& step = r.steps[std::min(next, r.steps.size() - 1)];
        // Stops at the number of steps; the min above then keeps choosing the last one.
        if (next < r.steps.size()) ++next;
        // Stored before the Pass test, so a passing step can raise a signal too. Each matching
        // rule overwrites the value, even with 0, so TakeSignal has to be called before the next
        // Submit.
        mPendingSignal = step.signal;
        if (step.kind == StepKind::Pass)
            break;
        return step;
    }
    auto h = mHandlers.find({request.netfn, request.cmd});
    if (h != mHandlers.end()) return h->second->Handle(request);
    return mScenario.fallback;
}

bool Controller::Submit(const Request& request, uint64_t nowMs, std::vector<Message>& out) {
    // Logged before a step is chosen, so Received also lists requests whose send fails or that get
    // no answer.
    mReceived.push_back(request);
    Step step = Choose(request);
    if (step.kind == StepKind::SendFail) return false;
    if (step.kind == StepKind::Silent) return true;
    Message answer;
    answer.msgid = request.msgid;
    // An IPMI response uses the request's network function with the lowest bit set, e.g. 0x06 is
    // answered as 0x07.
    answer.netfn = uint8_t(request.netfn | 1);
    answer.cmd = request.cmd;
    answer.data.push_back(step.cc);
    answer.data.insert(answer.data.end(), step.data.begin(), step.data.end());
    answer.readyAtMs = nowMs + step.delayMs;
    if (step.foreignFirst) {
        Message foreign;
        // The shifted id keeps this message from matching the request. It is queued ahead of the
        // real answer with the same ready time, so a reader taking messages in order meets it
        // first.
        foreign.msgid = request.msgid + 100000;
        foreign.netfn = answer.netfn;
        foreign.cmd = answer.cmd;
        foreign.data.push_back(0x00);
        foreign.readyAtMs = answer.readyAtMs;
        out.push_back(std::move(foreign));
    }
    out.push_back(std::move(answer));
    return true;
}

// Gives two lower-case digits per byte with blanks between, e.g. 0x0A, 0xFF becomes "0a ff"; no
// bytes give an empty string.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string out;
    char hex[4];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        if (!out.empty()) out += ' ';
        out += hex;
    }
    return out;
}

}  // namespace ipmisim
