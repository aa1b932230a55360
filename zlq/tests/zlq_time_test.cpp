/*
 * Checks time values and their texts, GUID ordering, detection of the host system and the lock.
 * Three pieces of process-wide state are involved: the TZ variable, the clock source and the host
 * probe. A test that installs its own clock or probe puts the default back with nullptr, while the
 * time fixture sets the zone to UTC anew before each of its tests. Texts and calendar fields
 * follow the local zone, so expected values hold just for the zone in force at that point.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "zlq/zlq_environment.h"
#include "zlq/zlq_guid.h"
#include "zlq/zlq_lock.h"
#include "zlq/zlq_time.h"

namespace {

// Tests choose the time zone through TZ; POSIX rule strings need no zone files.
class ZLQTimeTest : public ::testing::Test
{
protected:
    // tzset() makes the C library take over the new TZ value; a test may switch zones several
    // times this way.
    void UseZone(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    void SetUp() override { UseZone("UTC0"); }
};

// Ignores the result of DateToString, so a failure would show up as an empty text.
std::string Date(uint64_t value, bool shortForm)
{
    ZLQString out;
    ZLQTime(value).DateToString(out, shortForm);
    return out.GetUTF8String();
}

std::string TimeOfDay(uint64_t value)
{
    ZLQString out;
    ZLQTime(value).TimeToString(out);
    return out.GetUTF8String();
}

const uint64_t k2024Jan05_1507 = 1704467220; // Friday 5 January 2024 15:07:00 UTC

TEST_F(ZLQTimeTest, DateAndTimeTexts)
{
    struct Case {
        uint64_t value;
        const char *shortDate, *longDate, *time;
    };
    // The rows sit on the edges of the 12-hour clock: five past midnight prints as 12:05AM and
    // noon as 12:00PM. 31 December 2024 falls in the first ISO week of 2025, so a week-based year
    // would print wrongly. The last row uses 1 because 0 counts as no time.
    const Case cases[] = {
        {k2024Jan05_1507, "1/5/2024", "Friday, January 05, 2024", "03:07PM"},
        {1704413100, "1/5/2024", "Friday, January 05, 2024", "12:05AM"},   // 00:05
        {1735646400, "12/31/2024", "Tuesday, December 31, 2024", "12:00PM"}, // calendar year, not week year
        {1609459199, "12/31/2020", "Thursday, December 31, 2020", "11:59PM"},
        {1, "1/1/1970", "Thursday, January 01, 1970", "12:00AM"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Date(c.value, true), c.shortDate) << c.value;
        EXPECT_EQ(Date(c.value, false), c.longDate) << c.value;
        EXPECT_EQ(TimeOfDay(c.value), c.time) << c.value;
    }
}

TEST_F(ZLQTimeTest, TextsFollowTheLocalZone)
{
    // In POSIX rules the number is what must be added to local time to reach UTC, so EST5 lies
    // five hours behind (15:07 becomes 10:07) and JST-9 nine hours ahead.
    UseZone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(Date(k2024Jan05_1507, true), "1/5/2024");
    EXPECT_EQ(TimeOfDay(k2024Jan05_1507), "10:07AM");
    UseZone("JST-9");
    EXPECT_EQ(Date(1704466800 + 3600 * 2, true), "1/6/2024"); // 17:00 UTC is 02:00 next day
}

TEST_F(ZLQTimeTest, ZeroTimeGivesNoTexts)
{
    // The output starts with old text to show that a failed conversion clears it. GetTime behaves
    // differently: on failure it leaves the caller's variable untouched.
    ZLQString out("stale", ZLQString::ZLQ_ENCODING_UTF8);
    ZLQTime none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.DateToString(out, true));
    EXPECT_TRUE(out.empty());
    out = ZLQString("stale", ZLQString::ZLQ_ENCODING_UTF8);
    EXPECT_FALSE(none.TimeToString(out));
    EXPECT_TRUE(out.empty());
    int year = -1;
    EXPECT_FALSE(none.GetTime(&year, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(year, -1);
}

TEST_F(ZLQTimeTest, CalendarFields)
{
    // Sunday 7 January 2024 08:09:10 UTC.
    const ZLQTime t(1704614950);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, wd = 0;
    ASSERT_TRUE(t.GetTime(&y, &mo, &d, &h, &mi, &s, &wd));
    // The weekday counts from 1 for Sunday, unlike tm_wday, which starts at 0; the month counts
    // from 1 too.
    EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, wd}), std::vector<int>({2024, 1, 7, 8, 9, 10, 1}));
    int onlyDay = 0;
    // Null pointers mark fields the caller does not want.
    EXPECT_TRUE(t.GetTime(nullptr, nullptr, &onlyDay, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(onlyDay, 7);
}

TEST_F(ZLQTimeTest, SetTimeFromFields)
{
    // The start value 42 shows that none of the refused calls below changes the object.
    ZLQTime t(42);
    EXPECT_FALSE(t.SetTime(1600, 1, 1, 0, 0, 0));
    EXPECT_FALSE(t.SetTime(2024, 13, 1, 0, 0, 0));
    EXPECT_FALSE(t.SetTime(2024, 0, 1, 0, 0, 0));
    EXPECT_FALSE(t.SetTime(2024, 1, 32, 0, 0, 0));
    EXPECT_FALSE(t.SetTime(2024, 1, 1, 24, 0, 0));
    EXPECT_FALSE(t.SetTime(2024, 1, 1, 0, 60, 0));
    EXPECT_FALSE(t.SetTime(2024, 1, 1, 0, 0, -1));
    EXPECT_EQ(t.GetTime(), 42u);

    // The day is checked against 31, not against the length of the month. February 2024 has 29
    // days, so day 31 runs two days over.
    ASSERT_TRUE(t.SetTime(2024, 2, 31, 0, 0, 0)); // rolls over to 2 March
    EXPECT_EQ(t.GetTime(), 1709337600u);
    ASSERT_TRUE(t.SetTime(2024, 1, 5, 15, 7, 0));
    EXPECT_EQ(t.GetTime(), k2024Jan05_1507);

    UseZone("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_TRUE(t.SetTime(2024, 7, 1, 12, 0, 0)); // summer time: UTC-4
    // Noon at UTC-4 is 16:00 UTC, so the daylight saving rule is applied to the fields without the
    // caller asking for it.
    EXPECT_EQ(t.GetTime(), 1719849600u);
}

TEST_F(ZLQTimeTest, ComparesAsUnsignedValues)
{
    // With all bits set, a signed comparison would read this as -1 and sort it below the others.
    const ZLQTime one(1), two(2), big(~0ULL);
    EXPECT_TRUE(one < two);
    EXPECT_TRUE(two > one);
    EXPECT_TRUE(two < big);
    EXPECT_FALSE(one < ZLQTime(1));
    EXPECT_FALSE(one > ZLQTime(1));
    EXPECT_TRUE(one == ZLQTime(1));
    EXPECT_TRUE(one.Equals(ZLQTime(1)));
    EXPECT_TRUE(one != two);
}

uint64_t FixedClock()
{
    return 12345;
}

TEST_F(ZLQTimeTest, ClockCanBeReplaced)
{
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    // Compared with "not less than", since a second may pass between the two readings.
    EXPECT_GE(ZLQTime::CurrentTime(), before);
    zlq::SetClockSource(&FixedClock);
    EXPECT_EQ(ZLQTime::CurrentTime(), 12345u);
    zlq::SetClockSource(nullptr);
    EXPECT_GE(ZLQTime::CurrentTime(), before);
}

TEST(ZLQGUIDTest, EqualityAndOrder)
{
    // Default-built GUIDs compare equal, so changing one field at a time shows what decides the
    // order. The last byte of mData4 counts, mData1 outweighs it, and mData2 decides when mData1
    // is equal.
    ZLQGUID zero;
    ZLQGUID a;
    EXPECT_TRUE(zero == a);
    a.mData4[7] = 1;
    EXPECT_TRUE(zero != a);
    EXPECT_TRUE(zero < a);
    EXPECT_TRUE(a > zero);
    EXPECT_FALSE(zero < zero);
    EXPECT_FALSE(zero > zero);
    ZLQGUID b;
    b.mData1 = 0x80000000u; // unsigned: the highest first part sorts last
    EXPECT_TRUE(a < b);
    ZLQGUID c;
    c = b;
    EXPECT_TRUE(c == b);
    c.mData2 = 1;
    EXPECT_TRUE(b < c);
}

// Replaces the real host with fixed answers, so ESX detection can be tried on any machine. The
// text is filled in even when the answer is false, which lets a case check that the text of a
// failed query is ignored.
class FakeProbe : public zlq::HostProbe
{
public:
    FakeProbe(bool hasRelease, std::string release, bool hasName, std::string name)
        : mHasRelease(hasRelease), mRelease(std::move(release)), mHasName(hasName), mName(std::move(name))
    {
    }
    bool ReadVmwareReleaseLine(std::string &line) const override
    {
        ++mCalls;
        line = mRelease;
        return mHasRelease;
    }
    bool GetSystemName(std::string &name) const override
    {
        name = mName;
        return mHasName;
    }
    // Mutable because the counted method is const.
    mutable int mCalls = 0;

private:
    bool mHasRelease;
    std::string mRelease;
    bool mHasName;
    std::string mName;
};

TEST(ZLQEnvironmentInfoTest, RecognisesEsxAndEsxi)
{
    struct Case {
        bool hasRelease;
        const char *release;
        bool hasName;
        const char *name;
        uint32_t code;
    };
    // A system name of "vmkernel", in either case, gives 19 with or without a release line.
    // Otherwise a release line naming VMware ESX gives 18, and anything else 0. In the last row
    // the name query fails, so its "VMkernel" must not count and the result stays 18.
    const Case cases[] = {
        {false, "", true, "Linux", 0},
        {true, "VMware ESX Server 3", true, "Linux", 18},
        {true, "VMware ESX 4.1.0", true, "vmkernel", 19},
        {false, "", true, "VMKERNEL", 19},
        {true, "Something else", true, "Linux", 0},
        {true, "VMware ESX", false, "VMkernel", 18}, // uname failed
    };
    for (const Case &c : cases) {
        FakeProbe probe(c.hasRelease, c.release, c.hasName, c.name);
        zlq::SetHostProbe(&probe);
        ZLQEnvironmentInfo info;
        EXPECT_EQ(info.GetOSName(), 0u); // before Initialize
        EXPECT_EQ(info.GetOSVersion(), nullptr);
        EXPECT_TRUE(info.Initialize());
        EXPECT_EQ(info.GetOSName(), c.code) << c.release << " / " << c.name;
        EXPECT_EQ(info.GetOSArch() + info.GetOSType() + info.GetOSVendorName(), 0u);
        // The probe lives in this loop round alone and was installed by address, so it has to be
        // taken out before it is destroyed.
        zlq::SetHostProbe(nullptr);
    }
}

TEST(ZLQEnvironmentInfoTest, DetectsOncePerObjectAndReportsVersionTexts)
{
    FakeProbe probe(true, "VMware ESX", true, "Linux");
    zlq::SetHostProbe(&probe);
    ZLQEnvironmentInfo info;
    EXPECT_TRUE(info.Initialize());
    EXPECT_TRUE(info.Initialize());
    // The second Initialize succeeds without asking the probe again.
    EXPECT_EQ(probe.mCalls, 1);
    zlq::SetHostProbe(nullptr);

    // The version object is read after the probe is gone, so it must not depend on it.
    ZLQOperatingSystemVersion *version = info.GetOSVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->GetVersion(), "0.0.0.0-");
    auto *linux = dynamic_cast<ZLQLXOperatingSystemVersion *>(version);
    ASSERT_NE(linux, nullptr);
    EXPECT_EQ(linux->GetVendorVersion(), "6.5");
}

TEST(ZLQEnvironmentInfoTest, OrdinaryHostIsNotEsx)
{
    ZLQEnvironmentInfo info;
    info.Initialize();
    EXPECT_EQ(info.GetOSName(), 0u); // this build host runs Linux
}

TEST(ZLQLockTest, SerialisesThreads)
{
    ZLQLock lock;
    // A plain long, not an atomic: four threads adding 10000 each reach 40000 reliably only if the
    // lock keeps the increments apart.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EXPECT_TRUE(lock.Lock());
                ++counter;
                EXPECT_TRUE(lock.Unlock());
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

} // namespace
