// The IPMI helper's answers: generation table, controller type, token
// length edge cases, availability during a controller reset, USB NIC status
// and the address text.
#include "RedfishLib/KRVImplUsbnicInterface.h"
#include "RedfishLib/KRVUsbnicIPMIHelper.h"
#include "RedfishLib/tests/redfish_fixture.h"

using namespace redfishtest;

namespace {

// Scripts the controller's raw answers and checks what the IPMI helper makes of them. Start loads
// a scenario, creates the helper on it and returns it. Steps separated by semicolons answer
// matching requests in turn, so the order of calls in a case must follow the order of its steps.
// TearDown deletes the helper before the base class finalises the library, while the simulator
// still exists.
class Helper : public RedfishTest {
protected:
    KRVUsbnicIPMIHelper *Start(const std::string &scenario)
    {
        StartIpmi(443, scenario);
        EXPECT_TRUE(KRVUsbnicIPMIHelper::Create());
        return KRVUsbnicIPMIHelper::GetIf();
    }
    void TearDown() override
    {
        KRVUsbnicIPMIHelper::Delete();
        RedfishTest::TearDown();
    }
    // Filters by command number alone and returns copies in the order of arrival, so back() is the
    // latest such request.
    std::vector<ipmisim::Request> Sent(uint8_t cmd) const
    {
        std::vector<ipmisim::Request> out;
        for (auto &r : ipmi->controller.Received())
            if (r.cmd == cmd)
                out.push_back(r);
        return out;
    }
};

} // namespace

TEST_F(Helper, GenerationTable)
{
    // The rows mark the edges of the ranges: 0e is still unknown and 0f starts generation 1, which
    // lasts to 15; 16 starts generation 2. Past the last known value, 63 falls back to 2 and not
    // to 0.
    const std::pair<const char *, int> cases[] = {{"00", 0}, {"0e", 0}, {"0f", 1}, {"15", 1}, {"16", 2}, {"30", 3},
                                                  {"42", 4}, {"50", 5}, {"61", 6}, {"62", 6}, {"63", 2}};
    std::string steps;
    // Joins the rows into one rule with a step each, so the loop below must ask in the same order.
    for (auto &c : cases)
        steps += std::string(steps.empty() ? "" : " ; ") + "data 00 00 00 00 00 " + c.first;
    auto *h = Start("on 30 bd -> " + steps + " ; cc c9\n");
    for (auto &c : cases)
        EXPECT_EQ(h->GetSystemGeneration(), c.second) << c.first;
    EXPECT_EQ(h->GetSystemGeneration(), 0); // completion code C9
}

TEST_F(Helper, ControllerType)
{
    auto *h = Start("on 30 a2 10 -> cc c1 ; cc 00 ; silent\n");
    KRV_BMC_TYPES type = KRV_BMC_UNDETERMINED;
    EXPECT_EQ(h->GetConnectedBMC(type), 0);
    EXPECT_EQ(type, KRV_BMC_OPENBMC);
    EXPECT_EQ(h->GetConnectedBMC(type), 0);
    EXPECT_EQ(type, KRV_BMC_KAVLO);
    EXPECT_EQ(h->GetConnectedBMC(type), 1); // no answer: type left as it was
    EXPECT_EQ(type, KRV_BMC_KAVLO);
}

TEST_F(Helper, TokenLengthEdges)
{
    // The first length answer serves the direct call and the second the token read. A value of 2
    // covers only the length bytes themselves, so 2 - 2 = 0 is reported as a failure and the
    // preset 99 is overwritten.
    auto *h = Start("on 30 d6 01 06 02 00 00 00 -> data 00 00 00 00 00 02 00 ; data 00 00 00 00 00 03 00\n"
                    "on 30 d6 01 06 01 00 02 00 -> data 00 00 00 00 00 41\n"
                    "on 30 d6 00 06 -> cc 00\n");
    unsigned short length = 99;
    EXPECT_EQ(h->GetOAuthTokenLength(&length), 1);
    EXPECT_EQ(length, 0);
    // Value 3: one piece of one byte at offset 2.
    EXPECT_EQ(h->GetOAuthToken(), "A");
    auto pieces = Sent(0xD6);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().data, (std::vector<uint8_t>{0x01, 0x06, 0x01, 0x00, 0x02, 0x00}));
}

TEST_F(Helper, AvailabilityDuringAControllerReset)
{
    // Generation query first, then the status query of an older controller.
    const std::pair<std::string, bool> cases[] = {{"cc 00", true},  {"cc c0", false}, {"cc ce", false},
                                                  {"cc d5", false}, {"cc ff", false}, {"cc c3", true},
                                                  {"silent", false}};
    for (auto &c : cases) {
        auto *h = Start("on 30 bd -> data 00 00 00 00 00 50\non 30 cf 01 00 -> " + c.first + "\n");
        EXPECT_EQ(h->KavloAvailable(), c.second) << c.first;
        // The helper is bound to the simulator it was created on, so it goes before the next pass
        // replaces that simulator.
        KRVUsbnicIPMIHelper::Delete();
    }
}

TEST_F(Helper, NicStatusAndAddressText)
{
    // The text has 13 characters, which is the 0d in the length answer and in the read request.
    // The tail "#x" must come back too, as the helper does not trim the text.
    const std::string text = "169.254.0.1#x";
    std::string data = "data 00 00 00 00 00 00 00";
    for (char ch : text) {
        char hex[4];
        // The cast keeps a char with its high bit set from being sign-extended to eight hex
        // digits, which would not fit the buffer.
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(ch));
        data += hex;
    }
    auto *h = Start("on 30 bd -> data 00 00 00 00 00 50\n"
                    "on 30 cf 01 00 -> data 00 00 00 00 00 00 00 40 ; data 00 00 00 00 00 00 00 01\n"
                    "on 30 d6 01 00 01 -> data 00 00 00 00 00 0d\n"
                    "on 30 d6 01 00 0d -> " +
                    data + "\n");
    // Starts as true so that the first answer, 40 in the last byte, has to write false; the second
    // answer, 01, turns it back.
    bool enabled = true;
    EXPECT_EQ(h->GetNICStatus(&enabled), 0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(h->GetNICStatus(&enabled), 0);
    EXPECT_TRUE(enabled);
    std::string address;
    EXPECT_EQ(h->GetNICIpAddr(&address), 0);
    EXPECT_EQ(address, text);
    // The state commands of an older controller that does not answer them.
    KRVImplUsbnicInterface nic(h);
    EXPECT_EQ(nic.ForceDisable(), 0xE002);
}
