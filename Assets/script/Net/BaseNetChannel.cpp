/*
 * Keeps the state every channel shares: closing is a one-way cancellation that IsClose reads back,
 * and the age of the link is the difference between two UTC tick counts.
 */
#include "Assets/script/Net/BaseNetChannel.h"

BaseNetChannel::BaseNetChannel() = default;
BaseNetChannel::~BaseNetChannel() = default;

std::string BaseNetChannel::RemoteAddress() const { return {}; }

void BaseNetChannel::Write(const TempNetPackage&) {
    throw NotImplementedError("BaseNetChannel::Write is not implemented: use the channel's Output");
}

void BaseNetChannel::Close() { closeSrc.Cancel(); }

bool BaseNetChannel::IsClose() const { return closeSrc.IsCancellationRequested(); }

void BaseNetChannel::UpdateRecvMessageTime(int64_t offsetTicks) {
    lastRecvMessageTime.store(eng::clock::UtcNowTicks() + offsetTicks);
}

// Before the first UpdateRecvMessageTime the stored value is 0, so the age comes out as the
// seconds since year 1.
int64_t BaseNetChannel::GetLastMessageTimeSecond(const eng::clock::SystemTime& utcTime) const {
    return (UtcTicks(utcTime) - lastRecvMessageTime.load()) / eng::clock::kTicksPerSecond;
}

int64_t BaseNetChannel::UtcTicks(const eng::clock::SystemTime& utcTime) noexcept {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    // A time one second after the Unix epoch gives kUnixEpochTicks + 10,000,000.
    return eng::clock::kUnixEpochTicks + std::chrono::duration_cast<Ticks>(utcTime.time_since_epoch()).count();
}
