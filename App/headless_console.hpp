#pragma once
// Headless mode shows the console as text on standard output: each new log line once, and the
// ping statistics label and the connect status whenever their text changes.
#include <cstdio>
#include <string>

#include "Engine/core/world.hpp"

namespace app {

struct HeadlessConsoleOptions {
    bool redact = true;   // the window's redaction of hosts, addresses and ports
    bool colour = false;  // colour warnings and errors (a terminal without NO_COLOR)
    FILE* out = stdout;
};

// Starts taking every queued line (installs the console's line listener). Call once at start-up,
// before other threads log.
void StartHeadlessConsole(const HeadlessConsoleOptions& options);
// Main thread: prints what arrived since the last call, then the label and status if changed.
void FlushHeadlessConsole();

// A component that flushes in every GUI pass.
class HeadlessConsole : public eng::Behaviour {
public:
    void OnGUI() override { FlushHeadlessConsole(); }
};

}  // namespace app
