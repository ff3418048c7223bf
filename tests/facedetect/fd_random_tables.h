// Random but well-formed cascade descriptions for the table and evaluation tests.
#ifndef VL_FD_RANDOM_TABLES_H
#define VL_FD_RANDOM_TABLES_H

#include <random>
#include <vector>

#include "cascade_writer.h"

namespace fdtest {

namespace cw = cascade_writer;

struct Rng {
    std::mt19937 g;
    explicit Rng(uint32_t seed) : g(seed) {}
    int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }
};

inline cw::Lut RandomLut(Rng& r) {
    cw::Lut l{};
    for (auto& e : l) e = static_cast<int16_t>(r.in(-32767, 32767));
    return l;
}

inline cw::SparseFeature RandomSparse(Rng& r, int kind) {
    cw::SparseFeature f;
    f.kind = kind;
    for (int i = 0; i < 2 * (kind + 1); ++i) {
        const int L = r.in(0, 3), n = 1 << L;
        f.granules.push_back(cw::Granule(r.in(0, 20 - n), r.in(0, 20 - n), L));
    }
    f.bias = r.in(310000, 56000000);
    f.scale = r.in(21300, 2830560);
    f.lut = RandomLut(r);
    return f;
}

inline uint8_t u8(int v) { return static_cast<uint8_t>(v); }

