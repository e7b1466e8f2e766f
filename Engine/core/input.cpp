/*
 * Holds one shared pointer state that feed functions write and getters read. BeginFrame has to run
 * before the events of a new frame are fed, since it clears what the last frame reported; run
 * after them, it would wipe the new mouse edges and ended touches.
 */
#include "Engine/core/input.hpp"

#include <algorithm>

namespace eng::input {
namespace {
struct State {
    bool touchSupported = false;
    std::vector<Touch> touches;
    std::vector<int> touchedThisFrame;
    bool mouseHeld = false, mouseReleased = false, mousePressed = false;
    float mouseX = 0, mouseY = 0;
    unsigned long events = 0;
};
State& st() {
    static State s;
    return s;
}
}  // namespace

bool TouchSupported() { return st().touchSupported; }
int TouchCount() { return static_cast<int>(st().touches.size()); }
// Bounds-checked: a negative index turns into a huge size_t, so it throws std::out_of_range just
// like one past the end.
Touch GetTouch(int index) { return st().touches.at(static_cast<size_t>(index)); }
bool MouseHeld() { return st().mouseHeld; }
bool MouseReleasedThisFrame() { return st().mouseReleased; }
bool MousePressedThisFrame() { return st().mousePressed; }
float MouseX() { return st().mouseX; }
float MouseY() { return st().mouseY; }

void BeginFrame() {
    auto& s = st();
    // An ended touch stays readable until this call, so a frame can still see how it finished.
    s.touches.erase(std::remove_if(s.touches.begin(), s.touches.end(),
                                   [](const Touch& t) { return t.phase == TouchPhase::Ended || t.phase == TouchPhase::Canceled; }),
                    s.touches.end());
    for (auto& t : s.touches)
        if (t.phase == TouchPhase::Began || t.phase == TouchPhase::Moved) t.phase = TouchPhase::Stationary;
    s.mouseReleased = false;
    s.mousePressed = false;
}

unsigned long EventCount() { return st().events; }

void SetTouchSupported(bool supported) { st().touchSupported = supported; }

void FeedTouch(int fingerId, float x, float y, TouchPhase phase) {
    auto& s = st();
    ++s.events;
    auto it = std::find_if(s.touches.begin(), s.touches.end(), [&](const Touch& t) { return t.fingerId == fingerId; });
    if (it == s.touches.end()) {
        s.touches.push_back(Touch{fingerId, x, y, phase});
        return;
    }
    it->x = x;
    it->y = y;
    // A touch that began in this frame and also moved reports Moved; an end always wins.
    it->phase = phase;
}

void FeedMouseMove(float x, float y) {
    ++st().events;
    st().mouseX = x;
    st().mouseY = y;
}

void FeedMouseButton(bool down, float x, float y) {
    auto& s = st();
    ++s.events;
    s.mouseX = x;
    s.mouseY = y;
    // Edges come from a change of the held state, so a repeated down sets nothing. A click fed
    // wholly between two BeginFrame calls leaves both edges set while MouseHeld is false.
    if (down && !s.mouseHeld) s.mousePressed = true;
    if (!down && s.mouseHeld) s.mouseReleased = true;
    s.mouseHeld = down;
}

}  // namespace eng::input
