// The back-off's rule and its wall-clock arithmetic (icon_stamp_backoff.cpp).
#include <gtest/gtest.h>

#include "game_files.h"

using namespace qel_test;

TEST(LastFailures, TheDayAfterTheLastFailure)
{
    struct Case {
        QelIconStampClock last;
        QelIconStampClock now;
        const char *until;
        int held;
    };
    const Case cases[] = {
        {{2026, 2, 28, 23, 30, 0}, {2026, 3, 1, 9, 0, 0}, "2026-03-01 23:30:00", 1},
        {{2028, 2, 28, 23, 30, 0}, {2028, 2, 29, 23, 29, 59}, "2028-02-29 23:30:00", 1},
        {{2028, 2, 28, 23, 30, 0}, {2028, 2, 29, 23, 30, 0}, "2028-02-29 23:30:00", 0},
        {{2026, 12, 31, 12, 0, 0}, {2026, 12, 31, 12, 0, 0}, "2027-01-01 12:00:00", 1},
        {{2026, 12, 31, 12, 0, 1}, {2026, 12, 31, 12, 0, 0}, "2027-01-01 12:00:01", 0},
        {{2100, 2, 28, 8, 0, 0}, {2100, 2, 28, 9, 0, 0}, "2100-03-01 08:00:00", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.until);
        QelIconStampClock until;
        EXPECT_EQ(qel_icon_stamp_backed_off(&c.last, &c.now, nullptr, &until), c.held);
        EXPECT_EQ(clock_text(until), c.until);
        // Written in the same second as the last failure is not after it; a second later is, unless
        // that second is still to come.
        EXPECT_EQ(qel_icon_stamp_backed_off(&c.last, &c.now, &c.last, &until), c.held);
        QelIconStampClock later;
        qel_icon_stamp_clock_add(&c.last, 1, &later);
        const int future = qel_icon_stamp_clock_compare(&later, &c.now) > 0;
        EXPECT_EQ(qel_icon_stamp_backed_off(&c.last, &c.now, &later, &until), future ? c.held : 0);
    }
}

// A program whose write time lies ahead of the clock (`touch -d` into next year, or a file from a
// machine whose clock ran ahead) says nothing about a new build: the back-off holds.
TEST(LastFailures, ProgramDatedInTheFutureDoesNotEndTheBackOff)
{
    const QelIconStampClock last = {2026, 12, 14, 10, 0, 0};
    const QelIconStampClock now = {2026, 12, 14, 12, 0, 0};
    const struct {
        QelIconStampClock written;
        int held;
    } cases[] = {
        {{2027, 6, 1, 0, 0, 0}, 1},
        {{2026, 12, 14, 12, 0, 1}, 1},
        {{2026, 12, 14, 12, 0, 0}, 0},  // written now, after the failures: a new build
        {{2026, 12, 14, 11, 0, 0}, 0},
        {{2026, 12, 14, 9, 0, 0}, 1},
    };
    for (const auto &c : cases) {
        QelIconStampClock until;
        EXPECT_EQ(qel_icon_stamp_backed_off(&last, &now, &c.written, &until), c.held) << clock_text(c.written);
    }
}
