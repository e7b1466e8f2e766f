#pragma once
// Pointer input in the engine's screen coordinates: origin at the lower left, x right, y up.
// Backends feed events between frames; components read the state of the current frame.
// Main thread only.
#include <vector>

namespace eng::input {

enum class TouchPhase { Began, Moved, Stationary, Ended, Canceled };

struct Touch {
    int fingerId = 0;
    float x = 0, y = 0;
    TouchPhase phase = TouchPhase::Began;
};

bool TouchSupported();
int TouchCount();
Touch GetTouch(int index);

// Primary mouse button.
bool MouseHeld();
bool MouseReleasedThisFrame();
bool MousePressedThisFrame();
float MouseX();
float MouseY();

// Feeding, by backends and tests. BeginFrame drops ended touches and the per-frame edges,
// and turns Began/Moved touches that got no event into Stationary.
void BeginFrame();
void SetTouchSupported(bool supported);
void FeedTouch(int fingerId, float x, float y, TouchPhase phase);
void FeedMouseMove(float x, float y);
void FeedMouseButton(bool down, float x, float y);
// How many events have been fed so far (touch, mouse move, mouse button): a backend compares it
// between frames to learn whether a frame had input.
unsigned long EventCount();

}  // namespace eng::input
