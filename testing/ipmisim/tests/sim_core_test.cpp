/*
 * Tests the scenario language and the Controller that carries it out. The tests parse a short
 * text, then check either the parsed fields or the answers a Controller built from them gives,
 * without a device or a clock in between. The last part registers a handler set of its own to show
 * that sets take effect only when a scenario names them.
 */
#include "testing/ipmisim/sim_core.h"

#include <gtest/gtest.h>

using namespace ipmisim;

namespace {

// Sends one request with id 7 at time 100 and expects exactly one answer. EXPECT does not stop the
// test, so an empty result must yield a default Message instead of reading the back of an empty
// vector. The first byte of the returned data is the completion code.
Message Ask(Controller& c, uint8_t netfn, uint8_t cmd, std::vector<uint8_t> data = {}) {
    Request r;
    r.msgid = 7;
    r.netfn = netfn;
    r.cmd = cmd;
    r.data = std::move(data);
    std::vector<Message> out;
    EXPECT_TRUE(c.Submit(r, 100, out));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Message{} : out.back();
}

TEST(SimScenario, RejectsMalformedLinesWithTheirNumber) {
    // Among these, 100 is too large for a hexadecimal byte, fallback is given two steps, one
    // usbdisk has no folder and another has a word after its label.
    const char* bad[] = {
        "on 06 -> cc 00",           "on 06 01 cc 00",        "on 06 01 -> cc",
        "on 06 01 -> cc 100",       "on 06 01 -> data zz",   "on 06 01 -> delay x",
        "on 06 01 -> frobnicate",   "fallback -> cc 00 ; cc 01", "device",
        "on 06 01 -> oversize 999999", "usbdisk /dev/sdq 7 /var/tmp/disk.img",
        "usbdisk /dev/sdq 7 /var/tmp/disk.img /var/tmp/disk MAS022 extra",
    };
    for (const char* text : bad) {
        Scenario s;
        std::string error;
        EXPECT_FALSE(Scenario::Parse(std::string("# header\n") + text, s, error)) << text;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    }
}

TEST(SimScenario, RulesMatchByPrefixAndWalkTheirSteps) {
    Scenario s;
    std::string error;
    // A request starting with 05 fits both a2 rules, and the one with the longer prefix is
    // expected to answer it.
    ASSERT_TRUE(Scenario::Parse("on 30 a2 05 -> cc c3 ; cc 00 data 01 02\n"
                                "on 30 a2 -> cc 00 data ff   # any other subcommand\n"
                                "fallback -> cc d4\n",
                                s, error))
        << error;
    Controller c(s);
    EXPECT_EQ(Ask(c, 0x30, 0xA2, {0x05}).data, (std::vector<uint8_t>{0xC3}));
    // The extra 09 does not hinder the prefix match. It also moves on to the second step, so the
    // position belongs to the rule and not to one exact request.
    EXPECT_EQ(Ask(c, 0x30, 0xA2, {0x05, 0x09}).data, (std::vector<uint8_t>{0x00, 0x01, 0x02}));
    EXPECT_EQ(Ask(c, 0x30, 0xA2, {0x05}).data, (std::vector<uint8_t>{0x00, 0x01, 0x02}));  // last repeats
    EXPECT_EQ(Ask(c, 0x30, 0xA2, {0x06}).data, (std::vector<uint8_t>{0x00, 0xFF}));
    // No rule covers 0A 10, so the fallback answers. The reply carries the request's id, and its
    // netfn is one higher, 0A giving 0B.
    Message unknown = Ask(c, 0x0A, 0x10);
    EXPECT_EQ(unknown.data, (std::vector<uint8_t>{0xD4}));
    EXPECT_EQ(unknown.netfn, 0x0B);
    EXPECT_EQ(unknown.msgid, 7);
    // Requests answered by the fallback are recorded too: four to the rules and this one.
    EXPECT_EQ(c.Received().size(), 5u);
}

TEST(SimScenario, DevicesDelaysForeignAndSilentAnswers) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::Parse("device /dev/ipmi/0\non 06 01 -> delay 250 foreign\non 06 02 -> silent\n"
                                "on 06 03 -> sendfail\n",
                                s, error))
        << error;
    Controller c(s);
    EXPECT_TRUE(c.HasDevice("/dev/ipmi/0"));
    EXPECT_FALSE(c.HasDevice("/dev/ipmi0"));
    Request r;
    r.msgid = 3;
    r.netfn = 0x06;
    r.cmd = 0x01;
    std::vector<Message> out;
    ASSERT_TRUE(c.Submit(r, 1000, out));
    // The word foreign puts an answer with another id ahead of the real one, so a client has to
    // compare ids. The real one is due at 1000 + 250 = 1250.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].msgid, 3);
    EXPECT_EQ(out[1].msgid, 3);
    EXPECT_EQ(out[1].readyAtMs, 1250u);
    // Emptied so that the next check sees only what the silent request adds.
    out.clear();
    r.cmd = 0x02;
    // Silent and sendfail differ at the send: the first is accepted and never answered, the second
    // is refused by Submit, which SimDevice::Send reports as EIO.
    EXPECT_TRUE(c.Submit(r, 0, out));
    EXPECT_TRUE(out.empty());
    r.cmd = 0x03;
    EXPECT_FALSE(c.Submit(r, 0, out));
}

