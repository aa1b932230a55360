/*
 * Checks IPMIProcessor at the level of the device: opening one of several names, sending, waiting
 * for the matching answer, repeating on transient completion codes, and writing a record out as
 * text. Fixture tests start a simulator from a scenario text, run an Exchange and compare the
 * record, the messages received and the virtual time spent. A result of 0 means an answer arrived,
 * whatever its completion code; 320 means the exchange failed, and 257 that the length was
 * refused. The last two tests use the real sleeper and device while a second thread sends signals.
 */
#include "testing/ipmisim/ipmi_test_support.h"
#include "zlq/ipmi/ipmi_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

using namespace ipmisim;
using ::testing::ElementsAre;

namespace {

// The record points to the config inside the same object. A copy would still point into the
// original, so the tests use an Exchange where it was made.
struct Exchange {
    // Five attempts, 50 ms apart; the constructor replaces the count only.
    _ZLQIPMIConfiguration config{60, 5, 5, 50, 0, 0};
    _ZLQIPMICommandData record{};
    explicit Exchange(std::vector<uint8_t> request, uint32_t retries = 5) {
        config.RetryCount = retries;
        record.Configuration = &config;
        record.RequestLength = uint32_t(request.size());
        std::memcpy(record.Request, request.data(), request.size());
    }
};

class TransportTest : public ::testing::Test {
protected:
    void Start(const std::string& scenario = "") {
        // Every test numbers its requests from 1, as a fresh process does.
        zlqipmi::ResetMessageIdForTests();
        // The simulator must be in place before the processor exists, because Initialize opens the
        // device through it.
        sim = std::make_unique<ScopedSimulator>(ParsedScenario(scenario));
        processor = std::make_unique<IPMIProcessor>();
        ASSERT_EQ(processor->Initialize(), 0);
    }
    // The command wraps a pointer to the record, so the answer lands in e.record, where the tests
    // read it.
    int Run(Exchange& e) {
        CZLQIPMICommandData command(&e.record);
        return processor->ExecuteCommand(command);
    }
    LogCapture log;
    std::unique_ptr<ScopedSimulator> sim;
    // Declared last and so destroyed first, while the simulated device it has open still exists.
    std::unique_ptr<IPMIProcessor> processor;
};

TEST_F(TransportTest, GetDeviceIdAnswersWithTheResponseLayout) {
    Start();
    Exchange e({0x06, 0x01});
    EXPECT_EQ(Run(e), 0);
    // netfn of the answer, command, completion code, then the 15 data bytes.
    EXPECT_EQ(e.record.ResponseLength, 18u);
    std::vector<uint8_t> head(e.record.Response, e.record.Response + 9);
    EXPECT_THAT(head, ElementsAre(0x07, 0x01, 0x00, 0x20, 0x01, 0x02, 0x15, 0x02, 0xBF));
    // The manufacturer number takes three bytes, lowest first: 0x34 0x12 0x00 would read as
    // 0x1234.
    EXPECT_EQ(e.record.Response[9] | e.record.Response[10] << 8 | e.record.Response[11] << 16,
              int(kManufacturerId));
    ASSERT_EQ(sim->controller.Received().size(), 1u);
    EXPECT_EQ(sim->controller.Received()[0].msgid, 1);  // first identifier of the process
    EXPECT_TRUE(sim->clock.Sleeps().empty());
    EXPECT_EQ(sim->device.OpenedPaths(), std::vector<std::string>{"/dev/ipmi0"});
}

TEST_F(TransportTest, TransientCodeIsRetriedRetryCountTimes) {
    Start("on 30 a2 -> cc c3");
    Exchange e({0x30, 0xA2, 0x05});
    // Running out of attempts is not an error to the transport: the last answer is handed over
    // with 0, and the caller finds c3 in Response[2].
    EXPECT_EQ(Run(e), 0);
    EXPECT_EQ(e.record.Response[2], 0xC3);
    // RetryCount is the total number of sends, not the number of repeats after a first one.
    EXPECT_EQ(sim->controller.Received().size(), 5u);
    EXPECT_EQ(sim->clock.Sleeps(), (std::vector<uint64_t>{50, 50, 50, 50, 50}));
    EXPECT_THAT(log.StartingWith("IPMIProcessor::ExecuteCommand Got IPMI return code"),
                ElementsAre("IPMIProcessor::ExecuteCommand Got IPMI return code as c3 and number of retries left are 4 out of 5",
                            "IPMIProcessor::ExecuteCommand Got IPMI return code as c3 and number of retries left are 3 out of 5",
                            "IPMIProcessor::ExecuteCommand Got IPMI return code as c3 and number of retries left are 2 out of 5",
                            "IPMIProcessor::ExecuteCommand Got IPMI return code as c3 and number of retries left are 1 out of 5",
                            "IPMIProcessor::ExecuteCommand Got IPMI return code as c3 and number of retries left are 0 out of 5"));
    // Message identifiers grow with every exchange.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(sim->controller.Received()[i].msgid, long(i + 1));
}

TEST_F(TransportTest, TransientCodeStopsWhenTheControllerRecovers) {
    Start("on 30 a2 -> cc c3 ; cc ff ; cc 00 data 11");
    Exchange e({0x30, 0xA2});
    EXPECT_EQ(Run(e), 0);
    // c3 and ff are transient, so the third answer is the first one accepted.
    EXPECT_EQ(sim->controller.Received().size(), 3u);
    EXPECT_EQ(e.record.Response[2], 0x00);
    EXPECT_EQ(e.record.Response[3], 0x11);
    // Three header bytes and the single data byte 0x11; nothing of the earlier answers remains in
    // the length.
    EXPECT_EQ(e.record.ResponseLength, 4u);
}

TEST(CompletionCodes, FinalAndTransientTable) {
    // Sixteen codes end the exchange and the other 240 are repeated. A code left out here counts
    // as transient, as 0x07 and 0xC3 do.
    const uint8_t finals[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x10,
                              0xC1, 0xC2, 0xC7, 0xC8, 0xC9, 0xCC, 0xCE};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int cc = 0; cc < 256; ++cc) {
        bool expected = std::find(std::begin(finals), std::end(finals), cc) != std::end(finals);
        EXPECT_EQ(zlqipmi::IsFinalCompletionCode(uint8_t(cc)), expected) << std::hex << cc;
    }
}

