#pragma once
// Frame timing and screen facts; written by the frame loop, read on the main thread.
namespace eng {

namespace frametime {
float DeltaTime();           // seconds of the last frame (scaled by the time scale)
float UnscaledDeltaTime();   // seconds of the last frame
float TimeScale();           // 1 by default
void SetTimeScale(float scale);
void SetDeltaTime(float unscaledSeconds);  // frame loop and tests
long FrameCount();
void AdvanceFrame();
}  // namespace frametime

namespace screen {
int Width();
int Height();
void SetSize(int width, int height);
}  // namespace screen

}  // namespace eng
