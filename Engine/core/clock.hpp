#pragma once
// Wall-clock readings: UTC now, local now broken into calendar fields, and 100 ns ticks. Every
// read goes through one source that tests can replace with a clock they set by hand
// (ScopedTestClock), so code that stamps, names or ages things by the date can be tested at any
// moment of any day. Any thread.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace eng::clock {

using SystemTime = std::chrono::system_clock::time_point;

// A local (or UTC) wall-clock time in calendar fields.
struct CivilTime {
    int year = 1;         // 1 to 9999
    int month = 1;        // 1 to 12
    int day = 1;          // 1 to 31
    int hour = 0;         // 0 to 23
    int minute = 0;       // 0 to 59
    int second = 0;       // 0 to 59
    int millisecond = 0;  // 0 to 999
    int64_t subMillisecondTicks = 0;  // 0 to 9999: the 100 ns ticks below the millisecond

    friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// 100 ns ticks from 0001-01-01 00:00:00 (proleptic Gregorian calendar) to 1970-01-01 00:00:00.
inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;

// The current instant: the system clock, or the test clock while one is set.
SystemTime UtcNow();
// The current instant as 100 ns ticks since 0001-01-01 00:00:00 UTC.
int64_t UtcNowTicks();
// The current local wall-clock time (the system's time zone; the test clock's fixed offset while
// one is set). Conversions are cached per thread for the current second.
CivilTime LocalNow();
// The local wall-clock time as 100 ns ticks since 0001-01-01 00:00:00 local time.
int64_t LocalNowTicks();
// The local wall-clock time of an instant.
CivilTime ToLocal(SystemTime t);

// Calendar helpers (proleptic Gregorian).
bool IsValidDate(int year, int month, int day) noexcept;
// Days from 1970-01-01 to the date (negative before it); the date must be valid.
int64_t DaysFromCivil(int year, int month, int day) noexcept;

// Day files ("2026-12-3.log", no leading zeros), as the console's log files and the engine's are
// named: the name of a day's file, and the date a file name's stem ("2025-3-7" of any extension)
// stands for; false when it does not split at "-" into three numbers that form a calendar date.
std::string DayFileName(int year, int month, int day);
bool DateOfDayFileStem(std::string_view stem, int& year, int& month, int& day) noexcept;
// Ticks since 0001-01-01 00:00:00 of a wall-clock time given in fields.
int64_t TicksOf(const CivilTime& t) noexcept;

// Replaces the clock for the life of the object: time stands still at the instant it is set to
// and moves only by Set/Advance. Local time is UTC plus the given fixed offset, whatever the
// system's time zone. Instants from 1678 to 2261 (nanoseconds in 64 bits). One at a time; set
// and destroyed on one thread while no other thread reads the clock across the destruction
// (readers of a live test clock on any thread are fine).
class ScopedTestClock {
public:
    // Starts at the local wall-clock time `local`.
    explicit ScopedTestClock(const CivilTime& local, std::chrono::seconds utcOffset = std::chrono::seconds(0));
    ~ScopedTestClock();
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;

    void SetLocal(const CivilTime& local);
    void Advance(std::chrono::nanoseconds by);
};

}  // namespace eng::clock