// A Haar feature of `kind` whose stored rectangles satisfy the layout rules of the kind
// and lie inside the 20 x 20 window.
inline cw::HaarFeature RandomHaar(Rng& r, int kind) {
    cw::HaarFeature f;
    f.kind = kind;
    auto& a = f.r[0];
    auto& b = f.r[1];
    auto& c = f.r[2];
    switch (kind) {
        case 0: {  // two halves side by side: even width, b the left half
            const int hw = r.in(1, 10), h = r.in(1, 20);
            a = {u8(r.in(0, 20 - 2 * hw)), u8(r.in(0, 20 - h)), u8(2 * hw), u8(h)};
            b = {a.x, a.y, u8(hw), a.h};
            break;
        }
        case 1: {  // two halves stacked
            const int hh = r.in(1, 10), w = r.in(1, 20);
            a = {u8(r.in(0, 20 - w)), u8(r.in(0, 20 - 2 * hh)), u8(w), u8(2 * hh)};
            b = {a.x, a.y, a.w, u8(hh)};
            break;
        }
        case 2: {  // three thirds in a row, b the middle
            const int t = r.in(1, 6), h = r.in(1, 20);
            a = {u8(r.in(0, 20 - 3 * t)), u8(r.in(0, 20 - h)), u8(3 * t), u8(h)};
            b = {u8(a.x + t), a.y, u8(t), a.h};
            break;
        }
        case 3: {
            const int t = r.in(1, 6), w = r.in(1, 20);
            a = {u8(r.in(0, 20 - w)), u8(r.in(0, 20 - 3 * t)), u8(w), u8(3 * t)};
            b = {a.x, u8(a.y + t), a.w, u8(t)};
            break;
        }
        case 4: {  // 2 x 2 cells: b top-left, c bottom-right
            const int hw = r.in(1, 10), hh = r.in(1, 10);
            a = {u8(r.in(0, 20 - 2 * hw)), u8(r.in(0, 20 - 2 * hh)), u8(2 * hw), u8(2 * hh)};
            b = {a.x, a.y, u8(hw), u8(hh)};
            c = {u8(a.x + hw), u8(a.y + hh), u8(hw), u8(hh)};
            break;
        }
        case 5: {  // equal rectangles, aligned or touching at a corner
            const int w = r.in(1, 9), h = r.in(1, 9), mode = r.in(0, 2);
            if (mode == 0) {  // same row
                a = {u8(r.in(0, 20 - w)), u8(r.in(0, 20 - h)), u8(w), u8(h)};
                int bx;
                do bx = r.in(0, 20 - w); while (bx == a.x);
                b = {u8(bx), a.y, a.w, a.h};
            } else if (mode == 1) {  // a's bottom-right on b's top-left
                a = {u8(r.in(0, 20 - 2 * w)), u8(r.in(0, 20 - 2 * h)), u8(w), u8(h)};
                b = {u8(a.x + w), u8(a.y + h), a.w, a.h};
            } else {  // a's bottom-left on b's top-right
                a = {u8(r.in(w, 20 - w)), u8(r.in(0, 20 - 2 * h)), u8(w), u8(h)};
                b = {u8(a.x - w), u8(a.y + h), a.w, a.h};
            }
            break;
        }
        case 6: {  // a and its transpose touching at one corner
            int w, h;
            do {
                w = r.in(1, 9);
                h = r.in(1, 9);
            } while (w == h);
            if (r.in(0, 1) == 0) {  // a's bottom-right on b's top-left
                a = {u8(r.in(0, 20 - w - h)), u8(r.in(0, 20 - h - w)), u8(w), u8(h)};
                b = {u8(a.x + w), u8(a.y + h), u8(h), u8(w)};
            } else {  // a's bottom-left on b's top-right
                a = {u8(r.in(h, 20 - w)), u8(r.in(0, 20 - h - w)), u8(w), u8(h)};
                b = {u8(a.x - h), u8(a.y + h), u8(h), u8(w)};
            }
            break;
        }
        case 7: {  // three thirds in a row, b the left or right third
            const int t = r.in(1, 6), h = r.in(1, 20);
            a = {u8(r.in(0, 20 - 3 * t)), u8(r.in(0, 20 - h)), u8(3 * t), u8(h)};
            b = {u8(r.in(0, 1) ? a.x : a.x + 2 * t), a.y, u8(t), a.h};
            break;
        }
        case 8: {
            const int t = r.in(1, 6), w = r.in(1, 20);
            a = {u8(r.in(0, 20 - w)), u8(r.in(0, 20 - 3 * t)), u8(w), u8(3 * t)};
            b = {a.x, u8(r.in(0, 1) ? a.y : a.y + 2 * t), a.w, u8(t)};
            break;
        }
        case 9: {  // four quarters in a row, b the left or right quarter
            const int q = r.in(1, 5), h = r.in(1, 20);
            a = {u8(r.in(0, 20 - 4 * q)), u8(r.in(0, 20 - h)), u8(4 * q), u8(h)};
            b = {u8(r.in(0, 1) ? a.x : a.x + 3 * q), a.y, u8(q), a.h};
            break;
        }
        default: {  // 10: four quarters stacked, b the top or bottom quarter
            const int q = r.in(1, 5), w = r.in(1, 20);
            a = {u8(r.in(0, 20 - w)), u8(r.in(0, 20 - 4 * q)), u8(w), u8(4 * q)};
            b = {a.x, u8(r.in(0, 1) ? a.y : a.y + 3 * q), a.w, u8(q)};
            break;
        }
    }
    f.c = -r.in(4100000, 410000000);
    f.d = r.in(2042, 170464);
    f.lut = RandomLut(r);
    return f;
}

// Brute-force value of a Haar feature from its stored rectangles on a window of an image
// (row-major, `stride` pixels per row) at scale 1.
inline int64_t HaarValue(const cw::HaarFeature& f, const uint8_t* win, int stride) {
    auto sum = [&](const cw::HaarRect& r) {
        int64_t s = 0;
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) s += win[y * stride + x];
        return s;
    };
    const auto &a = f.r[0], &b = f.r[1], &c = f.r[2];
    switch (f.kind) {
        case 0:
        case 1: return 2 * sum(b) - sum(a);
        case 2:
        case 3:
        case 7:
        case 8: return 3 * sum(b) - sum(a);
        case 4: return 2 * (sum(b) + sum(c)) - sum(a);
        case 5:
        case 6: return sum(b) - sum(a);
        case 9: return 3 * sum(b) - (sum(a) - sum(b));
        default: return 4 * sum(b) - sum(a);
    }
}

