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

struct State {
    std::mutex outputMutex;
    std::atomic<bool> enabled{true};
    std::string filePath;
    FILE* file = nullptr;
    std::vector<LogHandler> handlers;  // main thread only
    bool colour = isatty(STDERR_FILENO) && std::getenv("NO_COLOR") == nullptr;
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

}  // namespace

void Write(LogType type, std::string_view message, std::string_view stackTrace) {
    output(type, message, stackTrace);
    if (!IsMainThreadBound()) return;
    // Snapshot: a handler may add or remove handlers.
    auto handlers = state().handlers;
    if (handlers.empty()) return;
    std::string msg(message), stack(stackTrace);
    for (auto h : handlers) h(msg, stack, type);
}

void WriteException(std::exception_ptr error, std::string_view where) {
    std::string text = ExceptionTypeName(error) + ": " + ExceptionMessage(error);
    Write(LogType::Exception, text, where.empty() ? std::string_view{} : where);
}

void AddHandler(LogHandler handler) { state().handlers.push_back(handler); }

void RemoveHandler(LogHandler handler) {
    auto& hs = state().handlers;
    auto it = std::find(hs.rbegin(), hs.rend(), handler);
    if (it != hs.rend()) hs.erase(std::next(it).base());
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
