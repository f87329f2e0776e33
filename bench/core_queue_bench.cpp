/*
 * Measures what it costs to pass one item through the pointer-based Queue and through the typed
 * quarlo::queue. The first pair puts and takes on the same thread; the second bounces the item off
 * an echo thread and back. Only one item travels at a time, so the cross-thread figures show
 * hand-over latency, not throughput.
 */
#include <benchmark/benchmark.h>

#include <thread>

#include "core/quarlo_queue.h"
#include "core/threadbase.h"

namespace {

void BM_QueuePutGet(benchmark::State& state) {
    Queue q(16);
    int item = 0;
    for (auto _ : state) {
        q.Put(&item, 0);
        benchmark::DoNotOptimize(q.Get(0));
    }
}
BENCHMARK(BM_QueuePutGet);

void BM_TypedQueuePushWait(benchmark::State& state) {
    quarlo::queue<int> q(16);
    int out = 0;
    for (auto _ : state) {
        q.push(1, 0);
        q.wait(out, 0);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_TypedQueuePushWait);

// One item handed to a consumer thread and back per iteration (a round trip).
void BM_QueueCrossThread(benchmark::State& state) {
    Queue to(16), back(16);
    int item = 0;
    std::thread echo([&] {
        for (;;) {
            void* p = to.Get(0);
            if (p == nullptr) break;
            back.Put(p, 0);
        }
    });
    for (auto _ : state) {
        to.Put(&item, 0);
        benchmark::DoNotOptimize(back.Get(0));
    }
    // The null pointer is the stop mark and is not echoed. It must go out before the join, which
    // waits for the loop to end.
    to.Put(nullptr, 0);
    echo.join();
}
BENCHMARK(BM_QueueCrossThread)->UseRealTime();

void BM_TypedQueueCrossThread(benchmark::State& state) {
    quarlo::queue<int> to(16), back(16);
    std::thread echo([&] {
        int v = 0;
        for (;;) {
            to.wait(v, 0);
            if (v < 0) break;
            back.push(v, 0);
        }
    });
    int out = 0;
    for (auto _ : state) {
        to.push(1, 0);
        back.wait(out, 0);
    }
    // A negative value plays the same part here.
    to.push(-1, 0);
    echo.join();
}
BENCHMARK(BM_TypedQueueCrossThread)->UseRealTime();

}  // namespace
