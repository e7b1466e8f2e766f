#pragma once
// Pointer events of an SDL window to eng::input, in the engine's screen coordinates (origin lower
// left, y up) for a window of width x height pixels. Main thread.
#include <SDL.h>

namespace eng::gui::detail {

// Feeds the event when it is a mouse (left button, motion) or touch event; true when it was one.
// Mouse events that SDL makes up from touches are left out: the touch itself is fed.
bool FeedPointerEvent(const SDL_Event& e, int width, int height);

}  // namespace eng::gui::detail
