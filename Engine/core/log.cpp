#include "Engine/core/log.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Engine/runtime/executor.hpp"

namespace eng {

const char* LogTypeName(LogType type) noexcept {
    switch (type) {
        case LogType::Error: return "Error";
        case LogType::Assert: return "Assert";
        case LogType::Warning: return "Warning";
        case LogType::Log: return "Log";
        case LogType::Exception: return "Exception";
    }
    return "Log";
}

std::string ExceptionTypeName(const std::exception_ptr& error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        const char* mangled = typeid(e).name();
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string name = (status == 0 && demangled) ? demangled : mangled;
        std::free(demangled);
        return name;
    } catch (...) {
        return "unknown";
    }
}

std::string ExceptionMessage(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

namespace enginelog {
namespace {

// A message written on another thread, waiting for the main thread to raise its event.
struct Pending {
    LogType type;
    std::string message, stackTrace;
};

// How many messages of other threads may wait for the main thread; beyond that (a main thread
// that has stopped draining its queue) they are counted and reported as one warning.
constexpr std::size_t kMaxPending = 1000;

struct State {
    std::mutex outputMutex;
    std::atomic<bool> enabled{true};
    std::string filePath;
    FILE* file = nullptr;
    std::vector<LogHandler> handlers;  // main thread only
    std::atomic<int> handlerCount{0};  // handlers.size(), for other threads
    bool colour = isatty(STDERR_FILENO) && std::getenv("NO_COLOR") == nullptr;
    std::mutex pendingMutex;
    std::vector<Pending> pending;  // under pendingMutex, in the order written
    bool deliveryPosted = false;   // under pendingMutex: a delivery waits in the main-thread queue
    std::size_t droppedPending = 0;  // under pendingMutex
};

State& state() {
    static auto* s = new State();  // never destroyed: worker threads may log during exit
    return *s;
}

void hook(std::exception_ptr error, const char* where) { WriteException(error, where); }

struct HookInstaller {
    HookInstaller() { SetUnhandledErrorHook(&hook); }
} installer;

void output(LogType type, std::string_view message, std::string_view stackTrace) {
    auto& s = state();
    if (!s.enabled.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(s.outputMutex);
    FILE* out = s.file ? s.file : stderr;
    const bool colour = !s.file && s.colour;
    const char* start = "";
    if (colour) {
        switch (type) {
            case LogType::Warning: start = "\x1b[33m"; break;
            case LogType::Log: start = ""; break;
            default: start = "\x1b[31m"; break;
        }
    }
    std::fprintf(out, "%s[%s] %.*s%s\n", start, LogTypeName(type), static_cast<int>(message.size()), message.data(),
                 (colour && *start) ? "\x1b[0m" : "");
    if (!stackTrace.empty()) std::fprintf(out, "%.*s\n", static_cast<int>(stackTrace.size()), stackTrace.data());
    std::fflush(out);
}

// Main thread: raises the event for one message.
void raise(LogType type, const std::string& message, const std::string& stackTrace) {
    // Snapshot: a handler may add or remove handlers.
    auto handlers = state().handlers;
    for (auto h : handlers) h(message, stackTrace, type);
}

// Main thread: raises the events of the messages other threads wrote, in their order.
void deliverPending() {
    auto& s = state();
    std::vector<Pending> batch;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(s.pendingMutex);
        batch.swap(s.pending);
        dropped = std::exchange(s.droppedPending, 0);
        s.deliveryPosted = false;
    }
    for (const auto& p : batch) raise(p.type, p.message, p.stackTrace);
    if (dropped > 0)
        Write(LogType::Warning, std::to_string(dropped) +
                                    " engine messages of other threads were not shown: the main thread did not take "
                                    "them in time (they are in the engine log)");
}

// Another thread: keeps the message for the main thread and asks it, once per batch, to deliver.
void queueForMainThread(LogType type, std::string_view message, std::string_view stackTrace) {
    auto& s = state();
    bool post = false;
    {
        std::lock_guard lock(s.pendingMutex);
        if (s.pending.size() >= kMaxPending) {
            ++s.droppedPending;
        } else {
            s.pending.push_back({type, std::string(message), std::string(stackTrace)});
        }
        post = !std::exchange(s.deliveryPosted, true);
    }
    if (post) MainQueue().Post(&deliverPending);
}

}  // namespace

void Write(LogType type, std::string_view message, std::string_view stackTrace) {
    output(type, message, stackTrace);
    if (IsMainThreadBound()) {
        if (!state().handlers.empty()) raise(type, std::string(message), std::string(stackTrace));
    } else if (state().handlerCount.load(std::memory_order_acquire) > 0) {
        queueForMainThread(type, message, stackTrace);
    }
}

void WriteEcho(LogType type, std::string_view message) {
    output(type, message, {});
    if (IsMainThreadBound() && !state().handlers.empty()) raise(type, std::string(message), std::string());
}

void WriteException(std::exception_ptr error, std::string_view where) {
    // The type, "Exception:" and the message, as the console's rule for exception reports reads
    // them ("std::runtime_error Exception: boom"); a type that names itself an exception keeps
    // the plain form.
    std::string type = ExceptionTypeName(error);
    std::string text = type + (type.find("Exception") == std::string::npos ? " Exception: " : ": ") + ExceptionMessage(error);
    Write(LogType::Exception, text, where.empty() ? std::string_view{} : where);
}

void AddHandler(LogHandler handler) {
    auto& s = state();
    s.handlers.push_back(handler);
    s.handlerCount.store(static_cast<int>(s.handlers.size()), std::memory_order_release);
}

void RemoveHandler(LogHandler handler) {
    auto& s = state();
    auto& hs = s.handlers;
    auto it = std::find(hs.rbegin(), hs.rend(), handler);
    if (it != hs.rend()) hs.erase(std::next(it).base());
    s.handlerCount.store(static_cast<int>(hs.size()), std::memory_order_release);
}

int HandlerCount(LogHandler handler) {
    auto& hs = state().handlers;
    return static_cast<int>(std::count(hs.begin(), hs.end(), handler));
}

void SetOutputEnabled(bool enabled) { state().enabled.store(enabled); }

void SetOutputFile(const std::string& path) {
    auto& s = state();
    std::lock_guard lock(s.outputMutex);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    s.filePath = path;
    if (!path.empty()) s.file = std::fopen(path.c_str(), "a");
}

}  // namespace enginelog
}  // namespace eng
