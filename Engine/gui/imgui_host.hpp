#pragma once
// The console in a game's own loop: the game runs the console's frame with two calls inside its
// own Dear ImGui frame, and the console takes its pointer input and screen size from the game's
// ImGui IO, so the game feeds it nothing else. What a game adds:
//
//   // once, before the renderer builds the font texture (its first NewFrame):
//   eng::gui::ImGuiSurface console(eng::gui::AddConsoleFonts(*ImGui::GetIO().Fonts));
//   // each frame, after ImGui::NewFrame():
//   eng::host::Step();
//   ...                      // the game's own windows
//   eng::host::Gui(console);
//   ImGui::Render();
//
// The console's components (Base::Debuger, the monitor strip) are created as the program creates
// them; these calls only run their frames.
#include "Engine/gui/surface.hpp"

namespace eng::host {

// Makes the calling thread the main thread: the components' steps and GUI pass and the work
// posted to the main-thread queue run on it, and eng::input, eng::screen and the GUI are read and
// written there only. Also marks the game as playing. Step calls it on its first call when it has
// not been called; a game that posts work for the main thread before its first frame calls it
// first, on the thread of its ImGui frame.
void Install();

// The console's per-frame step, once a frame, on the main thread, inside the game's ImGui frame
// after ImGui::NewFrame() (so that the IO holds this frame's input): ends the last frame if Gui
// did not, starts this one with io.DeltaTime as the delta time, sets eng::screen's size to
// io.DisplaySize (rounded, at least 1x1), feeds the IO's pointer (MousePos, MouseDown[0]) to
// eng::input in the engine's screen coordinates (origin at the lower left, y up, as the own
// window feeds it: every movement and press, over the game's windows too), then runs the
// components' Start and Update and the work queued for the main thread. Without a current ImGui
// context the screen and input stay as they were and the steps run. A failure of a component is
// logged by the world and does not escape. Asserts (debug build) when called on another thread
// than the main thread.
void Step();

// The components' GUI pass on `surface` (an ImGuiSurface draws into the current ImGui frame),
// on the main thread after Step and before ImGui::Render(); ends the frame. Not inside another
// pass (asserts in a debug build).
void Gui(gui::Surface& surface);

}  // namespace eng::host
