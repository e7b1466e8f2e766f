#include "App/connect_driver.hpp"

#include "Assets/script/Debuger.h"
#include "Engine/core/frame_loop.hpp"
#include "Engine/gui/gui.hpp"

namespace app {

// One step per frame: each press acts in the next GUI pass, whose result the following frame sees.
void ConnectDriver::Update() {
    auto inst = Base::Debuger::Instance();
    if (step_ == Step::Done) return;
    eng::frame::Request();  // a step a frame until done
    if (!eng::IsAlive(inst)) return;
    const auto& options = Base::Debuger::connectOptions();
    switch (step_) {
        case Step::WaitConsole:
            // Let the console draw once so that its panel exists.
            if (++waitFrames_ >= 2) step_ = Step::OpenList;
            break;
        case Step::OpenList: {
            const int sel = inst->selectedConnectIndex;
            if (sel < 0 || sel >= static_cast<int>(options.size())) {
                failed_ = true;
                step_ = Step::Done;
                break;
            }
            if (!inst->showConnectOptions) {
                // A list opened only to pick from sends nothing to the endpoints not chosen.
                inst->probeConnectOptions = false;
                eng::gui::PressNextPass(options[static_cast<size_t>(sel)].name);
            }
            step_ = Step::Pick;
            break;
        }
        case Step::Pick: {
            if (!inst->showConnectOptions) break;  // the list opens in the pass after the press
            const std::string selected = options[static_cast<size_t>(inst->selectedConnectIndex)].name;
            // The selection button comes first; in the list the chosen name is the next one with
            // that caption when it is also the selected one.
            eng::gui::PressNextPass(name_, name_ == selected ? 1 : 0);
            step_ = Step::Connect;
            break;
        }
        case Step::Connect:
            if (inst->showConnectOptions) break;  // the pick folds the list
            inst->probeConnectOptions = true;  // a list opened from now on is read by someone
            eng::gui::PressNextPass("Connect");
            step_ = Step::Done;
            break;
        case Step::Done: break;
    }
}

}  // namespace app