// Each partition the controller presents is its own disk; a line without a
// label is the drop box.
TEST(SimScenario, UsbDisksCarryThePartitionLabel) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::Parse("usbdisk /dev/sdq 7 /w/secupd.img /w/dropbox\n"
                                "usbdisk /dev/sdr 8 /w/mas022.img /w/mas022 MAS022\n",
                                s, error))
        << error;
    ASSERT_EQ(s.usbDisks.size(), 2u);
    // The label is the optional last word of the line, and SECUPD is used when it is absent.
    EXPECT_EQ(s.usbDisks[0].label, "SECUPD");
    EXPECT_EQ(s.usbDisks[0].folder, "/w/dropbox");
    EXPECT_EQ(s.usbDisks[1].label, "MAS022");
    EXPECT_EQ(s.usbDisks[1].node, "/dev/sdr");
    EXPECT_EQ(s.usbDisks[1].scsiHost, 8);
    EXPECT_EQ(s.usbDisks[1].folder, "/w/mas022");
}

// A user's stick beside the controller's disks has a model of its own and
// no partition; signals are scripted on host events and on requests.
TEST(SimScenario, SticksAndSignals) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(Scenario::Parse("usbstick /dev/sdb 3 /w/stick.img /w/stick\n"
                                "usbstick /dev/sdc 4 /w/stick2.img /w/stick2 Data Traveler\n"
                                "usbdisk /dev/sdq 7 /w/secupd.img /w/dropbox\n"
                                "signal 15 on mount\n"
                                "signal 9 on create /tmp/SECUPD/payload/package.xml\n"
                                "on 30 a2 05 -> signal 15 pass\n",
                                s, error))
        << error;
    // Sticks and controller disks share one list in the order of their lines; the controller flag
    // tells them apart.
    ASSERT_EQ(s.usbDisks.size(), 3u);
    EXPECT_FALSE(s.usbDisks[0].controller);
    // Without model words the stick gets "Flash Disk". Otherwise the model may span several words,
    // so "Data Traveler" keeps its blank.
    EXPECT_EQ(s.usbDisks[0].model, "Flash Disk");
    EXPECT_EQ(s.usbDisks[1].model, "Data Traveler");
    EXPECT_TRUE(s.usbDisks[2].controller);
    EXPECT_EQ(s.usbDisks[2].model, "SECUPD");
    ASSERT_EQ(s.signalEvents.size(), 2u);
    EXPECT_EQ(s.signalEvents[0].event, "mount");
    EXPECT_EQ(s.signalEvents[1].signal, 9);
    EXPECT_EQ(s.signalEvents[1].path, "/tmp/SECUPD/payload/package.xml");
    Controller c(s);
    std::vector<Message> out;
    // The rule names only 05, so the two bytes after it play no part in the match.
    Request attach{1, 0x30, 0xA2, {0x05, 0x34, 0x12}};
    EXPECT_TRUE(c.Submit(attach, 0, out));
    // Taking the signal clears it, so one scripted signal is raised once and the second call gives
    // 0.
    EXPECT_EQ(c.TakeSignal(), 15);
    EXPECT_EQ(c.TakeSignal(), 0);
    // In turn: an unknown event, a signal that is not a number, a create event without its path,
    // and a signal step without a number.
    for (const char* bad : {"signal 15 on reboot\n", "signal x on mount\n", "signal 15 on create\n",
                            "on 06 01 -> signal\n"})
        EXPECT_FALSE(Scenario::Parse(bad, s, error)) << bad;
}

