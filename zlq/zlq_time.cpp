/*
 * Keeps a time as a count of seconds and turns it into local calendar fields or display text, and
 * back. Reading fields and building either text go through ToLocal, so the results depend on the
 * process's time zone. A stored zero means no time is set, and those conversions then return
 * false. The current time comes from a replaceable process-wide clock and is returned without
 * being stored in an object.
 */
#include "zlq/zlq_time.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <locale.h>

namespace {

std::atomic<zlq::ClockSource> gClock{nullptr};

// Names of days, months and AM/PM always come from the C locale, whatever
// locale the program may have set.
locale_t CLocale()
{
    // Created once on the first call, then shared and never freed. If creation fails this stays
    // zero, and FormatC falls back to the program's own locale.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

bool ToLocal(uint64_t value, struct tm &out)
{
    const time_t t = static_cast<time_t>(value);
    return localtime_r(&t, &out) != nullptr;
}

// Returns 0 when the text does not fit. The buffer contents are then unspecified, so callers must
// end the buffer themselves before reading it.
size_t FormatC(char *buffer, size_t size, const char *format, const struct tm &fields)
{
    const locale_t locale = CLocale();
    if (locale != static_cast<locale_t>(0))
        return strftime_l(buffer, size, format, &fields, locale);
    return strftime(buffer, size, format, &fields);
}

} // namespace

void zlq::SetClockSource(ClockSource source)
{
    gClock.store(source);
}

ZLQTime::ZLQTime() : mTime(0) {}
ZLQTime::ZLQTime(uint64_t value) : mTime(value) {}
ZLQTime::ZLQTime(const ZLQTime &other) : mTime(other.mTime) {}

ZLQTime &ZLQTime::operator=(const ZLQTime &other)
{
    mTime = other.mTime;
    return *this;
}

ZLQTime::~ZLQTime() = default;

bool ZLQTime::operator==(const ZLQTime &other) const { return mTime == other.mTime; }
bool ZLQTime::operator!=(const ZLQTime &other) const { return mTime != other.mTime; }
bool ZLQTime::operator<(const ZLQTime &other) const { return mTime < other.mTime; }
bool ZLQTime::operator>(const ZLQTime &other) const { return mTime > other.mTime; }
bool ZLQTime::Equals(const ZLQTime &other) const { return mTime == other.mTime; }

uint64_t ZLQTime::CurrentTime()
{
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the source in between.
    const zlq::ClockSource source = gClock.load();
    if (source != nullptr)
        return source();
    return static_cast<uint64_t>(std::time(nullptr));
}

void ZLQTime::SetTime(uint64_t value) { mTime = value; }
uint64_t ZLQTime::GetTime() const { return mTime; }
bool ZLQTime::IsValid() const { return mTime != 0; }

bool ZLQTime::GetTime(int *year, int *month, int *day, int *hour, int *minute, int *second,
                      int *weekday) const
{
    struct tm fields {};
    // On failure no output has been written, so callers keep their old values.
    if (mTime == 0 || !ToLocal(mTime, fields))
        return false;
    if (year != nullptr)
        *year = fields.tm_year + 1900;
    if (month != nullptr)
        *month = fields.tm_mon + 1;
    if (day != nullptr)
        *day = fields.tm_mday;
    if (hour != nullptr)
        *hour = fields.tm_hour;
    if (minute != nullptr)
        *minute = fields.tm_min;
    if (second != nullptr)
        *second = fields.tm_sec;
    if (weekday != nullptr)
        *weekday = fields.tm_wday + 1;
    return true;
}

bool ZLQTime::SetTime(int year, int month, int day, int hour, int minute, int second)
{
    // The casts make a negative month, day or clock field huge, so its upper bound rejects it:
    // hour -1 becomes 4294967295, above 23.
    if (static_cast<unsigned>(year) <= 1600 || static_cast<unsigned>(month) < 1
        || static_cast<unsigned>(month) > 12 || static_cast<unsigned>(day) < 1
        || static_cast<unsigned>(day) > 31 || static_cast<unsigned>(hour) > 23
        || static_cast<unsigned>(minute) > 59 || static_cast<unsigned>(second) > 59)
        return false;
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1; // the time-zone rules decide
    // mktime normalises the fields, so February 30, 2023 is stored as March 2.
    const time_t t = mktime(&fields);
    if (t == static_cast<time_t>(-1) && fields.tm_year != 69)
        return false;
    mTime = static_cast<uint64_t>(t);
    return true;
}

bool ZLQTime::DateToString(ZLQString &out, bool shortForm) const
{
    // Cleared first, so a failed call leaves an empty string rather than old text.
    out.clear();
    struct tm fields {};
    if (mTime == 0 || !ToLocal(mTime, fields))
        return false;
    char buffer[100];
    if (shortForm) {
        std::snprintf(buffer, sizeof buffer, "%d/%d/%d", fields.tm_mon + 1, fields.tm_mday,
                      fields.tm_year + 1900);
    } else if (FormatC(buffer, sizeof buffer, "%A, %B %d, %Y", fields) == 0) {
        buffer[0] = '\0';
    }
    out = ZLQString(buffer, ZLQString::ZLQ_ENCODING_UTF8);
    return true;
}

bool ZLQTime::TimeToString(ZLQString &out) const
{
    out.clear();
    struct tm fields {};
    if (mTime == 0 || !ToLocal(mTime, fields))
        return false;
    char buffer[100];
    // Midnight shows as 12: 00:05 gives "12:05AM" and 13:07 gives "01:07PM".
    if (FormatC(buffer, sizeof buffer, "%I:%M%p", fields) == 0)
        buffer[0] = '\0';
    out = ZLQString(buffer, ZLQString::ZLQ_ENCODING_UTF8);
    return true;
}
