#pragma once
// Objects and components: named entities carrying behaviour components with a life cycle
// (start, per-frame step, GUI pass, destruction), all run on the main thread.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace eng {

class Entity;

class Behaviour {
public:
    virtual ~Behaviour() = default;
    // Life-cycle steps; main thread. Start runs once, before the component's first frame step.
    virtual void Start() {}
    virtual void Update() {}
    virtual void OnGUI() {}
    virtual void OnDestroy() {}

    Entity* GetEntity() const noexcept { return entity_; }
    // Any thread: the flag is atomic, so worker threads may test liveness.
    bool IsDestroyed() const noexcept { return destroyed_.load(std::memory_order_acquire); }

private:
    friend class Entity;
    friend class World;
    Entity* entity_ = nullptr;
    bool started_ = false;
    std::atomic<bool> destroyed_{false};
};

// The liveness test: a destroyed component counts as absent though a reference still points to it.
template <class T>
bool IsAlive(const std::shared_ptr<T>& component) noexcept {
    return component && !component->IsDestroyed();
}

namespace frame {
void Request();  // frame_loop.hpp
}

class Entity {
public:
    explicit Entity(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const noexcept { return name_; }
    bool IsDestroyed() const noexcept { return destroyed_; }

    template <class T, class... Args>
    std::shared_ptr<T> AddComponent(Args&&... args) {
        auto c = std::make_shared<T>(std::forward<Args>(args)...);
        c->entity_ = this;
        components_.push_back(c);
        frame::Request();  // its Start runs in a frame
        return c;
    }
    template <class T>
    std::shared_ptr<T> GetComponent() const {
        for (auto& c : components_)
            if (auto t = std::dynamic_pointer_cast<T>(c); t && !t->IsDestroyed()) return t;
        return nullptr;
    }
    const std::vector<std::shared_ptr<Behaviour>>& Components() const noexcept { return components_; }

private:
    friend class World;
    std::string name_;
    bool persistent_ = false;
    bool destroyed_ = false;
    std::vector<std::shared_ptr<Behaviour>> components_;
};

// The scene's objects. One world per process; main thread only.
class World {
public:
    static World& Get();

    std::shared_ptr<Entity> CreateEntity(const std::string& name);
    // Keeps the entity when a scene is loaded.
    void KeepAcrossLoads(const std::shared_ptr<Entity>& entity);
    void KeepAcrossLoads(Entity* entity);
    // Destroys at once: every component's OnDestroy runs now, in order; the entity is removed
    // from the lists at the end of the current step. Destroying twice does nothing.
    void Destroy(Entity* entity);
    void Destroy(const std::shared_ptr<Entity>& entity) { Destroy(entity.get()); }
    // Destroys every entity that was not kept (a new scene).
    void LoadScene();
    // Destroys everything (shutdown and tests).
    void Clear();

    std::shared_ptr<Entity> Find(const std::string& name) const;
    // Entities that are alive; those of them with that name.
    std::size_t Count() const noexcept;
    std::size_t Count(const std::string& name) const noexcept;

    // Frame steps, called by the frame loop. A failure escaping a step is logged as an
    // exception message and the loop goes on with the next component.
    void RunStartsAndUpdates();
    void RunGui();

private:
    void sweep();
    std::vector<std::shared_ptr<Entity>> entities_;
};

}  // namespace eng
