/*
 * Collects the console's ping and connect figures and the heartbeat statistics into one JSON text,
 * and writes it to a temporary file that is then renamed onto the target. A failed write thus
 * leaves an earlier file at that path as it was.
 */
#include "App/stats_export.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Assets/script/Debuger.h"
#include "Assets/script/Net/HeartbeatStats.h"

namespace app {

std::string BuildStatsJson() {
    nlohmann::json j;
    auto inst = Base::Debuger::Instance();
    if (inst) {
        // Held for all six reads, so the counts and times belong together.
        std::lock_guard lock(inst->pingStatsLock);
        j["pingSent"] = inst->pingSent;
        j["pingCompleted"] = inst->pingCompleted;
        j["pingReceived"] = inst->pingReceived;
        j["pingStatus"] = inst->pingStatus;
        j["pingTotalMs"] = inst->pingTotalMs;
        j["pingMaxMs"] = inst->pingMaxMs;
    } else {
        // The same keys as above, so a reader finds them even without a console.
        j["pingSent"] = 0;
        j["pingCompleted"] = 0;
        j["pingReceived"] = 0;
        j["pingStatus"] = "Ping: idle";
        j["pingTotalMs"] = 0;
        j["pingMaxMs"] = 0;
    }
    j["connectStatus"] = inst ? inst->connectStatus : std::string("Not Connected");
    const auto hb = HeartbeatStats::Get();
    j["heartbeat"] = {{"count", hb.count}, {"lastMs", hb.lastMs}, {"minMs", hb.minMs}, {"meanMs", hb.meanMs}, {"maxMs", hb.maxMs}};
    return j.dump(2) + "\n";
}

bool WriteStatsJson(const std::string& path, std::string* error) {
    const std::string text = BuildStatsJson();
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok) {
        ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose comes first in the condition, so the file is closed even after a short write;
        // buffered data that cannot be written shows up here.
        ok = std::fclose(f) == 0 && ok;
    }
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Read before std::remove, which may change errno.
        if (error) *error = std::strerror(errno);
        std::remove(tmp.c_str());
    }
    return ok;
}

}  // namespace app
