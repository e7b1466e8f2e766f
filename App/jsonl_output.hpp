#pragma once
// --jsonl: headless mode prints the link monitor's events instead of the console's text, one JSON
// object per line (the schema in Assets/script/Monitor/MonitorJson.h), in the order they were
// recorded.
#include <cstdio>

#include "Engine/core/world.hpp"

namespace app {

struct JsonLinesOptions {
    bool redact = true;  // texts redacted as the window redacts them
    FILE* out = stdout;
};

// Starts taking every event the monitor records (adds its listener). Call once at start-up,
// before other threads report; the listener stays for the life of the process.
void StartJsonLines(const JsonLinesOptions& options);
// Main thread: prints the events that arrived since the last call, each once.
void FlushJsonLines();

// A component that flushes in every GUI pass.
class JsonLinesOutput : public eng::Behaviour {
public:
    void OnGUI() override { FlushJsonLines(); }
};

}  // namespace app