// An older controller answers the generation probe with Anwick and has no
// single-request staging service (probe status 1), faulty copies or not.
TEST(SimScenario, OlderControllerHandlerSets) {
    for (const char* set : {"partition-older", "partition-older-faulty-copies"}) {
        // Adds the set's name to a failure message, since both rounds run the same checks.
        SCOPED_TRACE(set);
        Scenario s;
        std::string error;
        ASSERT_TRUE(Scenario::Parse(std::string("use ") + set + "\n", s, error)) << error;
        Controller c(s);
        EXPECT_EQ(Ask(c, 0x30, 0xBD).data, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}));
        EXPECT_EQ(Ask(c, 0x30, 0xA2, {0x12, 0x02, 0xB0, 0x04, 0x00, 0x00}).data[0], 0x00);  // session
        // After completion code 00 the answer repeats 34 12 01 from the request, then ends in 01
        // 00 where the request had 00 00.
        EXPECT_EQ(Ask(c, 0x30, 0xA2, {0x26, 0x34, 0x12, 0x01, 0x00, 0x00}).data,
                  (std::vector<uint8_t>{0x00, 0x34, 0x12, 0x01, 0x01, 0x00}));
    }
}

TEST(SimScenario, UnknownCommandsGetInvalidCommandByDefault) {
    // A default Controller has no rules and no fallback line, so an unknown command gets C1, the
    // IPMI code for an invalid command.
    Controller c;
    EXPECT_EQ(Ask(c, 0x30, 0x99).data, (std::vector<uint8_t>{0xC1}));
    // 16 is the completion code plus 15 bytes of device data.
    EXPECT_EQ(Ask(c, 0x06, 0x01).data.size(), 16u);  // built-in Get Device ID
}

}  // namespace

namespace {

// Its answer changes with each call, which shows that one handler object lives on between
// requests. The completion code stays at the default of Step and arrives as the 00 before the
// count.
class CountingHandler final : public ICommandHandler {
public:
    Step Handle(const Request&) override {
        Step s;
        s.data = {++mCount};
        return s;
    }

private:
    uint8_t mCount = 0;
};

// The initialiser registers the set during start-up, before a test can parse "use counting". The
// callback adds the handler to the Controller it is given.
const bool kCountingRegistered = RegisterHandlerSet("counting", [](Controller& c) {
    c.AddHandler(0x30, 0x77, std::make_shared<CountingHandler>());
});

TEST(SimScenario, HandlerSetsAreSwitchedOnByName) {
    ASSERT_TRUE(kCountingRegistered);
    Scenario s;
    std::string error;
    // A name that was not registered is already an error when parsing, not later when the
    // controller is built.
    EXPECT_FALSE(Scenario::Parse("use nosuchset\n", s, error));
    ASSERT_TRUE(Scenario::Parse("use counting\non 30 77 09 -> cc c0\n", s, error)) << error;
    Controller c(s);
    EXPECT_EQ(Ask(c, 0x30, 0x77).data, (std::vector<uint8_t>{0x00, 0x01}));
    EXPECT_EQ(Ask(c, 0x30, 0x77).data, (std::vector<uint8_t>{0x00, 0x02}));
    // The rule for 09 is asked before the handler for the same command; requests without the 09 go
    // past it to the handler.
    EXPECT_EQ(Ask(c, 0x30, 0x77, {0x09}).data, (std::vector<uint8_t>{0xC0}));  // rules first
    // Registration alone changes nothing: a controller whose scenario lacks the use line still
    // answers C1.
    Controller plain;
    EXPECT_EQ(Ask(plain, 0x30, 0x77).data, (std::vector<uint8_t>{0xC1}));
}

}  // namespace
