/*
 * Keeps frame delta, time scale, frame count and screen size in independent atomics behind free
 * functions; before any store they read as a 1/60 s frame at scale 1 on a 1280 by 800 screen.
 */
#include "Engine/core/frame_time.hpp"

#include <atomic>

namespace eng {
namespace {
std::atomic<float> gDelta{1.0f / 60.0f};
std::atomic<float> gScale{1.0f};
std::atomic<long> gFrames{0};
std::atomic<int> gWidth{1280};
std::atomic<int> gHeight{800};
}  // namespace

namespace frametime {
// Scaled on each read, so a new scale applies at once: 0.02 s at scale 0.5 gives 0.01.
float DeltaTime() { return gDelta.load() * gScale.load(); }
float UnscaledDeltaTime() { return gDelta.load(); }
float TimeScale() { return gScale.load(); }
void SetTimeScale(float scale) { gScale.store(scale); }
void SetDeltaTime(float unscaledSeconds) { gDelta.store(unscaledSeconds); }
long FrameCount() { return gFrames.load(); }
void AdvanceFrame() { gFrames.fetch_add(1); }
}  // namespace frametime

namespace screen {
int Width() { return gWidth.load(); }
int Height() { return gHeight.load(); }
void SetSize(int width, int height) {
    gWidth.store(width);
    gHeight.store(height);
}
}  // namespace screen

}  // namespace eng
