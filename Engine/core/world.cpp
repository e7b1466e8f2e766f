/*
 * Owns the list of entities and drives their components' Start, Update, OnGUI and OnDestroy
 * callbacks. Destruction has two steps: Destroy marks the entity and its components and runs
 * OnDestroy, and a later sweep erases marked entities from the list. Callbacks may create or
 * destroy entities, so the loops that run them walk copies and check the flags again before each
 * call.
 */
#include "Engine/core/world.hpp"

#include <algorithm>
#include <cassert>

#include "Engine/core/log.hpp"
#include "Engine/runtime/executor.hpp"

namespace eng {

namespace {
// Logs whatever a callback throws, so one failing component does not keep the others from running.
template <class F>
void guarded(F&& fn) {
    try {
        fn();
    } catch (...) {
        enginelog::WriteException(std::current_exception());
    }
}
}  // namespace

World& World::Get() {
    static auto* world = new World();
    return *world;
}

std::shared_ptr<Entity> World::CreateEntity(const std::string& name) {
    assert(IsMainThreadBound() && "objects are created on the main thread");
    auto e = std::make_shared<Entity>(name);
    entities_.push_back(e);
    return e;
}

void World::KeepAcrossLoads(const std::shared_ptr<Entity>& entity) { KeepAcrossLoads(entity.get()); }
void World::KeepAcrossLoads(Entity* entity) {
    if (entity) entity->persistent_ = true;
}

void World::Destroy(Entity* entity) {
    if (!entity || entity->destroyed_) return;
    // Marked before the callbacks run, so an OnDestroy that destroys its own entity again returns
    // at the check above.
    entity->destroyed_ = true;
    // Components added during OnDestroy are not visited; copy first.
    auto components = entity->components_;
    for (auto& c : components) {
        if (c->destroyed_) continue;
        c->destroyed_ = true;
        guarded([&] { c->OnDestroy(); });
    }
}

void World::LoadScene() {
    // Entities created by an OnDestroy during this loop are not in the copy and so survive the
    // load.
    auto copy = entities_;
    for (auto& e : copy)
        if (!e->persistent_) Destroy(e.get());
    sweep();
}

void World::Clear() {
    auto copy = entities_;
    for (auto& e : copy) Destroy(e.get());
    sweep();
}

std::shared_ptr<Entity> World::Find(const std::string& name) const {
    // Skips entities that are destroyed but not yet swept; among equal names the earliest created
    // wins.
    for (auto& e : entities_)
        if (!e->destroyed_ && e->name_ == name) return e;
    return nullptr;
}

std::size_t World::Count() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(entities_.begin(), entities_.end(), [](auto& e) { return !e->destroyed_; }));
}

std::size_t World::Count(const std::string& name) const noexcept {
    return static_cast<std::size_t>(std::count_if(entities_.begin(), entities_.end(),
                                                  [&](auto& e) { return !e->destroyed_ && e->name_ == name; }));
}

void World::RunStartsAndUpdates() {
    auto copy = entities_;
    for (auto& e : copy) {
        auto components = e->components_;
        for (auto& c : components) {
            if (c->destroyed_ || e->destroyed_) continue;
            if (!c->started_) {
                // Set before the call, so a Start that throws is not repeated and the component
                // still gets updates.
                c->started_ = true;
                guarded([&] { c->Start(); });
            }
        }
    }
    // A second pass, so every Start of this frame precedes the first Update. A component added to
    // a listed entity meanwhile is seen here but not started, so it waits for the next call.
    for (auto& e : copy) {
        auto components = e->components_;
        for (auto& c : components) {
            if (c->destroyed_ || e->destroyed_ || !c->started_) continue;
            guarded([&] { c->Update(); });
        }
    }
    sweep();
}

void World::RunGui() {
    auto copy = entities_;
    for (auto& e : copy) {
        auto components = e->components_;
        for (auto& c : components) {
            // Components whose Start has not yet been run are left out of the GUI pass.
            if (c->destroyed_ || e->destroyed_ || !c->started_) continue;
            guarded([&] { c->OnGUI(); });
        }
    }
    sweep();
}

void World::sweep() {
    entities_.erase(std::remove_if(entities_.begin(), entities_.end(), [](auto& e) { return e->destroyed_; }),
                    entities_.end());
}

}  // namespace eng
