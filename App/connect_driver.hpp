#pragma once
// --connect NAME: right after start-up, choose that endpoint in the panel and press "Connect",
// through the GUI's press-by-caption, as a tester would (open the list, pick the name, connect).
// The list it opens does not probe the endpoints (Debuger::probeConnectOptions): a --connect run
// sends nothing to the endpoints it was not told to watch. Main thread.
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
