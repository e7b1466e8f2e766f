/*
 * Log lines may come from any thread: the installed listener queues them under a mutex and posts
 * one flush to the main-thread queue, and the flush prints them there. The same flush then
 * compares the connect status and the ping label with what it printed last and writes them when
 * they differ. Only the queue is shared between threads under the mutex.
 */
#include "App/headless_console.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "App/flush_soon.hpp"
#include "Assets/script/Debuger.h"

namespace app {
namespace {

struct State {
    std::mutex mutex;
    std::deque<std::pair<std::string, eng::Color>> lines;
    HeadlessConsoleOptions options;
    // The texts printed last. The flush alone reads and writes them, on the main thread, so they
    // need no lock.
    std::string lastLabel, lastRtt, lastStatus;
    std::atomic<bool> flushPosted{false};
};

State& state() {
    static auto* s = new State();  // never destroyed: loggers may run during exit
    return *s;
}

void onLine(const std::string& stamped, const eng::Color& color) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.lines.emplace_back(stamped, color);
    // Printed at once; the GUI pass prints what came meanwhile.
    FlushSoon(s.flushPosted, [] { FlushHeadlessConsole(); });
}

const char* colourStart(const eng::Color& c) {
    if (c == Base::Debuger::colorErr) return "\x1b[31m";
    if (c == Base::Debuger::colorWrn) return "\x1b[33m";
    return "";
}

void printLine(const HeadlessConsoleOptions& o, const std::string& text, const char* colour) {
    // An empty colour string means plain text, and then the reset sequence is left out too.
    const bool coloured = o.colour && *colour;
    std::fprintf(o.out, "%s%s%s\n", coloured ? colour : "", text.c_str(), coloured ? "\x1b[0m" : "");
}

}  // namespace

void StartHeadlessConsole(const HeadlessConsoleOptions& options) {
    state().options = options;
    Base::Debuger::lineListener.store(&onLine, std::memory_order_release);
}

void FlushHeadlessConsole() {
    auto& s = state();
    // The queue is swapped out under the lock and printed after it is released, so a thread that
    // logs doesn't wait for the output.
    std::deque<std::pair<std::string, eng::Color>> lines;
    {
        std::lock_guard lock(s.mutex);
        lines.swap(s.lines);
    }
    const auto& o = s.options;
    for (auto& [text, colour] : lines)
        printLine(o, o.redact ? Base::Debuger::sanitizeDebugUiText(text) : text, colourStart(colour));

    if (auto inst = Base::Debuger::Instance(); eng::IsAlive(inst)) {
        // The remembered status starts empty, so an empty one prints nothing at first.
        if (inst->connectStatus != s.lastStatus) {
            s.lastStatus = inst->connectStatus;
            printLine(o, "== connect status: " + s.lastStatus, "\x1b[36m");
        }
        std::string label = inst->pingStatsText();
        std::string rtt = inst->pingRoundTripText();
        if (!o.redact) {
            // The label redacts its status itself; show the raw one when asked.
            std::lock_guard lock(inst->pingStatsLock);
            // Replaces the label's first line. Without a line break find gives npos, and the whole
            // label is replaced.
            label.replace(0, label.find('\n'), inst->pingStatus);
        }
        if (label != s.lastLabel || rtt != s.lastRtt) {
            s.lastLabel = label;
            s.lastRtt = rtt;
            std::string oneLine = label;
            for (auto& ch : oneLine)
                if (ch == '\n') ch = ' ';
            printLine(o, "== " + oneLine + " " + rtt, "\x1b[36m");
        }
    }
    std::fflush(o.out);
}

}  // namespace app
