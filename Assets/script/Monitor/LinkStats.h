#pragma once
// Statistics of round-trip series, as the link monitor shows them. Plain values, no locking:
// the link monitor keeps them under its own lock.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace Monitor {

// A series of round trips in milliseconds.
//   mdev      the standard deviation of all samples, as the system ping prints it under that name
//   smoothed  the exponentially smoothed value: the first sample, then s += (x - s) / 8
//   jitter    the mean of |x[i] - x[i-1]| over consecutive samples (0 with fewer than two)
//   windowJitter  the same over the window of the percentiles, the last kWindow samples
//   p50/95/99 nearest-rank percentiles of the last kWindow samples: the value at rank
//             ceil(p / 100 * n) of the sorted window
class RoundTripSeries {
public:
    static constexpr std::size_t kWindow = 100;

    struct Summary {
        int64_t count = 0;
        double last = 0, min = 0, mean = 0, max = 0, mdev = 0, smoothed = 0, jitter = 0;
        double p50 = 0, p95 = 0, p99 = 0;
        double windowJitter = 0;
    };

    void Add(double ms);
    Summary Get() const;
    // The nearest-rank percentile of the window; 0 when it is empty. p in (0, 100].
    double Percentile(double p) const;

private:
    std::vector<double> sortedWindow() const;

    int64_t count_ = 0;
    double last_ = 0, min_ = 0, max_ = 0, sum_ = 0, sumSquares_ = 0, smoothed_ = 0, sumSteps_ = 0;
    std::deque<double> window_;
};

// A round trip in milliseconds, without its unit, to three significant digits and never finer
// than the microsecond: "0.034", "0.250", "1.27", "48.1", "123", "1235". "-" for a value that is
// not a finite number.
std::string RoundTripDigits(double ms);

// Counts of round trips by upper bound, over every sample (the metrics endpoint's histograms).
// counts[i] is the number of samples at or below boundsMs[i] and above the bound before it; a
// sample above the last bound is counted in `count` alone.
struct RoundTripHistogram {
    static constexpr std::array<double, 16> kBoundsMs{0.05, 0.1, 0.25, 0.5, 1,   2.5, 5,    10,
                                                      25,   50,  100,  250, 500, 1000, 2500, 5000};
    std::vector<double> boundsMs{kBoundsMs.begin(), kBoundsMs.end()};  // strictly increasing, > 0
    std::vector<int64_t> counts = std::vector<int64_t>(kBoundsMs.size());  // one per bound
    int64_t count = 0;
    double sumMs = 0;

    RoundTripHistogram() = default;
    // Empty, with these bounds (kBoundsMs when empty); asserts they are positive and strictly
    // increasing (ParseHistogramBuckets checks what a user gives).
    explicit RoundTripHistogram(std::vector<double> bounds);
    void Add(double ms);
};

}  // namespace Monitor
