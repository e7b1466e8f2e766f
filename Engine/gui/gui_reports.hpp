#pragma once
// The texts that the GUI layer writes to the engine log when a pass leaves its begin/end calls
// unbalanced, and the name of the GUI-pass callback as it appears in stack traces.
namespace eng::gui {

inline constexpr const char* kClipStackReport =
    "GUI Error: more clip regions were pushed than popped in this pass; every clip begin needs its end.";
inline constexpr const char* kLayoutStateReport =
    "GUI Error: the layout state of this pass is invalid; every layout group or area begin needs its end.";
// Stack traces name a component's GUI pass "<Class>.OnGUI".
inline constexpr const char* kGuiPassCallbackName = "OnGUI";

}  // namespace eng::gui