TEST_F(TransportTest, FinalCodesAreNotRetried) {
    for (const char* cc : {"c1", "08", "10", "cc"}) {
        Start(std::string("on 30 a2 -> cc ") + cc);
        Exchange e({0x30, 0xA2});
        EXPECT_EQ(Run(e), 0);
        EXPECT_EQ(sim->controller.Received().size(), 1u) << cc;
        EXPECT_TRUE(sim->clock.Sleeps().empty()) << cc;
        // The processor goes first, while its simulator is still installed. The simulator follows
        // before the next Start, which would otherwise install the new one before the old one
        // restores the previous device.
        processor.reset();
        sim.reset();
    }
}

TEST_F(TransportTest, ForeignMessageIdIsSkippedWithoutPause) {
    Start("on 06 01 -> cc 00 data 20 foreign");
    Exchange e({0x06, 0x01});
    EXPECT_EQ(Run(e), 0);
    EXPECT_EQ(e.record.Response[3], 0x20);
    // The answer with another identifier is dropped and the receive repeated at once; the exchange
    // is not sent again.
    EXPECT_TRUE(log.Has("Mismatch in message id for id number 1"));
    EXPECT_TRUE(sim->clock.Sleeps().empty());
}

TEST_F(TransportTest, TruncatedAnswerGives320WithCompletionCode16) {
    Start("on 2e 02 -> oversize 300");
    Exchange e({0x2E, 0x02, 0x01});
    EXPECT_EQ(Run(e), 320);
    EXPECT_EQ(e.record.Response[0], 0x2F);
    EXPECT_EQ(e.record.Response[1], 0x02);
    // 16 is 0x10, one of the final codes in the table above. The 90 in the log is EMSGSIZE on
    // Linux: the message was longer than the receive buffer.
    EXPECT_EQ(e.record.Response[2], 16);
    EXPECT_EQ(sim->controller.Received().size(), 1u);
    EXPECT_TRUE(log.Has("Overurn of data and Error in ioctl IPMICTL_RECEIVE_MSG_TRUNC and last error is 90: \n"));
}

