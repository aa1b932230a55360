// The server identity a simulated controller reports: personality-module
// (brand) status and product names, lockdown state, server generation,
// system ID, and the cold reset. Each named set is one fictional server:
//   identity          the maker's own brand, not locked, generation 0x50
//   identity-branded  string rebrand (status 2) with a branded product name
//   identity-locked   the maker's brand, locked down
//   identity-tarnex   the maker's brand, generation 0x60
//   pmdata            the secure-update service that exposes the SECUPD
//                     partition for the personality-module files (30 A2
//                     subcommands 21, 0A, 23, 01); combine it with one of the
//                     sets above
// Scenario rules still come first, so a test can override any single answer.
#include "testing/ipmisim/sim_core.h"

#include <memory>
#include <string>

namespace ipmisim {
namespace {

struct ServerIdentity {
    uint8_t pmStatus = 0;
    bool locked = false;
    std::string productName;
    std::string defaultProductName = "Model Q7";
    uint16_t systemId = 0x0C66;
    uint8_t generation = 0x50;
};

constexpr uint8_t kCcInvalidCommand = 0xC1;
constexpr uint8_t kCcParameterNotSupported = 0x80;
constexpr size_t kPersonalityAnswerBytes = 29;

Step Answer(std::vector<uint8_t> data)
{
    return Step{StepKind::Answer, 0x00, std::move(data), 0, false};
}
Step Refuse(uint8_t cc)
{
    return Step{StepKind::Answer, cc, {}, 0, false};
}

bool Starts(const Request &r, std::initializer_list<uint8_t> prefix)
{
    if (r.data.size() < prefix.size())
        return false;
    size_t i = 0;
    for (uint8_t b : prefix)
        if (r.data[i++] != b)
            return false;
    return true;
}

// 30 A9: status (12), default product name (13), product name (14). The
// status answer is 29 data bytes long with the status in byte 2; a name
// answer holds the text from byte 2, NUL-terminated.
class PersonalityModule final : public ICommandHandler {
public:
    explicit PersonalityModule(std::shared_ptr<const ServerIdentity> id) : mId(std::move(id)) {}
    Step Handle(const Request &r) override
    {
        if (r.data.empty())
            return Refuse(kCcInvalidCommand);
        switch (r.data[0]) {
        case 0x12: {
            std::vector<uint8_t> data(kPersonalityAnswerBytes, 0x00);
            data[2] = mId->pmStatus;
            return Answer(data);
        }
        case 0x13:
            return Answer(Name(mId->defaultProductName));
        case 0x14:
            return Answer(Name(mId->productName));
        default:
            return Refuse(kCcInvalidCommand);
        }
    }

private:
    static std::vector<uint8_t> Name(const std::string &text)
    {
        std::vector<uint8_t> data{0x00, 0x00};
        for (char c : text)
            data.push_back(static_cast<uint8_t>(c));
        data.push_back(0x00);
        return data;
    }
    std::shared_ptr<const ServerIdentity> mId;
};

// 30 D0 01 29 08: lockdown state in data byte 7.
class Lockdown final : public ICommandHandler {
public:
    explicit Lockdown(std::shared_ptr<const ServerIdentity> id) : mId(std::move(id)) {}
    Step Handle(const Request &r) override
    {
        if (!Starts(r, {0x01, 0x29, 0x08}))
            return Refuse(kCcInvalidCommand);
        std::vector<uint8_t> data(8, 0x00);
        data[7] = mId->locked ? 0x01 : 0x00;
        return Answer(data);
    }

private:
    std::shared_ptr<const ServerIdentity> mId;
};

// 30 BD: server generation in data byte 5.
class Generation final : public ICommandHandler {
public:
    explicit Generation(std::shared_ptr<const ServerIdentity> id) : mId(std::move(id)) {}
    Step Handle(const Request &) override
    {
        std::vector<uint8_t> data(6, 0x00);
        data[5] = mId->generation;
        return Answer(data);
    }

private:
    std::shared_ptr<const ServerIdentity> mId;
};

// 06 59 00 C9: revision, then the system ID low byte first.
class SystemInfoParameters final : public ICommandHandler {
public:
    explicit SystemInfoParameters(std::shared_ptr<const ServerIdentity> id) : mId(std::move(id)) {}
    Step Handle(const Request &r) override
    {
        if (!Starts(r, {0x00, 0xC9}))
            return Refuse(kCcParameterNotSupported);
        return Answer({0x11, uint8_t(mId->systemId & 0xFF), uint8_t(mId->systemId >> 8)});
    }

private:
    std::shared_ptr<const ServerIdentity> mId;
};

// 06 02: the reset is accepted; the request log shows that it was asked for.
class ColdReset final : public ICommandHandler {
public:
    Step Handle(const Request &) override { return Answer({}); }
};

// 30 A2: the partition request for the personality-module files (21) opens
// a session whose handle comes back in data bytes 2 and 3; the status query
// (0A) answers with the handle; the end of the secure update (23) and of the
// session (01) are accepted. Nothing is pending, so no poll is needed; a
// scenario rule can make any answer pending.
class SecureUpdateService final : public ICommandHandler {
public:
    Step Handle(const Request &r) override
    {
        if (r.data.empty())
            return Refuse(kCcInvalidCommand);
        switch (r.data[0]) {
        case 0x21:
            return Answer({0x00, 0x00, kHandleLow, kHandleHigh});
        case 0x0A:
            return Answer({kHandleLow, kHandleHigh});
        case 0x23:
            return Answer({0x00, 0x00});
        case 0x01:
            return Answer({});
        default:
            return Refuse(kCcInvalidCommand);
        }
    }

private:
    static constexpr uint8_t kHandleLow = 0x34;
    static constexpr uint8_t kHandleHigh = 0x12;
};

void Install(Controller &c, ServerIdentity identity)
{
    auto id = std::make_shared<const ServerIdentity>(std::move(identity));
    c.AddHandler(0x30, 0xA9, std::make_shared<PersonalityModule>(id));
    c.AddHandler(0x30, 0xD0, std::make_shared<Lockdown>(id));
    c.AddHandler(0x30, 0xBD, std::make_shared<Generation>(id));
    c.AddHandler(0x06, 0x59, std::make_shared<SystemInfoParameters>(id));
    c.AddHandler(0x06, 0x02, std::make_shared<ColdReset>());
}

[[maybe_unused]] const bool kRegistered[] = {
    RegisterHandlerSet("identity", [](Controller &c) { Install(c, ServerIdentity{}); }),
    RegisterHandlerSet("identity-branded",
                       [](Controller &c) {
                           ServerIdentity id;
                           id.pmStatus = 2;
                           id.productName = "Aster R9";
                           Install(c, id);
                       }),
    RegisterHandlerSet("identity-locked",
                       [](Controller &c) {
                           ServerIdentity id;
                           id.locked = true;
                           Install(c, id);
                       }),
    RegisterHandlerSet("identity-tarnex",
                       [](Controller &c) {
                           ServerIdentity id;
                           id.generation = 0x60;
                           Install(c, id);
                       }),
    RegisterHandlerSet("pmdata",
                       [](Controller &c) { c.AddHandler(0x30, 0xA2, std::make_shared<SecureUpdateService>()); }),
};

} // namespace
} // namespace ipmisim
