// Stateful emulation of the controller's USB NIC and bearer-token commands
// for the Redfish client ("use usbnic"): a Tarnex-generation Kavlo
// controller whose USB NIC answers at fd00::1 and whose token service hands out
// a 130-byte token in pieces of at most 64 bytes after the client has
// identified itself. The HTTPS port query (2E 02) is left to a scenario rule,
// since the port is the test's own.
#include "testing/ipmisim/usbnic_handlers.h"

#include <algorithm>
#include <memory>

namespace ipmisim {

namespace {

class UsbnicService final : public ICommandHandler {
public:
    Step Handle(const Request &r) override
    {
        if (r.cmd == 0xCF)
            return nicCommand(r);
        if (r.cmd == 0xD6)
            return tokenCommand(r);
        return Answer(0xC1, {});
    }

private:
    static Step Answer(uint8_t cc, std::vector<uint8_t> data)
    {
        Step s;
        s.cc = cc;
        s.data = std::move(data);
        return s;
    }

    // Status answers carry the USB NIC address fd00::1 in bytes 9 to 24.
    Step nicCommand(const Request &r)
    {
        if (r.data.size() >= 2 && r.data[0] == 0x01 && r.data[1] == 0x02) {
            std::vector<uint8_t> d(35, 0);
            d[7] = mEnabled ? 0x01 : 0x00;
            d[9] = 0xFD;
            d[24] = 0x01;
            return Answer(0x00, d);
        }
        if (r.data.size() >= 10 && r.data[0] == 0x00 && r.data[1] == 0x02 && r.data[6] == 0x18) {
            mEnabled = r.data[9] == 0x01;
            return Answer(0x00, {});
        }
        return Answer(0xC1, {});
    }

    Step tokenCommand(const Request &r)
    {
        if (r.data.size() < 6 || r.data[1] != 0x06)
            return Answer(0xC1, {});
        if (r.data[0] == 0x00) { // client identification
            mIdentified = true;
            return Answer(0x00, {});
        }
        if (!mIdentified)
            return Answer(0xD5, {});
        unsigned length = r.data[2] | (r.data[3] << 8);
        unsigned offset = r.data[4] | (r.data[5] << 8);
        const std::string token = UsbnicToken();
        if (length == 2 && offset == 0) {
            unsigned value = unsigned(token.size()) + 2;
            return Answer(0x00, {0, 0, 0, 0, 0, uint8_t(value & 0xFF), uint8_t(value >> 8)});
        }
        if (offset < 2 || offset - 2 + length > token.size())
            return Answer(0xC9, {});
        std::vector<uint8_t> d(5, 0);
        d.insert(d.end(), token.begin() + (offset - 2), token.begin() + (offset - 2 + length));
        return Answer(0x00, d);
    }

    bool mEnabled = true;
    bool mIdentified = false;
};

class FixedAnswer final : public ICommandHandler {
public:
    FixedAnswer(uint8_t cc, std::vector<uint8_t> data) : mCc(cc), mData(std::move(data)) {}
    Step Handle(const Request &) override
    {
        Step s;
        s.cc = mCc;
        s.data = mData;
        return s;
    }

private:
    uint8_t mCc;
    std::vector<uint8_t> mData;
};

const bool registered = RegisterHandlerSet("usbnic", [](Controller &c) {
    auto service = std::make_shared<UsbnicService>();
    c.AddHandler(0x30, 0xCF, service);
    c.AddHandler(0x30, 0xD6, service);
    c.AddHandler(0x30, 0xA2, std::make_shared<FixedAnswer>(0x00, std::vector<uint8_t>(29, 0)));
    c.AddHandler(0x30, 0xBD, std::make_shared<FixedAnswer>(0x00, std::vector<uint8_t>{0, 0, 0, 0, 0, 0x60}));
});

} // namespace
} // namespace ipmisim