TEST_F(TransportTest, NoAnswerGives320AfterTheBoundedAttempts) {
    Start("on 06 01 -> silent");
    Exchange e({0x06, 0x01});
    // An arbitrary mark that shows whether the length is written when no answer comes.
    e.record.ResponseLength = 7;
    EXPECT_EQ(Run(e), 320);
    EXPECT_EQ(sim->controller.Received().size(), 1u);  // one exchange, five receive attempts
    EXPECT_EQ(log.CountStartingWith("IPMI Driver Not available for Receiving IPMI Command response for  "), 5u);
    EXPECT_TRUE(log.Has("IPMI Driver Not available for Receiving IPMI Command response for  5 time\n"));
    // Each attempt waits its full 20000 ms and is followed by a 50 ms pause: 100250 ms together.
    EXPECT_EQ(sim->clock.NowMs(), 5u * 20000 + 5u * 50);
    EXPECT_EQ(e.record.ResponseLength, 7u);  // untouched without an answer
    // The record started zeroed, so this 0 does not mean success. The completion code counts only
    // together with the return value.
    EXPECT_EQ(e.record.Response[2], 0);
}

TEST_F(TransportTest, ZeroRetryCountSendsButNeverReceives) {
    Start();
    Exchange e({0x06, 0x01}, 0);
    // The count limits the receives here, so the request goes out once, no answer is fetched and
    // no time passes.
    EXPECT_EQ(Run(e), 320);
    EXPECT_EQ(sim->controller.Received().size(), 1u);
    EXPECT_EQ(sim->clock.NowMs(), 0u);
}

TEST_F(TransportTest, SendFailureGives320WithCompletionCode1) {
    Start("on 06 01 -> sendfail");
    Exchange e({0x06, 0x01});
    EXPECT_EQ(Run(e), 320);
    // The code is set by the library, as the controller gave no answer to take one from.
    EXPECT_EQ(e.record.Response[2], 1);
}

TEST_F(TransportTest, DelayedAnswersAreAwaitedOrTakenOnALaterAttempt) {
    Start("on 06 01 -> cc 00 data 01 delay 1500 ; cc 00 data 02 delay 30000");
    Exchange quick({0x06, 0x01});
    EXPECT_EQ(Run(quick), 0);
    EXPECT_EQ(quick.record.Response[3], 0x01);
    // The wait ends when the answer arrives and does not use up its 20000 ms.
    EXPECT_EQ(sim->clock.NowMs(), 1500u);
    // An answer later than one wait arrives during the second attempt.
    Exchange slow({0x06, 0x01});
    EXPECT_EQ(Run(slow), 0);
    EXPECT_EQ(slow.record.Response[3], 0x02);
    // The first wait ends at 20000 ms, short of the 30000 ms delay, and is logged once. The
    // request is not sent again; the second wait picks up the same answer.
    EXPECT_EQ(log.CountStartingWith("IPMI Driver Not available"), 1u);
}

TEST_F(TransportTest, InvalidRequestLengthIsRefusedBeforeSending) {
    Start();
    for (uint32_t length : {0u, 1u, 256u, 100000u}) {
        Exchange e({0x06, 0x01});
        e.record.RequestLength = length;
        // The processor checks the length itself, so callers that do not come through the facade
        // are refused too.
        EXPECT_EQ(Run(e), 257) << length;
    }
    EXPECT_TRUE(sim->controller.Received().empty());
}

