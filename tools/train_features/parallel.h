// A fixed-size parallel loop for the trainers (results never depend on the thread count).
#ifndef VL_TRAIN_FEATURES_PARALLEL_H
#define VL_TRAIN_FEATURES_PARALLEL_H

#include <atomic>
#include <thread>
#include <vector>

namespace ffp {

inline int& ThreadCount() {
    static int n = 8;
    return n;
}

// Calls fn(i) for i in [0, n), spread over the threads in chunks.
template <typename Fn>
void ParallelFor(long n, Fn fn) {
    const int t = ThreadCount() > 1 ? ThreadCount() : 1;
    if (t == 1 || n < 64) {
        for (long i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<long> next{0};
    const long chunk = n / (t * 16) + 1;
    std::vector<std::thread> th;
    for (int k = 0; k < t; ++k)
        th.emplace_back([&]() {
            for (;;) {
                const long b = next.fetch_add(chunk);
                if (b >= n) break;
                const long e = b + chunk < n ? b + chunk : n;
                for (long i = b; i < e; ++i) fn(i);
            }
        });
    for (auto& x : th) x.join();
}

}  // namespace ffp

#endif
