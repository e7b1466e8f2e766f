#pragma once
// The console on the headless backend, as the GUI and monitor tests start and end it.
#include <memory>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/core/frame_loop.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/headless.hpp"
#include "tests/support/test_support.hpp"

namespace gc::test {

// A fresh world at 1280x800 with the shared theme and the console's lines cleared, the console
// component created with debug logging off (the lines come from the tests, not from their own
// steps), `loop` drawing on `backend`, and one frame run (the component's start and first pass).
// The console, or null when it could not be created. Main thread.
inline std::shared_ptr<Base::Debuger> StartHeadlessConsole(eng::FrameLoop& loop, eng::gui::HeadlessBackend& backend) {
    eng::World::Get().Clear();
    eng::app::SetPlaying(true);
    eng::screen::SetSize(1280, 800);
    eng::gui::ResetSharedTheme();
    ClearConsoleLines();
    Base::Debuger::Enabled(true);
    auto console = Base::Debuger::Instance();
    if (!eng::IsAlive(console)) return nullptr;
    Base::Debuger::debugWorking.store(false);
    loop.SetBackend(&backend);
    loop.RunFrame();
    return console;
}

// Undoes StartHeadlessConsole: the console removed, the world, the lines and the theme cleared.
inline void StopHeadlessConsole() {
    Base::Debuger::debugWorking.store(false);
    Base::Debuger::Enabled(false);
    eng::World::Get().Clear();
    ClearConsoleLines();
    eng::gui::ResetSharedTheme();
}

}  // namespace gc::test