TEST(TransportOpen, NoDeviceGives320AfterFiveRoundsOverThreeNames) {
    ScopedSimulator sim(ParsedScenario("device none"));
    LogCapture log;
    IPMIProcessor processor;
    ::testing::internal::CaptureStderr();
    // The processor reports 320 for a missing device; the facade turns the same failure into 257.
    EXPECT_EQ(processor.Initialize(), 320);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Can't open IPMI device\n");
    EXPECT_EQ(sim.device.OpenAttempts(), 15);
    // The pause also follows the last round, so a failed open costs 5000 ms.
    EXPECT_EQ(sim.clock.Sleeps(), (std::vector<uint64_t>{1000, 1000, 1000, 1000, 1000}));
    EXPECT_THAT(log.StartingWith("Can't Open any IPMI Device"),
                ElementsAre("Can't Open any IPMI Device, retries left : 5\n",
                            "Can't Open any IPMI Device, retries left : 4\n",
                            "Can't Open any IPMI Device, retries left : 3\n",
                            "Can't Open any IPMI Device, retries left : 2\n",
                            "Can't Open any IPMI Device, retries left : 1\n"));
    EXPECT_TRUE(log.Has("Errno: 2, No such file or directory, open failed for device: /dev/ipmidev/0"));
    EXPECT_LT(processor.Descriptor(), 0);
}

TEST(TransportOpen, LaterDeviceNamesAreTried) {
    ScopedSimulator sim(ParsedScenario("device /dev/ipmidev/0"));
    IPMIProcessor processor;
    EXPECT_EQ(processor.Initialize(), 0);
    // The name that works is the last of the three, so it is reached within the first round and
    // without a pause.
    EXPECT_EQ(sim.device.OpenAttempts(), 3);
    EXPECT_EQ(sim.device.OpenDescriptors(), 1);
    processor.Release();
    EXPECT_EQ(sim.device.OpenDescriptors(), 0);
    // Release leaves 0, whereas a failed open leaves a negative number.
    EXPECT_EQ(processor.Descriptor(), 0);
}

TEST(TransportDump, LayoutRedactionAndBounds) {
    _ZLQIPMICommandData record{};
    record.RequestLength = 2;
    record.Request[0] = 0x06;
    record.Request[1] = 0x01;
    record.ResponseLength = 3;
    record.Response[0] = 0x07;
    record.Response[1] = 0x01;
    EXPECT_EQ(zlqipmi::DumpText(record),
              "\nIPMI Request :  0x06 0x01      IPMI Response :   0x07 0x01 0x00\n");

    // The bearer-token exchange keeps its header bytes only.
    record.RequestLength = 6;
    std::memcpy(record.Request, "\x30\xD6\x01\x02\x03\x04", 6);
    record.ResponseLength = 12;
    // The array holds a zero byte in third place, so it is copied by length and not as a C string.
    // The escape ends at the "s", which is no hex digit: 3 header bytes and 9 others make 12.
    std::memcpy(record.Response, "\x31\xD6\x00secretsec", 12);
    std::string text = zlqipmi::DumpText(record);
    // The request keeps 2 bytes and hides 6 - 2 = 4; the response also keeps its completion code
    // and hides 12 - 3 = 9.
    EXPECT_EQ(text, "\nIPMI Request :  0x30 0xd6 <4 bytes redacted>      IPMI Response :   0x31 0xd6 0x00 <9 bytes redacted>\n");

    // Lengths beyond the arrays never read past them.
    record.Request[0] = 0x06;
    record.RequestLength = 100000;
    record.ResponseLength = 100000;
    text = zlqipmi::DumpText(record);
    // Each dumped byte contributes one "x" through its 0x prefix, so the count equals the bytes
    // read: 255 of the request and 257 of the response. The command was changed first because
    // redaction would cut the dump short.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 255 + 257);
}

}  // namespace

