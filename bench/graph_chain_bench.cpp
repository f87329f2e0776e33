#include <benchmark/benchmark.h>

#include <thread>

#include "core/threadbase.h"
#include "graph/graph.h"

namespace {

constexpr int kMessages = 20000;

// Messages per second through a chain of pass-through components, from the
// first input queue to the graph's runner; a whole graph run per iteration.
void BM_GraphChain(benchmark::State& state) {
    int const length = static_cast<int>(state.range(0));
    int const capacity = static_cast<int>(state.range(1));
    for (auto _ : state) {
        quarlo::GenericGraph g("bench");
        for (int i = 0; i < length; ++i) g.AddComponent(new QuarloComponent("pass"), capacity);
        g.Run();
        Queue* in = g.head()->inQ;
        for (int i = 0; i < kMessages; ++i) in->Put(new GraphMessage(), 0);
        g.Shutdown();
        g.Wait(0);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_GraphChain)->Args({1, -1})->Args({10, -1})->Args({1, 64})->Args({10, 64})->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference counting as messages do it (atomic counts) against one
// process-wide lock around every count change.
void BM_RefcountAtomic(benchmark::State& state) {
    static GraphMessage* shared = nullptr;
    if (state.thread_index() == 0) shared = new GraphMessage();
    for (auto _ : state) {
        shared->Incref();
        shared->Decref();
    }
    if (state.thread_index() == 0) {
        // Wait for the other threads' last decrements before releasing it.
        while (shared->Refcount() != 1) std::this_thread::yield();
        shared->Decref();
    }
}
BENCHMARK(BM_RefcountAtomic)->Threads(1)->Threads(4);

void BM_RefcountGlobalLock(benchmark::State& state) {
    static int count = 1;
    Lock& lock = quarlo::__graph__reflock();
    for (auto _ : state) {
        lock.Acquire(0);
        ++count;
        lock.Release();
        lock.Acquire(0);
        --count;
        lock.Release();
    }
}
BENCHMARK(BM_RefcountGlobalLock)->Threads(1)->Threads(4);

}  // namespace
