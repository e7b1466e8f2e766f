/*
 * Turns instants into calendar fields and 100 ns ticks, and back. UtcNow picks between the system
 * clock and a process-wide test instant, and ToLocal chooses its offset by the same flag, so the
 * other readings follow the test clock through these two. Both local paths add an offset to the
 * UTC nanoseconds and let civilOfWallNs split the sum. ScopedTestClock writes the shared atomics,
 * going from fields to an instant through TicksOf.
 */
#include "Engine/core/clock.hpp"

#include <charconv>

#include <atomic>
#include <cassert>
#include <ctime>

namespace eng::clock {
namespace {

using std::chrono::nanoseconds;

struct TestSource {
    std::atomic<bool> active{false};
    std::atomic<int64_t> unixNs{0};        // the instant, ns since 1970-01-01 UTC
    std::atomic<int64_t> offsetSeconds{0};  // local = UTC + offset
};

TestSource& testSource() {
    static TestSource s;
    return s;
}

// Rounds toward negative infinity, where plain division rounds toward zero: second -1 belongs to
// day -1 (1969-12-31), not day 0. b must not be zero.
constexpr int64_t floorDiv(int64_t a, int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
void civilFromDays(int64_t z, int& y, int& m, int& d) noexcept {
    // Moves day 0 to 0000-03-01, so that a leap day falls at the end of the counted year. Day 0 of
    // 1970 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1 January and,
    // with the January carry, 1970.
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

// Calendar fields of a wall-clock reading given as ns since 1970-01-01 of that wall clock.
CivilTime civilOfWallNs(int64_t wallNs) noexcept {
    const int64_t secs = floorDiv(wallNs, 1'000'000'000);
    const int64_t nsInSecond = wallNs - secs * 1'000'000'000;
    // Readings come many to a second (every log line makes two): each thread keeps the fields
    // of the last second it converted.
    struct Cache {
        // Matches no real reading, since seconds derived from 64-bit nanoseconds stay far from
        // this value, so the first call converts.
        int64_t second = INT64_MIN;
        CivilTime fields;
    };
    thread_local Cache cache;
    if (secs != cache.second) {
        const int64_t days = floorDiv(secs, 86400);
        const int64_t secOfDay = secs - days * 86400;
        CivilTime& f = cache.fields;
        civilFromDays(days, f.year, f.month, f.day);
        f.hour = static_cast<int>(secOfDay / 3600);
        f.minute = static_cast<int>(secOfDay / 60 % 60);
        f.second = static_cast<int>(secOfDay % 60);
        cache.second = secs;
    }
    // Work on a copy: the cached fields hold whole seconds only. For 123,456,789 ns into the
    // second, the parts are 123 ms and 4567 ticks.
    CivilTime t = cache.fields;
    t.millisecond = static_cast<int>(nsInSecond / 1'000'000);
    t.subMillisecondTicks = nsInSecond / 100 % 10'000;
    return t;
}

int64_t unixNsOf(SystemTime t) noexcept {
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// System time zone: localtime_r takes a process-wide lock, so each thread keeps the fields of the
// last second it converted (the offset cannot change inside one second).
CivilTime systemLocal(int64_t unixNs) noexcept {
    struct Cache {
        int64_t second = INT64_MIN;
        int64_t offsetSeconds = 0;
    };
    thread_local Cache cache;
    const int64_t sec = floorDiv(unixNs, 1'000'000'000);
    if (sec != cache.second) {
        const std::time_t tt = static_cast<std::time_t>(sec);
        std::tm local{};
        if (localtime_r(&tt, &local) != nullptr) {
            cache.offsetSeconds = local.tm_gmtoff;
        } else {
            // With no zone data the reading falls back to UTC for this second.
            cache.offsetSeconds = 0;
        }
        cache.second = sec;
    }
    return civilOfWallNs(unixNs + cache.offsetSeconds * 1'000'000'000);
}

}  // namespace

SystemTime UtcNow() {
    auto& s = testSource();
    // Acquire pairs with the release store in ScopedTestClock's constructor: a thread that sees
    // the flag also sees the offset and instant stored before it.
    if (s.active.load(std::memory_order_acquire))
        return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(s.unixNs.load())));
    return std::chrono::system_clock::now();
}

// Floor division keeps ticks in order across 1970: 50 ns before it is tick -1 relative to the
// epoch, not 0.
int64_t UtcNowTicks() { return floorDiv(unixNsOf(UtcNow()), 100) + kUnixEpochTicks; }

CivilTime ToLocal(SystemTime t) {
    auto& s = testSource();
    const int64_t ns = unixNsOf(t);
    if (s.active.load(std::memory_order_acquire)) return civilOfWallNs(ns + s.offsetSeconds.load() * 1'000'000'000);
    return systemLocal(ns);
}

CivilTime LocalNow() { return ToLocal(UtcNow()); }

int64_t LocalNowTicks() { return TicksOf(LocalNow()); }

bool IsValidDate(int year, int month, int day) noexcept {
    // The month check must come before the table lookup, which indexes by month - 1.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= last;
}

std::string DayFileName(int year, int month, int day) {
    return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day) + ".log";
}

namespace {
// A name part as a 32-bit number; anything that is not one reads as 0 (no date).
int readNamePart(std::string_view text) noexcept {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters count as failure too, so "12a" gives 0, which IsValidDate then rejects
    // in any position.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}
}  // namespace

bool DateOfDayFileStem(std::string_view stem, int& year, int& month, int& day) noexcept {
    const auto first = stem.find('-');
    if (first == std::string_view::npos) return false;
    const auto second = stem.find('-', first + 1);
    // Exactly two dashes are required. Past this point the outputs are written even when the date
    // proves invalid.
    if (second == std::string_view::npos || stem.find('-', second + 1) != std::string_view::npos) return false;
    year = readNamePart(stem.substr(0, first));
    month = readNamePart(stem.substr(first + 1, second - first - 1));
    day = readNamePart(stem.substr(second + 1));
    return IsValidDate(year, month, day);
}

// Inverse of civilFromDays, with the same March-based year: January and February count as months
// 10 and 11 of the year before. 1970-01-01 gives era 4 and doe 135080, hence 0.
int64_t DaysFromCivil(int year, int month, int day) noexcept {
    // H. Hinnant's days_from_civil.
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t TicksOf(const CivilTime& t) noexcept {
    const int64_t secs = DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    return secs * kTicksPerSecond + static_cast<int64_t>(t.millisecond) * 10'000 + t.subMillisecondTicks +
           kUnixEpochTicks;
}

ScopedTestClock::ScopedTestClock(const CivilTime& local, std::chrono::seconds utcOffset) {
    auto& s = testSource();
    assert(!s.active.load() && "one ScopedTestClock at a time");
    // The offset goes first because SetLocal subtracts it; the flag goes last so that readers
    // don't pick up a half-set clock.
    s.offsetSeconds.store(utcOffset.count());
    SetLocal(local);
    s.active.store(true, std::memory_order_release);
}

ScopedTestClock::~ScopedTestClock() { testSource().active.store(false, std::memory_order_release); }

void ScopedTestClock::SetLocal(const CivilTime& local) {
    auto& s = testSource();
    assert(IsValidDate(local.year, local.month, local.day) && "ScopedTestClock needs a valid date");
    const int64_t wallNs = (TicksOf(local) - kUnixEpochTicks) * 100;
    // Local 08:00 with an offset of one hour is stored as 07:00 UTC; ToLocal adds the hour back.
    s.unixNs.store(wallNs - s.offsetSeconds.load() * 1'000'000'000);
}

void ScopedTestClock::Advance(std::chrono::nanoseconds by) { testSource().unixNs.fetch_add(by.count()); }

}  // namespace eng::clock
