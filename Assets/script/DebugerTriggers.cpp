// Stroke tracking and named triggers of the console component, with its frame-rate counter and
// the unlock check.
#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "Assets/script/Debuger.h"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/input.hpp"

namespace Base {

const char* Debuger::quadrantOf(eng::Vec2 pos, int screenWidth, int screenHeight) {
    // Integer halves: a point on a middle line belongs to the left or the lower side.
    const int hw = screenWidth / 2;
    const int hh = screenHeight / 2;
    const bool upper = pos.y > static_cast<float>(hh);
    const bool right = pos.x > static_cast<float>(hw);
    if (upper) return right ? "1" : "2";
    return right ? "4" : "3";
}

void Debuger::Update() {
    if (!unlockSequenceApplied) {
        unlockSequenceApplied = true;
        if (!unlockSequence.empty()) triggerArr = unlockSequence;
    }
    if (logToGUI.load()) countFrame();

    if (eng::input::TouchSupported()) {
        // Only a single finger draws; with none or several the stroke is neither extended nor ended.
        if (eng::input::TouchCount() != 1) return;
        const eng::input::Touch touch = eng::input::GetTouch(0);
        if (touch.phase == eng::input::TouchPhase::Ended) {
            checkTriggerShowGUI();
        } else if (touch.phase == eng::input::TouchPhase::Moved) {
            addXiangXian(eng::Vec2{touch.x, touch.y});
        }
        return;
    }

    if (eng::input::MouseReleasedThisFrame()) {
        checkTriggerShowGUI();
    } else if (eng::input::MouseHeld()) {
        addXiangXian(eng::Vec2{eng::input::MouseX(), eng::input::MouseY()});
    }
}

void Debuger::countFrame() {
    const float dt = eng::frametime::DeltaTime();
    // A paused or zero-length frame has no rate; dividing by it would leave inf/NaN in the sum
    // until the next report.
    if (!(dt > 0.0f)) return;
    timeleft -= dt;
    accum += eng::frametime::TimeScale() / dt;
    frames += 1;
    if (timeleft <= 0) {
        frameStr = fmt::format("{:.2f}", accum / frames);
        timeleft += updateInterval;
        accum = 0;
        frames = 0;
    }
}

void Debuger::addXiangXian(eng::Vec2 pos) {
    const char* q = quadrantOf(pos, eng::screen::Width(), eng::screen::Height());
    if (!triggerNow.empty() && triggerNow.back() == q) return;
    triggerNow.emplace_back(q);
}

void Debuger::checkTriggerShowGUI() {
    if (!logToGUI.load()) {
        checkUnlock();
        return;
    }
    std::string key;
    for (std::size_t i = 0; i < triggerNow.size(); ++i) {
        if (i) key += ',';
        key += triggerNow[i];
    }
    // The stroke ends before any callback runs, so a callback that throws cannot leave its
    // quadrants to be prefixed to the next stroke. The callbacks run from a copy: a callback
    // may add triggers or disable the console while the list is being walked.
    triggerNow.clear();
    auto it = triggerMap.find(key);
    if (it == triggerMap.end()) return;
    const auto callbacks = it->second;
    for (const auto& callback : callbacks)
        if (callback) callback(key);
}

void Debuger::checkUnlock() {
    if (triggerNow.size() != triggerArr.size()) {
        triggerNow.clear();
        return;
    }
    for (std::size_t i = 0; i < triggerNow.size(); ++i) {
        if (triggerNow[i] != triggerArr[i]) {
            triggerNow.clear();
            return;
        }
    }
    triggerNow.clear();
    logToGUI.store(true);
    logToConsole.store(true);
    setShouldDebug(true);
}

void Debuger::AddTrigger(const std::string& trigger, std::function<void(const std::string&)> callback) {
    if (!able.load()) return;
    createInstance();
    auto inst = Instance();
    if (!eng::IsAlive(inst)) return;  // not playing: no instance to hold the trigger
    inst->triggerMap[trigger].push_back(std::move(callback));
}

void Debuger::SetTrigger(const std::vector<std::string>& trigger) {
    if (!able.load()) return;
    createInstance();
    auto inst = Instance();
    if (!eng::IsAlive(inst)) return;
    if (trigger.empty()) return;
    inst->triggerArr = trigger;
}


bool Debuger::IsDrawableStroke(const std::vector<std::string>& seq) {
    if (seq.empty()) return false;
    for (std::size_t i = 0; i < seq.size(); ++i) {
        const std::string& q = seq[i];
        if (q.size() != 1 || q[0] < '1' || q[0] > '4') return false;
        if (i > 0 && q == seq[i - 1]) return false;
    }
    return true;
}

std::string Debuger::FrameRateText() {
    auto inst = Instance();
    if (!eng::IsAlive(inst)) return {};
    return inst->frameStr;
}

}  // namespace Base
