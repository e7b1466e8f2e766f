/*
 * Get hands callers one process-wide host object, and Use swaps it by publishing a raw pointer
 * while keeping ownership in a list that is never emptied. With nothing published, Get falls back
 * to a shared EngineServices, whose methods hold no state and forward to the engine's modules.
 */
#include "Engine/host/services.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "Engine/core/app_info.hpp"
#include "Engine/core/settings.hpp"
#include "Engine/platform/icmp_ping.hpp"

namespace eng::host {
namespace {
// Built on the first call that needs the fallback; concurrent first calls are serialized by the
// language's static initialization.
EngineServices& engineServices() {
    // Never destroyed: threads may log while the process exits.
    static auto* const services = new EngineServices();
    return *services;
}
// Non-owning; null selects the fallback.
std::atomic<Services*> gCurrent{nullptr};
std::mutex gKeptMutex;
}  // namespace

int EngineServices::GetInt(const std::string& key, int defaultValue) { return settings::GetInt(key, defaultValue); }
void EngineServices::SetInt(const std::string& key, int value) { settings::SetInt(key, value); }
bool EngineServices::SaveSettings() { return settings::Save(); }
void EngineServices::WriteLog(LogType type, std::string_view message) { enginelog::Write(type, message); }
void EngineServices::WriteLogCopy(LogType type, std::string_view message) { enginelog::WriteEcho(type, message); }
void EngineServices::AddLogHandler(LogHandler handler) { enginelog::AddHandler(handler); }
void EngineServices::RemoveLogHandler(LogHandler handler) { enginelog::RemoveHandler(handler); }
std::string EngineServices::PersistentDataPath() { return app::PersistentDataPath(); }
std::string EngineServices::BundleIdentifier() { return app::BundleIdentifier(); }
bool EngineServices::IsPlaying() { return app::IsPlaying(); }
bool EngineServices::IsEditor() { return app::IsEditor(); }
network::Reachability EngineServices::GetReachability() { return network::GetReachability(); }
std::unique_ptr<PingEcho> EngineServices::StartPing(const std::string& address) {
    return std::make_unique<IcmpEcho>(address);
}

Services& Get() {
    // Loaded once, so the null test and the dereference see the same pointer even if Use runs in
    // between.
    Services* current = gCurrent.load(std::memory_order_acquire);
    return current ? *current : engineServices();
}

void Use(std::shared_ptr<Services> services) {
    // Never destroyed, like the engine's: a thread may still be inside one replaced here.
    static auto* const kept = new std::vector<std::shared_ptr<Services>>();
    std::lock_guard lock(gKeptMutex);
    // Ownership is stored before the pointer is published, so a reader never gets an object that
    // only the caller's reference keeps alive.
    if (services) kept->push_back(services);
    gCurrent.store(services.get(), std::memory_order_release);
}

}  // namespace eng::host
