// The back-off after runs that keep failing: its rule, and the wall-clock arithmetic on the times
// the log's lines carry. Nothing here touches a file.
#include "icon_stamp_run_checks.h"

// ---- wall-clock times ---------------------------------------------------------------------------

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (years of 400 days' cycles
// counted from March, so that the leap day is the last of its year).
static int64_t days_from_date(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

static void date_from_days(int64_t days, QelIconStampClock *out)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    out->day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    out->month = shifted < 10 ? shifted + 3 : shifted - 9;
    const int64_t year = int64_t(yearOfEra) + era * 400 + (out->month <= 2 ? 1 : 0);
    out->year = year > 0 ? unsigned(year) : 0;
}

static int64_t seconds_of(const QelIconStampClock *t)
{
    return days_from_date(int64_t(t->year), t->month, t->day) * 86400 + int64_t(t->hour) * 3600 +
           int64_t(t->minute) * 60 + int64_t(t->second);
}

void qel_icon_stamp_clock_add(const QelIconStampClock *t, int64_t seconds, QelIconStampClock *out)
{
    const int64_t at = seconds_of(t) + seconds;
    const int64_t days = (at >= 0 ? at : at - 86399) / 86400;
    const int64_t inDay = at - days * 86400;
    date_from_days(days, out);
    out->hour = unsigned(inDay / 3600);
    out->minute = unsigned(inDay / 60 % 60);
    out->second = unsigned(inDay % 60);
}

int qel_icon_stamp_clock_compare(const QelIconStampClock *a, const QelIconStampClock *b)
{
    const int64_t x = seconds_of(a);
    const int64_t y = seconds_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void qel_icon_stamp_clock_text(char *out, size_t size, const QelIconStampClock *t)
{
    qel_log_clock_write(out, size, t);
}

int qel_icon_stamp_backed_off(const QelIconStampClock *last, const QelIconStampClock *now,
                              const QelIconStampClock *written, QelIconStampClock *until)
{
    qel_icon_stamp_clock_add(last, 86400, until);
    if (qel_icon_stamp_clock_compare(last, now) > 0) return 0;
    if (qel_icon_stamp_clock_compare(now, until) >= 0) return 0;
    // A new build, an update or a repair is worth a try at once.
    // A write time ahead of the clock (a file copied from a machine whose clock was ahead, or
    // dated by hand) is set aside, as a line dated in the future is.
    if (written && qel_icon_stamp_clock_compare(written, last) > 0 && qel_icon_stamp_clock_compare(written, now) <= 0)
        return 0;
    return 1;
}
