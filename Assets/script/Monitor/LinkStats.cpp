/*
 * Turns a stream of round-trip times into figures that can be read at any moment. Adding a sample
 * updates running sums for the figures over all samples and a short window of the latest ones;
 * reading divides the sums and sorts a copy of the window, so the sorting is paid for on reading
 * alone. The histogram sorts samples into bounds instead, and RoundTripDigits sets one value as
 * text.
 */
#include "Assets/script/Monitor/LinkStats.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <functional>
#include <fmt/format.h>

namespace Monitor {

void RoundTripSeries::Add(double ms) {
    if (count_ == 0) {
        min_ = max_ = smoothed_ = ms;
    } else {
        min_ = std::min(min_, ms);
        max_ = std::max(max_, ms);
        smoothed_ += (ms - smoothed_) / 8.0;
        // last_ still holds the previous sample here, which is why it is overwritten only further
        // down.
        sumSteps_ += std::fabs(ms - last_);
    }
    ++count_;
    last_ = ms;
    sum_ += ms;
    sumSquares_ += ms * ms;
    window_.push_back(ms);
    if (window_.size() > kWindow) window_.pop_front();
}

namespace {
// The nearest-rank percentile of sorted (not empty).
double nearestRank(const std::vector<double>& sorted, double p) {
    // For 3 samples and p 50 this is ceil(1.5) = 2, the middle value at index 1. The clamp keeps a
    // tiny p from giving rank 0, an index before the start.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}
}  // namespace

std::vector<double> RoundTripSeries::sortedWindow() const {
    std::vector<double> sorted(window_.begin(), window_.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

double RoundTripSeries::Percentile(double p) const {
    if (window_.empty()) return 0;
    return nearestRank(sortedWindow(), p);
}

RoundTripSeries::Summary RoundTripSeries::Get() const {
    Summary s;
    s.count = count_;
    if (count_ == 0) return s;
    const auto n = static_cast<double>(count_);
    s.last = last_;
    s.min = min_;
    s.max = max_;
    s.mean = sum_ / n;
    // Clamped: rounding can leave a tiny negative variance for equal samples.
    s.mdev = std::sqrt(std::max(0.0, sumSquares_ / n - s.mean * s.mean));
    s.smoothed = smoothed_;
    s.jitter = count_ > 1 ? sumSteps_ / (n - 1) : 0;
    const std::vector<double> sorted = sortedWindow();
    s.p50 = nearestRank(sorted, 50);
    s.p95 = nearestRank(sorted, 95);
    s.p99 = nearestRank(sorted, 99);
    double steps = 0;
    // Walks the window in order of arrival, not the sorted copy, whose neighbours were not
    // measured one after the other.
    for (std::size_t i = 1; i < window_.size(); ++i) steps += std::fabs(window_[i] - window_[i - 1]);
    s.windowJitter = window_.size() > 1 ? steps / static_cast<double>(window_.size() - 1) : 0;
    return s;
}

std::string RoundTripDigits(double ms) {
    if (!std::isfinite(ms)) return "-";
    // The decimals are chosen on the value as it will be rounded, so 9.996 reads "10.0".
    const double a = std::fabs(ms);
    const int decimals = a < 0.9995 ? 3 : a < 9.995 ? 2 : a < 99.95 ? 1 : 0;
    return fmt::format("{:.{}f}", ms, decimals);
}

RoundTripHistogram::RoundTripHistogram(std::vector<double> bounds) {
    // Returning here leaves the member initialisers in force: the default bounds with a zero count
    // for each.
    if (bounds.empty()) return;
    assert(bounds.front() > 0 && std::adjacent_find(bounds.begin(), bounds.end(), std::greater_equal<>()) == bounds.end() &&
           "histogram bounds must be positive and strictly increasing: check them where they are read");
    boundsMs = std::move(bounds);
    counts.assign(boundsMs.size(), 0);
}

void RoundTripHistogram::Add(double ms) {
    // The binary search relies on increasing bounds. With the default ones a sample of 10 counts
    // under 10, and 6000 finds no bound.
    const auto bound = std::lower_bound(boundsMs.begin(), boundsMs.end(), ms);
    if (bound != boundsMs.end()) ++counts[static_cast<std::size_t>(bound - boundsMs.begin())];
    ++count;
    sumMs += ms;
}

}  // namespace Monitor
