// The wall clock: calendar arithmetic, ticks and the settable test clock.
#include <gtest/gtest.h>

#include <ctime>

#include "Engine/core/clock.hpp"
#include "tests/log/log_fixture.hpp"

namespace {

using eng::clock::CivilTime;
using gc::test::At;

// Midnight of 1 January of year 1 is tick zero, and the 1970 case ties the same count to the Unix
// epoch constant.
TEST(Clock, TicksCountFromTheFirstDayOfYearOne) {
    struct Case {
        CivilTime time;
        int64_t ticks;
    };
    CivilTime withSubTicks = At(2025, 3, 7, 9, 5, 7, 42);
    // A millisecond is 10,000 ticks: 42 ms give the 420000 at the end of the plain case, and these
    // 1234 ticks make it 421234.
    withSubTicks.subMillisecondTicks = 1234;
    const Case cases[] = {
        {At(1, 1, 1), 0},
        {At(1970, 1, 1), eng::clock::kUnixEpochTicks},
        {At(2025, 3, 7, 9, 5, 7, 42), 638769351070420000},
        {withSubTicks, 638769351070421234},
        {At(2024, 2, 29, 23, 59, 59, 999), 638448479999990000},
        {At(9999, 12, 31), 3155378112000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time.year);
        EXPECT_EQ(eng::clock::TicksOf(c.time), c.ticks);
    }
}

TEST(Clock, ValidDates) {
    struct Case {
        int y, m, d;
        bool valid;
    };
    // Leap years follow the Gregorian rule: 1900 is divisible by 100 but not by 400, so it has no
    // 29 February, while 2000 has one. Years are valid from 1 to 9999.
    const Case cases[] = {
        {2025, 3, 7, true},   {2024, 2, 29, true},  {2025, 2, 29, false}, {1900, 2, 29, false},
        {2000, 2, 29, true},  {2025, 4, 31, false}, {2025, 12, 31, true}, {2025, 13, 1, false},
        {2025, 0, 1, false},  {2025, 1, 0, false},  {0, 1, 1, false},     {10000, 1, 1, false},
        {2025, 13, 40, false}, {1, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d);
        EXPECT_EQ(eng::clock::IsValidDate(c.y, c.m, c.d), c.valid);
    }
}

TEST(Clock, TestClockGivesLocalTimeAtItsOffsetAndMovesOnlyWhenAdvanced) {
    // Local 2025-03-01 00:30 at UTC+05:30 is 2025-02-28 19:00 UTC.
    eng::clock::ScopedTestClock clock(At(2025, 3, 1, 0, 30), std::chrono::seconds(5 * 3600 + 1800));
    EXPECT_EQ(eng::clock::LocalNow(), At(2025, 3, 1, 0, 30));
    EXPECT_EQ(eng::clock::UtcNowTicks(), eng::clock::TicksOf(At(2025, 2, 28, 19, 0)));
    // Two separate readings can differ by exactly the offset, 19,800 seconds, only because the
    // test clock stands still between them.
    EXPECT_EQ(eng::clock::LocalNowTicks() - eng::clock::UtcNowTicks(), (5 * 3600 + 1800) * eng::clock::kTicksPerSecond);
    EXPECT_EQ(eng::clock::LocalNow(), eng::clock::LocalNow());

    // 00:30 plus 23:29:59.999 is 23:59:59.999, so the single millisecond added next must roll the
    // date over.
    clock.Advance(std::chrono::hours(23) + std::chrono::minutes(29) + std::chrono::milliseconds(59'999));
    EXPECT_EQ(eng::clock::LocalNow(), At(2025, 3, 1, 23, 59, 59, 999));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(eng::clock::LocalNow(), At(2025, 3, 2));
    // Setting the clock may also move it backwards, here from March 2025 to the end of 2024.
    clock.SetLocal(At(2024, 12, 31, 23, 59, 59, 999));
    EXPECT_EQ(eng::clock::LocalNow(), At(2024, 12, 31, 23, 59, 59, 999));
}

TEST(Clock, SystemClockAgreesWithTheSystemTimeZone) {
    // Reads the system time before and after LocalNow, so the result must lie between the two
    // whatever the machine's time zone.
    const std::time_t before = std::time(nullptr);
    const CivilTime now = eng::clock::LocalNow();
    // time() reads a coarse clock that may lag the precise one by a few milliseconds: allow the
    // next second as the upper end.
    const std::time_t after = std::time(nullptr) + 1;
    std::tm lo{}, hi{};
    localtime_r(&before, &lo);
    localtime_r(&after, &hi);
    // Packs a date and time into one number that sorts in calendar order: each multiplier is above
    // the largest value of the field added after it, such as 13 for months and 32 for days. It
    // serves for comparing only, as the numbers have gaps. A present-day key is about 7.3e10,
    // hence the 64-bit arithmetic.
    auto key = [](int y, int mo, int d, int h, int mi, int s) {
        return ((((int64_t{y} * 13 + mo) * 32 + d) * 24 + h) * 60 + mi) * 60 + s;
    };
    const int64_t k = key(now.year, now.month, now.day, now.hour, now.minute, now.second);
    EXPECT_GE(k, key(lo.tm_year + 1900, lo.tm_mon + 1, lo.tm_mday, lo.tm_hour, lo.tm_min, lo.tm_sec));
    EXPECT_LE(k, key(hi.tm_year + 1900, hi.tm_mon + 1, hi.tm_mday, hi.tm_hour, hi.tm_min, hi.tm_sec));
    const int64_t utcTicks = eng::clock::UtcNowTicks();
    EXPECT_GE(utcTicks, eng::clock::kUnixEpochTicks + int64_t{before} * eng::clock::kTicksPerSecond);
    // This reading comes later than after was taken and carries a fraction of a second, so the
    // upper bound gets one more second.
    EXPECT_LT(utcTicks, eng::clock::kUnixEpochTicks + (int64_t{after} + 1) * eng::clock::kTicksPerSecond);
}

}  // namespace