// Stage kind layout of a generated table: per stage, the kinds of its weak classifiers,
// taken in turn from a global sequence that holds each kind its total number of times.
inline std::vector<std::vector<int>> KindPlan(const std::vector<int>& weak, const std::vector<int>& kindTotals) {
    std::vector<int> seq;
    for (size_t k = 0; k < kindTotals.size(); ++k)
        for (int i = 0; i < kindTotals[k]; ++i) seq.push_back(static_cast<int>(k));
    // Interleave so that every stage gets a mix of kinds.
    std::vector<int> mixed;
    for (size_t i = 0; i < seq.size(); ++i) mixed.push_back(seq[(i * 7919) % seq.size()]);
    std::vector<std::vector<int>> plan;
    size_t at = 0;
    for (int n : weak) {
        plan.emplace_back(mixed.begin() + at, mixed.begin() + at + n);
        at += n;
    }
    return plan;
}

inline cw::SparseCascade RandomSparseCascade(Rng& r, const std::vector<std::vector<int>>& plan) {
    cw::SparseCascade c;
    for (const auto& kinds : plan) {
        cw::SparseStage s;
        s.threshold = r.in(-71641, -25823);
        for (int k : kinds) s.features.push_back(RandomSparse(r, k));
        c.stages.push_back(s);
    }
    return c;
}

inline cw::HaarCascade RandomHaarCascade(Rng& r, const std::vector<std::vector<int>>& plan) {
    cw::HaarCascade c;
    for (const auto& kinds : plan) {
        cw::HaarStage s;
        s.threshold = r.in(-71641, -25823);
        for (int k : kinds) s.features.push_back(RandomHaar(r, k));
        c.stages.push_back(s);
    }
    return c;
}

// Ten tables with the stage, weak-classifier and kind counts (and so the byte sizes) of the
// trained cascades, random contents; with `zeroThresholds` every stage passes about half
// of the windows, as trained stages do on the way to a face.
struct ShapedTables {
    std::vector<uint8_t> lut[5], sparse[5];
    const uint8_t* lutTables[5];
    const uint8_t* sparseTables[5];
    explicit ShapedTables(bool zeroThresholds = true, uint32_t seed = 1) {
        Rng r(seed);
        const std::vector<int> sw[3] = {{3, 10, 15, 20, 30, 40, 52, 65, 75, 85, 90, 100},
                                        {3, 10, 15, 20, 30, 37, 46, 57, 71, 67, 81, 96, 103},
                                        {3, 10, 15, 20, 30, 40, 47, 59, 70, 81, 90, 99}};
        const std::vector<int> sk[3] = {{153, 177, 110, 145}, {330, 0, 0, 306}, {258, 0, 0, 306}};
        const std::vector<int> hw[3] = {{3, 10, 15, 20, 30, 42, 55, 65, 75, 85, 90, 100, 100, 100},
                                        {3, 10, 15, 20, 30, 38, 52, 56, 75, 85, 90, 100, 100, 100},
                                        {3, 10, 15, 20, 30, 45, 55, 65, 75, 85, 90, 100, 100}};
        const std::vector<int> hk[3] = {{44, 40, 153, 218, 87, 188, 25, 14, 5, 10, 6},
                                        {47, 100, 100, 100, 55, 100, 100, 50, 50, 42, 30},
                                        {36, 100, 100, 100, 75, 100, 60, 40, 40, 22, 20}};
        // Own tables for frontal, yaw60 and Roll30; yawn60 and Rolln30 are their mirrors.
        for (int f = 0; f < 3; ++f) {
            auto sd = RandomSparseCascade(r, KindPlan(sw[f], sk[f]));
            auto hd = RandomHaarCascade(r, KindPlan(hw[f], hk[f]));
            if (zeroThresholds) {
                for (auto& st : sd.stages) st.threshold = 0;
                for (auto& st : hd.stages) st.threshold = 0;
            }
            const int v = f == 0 ? 0 : 2 * f - 1;
            sparse[v] = cw::WriteSparse(sd);
            lut[v] = cw::WriteHaar(hd);
            if (f > 0) {
                sparse[v + 1] = cw::WriteSparse(sd, true);
                lut[v + 1] = cw::WriteHaar(cw::MirrorHaar(hd), true);
            }
        }
        for (int v = 0; v < 5; ++v) {
            lutTables[v] = lut[v].data();
            sparseTables[v] = sparse[v].data();
        }
    }
};

}  // namespace fdtest

#endif
