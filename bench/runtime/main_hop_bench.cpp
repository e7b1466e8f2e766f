// The cost of a hop to the main thread while the frame loop waits for its next frame, and of a
// hop to the worker pool, against a bare condition-variable ping-pong between two threads (the
// reference).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Engine/runtime/executor.hpp"

namespace {

// Reference: one thread hands a token to another and waits for it back.
void BM_CondVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0: main's turn to send, 1: partner's turn
    bool stop = false;
    std::thread partner([&] {
        std::unique_lock lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    partner.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

// A worker posts to the main-thread queue, which a "main" thread serves the way the frame loop
// does between frames (WaitForWork + Drain), and waits until the item has run.
void postToMainThreadAndBack(benchmark::State& state) {
    std::atomic<bool> stop{false};
    std::thread mainThread([&] {
        eng::InstallMainThread();
        while (!stop.load()) {
            if (eng::MainQueue().WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(16)))
                eng::MainQueue().Drain();
        }
    });
    while (!eng::IsMainThreadBound() && eng::MainQueue().Owner() == std::thread::id{}) std::this_thread::yield();
    std::mutex m;
    std::condition_variable cv;
    for (auto _ : state) {
        bool ran = false;
        eng::MainQueue().Post([&] {
            std::lock_guard lock(m);
            ran = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ran; });
    }
    stop = true;
    eng::MainQueue().Wake();
    mainThread.join();
}

void BM_PostToMainThreadAndBack(benchmark::State& state) { postToMainThreadAndBack(state); }
BENCHMARK(BM_PostToMainThreadAndBack)->UseRealTime();

// The benchmark thread posts to the worker pool and waits until the job has run.
void postToPoolAndBack(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    for (auto _ : state) {
        bool ran = false;
        eng::Pool().Post([&] {
            std::lock_guard lock(m);
            ran = true;
            cv.notify_one();
        });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ran; });
    }
}

void BM_PostToPoolAndBack(benchmark::State& state) { postToPoolAndBack(state); }
BENCHMARK(BM_PostToPoolAndBack)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
