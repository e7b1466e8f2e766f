#pragma once
// --connect NAME: right after start-up, choose that endpoint in the panel and press "Connect",
// through the GUI's press-by-caption, as a tester would (open the list, pick the name, connect).
#include <string>

#include "Engine/core/world.hpp"

namespace app {

class ConnectDriver : public eng::Behaviour {
public:
    explicit ConnectDriver(std::string name) : name_(std::move(name)) {}
    void Update() override;
    bool Done() const noexcept { return step_ == Step::Done; }
    bool Failed() const noexcept { return failed_; }

private:
    enum class Step { WaitConsole, OpenList, Pick, Connect, Done };
    std::string name_;
    Step step_ = Step::WaitConsole;
    bool failed_ = false;
    int waitFrames_ = 0;
};

}  // namespace app