namespace {

// Written in a signal handler and read by the sender thread, hence atomic.
std::atomic<int> gStopsCaught{0};
void CountStop(int)
{
    gStopsCaught.fetch_add(1);
}

// For its life: SIGTERM taken with a handler that interrupts every sleeping
// call (no SA_RESTART, as the package program's), the library's production
// sleeper and device, and 20 SIGTERMs sent to the calling thread, 100 ms
// apart, the first after 100 ms, each once the one before was taken; then
// `then` runs, 3 s after the start.
class TwentyStops {
public:
    template <class Then>
    explicit TwentyStops(Then then) : sleeper_(&zlqipmi::Sleeper()), device_(&zlqipmi::Device())
    {
        struct sigaction action {};
        // Installed before the sender starts, since a SIGTERM under the default action would end
        // the process.
        action.sa_handler = CountStop;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, &before_);
        zlqipmi::SetSleeper(nullptr);
        zlqipmi::SetDevice(nullptr);
        gStopsCaught = 0;
        // The capture is evaluated in the constructing thread, so target is the test's thread.
        // Calling pthread_self inside the body would name the sender instead.
        sender_ = std::thread([target = ::pthread_self(), then] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 1; i <= 20; ++i) {
                // Times are measured from one start, so delays do not add up: the last signal is
                // due at 2000 ms.
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
                // one stop at a time: two sent before the first is taken
                // would be one signal on a busy machine
                const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                // The 30 s bound keeps a signal that was not taken from blocking the sender for
                // good.
                while (gStopsCaught.load() < i - 1 && std::chrono::steady_clock::now() < bound)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::pthread_kill(target, SIGTERM);  // NOLINT(bugprone-bad-signal-to-kill-thread): a stop the handler records
            }
            std::this_thread::sleep_until(start + std::chrono::seconds(3));
            then();
        });
    }
    ~TwentyStops()
    {
        // Joined before anything is restored: until then signals may still arrive, and they need
        // the handler in place.
        sender_.join();
        zlqipmi::SetSleeper(sleeper_);
        zlqipmi::SetDevice(device_);
        ::sigaction(SIGTERM, &before_, nullptr);
    }
    TwentyStops(const TwentyStops &) = delete;
    TwentyStops &operator=(const TwentyStops &) = delete;

private:
    zlqipmi::IIPMISleeper *sleeper_;
    zlqipmi::IIPMIDevice *device_;
    struct sigaction before_ {};
    // Empty until the constructor's body assigns it, after the handler and the counter are ready.
    std::thread sender_;
};

long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// A pause of the library (the 3 s before a module unload) that signals the
// process handles interrupt resumes for what is left of it.
TEST(SystemSeams, AnInterruptedPauseLastsItsWholeTime)
{
    const auto start = std::chrono::steady_clock::now();
    {
        const TwentyStops stops([] {});
        zlqipmi::SleepInMs(3000);
        // Only a lower bound is checked, because a busy machine may take longer. A pause cut short
        // by the first signal would end after about 100 ms.
        EXPECT_GE(MsSince(start), 3000);
    }
    // Read after the block, when the sender has been joined.
    EXPECT_EQ(gStopsCaught.load(), 20);
}

// The wait for an answer goes on through the signals for what is left of
// its time: an answer that comes after 3 s is taken.
TEST(SystemSeams, AnInterruptedWaitForAnAnswerTakesALateAnswer)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto start = std::chrono::steady_clock::now();
    int ready = 0;
    {
        // The byte is written at 3 s, after the last signal, and until then the pipe is empty.
        const TwentyStops stops([fd = fds[1]] { EXPECT_EQ(::write(fd, "a", 1), 1); });
        // The 20 s limit leaves ample room after the write, so a result of 0 would mean that the
        // wait gave up and not that time was short.
        ready = zlqipmi::Device().WaitReadable(fds[0], timespec{20, 0});
        EXPECT_GE(MsSince(start), 3000);
    }
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(gStopsCaught.load(), 20);
    ::close(fds[0]);
    ::close(fds[1]);
}
