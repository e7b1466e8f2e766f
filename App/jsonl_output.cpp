#include "App/jsonl_output.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "App/flush_soon.hpp"
#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorJson.h"

namespace app {
namespace {

struct State {
    std::mutex mutex;  // taken inside the monitor's lock (the listener), never around it
    std::deque<Monitor::LinkEvent> events;
    JsonLinesOptions options;
    std::atomic<bool> flushPosted{false};
};

State& state() {
    static auto* s = new State();  // never destroyed: threads may report during exit
    return *s;
}

}  // namespace

void StartJsonLines(const JsonLinesOptions& options) {
    state().options = options;
    // The listener only copies: formatting and redaction happen on the main thread.
    Monitor::LinkMonitor::Get().AddListener([](const Monitor::LinkEvent& e) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.events.push_back(e);
        // Written at once; the GUI pass writes what came meanwhile.
        FlushSoon(s.flushPosted, [] { FlushJsonLines(); });
    });
}

void FlushJsonLines() {
    auto& s = state();
    std::deque<Monitor::LinkEvent> events;
    {
        std::lock_guard lock(s.mutex);
        events.swap(s.events);
    }
    if (events.empty()) return;
    std::string text;
    for (const auto& e : events) {
        text += Monitor::EventJsonLine(e, s.options.redact);
        text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), s.options.out);
    std::fflush(s.options.out);
}

}  // namespace app
