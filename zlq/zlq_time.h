// ZLQTime: a point in time held as whole seconds since 1970 (UTC), with
// local calendar fields and display texts.
#pragma once

#include <cstdint>

#include "zlq/zlq_export.h"
#include "zlq/zlq_string.h"

class ZLQ_API ZLQTime
{
public:
    ZLQTime();
    ZLQTime(uint64_t value);
    ZLQTime(const ZLQTime &other);
    ZLQTime &operator=(const ZLQTime &other);
    virtual ~ZLQTime();

    bool operator==(const ZLQTime &other) const;
    bool operator!=(const ZLQTime &other) const;
    bool operator<(const ZLQTime &other) const;
    bool operator>(const ZLQTime &other) const;
    bool Equals(const ZLQTime &other) const;

    // The current calendar time in seconds.
    static uint64_t CurrentTime();

    void SetTime(uint64_t value);
    uint64_t GetTime() const;
    bool IsValid() const;

    // Local calendar fields; weekday 1 = Sunday. Null outputs are skipped.
    // False when no time is set.
    bool GetTime(int *year, int *month, int *day, int *hour, int *minute, int *second,
                 int *weekday) const;
    // Sets the value from local calendar fields; false (value unchanged) when
    // a field is out of range. Days past the end of a month roll over.
    bool SetTime(int year, int month, int day, int hour, int minute, int second);

    // "M/D/YYYY" (short) or "Weekday, Month DD, YYYY" (long).
    bool DateToString(ZLQString &out, bool shortForm) const;
    // "HH:MMAM" on the 12-hour clock.
    bool TimeToString(ZLQString &out) const;

private:
    uint64_t mTime;
};

namespace zlq {
// Source of ZLQTime::CurrentTime. Tests set a fixed clock; null restores the
// system clock.
using ClockSource = uint64_t (*)();
void SetClockSource(ClockSource source);
} // namespace zlq
