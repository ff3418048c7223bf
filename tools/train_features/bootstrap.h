// The samples of one boosting stage, shared by the trainers: the training positives that
// the cascade so far keeps (kept for the later stages too), and negatives from the shuffled
// pool that it lets through, taken in pool order from where the previous stage stopped.
#ifndef VL_TRAIN_FEATURES_BOOTSTRAP_H
#define VL_TRAIN_FEATURES_BOOTSTRAP_H

#include <algorithm>
#include <random>
#include <vector>

#include "parallel.h"

namespace ffp {

// passes(w) is true when the cascade so far lets the window w through. P gets at most
// maxPos of the kept positives (shuffled), N at most maxNeg passing negatives; returns the
// number of negatives tested. A used-up pool starts over at the next stage.
template <typename Window, typename Passes>
long StageSamples(std::vector<Window>& positives, const std::vector<Window>& pool, size_t& cursor, int maxPos,
                  int maxNeg, std::mt19937& rng, Passes passes, std::vector<Window>* P, std::vector<Window>* N) {
    {
        std::vector<char> keep(positives.size());
        ParallelFor((long)positives.size(), [&](long i) { keep[i] = passes(positives[i]); });
        std::vector<Window> kept;
        for (size_t i = 0; i < positives.size(); ++i)
            if (keep[i]) kept.push_back(positives[i]);
        positives.swap(kept);
        *P = positives;
        std::shuffle(P->begin(), P->end(), rng);
        if ((int)P->size() > maxPos) P->resize(maxPos);
    }
    long tested = 0;
    while ((int)N->size() < maxNeg && cursor < pool.size()) {
        const size_t chunk = std::min<size_t>(200000, pool.size() - cursor);
        std::vector<char> keep(chunk);
        ParallelFor((long)chunk, [&](long i) { keep[i] = passes(pool[cursor + i]); });
        for (size_t i = 0; i < chunk && (int)N->size() < maxNeg; ++i, ++tested, ++cursor)
            if (keep[i]) N->push_back(pool[cursor]);
    }
    if (cursor >= pool.size()) cursor = 0;
    return tested;
}

// The boosting set of one stage: the positives P, then the negatives N, with labels +1 / -1
// and the starting weights that give each class half of the total. When the cascade let
// no negative through, N gets the fallback window (the pool's first).
template <typename Window>
struct StageSet {
    std::vector<Window> all;
    std::vector<double> y, wt;
};
template <typename Window>
StageSet<Window> MakeStageSet(const std::vector<Window>& P, std::vector<Window>& N, const Window& fallback) {
    if (N.empty()) N.push_back(fallback);
    StageSet<Window> set;
    set.all = P;
    set.all.insert(set.all.end(), N.begin(), N.end());
    const size_t n = set.all.size();
    set.y.resize(n);
    set.wt.resize(n);
    for (size_t i = 0; i < n; ++i) {
        set.y[i] = i < P.size() ? 1.0 : -1.0;
        set.wt[i] = i < P.size() ? 0.5 / P.size() : 0.5 / N.size();
    }
    return set;
}

}  // namespace ffp

#endif
