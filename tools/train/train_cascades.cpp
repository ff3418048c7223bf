// Trains the face detector's cascades of one view with real AdaBoost on 48-bin lookup-
// table weak classifiers: first the sparse granule cascade, then the lookup-table Haar
// cascade, each stage on the positives that passed the earlier stages and on negatives
// mined from face-free photographs through the cascade trained so far (with the skin gate
// of the scan). The bins, the inverse deviation and the stage sums are the library's own
// (fcdt_afBin, fcdt_afRoot); every written table is loaded back through the library's
// loaders and its stage sums compared with the trainer's.
//   train_cascades --view frontal|roll30|yaw60 --labels labels.txt --lfw <dir> --out <dir>
//                  [--threads 8] [--seed 1] [--pos 9000] [--neg 9000] [--cands 3000]
//                  [--mine-seconds 40] [--sparse-hit 0.997] [--haar-hit 0.996]
//                  [--size-bias 1.0] [--band-high 1.5] [--context-min 1.3] [--copies N]
//                  [--upright-negatives 0|1] [--turned-context N]
//                  [--coarse-mining 0|1] [--turned-wallpapers 0|1] [--wallpaper-visits N]
//                  [--sparse-raise N] [--haar-raise N]
// Writes <out>/<table name>.bin for the view and its mirror (yawn60, Rolln30).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cascade_writer.h"
#include "fd_cascade.h"
#include "train_common.h"
#include "../../tests/facedetect/fd_eval_fixture.h"

using namespace cascade_writer;
using train::Face;

namespace {

// ---------------------------------------------------------------- options
struct Options {
    std::string view = "frontal", labels, lfw, out = ".";
    int threads = 8;
    uint32_t seed = 1;
    int pos = 9000, neg = 9000, cands = 3000;
    double mineSeconds = 40;
    double sparseHit = 0.997, haarHit = 0.996;
    // Added to the sparse thresholds from the third stage on once the sparse stages are
    // trained. The scan meets a face in several windows at several levels, so a stricter
    // cascade loses few faces but many false windows, above all the large windows of the
    // coarse levels that would otherwise take the face's place.
    int32_t sparseRaise = 0;
    // The same for the lookup-table Haar stages, which confirm each new face on its own
    // crop: a stricter confirmation drops false faces that two windows agreed on.
    int32_t haarRaise = 0;
    // Window size of the positives relative to the teacher's box, the largest window size
    // (relative to a face) that is not mined as a negative, and the smallest size of the
    // larger context windows.
    double sizeBias = 1.0, bandHigh = 1.5, contextMin = 1.3;
    int copies = 0;  // jittered copies per training face (0: the view's default)
    // Upright faces are negatives of this view (a tilted view must leave them to the
    // frontal one): not left out of the mining, and added to the context pool.
    bool uprightNegatives = false;
    int turnedContext = 0;  // extra context windows per face of the face turned, at larger sizes
    bool coarseMining = false;  // passing windows of the coarse levels mined from a reservoir of their own
    bool turnedWallpapers = false;  // the face-free pictures are mined at all four quarter turns too
    int wallpaperVisits = 1;  // visits of each face-free picture per mining pass (LFW photographs: 1)
};
double gBandHigh = 1.5;
bool gUprightNegatives = false;
bool gCoarseMining = false;
bool gTurnedWallpapers = false;
int gWallpaperVisits = 1;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void ParallelFor(int threads, int n, const std::function<void(int, int)>& fn) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i; (i = next++) < n;) fn(i, t);
        });
    for (auto& th : pool) th.join();
}

// ---------------------------------------------------------------- samples
struct Window {
    uint8_t px[400];
};

int32_t InvDevOf(int64_t sum, int64_t sumsq, int64_t area) {
    int64_t var = area * sumsq - sum * sum;
    if (var <= 0) return 0;
    return static_cast<int32_t>((int64_t{1} << 28) / fcdt_afRoot(var));
}

// What the sparse features read: box-mean levels 0..3 of the window and its inverse
// deviation over the inner 18 x 18 square.
struct SparseData {
    uint8_t lv[4][400];
    int32_t f;
};
struct HaarData {
    int32_t ii[21 * 21];
    int32_t f;
};

void MakeSparse(const Window& w, SparseData& d) {
    int32_t ii[21 * 21] = {};
    int64_t sum = 0, sq = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            ii[(y + 1) * 21 + x + 1] = w.px[y * 20 + x] + ii[y * 21 + x + 1] + ii[(y + 1) * 21 + x] - ii[y * 21 + x];
            if (x >= 1 && x <= 18 && y >= 1 && y <= 18) {
                sum += w.px[y * 20 + x];
                sq += w.px[y * 20 + x] * w.px[y * 20 + x];
            }
        }
    for (int L = 0; L < 4; ++L) {
        int n = 1 << L;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                if (x + n > 20 || y + n > 20) {
                    d.lv[L][y * 20 + x] = 0;
                    continue;
                }
                int s = ii[(y + n) * 21 + x + n] - ii[y * 21 + x + n] - ii[(y + n) * 21 + x] + ii[y * 21 + x];
                d.lv[L][y * 20 + x] = static_cast<uint8_t>(s >> (2 * L));
            }
    }
    d.f = InvDevOf(sum, sq, 324);
}

void MakeHaar(const Window& w, HaarData& d) {
    std::memset(d.ii, 0, sizeof d.ii);
    int64_t sum = 0, sq = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            int p = w.px[y * 20 + x];
            d.ii[(y + 1) * 21 + x + 1] = p + d.ii[y * 21 + x + 1] + d.ii[(y + 1) * 21 + x] - d.ii[y * 21 + x];
            if (x >= 1 && x <= 18 && y >= 1 && y <= 18) {
                sum += p;
                sq += p * p;
            }
        }
    d.f = InvDevOf(sum, sq, 324);
}

// ---------------------------------------------------------------- features
struct SparseFeat {
    int kind = 0;
    uint8_t gx[8], gy[8], gl[8];
    int16_t off[8];  // L * 400 + y * 20 + x
    void update() {
        for (int i = 0; i < 2 * (kind + 1); ++i) off[i] = static_cast<int16_t>(gl[i] * 400 + gy[i] * 20 + gx[i]);
    }
};

inline int32_t ValueOf(const SparseFeat& f, const SparseData& d) {
    const uint8_t* base = &d.lv[0][0];
    const int n = f.kind + 1;
    int32_t v = 0;
    for (int i = 0; i < n; ++i) v += base[f.off[i]] - base[f.off[n + i]];
    return v;
}

int RandLevel(std::mt19937& rng) {
    static const int table[10] = {0, 1, 1, 1, 2, 2, 2, 2, 3, 3};
    return table[rng() % 10];
}

void RandGranule(SparseFeat& f, int i, std::mt19937& rng) {
    int L = RandLevel(rng), n = 1 << L;
    f.gl[i] = static_cast<uint8_t>(L);
    f.gx[i] = static_cast<uint8_t>(rng() % (21 - n));
    f.gy[i] = static_cast<uint8_t>(rng() % (21 - n));
}

SparseFeat RandomSparse(int kind, std::mt19937& rng) {
    SparseFeat f;
    f.kind = kind;
    for (int i = 0; i < 2 * (kind + 1); ++i) RandGranule(f, i, rng);
    f.update();
    return f;
}

SparseFeat MutateSparse(const SparseFeat& in, std::mt19937& rng) {
    SparseFeat f = in;
    int i = rng() % (2 * (f.kind + 1));
    int r = rng() % 4;
    if (r == 0) {
        RandGranule(f, i, rng);
    } else {
        int L = f.gl[i];
        if (r == 1) L = std::max(0, std::min(3, L + (rng() % 2 ? 1 : -1)));
        int n = 1 << L;
        int x = f.gx[i] + static_cast<int>(rng() % 3) - 1, y = f.gy[i] + static_cast<int>(rng() % 3) - 1;
        f.gl[i] = static_cast<uint8_t>(L);
        f.gx[i] = static_cast<uint8_t>(std::max(0, std::min(20 - n, x)));
        f.gy[i] = static_cast<uint8_t>(std::max(0, std::min(20 - n, y)));
    }
    f.update();
    return f;
}

struct Term {
    int8_t x, y, w, h, weight;
};
struct HaarFeat {
    int kind = 0;
    HaarRect r[3];
    Term t[4];
    int nt = 0;
    void update();
};

void HaarFeat::update() {
    const HaarRect &a = r[0], &b = r[1];
    auto T = [](int x, int y, int w, int h, int wt) { return Term{(int8_t)x, (int8_t)y, (int8_t)w, (int8_t)h, (int8_t)wt}; };
    nt = 0;
    switch (kind) {
        case 0: t[nt++] = T(a.x, a.y, a.w / 2, a.h, 1); t[nt++] = T(a.x + a.w / 2, a.y, a.w / 2, a.h, -1); break;
        case 1: t[nt++] = T(a.x, a.y, a.w, a.h / 2, 1); t[nt++] = T(a.x, a.y + a.h / 2, a.w, a.h / 2, -1); break;
        case 4: {
            int hw = a.w / 2, hh = a.h / 2;
            t[nt++] = T(a.x, a.y, hw, hh, 1);
            t[nt++] = T(a.x + hw, a.y + hh, hw, hh, 1);
            t[nt++] = T(a.x + hw, a.y, hw, hh, -1);
            t[nt++] = T(a.x, a.y + hh, hw, hh, -1);
            break;
        }
        case 5: case 6: t[nt++] = T(b.x, b.y, b.w, b.h, 1); t[nt++] = T(a.x, a.y, a.w, a.h, -1); break;
        case 2: case 3: case 7: case 8:
            t[nt++] = T(b.x, b.y, b.w, b.h, 3); t[nt++] = T(a.x, a.y, a.w, a.h, -1); break;
        default: t[nt++] = T(b.x, b.y, b.w, b.h, 4); t[nt++] = T(a.x, a.y, a.w, a.h, -1); break;
    }
}

inline int32_t RectSum(const int32_t* ii, const Term& t) {
    return ii[t.y * 21 + t.x] + ii[(t.y + t.h) * 21 + t.x + t.w] - ii[t.y * 21 + t.x + t.w] - ii[(t.y + t.h) * 21 + t.x];
}
inline int32_t ValueOf(const HaarFeat& f, const HaarData& d) {
    int32_t v = 0;
    for (int i = 0; i < f.nt; ++i) v += f.t[i].weight * RectSum(d.ii, f.t[i]);
    return v;
}

int Rnd(std::mt19937& rng, int lo, int hi) {  // inclusive; hi < lo gives lo
    return hi <= lo ? lo : lo + static_cast<int>(rng() % (hi - lo + 1));
}
HaarRect R(int x, int y, int w, int h) {
    return HaarRect{(uint8_t)x, (uint8_t)y, (uint8_t)w, (uint8_t)h};
}

// A random feature of a kind with the geometry the binder expects, inside the window.
HaarFeat MakeHaarFeat(int kind, int x, int y, int u, int v, int alt, int x2, int y2) {
    HaarFeat f;
    f.kind = kind;
    switch (kind) {
        case 0: f.r[0] = R(x, y, 2 * u, v); f.r[1] = R(x, y, u, v); break;
        case 1: f.r[0] = R(x, y, u, 2 * v); f.r[1] = R(x, y, u, v); break;
        case 2: f.r[0] = R(x, y, 3 * u, v); f.r[1] = R(x + u, y, u, v); break;
        case 3: f.r[0] = R(x, y, u, 3 * v); f.r[1] = R(x, y + v, u, v); break;
        case 4: f.r[0] = R(x, y, 2 * u, 2 * v); f.r[1] = R(x, y, u, v); f.r[2] = R(x + u, y + v, u, v); break;
        case 5: f.r[0] = R(x, y, u, v); f.r[1] = R(x2, y2, u, v); break;
        case 6: f.r[0] = R(x, y, u, v); f.r[1] = R(x + u, y + v, v, u); break;
        case 7: f.r[0] = R(x, y, 3 * u, v); f.r[1] = R(alt ? x + 2 * u : x, y, u, v); break;
        case 8: f.r[0] = R(x, y, u, 3 * v); f.r[1] = R(x, alt ? y + 2 * v : y, u, v); break;
        case 9: f.r[0] = R(x, y, 4 * u, v); f.r[1] = R(alt ? x + 3 * u : x, y, u, v); break;
        default: f.r[0] = R(x, y, u, 4 * v); f.r[1] = R(x, alt ? y + 3 * v : y, u, v); break;
    }
    f.update();
    return f;
}

// Extent (in units of u and v) of each kind's layout.
void KindExtent(int kind, int& mx, int& my) {
    static const int ex[11][2] = {{2, 1}, {1, 2}, {3, 1}, {1, 3}, {2, 2}, {1, 1}, {0, 0}, {3, 1}, {1, 3}, {4, 1}, {1, 4}};
    mx = ex[kind][0];
    my = ex[kind][1];
}

bool HaarValid(const HaarFeat& f) {
    for (int i = 0; i < f.nt; ++i) {
        const Term& t = f.t[i];
        if (t.w < 1 || t.h < 1 || t.x < 0 || t.y < 0 || t.x + t.w > 20 || t.y + t.h > 20) return false;
    }
    if (f.kind == 1 || f.kind == 3 || f.kind == 8 || f.kind == 10)
        if (f.r[0].h == f.r[1].h) return false;
    if (f.kind == 6 && f.r[0].w == f.r[0].h) return false;
    if (f.kind == 5) {
        if (!(f.r[0].x == f.r[1].x || f.r[0].y == f.r[1].y)) return false;
        if (f.r[0].x == f.r[1].x && f.r[0].y == f.r[1].y) return false;
    }
    return true;
}

struct HaarParams {
    int kind, x, y, u, v, alt, x2, y2;
};
HaarFeat FromParams(const HaarParams& p) { return MakeHaarFeat(p.kind, p.x, p.y, p.u, p.v, p.alt, p.x2, p.y2); }

HaarParams RandomHaarParams(int kind, std::mt19937& rng) {
    for (;;) {
        HaarParams p{kind, 0, 0, 0, 0, static_cast<int>(rng() % 2), 0, 0};
        int mx, my;
        KindExtent(kind, mx, my);
        if (kind == 6) {
            p.u = Rnd(rng, 1, 9);
            p.v = Rnd(rng, 1, 9);
            if (p.u == p.v || p.u + p.v > 20) continue;
            p.x = Rnd(rng, 0, 20 - p.u - p.v);
            p.y = Rnd(rng, 0, 20 - p.u - p.v);
        } else {
            p.u = Rnd(rng, 1, 20 / mx);
            p.v = Rnd(rng, 1, 20 / my);
            p.x = Rnd(rng, 0, 20 - mx * p.u);
            p.y = Rnd(rng, 0, 20 - my * p.v);
            if (kind == 5) {
                if (rng() % 2) { p.x2 = p.x; p.y2 = Rnd(rng, 0, 20 - p.v); }
                else { p.y2 = p.y; p.x2 = Rnd(rng, 0, 20 - p.u); }
            }
        }
        if (HaarValid(FromParams(p))) return p;
    }
}

HaarParams MutateHaarParams(const HaarParams& in, std::mt19937& rng) {
    for (int tries = 0; tries < 50; ++tries) {
        HaarParams p = in;
        int d = (rng() % 2) ? 1 : -1;
        switch (rng() % 6) {
            case 0: p.x += d; break;
            case 1: p.y += d; break;
            case 2: p.u += d; break;
            case 3: p.v += d; break;
            case 4: if (p.kind == 5) { if (p.x2 == p.x) p.y2 += d; else p.x2 += d; } else p.alt ^= 1; break;
            default: p.x += d; p.y += (rng() % 2) ? 1 : -1; break;
        }
        if (p.kind == 5 && p.x2 != p.x && p.y2 != p.y) continue;
        if (p.u < 1 || p.v < 1 || p.x < 0 || p.y < 0 || p.x2 < 0 || p.y2 < 0) continue;
        if (HaarValid(FromParams(p))) return p;
    }
    return in;
}

// ---------------------------------------------------------------- boosting
struct Weak {
    int32_t bias = 0, scale = 0;  // runtime pair
    Lut lut{};
};

constexpr double kUnit = 4096.0;  // lookup-table entries per unit of the real-boost output

struct BinFit {
    double z = 1e30;
    int32_t bias = 0, scale = 0;
};

// Chooses the bin mapping of a feature from its normalised values and scores it.
template <typename Feat, typename Data>
BinFit ScoreFeature(const Feat& feat, const std::vector<const Data*>& data, const std::vector<int8_t>& label,
                    const std::vector<double>& w, const std::vector<int>& probe, std::vector<int32_t>& vals,
                    Weak* weakOut) {
    const size_t n = data.size();
    vals.resize(n);
    for (size_t i = 0; i < n; ++i) vals[i] = ValueOf(feat, *data[i]);
    // Range of v * f over a fixed probe of samples (1st and 99th percentiles, widened).
    std::vector<int64_t> xs;
    xs.reserve(probe.size());
    for (int i : probe) xs.push_back(static_cast<int64_t>(vals[i]) * data[i]->f);
    std::sort(xs.begin(), xs.end());
    int64_t lo = xs[xs.size() / 100], hi = xs[xs.size() - 1 - xs.size() / 100];
    int64_t span = hi - lo;
    lo -= span / 16;
    hi += span / 16;
    span = std::max<int64_t>(hi - lo, int64_t{1} << 21);
    lo = std::max<int64_t>(lo, -(int64_t{1} << 30));
    BinFit fit;
    fit.bias = static_cast<int32_t>(-lo);
    fit.scale = static_cast<int32_t>(std::min<int64_t>((int64_t{47} << 35) / span, INT32_MAX));
    double wp[48] = {}, wn[48] = {};
    for (size_t i = 0; i < n; ++i) {
        int b = fcdt_afBin(vals[i], data[i]->f, fit.bias, fit.scale);
        (label[i] > 0 ? wp : wn)[b] += w[i];
    }
    double z = 0;
    for (int b = 0; b < 48; ++b) z += std::sqrt(wp[b] * wn[b]);
    fit.z = 2 * z;
    if (weakOut) {
        const double eps = 0.5 / static_cast<double>(n);
        weakOut->bias = fit.bias;
        weakOut->scale = fit.scale;
        for (int b = 0; b < 48; ++b) {
            double h = 0.5 * std::log((wp[b] + eps) / (wn[b] + eps));
            h = std::max(-7.9, std::min(7.9, h));
            weakOut->lut[b] = static_cast<int16_t>(std::lround(h * kUnit));
        }
    }
    return fit;
}

// Kind schedule: `total` rounds spread over the kinds in proportion to `share`.
std::vector<int> KindSchedule(const std::vector<int>& share, int total) {
    int sum = std::accumulate(share.begin(), share.end(), 0);
    std::vector<int> counts(share.size());
    int assigned = 0;
    for (size_t k = 0; k < share.size(); ++k) {
        counts[k] = static_cast<int>(std::floor(static_cast<double>(share[k]) * total / sum));
        assigned += counts[k];
    }
    for (size_t k = 0; assigned < total; k = (k + 1) % share.size())
        if (share[k]) { counts[k]++; assigned++; }
    std::vector<std::pair<double, int>> slots;
    for (size_t k = 0; k < counts.size(); ++k)
        for (int i = 0; i < counts[k]; ++i) slots.push_back({(i + 0.5) / counts[k], static_cast<int>(k)});
    std::stable_sort(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<int> out;
    for (auto& s : slots) out.push_back(s.second);
    return out;
}

// Kind totals of a whole cascade. The table sizes fix, besides the weak count n, the
// granule count of a sparse table (sum of (k + 1) m_k) and the kind-0 and kind-4 counts of
// a Haar table with a mirror; the other kinds follow the frontal cascade's proportions.
std::vector<int> SparseKindTotals(int n, int granules) {
    const double share[4] = {153, 177, 110, 145};
    std::vector<int> m(4);
    int sum = 0;
    for (int k = 0; k < 4; ++k) sum += (m[k] = static_cast<int>(n * share[k] / 585.0));
    for (int k = 0; sum < n; k = (k + 1) % 4) { m[k]++; sum++; }
    auto g = [&] { return m[0] + 2 * m[1] + 3 * m[2] + 4 * m[3]; };
    for (int guard = 0; g() != granules && guard < 100000; ++guard) {
        // Move one feature to the neighbouring kind that keeps the shares closest.
        int best = -1;
        double bestCost = 1e30;
        const int dir = g() < granules ? 1 : -1;
        for (int k = 0; k < 4; ++k) {
            int to = k + dir;
            if (to < 0 || to > 3 || m[k] == 0) continue;
            double cost = (m[to] + 1) / share[to] - (m[k] - 1) / share[k];
            if (cost < bestCost) { bestCost = cost; best = k; }
        }
        if (best < 0) break;
        m[best]--;
        m[best + dir]++;
    }
    return m;
}

std::vector<int> HaarKindTotals(int n, int m0, int m4) {
    const double share[11] = {44, 40, 153, 218, 87, 188, 25, 14, 5, 10, 6};
    std::vector<int> m(11, 0);
    m[0] = m0;
    m[4] = m4;
    const int rest = n - m0 - m4;
    double restShare = 790 - 44 - 87;
    int sum = 0;
    for (int k = 0; k < 11; ++k)
        if (k != 0 && k != 4) sum += (m[k] = static_cast<int>(rest * share[k] / restShare));
    for (int k = 1; sum < rest; k = k % 10 + 1)
        if (k != 4) { m[k]++; sum++; }
    return m;
}

// ---------------------------------------------------------------- negative photographs
struct NegImage {
    train::Photo photo;
    std::vector<std::array<float, 4>> faces;  // boxes to keep away from (x, y, w, h)
    bool wallpaper = false;
    int turns = 0;  // quarter turns applied (faces then lie on their side or upside down)
};

// A level of a photograph as the scan sees it, with what the evaluators read.
struct Level {
    int w = 0, h = 0;
    float toPhoto = 1;  // photo pixels per level pixel
    std::vector<uint8_t> lv[4];
    std::vector<int32_t> ii;  // (w + 1) x (h + 1)
    std::vector<int64_t> sq;
    void build(std::vector<uint8_t> g, int lw, int lh) {
        w = lw;
        h = lh;
        ii.assign(static_cast<size_t>(w + 1) * (h + 1), 0);
        sq.assign(ii.size(), 0);
        for (int y = 0; y < h; ++y) {
            int32_t rs = 0;
            int64_t rq = 0;
            for (int x = 0; x < w; ++x) {
                int p = g[static_cast<size_t>(y) * w + x];
                rs += p;
                rq += p * p;
                ii[(y + 1) * (w + 1) + x + 1] = ii[y * (w + 1) + x + 1] + rs;
                sq[(y + 1) * (w + 1) + x + 1] = sq[y * (w + 1) + x + 1] + rq;
            }
        }
        lv[0] = std::move(g);
        for (int L = 1; L < 4; ++L) {
            int n = 1 << L;
            lv[L].assign(static_cast<size_t>(w) * h, 0);
            for (int y = 0; y + n <= h; ++y)
                for (int x = 0; x + n <= w; ++x) {
                    int s = boxSum(x, y, n, n);
                    lv[L][static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(s >> (2 * L));
                }
        }
    }
    int32_t boxSum(int x, int y, int bw, int bh) const {
        const int W = w + 1;
        return ii[(y + bh) * W + x + bw] - ii[y * W + x + bw] - ii[(y + bh) * W + x] + ii[y * W + x];
    }
    int32_t invDev(int x, int y) const {
        const int W = w + 1;
        int x0 = x + 1, y0 = y + 1;
        int64_t s = boxSum(x0, y0, 18, 18);
        int64_t q = sq[(y0 + 18) * W + x0 + 18] - sq[y0 * W + x0 + 18] - sq[(y0 + 18) * W + x0] + sq[y0 * W + x0];
        return InvDevOf(s, q, 324);
    }
    void window(int x, int y, Window& out) const {
        for (int j = 0; j < 20; ++j) std::memcpy(out.px + j * 20, &lv[0][static_cast<size_t>(y + j) * w + x], 20);
    }
};

// Trained stages in the trainer's own form, evaluated on a level.
struct SparseStageT {
    std::vector<SparseFeat> feats;
    std::vector<Weak> weak;
    int32_t threshold = 0;
};
struct HaarStageT {
    std::vector<HaarFeat> feats;
    std::vector<Weak> weak;
    int32_t threshold = 0;
};

int32_t StageSum(const SparseStageT& s, const SparseData& d) {
    int32_t sum = 0;
    for (size_t i = 0; i < s.feats.size(); ++i)
        sum += s.weak[i].lut[fcdt_afBin(ValueOf(s.feats[i], d), d.f, s.weak[i].bias, s.weak[i].scale)];
    return sum;
}
int32_t StageSum(const HaarStageT& s, const HaarData& d) {
    int32_t sum = 0;
    for (size_t i = 0; i < s.feats.size(); ++i)
        sum += s.weak[i].lut[fcdt_afBin(ValueOf(s.feats[i], d), d.f, s.weak[i].bias, s.weak[i].scale)];
    return sum;
}

bool PassSparse(const std::vector<SparseStageT>& st, const Level& l, int x, int y, int32_t f) {
    const size_t plane = static_cast<size_t>(l.w) * l.h;
    (void)plane;
    for (const auto& s : st) {
        int32_t sum = 0;
        for (size_t i = 0; i < s.feats.size(); ++i) {
            const SparseFeat& ft = s.feats[i];
            const int n = ft.kind + 1;
            int32_t v = 0;
            for (int g = 0; g < 2 * n; ++g) {
                int p = l.lv[ft.gl[g]][static_cast<size_t>(y + ft.gy[g]) * l.w + x + ft.gx[g]];
                v += g < n ? p : -p;
            }
            sum += s.weak[i].lut[fcdt_afBin(v, f, s.weak[i].bias, s.weak[i].scale)];
        }
        if (sum - s.threshold < 1) return false;
    }
    return true;
}

bool PassHaar(const std::vector<HaarStageT>& st, const Level& l, int x, int y, int32_t f) {
    if (f == 0) return false;
    for (const auto& s : st) {
        int32_t sum = 0;
        for (size_t i = 0; i < s.feats.size(); ++i) {
            const HaarFeat& ft = s.feats[i];
            int32_t v = 0;
            for (int k = 0; k < ft.nt; ++k)
                v += ft.t[k].weight * l.boxSum(x + ft.t[k].x, y + ft.t[k].y, ft.t[k].w, ft.t[k].h);
            sum += s.weak[i].lut[fcdt_afBin(v, f, s.weak[i].bias, s.weak[i].scale)];
        }
        if (sum - s.threshold < 1) return false;
    }
    return true;
}

// Mines up to `need` windows that pass `accept`, scanning photographs at working sizes
// the detector uses, level by level with factor 1.2, where the skin gate lets a window in.
std::vector<Window> Mine(const std::vector<NegImage>& imgs, size_t need, double seconds, int threads, uint32_t seed,
                         const std::function<bool(const Level&, int, int, int32_t)>& accept, size_t* scanned,
                         double* passRate) {
    std::vector<Window> out;
    std::mutex mu;
    std::atomic<size_t> count{0}, windows{0}, passing{0};
    const double t0 = Now();
    std::mt19937 rng(seed);
    // Every photograph once per pass, a face-free picture `gWallpaperVisits` times (there
    // are few of them beside the many LFW photographs).
    std::vector<int> order;
    for (size_t i = 0; i < imgs.size(); ++i)
        order.insert(order.end(), imgs[i].wallpaper ? static_cast<size_t>(gWallpaperVisits) : 1u, static_cast<int>(i));
    std::vector<int> queue;
    for (int pass = 0; pass < 40; ++pass) {
        std::shuffle(order.begin(), order.end(), rng);
        queue.insert(queue.end(), order.begin(), order.end());
    }
    const size_t perImage = std::max<size_t>(8, need / 200);
    ParallelFor(threads, static_cast<int>(queue.size()), [&](int qi, int) {
        if (count >= need || Now() - t0 > seconds) return;
        std::mt19937 r(seed * 7919u + static_cast<uint32_t>(qi));
        // Photographs are also scanned quarter-turned: the scan evaluates every rotation,
        // so a face lying on its side, and whatever looks like a face only on its side,
        // must be refused by the upright cascade.
        NegImage turned;
        const NegImage* pim = &imgs[queue[qi]];
        if (!pim->faces.empty() || gTurnedWallpapers) {
            const int turns = static_cast<int>(r() % 4);
            if (turns) {
                turned.photo = train::QuarterTurn(pim->photo, turns);
                const float W = static_cast<float>(pim->photo.w), H = static_cast<float>(pim->photo.h);
                for (const auto& b : pim->faces) {
                    std::array<float, 4> t = b;
                    if (turns == 1) t = {H - b[1] - b[3], b[0], b[3], b[2]};
                    if (turns == 2) t = {W - b[0] - b[2], H - b[1] - b[3], b[2], b[3]};
                    if (turns == 3) t = {b[1], W - b[0] - b[2], b[3], b[2]};
                    turned.faces.push_back(t);
                }
                turned.turns = turns;
                turned.wallpaper = pim->wallpaper;
                pim = &turned;
            }
        }
        const NegImage& im = *pim;
        const int longSide = std::max(im.photo.w, im.photo.h);
        int target;
        if (im.wallpaper) {
            static const int sizes[] = {200, 240, 300, 400, 500, 600};
            target = sizes[r() % 6];
        } else {
            target = (r() % 2) ? 200 : 250;
        }
        target = std::min(target, longSide);
        float ratio = static_cast<float>(longSide) / target;
        int ww = std::max(20, static_cast<int>(im.photo.w / ratio)), wh = std::max(20, static_cast<int>(im.photo.h / ratio));
        std::vector<uint8_t> work = train::Resize(im.photo.grey, im.photo.w, im.photo.h, ww, wh);
        float f = 1.0f * (0.85f + 0.3f * (r() % 1000) / 1000.f);
        std::vector<Window> local, coarse;
        size_t seen = 0, scannedHere = 0, seenCoarse = 0;
        // Levels down to 8 pixels: the scan pads levels of 24 pixels or less by 6 pixels
        // of repeated border on every side, so the coarsest windows see the whole
        // photograph with its edges drawn out.
        for (; ww / f >= 8 && wh / f >= 8; f *= 1.2f) {
            int lw = static_cast<int>(ww / f), lh = static_cast<int>(wh / f);
            std::vector<uint8_t> g = f == 1.0f ? work : train::Resize(work, ww, wh, lw, lh);
            const float toPhoto = ratio * ww / lw;
            int pad = 0;
            if (lw <= 24 || lh <= 24) {
                pad = 6;
                const int pw = lw + 12, ph = lh + 12;
                std::vector<uint8_t> q(static_cast<size_t>(pw) * ph);
                for (int y = 0; y < ph; ++y)
                    for (int x = 0; x < pw; ++x)
                        q[static_cast<size_t>(y) * pw + x] =
                            g[static_cast<size_t>(std::clamp(y - 6, 0, lh - 1)) * lw + std::clamp(x - 6, 0, lw - 1)];
                g.swap(q);
                lw = pw;
                lh = ph;
            }
            if (lw < 20 || lh < 20) continue;
            Level l;
            l.build(std::move(g), lw, lh);
            l.toPhoto = toPhoto;
            const int step = f > 1.8f ? 1 : (r() % 2 ? 1 : 2);
            for (int y = static_cast<int>(r() % step); y + 20 <= lh; y += step)
                for (int x = static_cast<int>(r() % step); x + 20 <= lw; x += step) {
                    float px = std::max(0, x + 10 - pad) * l.toPhoto, py = std::max(0, y + 10 - pad) * l.toPhoto;
                    int ix = std::min(im.photo.w - 1, static_cast<int>(px)), iy = std::min(im.photo.h - 1, static_cast<int>(py));
                    if (!im.photo.skin[static_cast<size_t>(iy) * im.photo.w + ix]) continue;
                    if (!im.faces.empty()) {
                        float wx = (x - pad) * l.toPhoto, wy = (y - pad) * l.toPhoto, ws = 20 * l.toPhoto;
                        bool near = false;
                        // Windows that would count as finding the face (or nearly) are
                        // not negatives; windows around it at other sizes and places are,
                        // and a turned face is a negative at any size.
                        for (const auto& b : im.faces) {
                            if (im.turns || gUprightNegatives) break;
                            float bs = std::sqrt(b[2] * b[3]);
                            float r = ws / bs;
                            // The scan meets faces from the coarse levels down and keeps the
                            // first: windows clearly larger or off-centre must be refused.
                            if (r > static_cast<float>(gBandHigh) || r < 1 / 1.5f) continue;
                            if (std::fabs(wx + ws / 2 - b[0] - b[2] / 2) < 0.3f * bs &&
                                std::fabs(wy + ws / 2 - b[1] - b[3] / 2) < 0.3f * bs)
                                near = true;
                        }
                        if (near) continue;
                    }
                    ++scannedHere;
                    int32_t inv = l.invDev(x, y);
                    if (!accept(l, x, y, inv)) continue;
                    Window w;
                    l.window(x, y, w);
                    // The coarse levels (windows of half the photograph and more) hold few
                    // windows; the ones that pass make the large false faces that take a
                    // face's place, so they get a reservoir of their own.
                    if (gCoarseMining && 40 * l.toPhoto >= longSide) {
                        ++seenCoarse;
                        if (coarse.size() < perImage / 2) coarse.push_back(w);
                        else {
                            size_t j = r() % seenCoarse;
                            if (j < perImage / 2) coarse[j] = w;
                        }
                        continue;
                    }
                    ++seen;
                    if (local.size() < perImage) local.push_back(w);
                    else {
                        size_t j = r() % seen;
                        if (j < perImage) local[j] = w;
                    }
                }
        }
        windows += scannedHere;
        passing += seen + seenCoarse;
        local.insert(local.end(), coarse.begin(), coarse.end());
        std::lock_guard<std::mutex> lock(mu);
        for (auto& w : local)
            if (out.size() < need) out.push_back(w);
        count = out.size();
    });
    if (scanned) *scanned = windows;
    if (passRate) *passRate = windows ? static_cast<double>(passing) / windows : 0.0;
    return out;
}

// ---------------------------------------------------------------- cascade training
template <typename Feat, typename Data, typename StageT>
struct Trainer {
    const Options& opt;
    std::mt19937 rng;
    std::function<Feat(int, std::mt19937&)> randomFeat;
    std::function<Feat(const Feat&, std::mt19937&)> mutate;
    std::function<void(const Window&, Data&)> make;

    // One stage of real AdaBoost with the given kinds per round.
    StageT trainStage(const std::vector<Window>& pos, const std::vector<Window>& neg, const std::vector<Window>& val,
                      const std::vector<int>& kinds, double hitRate, double* negPass) {
        const size_t n = pos.size() + neg.size();
        std::vector<Data> store(n);
        std::vector<const Data*> data(n);
        std::vector<int8_t> label(n);
        ParallelFor(opt.threads, static_cast<int>(n), [&](int i, int) {
            make(i < (int)pos.size() ? pos[i] : neg[i - pos.size()], store[i]);
        });
        for (size_t i = 0; i < n; ++i) {
            data[i] = &store[i];
            label[i] = i < pos.size() ? 1 : -1;
        }
        std::vector<double> w(n);
        for (size_t i = 0; i < n; ++i) w[i] = label[i] > 0 ? 0.5 / pos.size() : 0.5 / neg.size();
        std::vector<int> probe(std::min<size_t>(n, 1500));
        for (auto& p : probe) p = static_cast<int>(rng() % n);
        std::vector<double> score(n, 0.0);
        StageT st;
        for (int kind : kinds) {
            // Random candidates of the round's kind, then a local search from the best.
            const int C = opt.cands;
            std::vector<Feat> cand(C);
            std::vector<double> z(C);
            std::vector<uint32_t> seeds(C);
            for (auto& s : seeds) s = rng();
            std::vector<std::vector<int32_t>> scratch(opt.threads);
            ParallelFor(opt.threads, C, [&](int i, int t) {
                std::mt19937 r(seeds[i]);
                cand[i] = randomFeat(kind, r);
                z[i] = ScoreFeature(cand[i], data, label, w, probe, scratch[t], nullptr).z;
            });
            std::vector<int> idx(C);
            std::iota(idx.begin(), idx.end(), 0);
            const int top = std::min(C, opt.threads * 2);
            std::partial_sort(idx.begin(), idx.begin() + top, idx.end(), [&](int a, int b) { return z[a] < z[b]; });
            std::vector<Feat> best(top);
            std::vector<double> bestZ(top);
            for (int i = 0; i < top; ++i) {
                best[i] = cand[idx[i]];
                bestZ[i] = z[idx[i]];
            }
            ParallelFor(opt.threads, top, [&](int i, int t) {
                std::mt19937 r(seeds[i] ^ 0x9e3779b9u);
                for (int it = 0, fails = 0; it < 120 && fails < 40; ++it) {
                    Feat m = mutate(best[i], r);
                    double zm = ScoreFeature(m, data, label, w, probe, scratch[t], nullptr).z;
                    if (zm < bestZ[i]) {
                        best[i] = m;
                        bestZ[i] = zm;
                        fails = 0;
                    } else {
                        ++fails;
                    }
                }
            });
            int bi = static_cast<int>(std::min_element(bestZ.begin(), bestZ.end()) - bestZ.begin());
            Weak weak;
            std::vector<int32_t> vals;
            ScoreFeature(best[bi], data, label, w, probe, vals, &weak);
            double total = 0;
            for (size_t i = 0; i < n; ++i) {
                int b = fcdt_afBin(vals[i], data[i]->f, weak.bias, weak.scale);
                double h = weak.lut[b] / kUnit;
                score[i] += weak.lut[b];
                w[i] *= std::exp(-label[i] * h);
                total += w[i];
            }
            for (auto& x : w) x /= total;
            st.feats.push_back(best[bi]);
            st.weak.push_back(weak);
        }
        // Threshold for the hit rate on the validation faces.
        std::vector<int32_t> sums(val.size());
        ParallelFor(opt.threads, static_cast<int>(val.size()), [&](int i, int) {
            Data d;
            make(val[i], d);
            sums[i] = StageSum(st, d);
        });
        std::sort(sums.begin(), sums.end());
        size_t k = static_cast<size_t>(std::floor((1.0 - hitRate) * sums.size()));
        st.threshold = sums.empty() ? 0 : sums[std::min(k, sums.size() - 1)] - 1;
        size_t passed = 0;
        for (size_t i = pos.size(); i < n; ++i) passed += score[i] - st.threshold >= 1;
        if (negPass) *negPass = neg.empty() ? 0 : static_cast<double>(passed) / neg.size();
        return st;
    }
};

// ---------------------------------------------------------------- positives
struct ViewSpec {
    std::string name;
    std::string sparseTable, sparseMirror, haarTable, haarMirror;
    std::vector<int> sparseWeak, haarWeak;
    int sparseGranules = 0, haarM0 = 0, haarM4 = 0;  // kind totals the table sizes fix
};

ViewSpec SpecOf(const std::string& view) {
    ViewSpec v;
    v.name = view;
    if (view == "frontal") {
        v.sparseTable = "afSmallFaceSparseModelTable";
        v.haarTable = "afFaceModelTable_smallface";
        v.sparseWeak = {3, 10, 15, 20, 30, 40, 52, 65, 75, 85, 90, 100};
        v.haarWeak = {3, 10, 15, 20, 30, 42, 55, 65, 75, 85, 90, 100, 100, 100};
        v.sparseGranules = 1417;  // 66,812 bytes
        v.haarM0 = 44;
        v.haarM4 = 87;            // 89,572 bytes
    } else if (view == "yaw60") {
        v.sparseTable = "afSmallFaceSparseModelTableyaw60";
        v.sparseMirror = "afSmallFaceSparseModelTableyawn60";
        v.haarTable = "afFaceModelTableyaw60_smallface";
        v.haarMirror = "afFaceModelTableyawn60_smallface";
        v.sparseWeak = {3, 10, 15, 20, 30, 37, 46, 57, 71, 67, 81, 96, 103};
        v.haarWeak = {3, 10, 15, 20, 30, 38, 52, 56, 75, 85, 90, 100, 100, 100};
        v.sparseGranules = 1554;  // 72,688 and 6,544 bytes
        v.haarM0 = 47;
        v.haarM4 = 55;            // 87,652 and 23,140 bytes
    } else {
        v.sparseTable = "afSmallFaceSparseModelTableRoll30";
        v.sparseMirror = "afSmallFaceSparseModelTableRolln30";
        v.haarTable = "afFaceModelTableRoll30_smallface";
        v.haarMirror = "afFaceModelTableRolln30_smallface";
        v.sparseWeak = {3, 10, 15, 20, 30, 40, 47, 59, 70, 81, 90, 99};
        v.haarWeak = {3, 10, 15, 20, 30, 45, 55, 65, 75, 85, 90, 100, 100, 100};
        v.haarWeak.resize(13);
        v.sparseGranules = 1482;  // 64,888 and 6,232 bytes
        v.haarM0 = 36;
        v.haarM4 = 75;            // 78,608 and 22,736 bytes
    }
    return v;
}

// Cuts the positives of a view from the labelled faces of one split.
std::vector<Window> Positives(const std::vector<train::LabelledImage>& imgs, const std::string& lfw,
                              const std::string& view, int split, int copies, uint32_t seed, int threads,
                              float sizeBias) {
    std::vector<const Face*> faces;
    for (const auto& im : imgs)
        for (const auto& f : im.faces) {
            if (f.split != split) continue;
            if (view == "yaw60" && std::fabs(f.yaw) < 20) continue;
            faces.push_back(&f);
        }
    std::vector<std::vector<Window>> per(faces.size());
    ParallelFor(threads, static_cast<int>(faces.size()), [&](int i, int) {
        const Face& f = *faces[i];
        train::Photo p;
        if (!train::LoadPhoto(lfw + "/" + f.path, p)) return;
        std::mt19937 r(seed + 104729u * static_cast<uint32_t>(i));
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        for (int c = 0; c < copies; ++c) {
            bool mirror = c % 2 == 1;
            float angle = 0;
            if (view == "frontal") angle = 5.f * u(r);
            // A mirrored window of a face turned by +a shows a face turned by -a: the
            // mirrored copies turn the other way so that every copy leans the same way.
            if (view == "roll30") angle = (mirror ? -1.f : 1.f) * (30.f + 6.f * u(r));
            if (view == "yaw60") {
                // Every turned face is shown turned the same way (nose to the left of the
                // jaw centre in the window); the mirror table covers the other way.
                mirror = f.yaw > 0;
                angle = 5.f * u(r);
            }
            // The scan meets a face first at the coarsest level that accepts it and keeps
            // that size, so the windows accepted are the face's size or a little smaller.
            float side = f.side() * sizeBias * std::pow(1.1f, u(r));
            float cx = f.cx() + 0.06f * f.side() * u(r), cy = f.cy() + 0.06f * f.side() * u(r);
            Window w;
            train::SampleWindow(p.grey, p.w, p.h, cx, cy, side, angle, mirror, w.px);
            per[i].push_back(w);
        }
    });
    std::vector<Window> out;
    for (auto& v : per) out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Windows around the training faces that must not count as faces: the face with context
// (1.2 to 4 times its size, as the coarser pyramid levels see it, clamped at the
// photograph's edges like the detector's padding), face-sized windows off its centre, and
// parts of it (0.3 to 0.55 times).
std::vector<Window> ContextNegatives(const std::vector<train::LabelledImage>& imgs, const std::string& lfw, uint32_t seed,
                                     int threads, float cmin, bool upright, float tilt, int turnedExtra) {
    std::vector<const Face*> faces;
    for (const auto& im : imgs)
        for (const auto& f : im.faces)
            if (f.split == 0) faces.push_back(&f);
    std::vector<std::vector<Window>> per(faces.size());
    ParallelFor(threads, static_cast<int>(faces.size()), [&](int i, int) {
        const Face& f = *faces[i];
        train::Photo p;
        if (!train::LoadPhoto(lfw + "/" + f.path, p)) return;
        std::mt19937 r(seed + 7717u * static_cast<uint32_t>(i));
        std::uniform_real_distribution<float> u(0.f, 1.f);
        for (int c = 0; upright && c < 4; ++c) {
            // The upright face itself at about its size, turned a little either way.
            float side = f.side() * (0.85f + 0.3f * u(r));
            float cx = f.cx() + 0.06f * f.side() * (2 * u(r) - 1), cy = f.cy() + 0.06f * f.side() * (2 * u(r) - 1);
            Window w;
            train::SampleWindow(p.grey, p.w, p.h, cx, cy, side, 12.f * (2 * u(r) - 1), c % 2 == 1, w.px);
            per[i].push_back(w);
        }
        for (int c = 12; c < 16; ++c) {
            // The face turned by a quarter or half turn, as the other rotations see it.
            float side = f.side() * (0.8f + 1.7f * u(r) * u(r));
            float cx = f.cx() + 0.1f * side * (2 * u(r) - 1), cy = f.cy() + 0.1f * side * (2 * u(r) - 1);
            Window w;
            train::SampleWindow(p.grey, p.w, p.h, cx, cy, side, 90.f * (1 + (c % 3)), c == 15, w.px);
            per[i].push_back(w);
        }
        for (int c = 0; c < 12; ++c) {
            // 0-5: larger windows around the face, 6-8: face-sized windows off its centre,
            // 9-11: parts of the face.
            float k = c < 6 ? cmin + (4.f - cmin) * u(r) * u(r) : (c < 9 ? 0.85f + 0.3f * u(r) : 0.3f + 0.25f * u(r));
            float side = f.side() * k;
            float cx, cy;
            if (c >= 6 && c < 9) {
                float a = 2 * static_cast<float>(M_PI) * u(r), d = (0.22f + 0.3f * u(r)) * f.side();
                cx = f.cx() + d * std::cos(a);
                cy = f.cy() + d * std::sin(a);
            } else {
                float spread = c < 6 ? 0.2f * side : 0.5f * f.side();
                cx = f.cx() + spread * (2 * u(r) - 1);
                cy = f.cy() + spread * (2 * u(r) - 1);
            }
            Window w;
            // A tilted view sees the context of a face leaning its way.
            const bool mirror = c % 2 == 1;
            const float angle = tilt == 0 ? 0.f : (mirror ? -1.f : 1.f) * (tilt + 6.f * (2 * u(r) - 1));
            train::SampleWindow(p.grey, p.w, p.h, cx, cy, side, angle, mirror, w.px);
            per[i].push_back(w);
        }
        for (int c = 0; c < turnedExtra; ++c) {
            // More of the face turned by quarter and half turns, spread evenly over the
            // larger sizes: the scan of the other rotations meets them at the coarse levels
            // (up to the whole photograph with its edges drawn out), where a few passing
            // windows make a large false face over the real one.
            float side = f.side() * (1.1f + 1.5f * u(r));
            float cx = f.cx() + 0.15f * side * (2 * u(r) - 1), cy = f.cy() + 0.15f * side * (2 * u(r) - 1);
            Window w;
            train::SampleWindow(p.grey, p.w, p.h, cx, cy, side, 90.f * (1 + c % 3), c % 2 == 1, w.px);
            per[i].push_back(w);
        }
    });
    std::vector<Window> out;
    for (auto& v : per) out.insert(out.end(), v.begin(), v.end());
    return out;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

SparseCascade ToSparse(const std::vector<SparseStageT>& st) {
    SparseCascade c;
    for (const auto& s : st) {
        SparseStage o;
        o.threshold = s.threshold;
        for (size_t i = 0; i < s.feats.size(); ++i) {
            SparseFeature f;
            f.kind = s.feats[i].kind;
            for (int g = 0; g < 2 * (f.kind + 1); ++g)
                f.granules.push_back(Granule(s.feats[i].gx[g], s.feats[i].gy[g], s.feats[i].gl[g]));
            f.bias = s.weak[i].bias;
            f.scale = s.weak[i].scale;
            f.lut = s.weak[i].lut;
            o.features.push_back(f);
        }
        c.stages.push_back(o);
    }
    return c;
}

HaarCascade ToHaar(const std::vector<HaarStageT>& st) {
    HaarCascade c;
    for (const auto& s : st) {
        HaarStage o;
        o.threshold = s.threshold;
        for (size_t i = 0; i < s.feats.size(); ++i) {
            HaarFeature f;
            f.kind = s.feats[i].kind;
            for (int k = 0; k < 3; ++k) f.r[k] = s.feats[i].r[k];
            f.c = 8192 - s.weak[i].bias;
            f.d = s.weak[i].scale;
            f.lut = s.weak[i].lut;
            o.features.push_back(f);
        }
        c.stages.push_back(o);
    }
    return c;
}

// Loads a written sparse table through the library and compares its stage sums with the
// trainer's on sample windows. Returns the number of mismatching (window, stage) pairs.
int CheckSparse(const std::vector<uint8_t>& table, const std::vector<SparseStageT>& st, const std::vector<Window>& ws) {
    AfSparseClassifierCascade* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, table.data(), 5);
    if (!c) return -1;
    fdtest::SparseImages im(40);
    im.bind(c);
    int bad = 0;
    if (c->tableBytes != table.size()) ++bad;
    for (size_t k = 0; k < ws.size(); ++k) {
        for (int y = 0; y < 20; ++y) std::memcpy(im.level0() + (y + 3) * im.step + 5, ws[k].px + y * 20, 20);
        im.build(40, 40);
        AfSparseWindow win{(3 << 9) | 5, 0};
        fcdt_ComputeSparseInvVar_32shift(c, 4, &win, 1);
        SparseData d;
        MakeSparse(ws[k], d);
        if (d.f != win.invDev) ++bad;
        for (size_t s = 0; s < st.size(); ++s) {
            int32_t lib = fcdt_SparseStageSum(&c->stages[s], im.level0() + 3 * im.step + 5, 1, win.invDev);
            if (lib != StageSum(st[s], d)) ++bad;
        }
    }
    fcdt_ReleaseSparseCascade(0, &c);
    return bad;
}

int CheckHaar(const std::vector<uint8_t>& table, const std::vector<HaarStageT>& st, const std::vector<Window>& ws) {
    AfLUTHaarClassifierCascade* c = fcdt_LoadLUTHidCascade(0, nullptr, table.data(), 5);
    if (!c) return -1;
    fdtest::PatchImages im;
    im.bind(c);
    afSetImagesForHaarClassifierCascade(c, 1.0);
    int bad = 0;
    if (c->tableBytes != table.size()) ++bad;
    for (size_t k = 0; k < ws.size(); ++k) {
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) im.at(x + 7, y + 9) = ws[k].px[y * 20 + x];
        im.build();
        HaarData d;
        MakeHaar(ws[k], d);
        int expect = 1;
        for (size_t s = 0; s < st.size(); ++s)
            if (StageSum(st[s], d) - st[s].threshold < 1) {
                expect = -static_cast<int>(s);
                break;
            }
        if (d.f == 0) expect = 0;
        int32_t score = 0;
        int got = afRunLUTHaarClassifierCascade(c, 7, 9, 1, 4, &score);
        if (got != expect) ++bad;
    }
    fcdt_ReleaseLUTCascade(0, &c);
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--view") opt.view = v;
        else if (k == "--labels") opt.labels = v;
        else if (k == "--lfw") opt.lfw = v;
        else if (k == "--out") opt.out = v;
        else if (k == "--threads") opt.threads = std::stoi(v);
        else if (k == "--seed") opt.seed = static_cast<uint32_t>(std::stoul(v));
        else if (k == "--pos") opt.pos = std::stoi(v);
        else if (k == "--neg") opt.neg = std::stoi(v);
        else if (k == "--cands") opt.cands = std::stoi(v);
        else if (k == "--mine-seconds") opt.mineSeconds = std::stod(v);
        else if (k == "--sparse-hit") opt.sparseHit = std::stod(v);
        else if (k == "--haar-hit") opt.haarHit = std::stod(v);
        else if (k == "--sparse-raise") opt.sparseRaise = std::stoi(v);
        else if (k == "--haar-raise") opt.haarRaise = std::stoi(v);
        else if (k == "--turned-wallpapers") opt.turnedWallpapers = v != "0";
        else if (k == "--wallpaper-visits") opt.wallpaperVisits = std::max(1, std::stoi(v));
        else if (k == "--size-bias") opt.sizeBias = std::stod(v);
        else if (k == "--band-high") opt.bandHigh = std::stod(v);
        else if (k == "--context-min") opt.contextMin = std::stod(v);
        else if (k == "--copies") opt.copies = std::stoi(v);
        else if (k == "--turned-context") opt.turnedContext = std::stoi(v);
        else if (k == "--coarse-mining") opt.coarseMining = v != "0";
        else if (k == "--upright-negatives") opt.uprightNegatives = v != "0";
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (opt.labels.empty() || opt.lfw.empty()) {
        std::fprintf(stderr, "usage: train_cascades --view V --labels FILE --lfw DIR --out DIR [...]\n");
        return 2;
    }
    const ViewSpec vs = SpecOf(opt.view);
    gBandHigh = opt.bandHigh;
    gUprightNegatives = opt.uprightNegatives;
    gCoarseMining = opt.coarseMining;
    gTurnedWallpapers = opt.turnedWallpapers;
    gWallpaperVisits = opt.wallpaperVisits;
    if (opt.view != "frontal" && opt.view != "yaw60" && opt.view != "roll30") {
        std::fprintf(stderr, "unknown view %s\n", opt.view.c_str());
        return 2;
    }
    const double t0 = Now();
    auto labels = train::LoadLabels(opt.labels);

    // Positives: training people (mirror and jitter), validation people for thresholds.
    std::vector<Window> pos = Positives(labels, opt.lfw, opt.view, 0, opt.copies > 0 ? opt.copies : (opt.view == "yaw60" ? 12 : 4), opt.seed, opt.threads,
                                   static_cast<float>(opt.sizeBias));
    std::vector<Window> val = Positives(labels, opt.lfw, opt.view, 1, opt.view == "yaw60" ? 6 : 2, opt.seed + 1, opt.threads,
                                   static_cast<float>(opt.sizeBias));
    {
        std::mt19937 r(opt.seed);
        std::shuffle(pos.begin(), pos.end(), r);
        if (static_cast<int>(pos.size()) > opt.pos) pos.resize(opt.pos);
    }
    std::fprintf(stderr, "[%s] %zu positives, %zu validation windows\n", opt.view.c_str(), pos.size(), val.size());

    // Negative photographs: wallpapers and the training people's photographs away from
    // every labelled face.
    std::vector<NegImage> negImgs;
    for (const auto& f : train::WallpaperFiles(false)) {
        NegImage n;
        if (!train::LoadPhoto(f, n.photo)) continue;
        n.wallpaper = true;
        int ls = std::max(n.photo.w, n.photo.h);
        if (ls > 1200) {
            int w = n.photo.w * 1200 / ls, h = n.photo.h * 1200 / ls;
            n.photo.grey = train::Resize(n.photo.grey, n.photo.w, n.photo.h, w, h);
            std::vector<uint8_t> sk(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    sk[static_cast<size_t>(y) * w + x] = n.photo.skin[static_cast<size_t>(y * ls / 1200) * n.photo.w + x * ls / 1200];
            n.photo.skin = std::move(sk);
            n.photo.w = w;
            n.photo.h = h;
        }
        negImgs.push_back(std::move(n));
    }
    const size_t wallpapers = negImgs.size();
    {
        std::vector<const train::LabelledImage*> lf;
        for (const auto& im : labels) {
            if (im.faceless || im.faces.empty()) continue;
            bool trainPerson = false;
            for (const auto& f : im.faces) trainPerson |= f.split == 0;
            if (trainPerson) lf.push_back(&im);
        }
        std::vector<NegImage> tmp(lf.size());
        ParallelFor(opt.threads, static_cast<int>(lf.size()), [&](int i, int) {
            if (!train::LoadPhoto(opt.lfw + "/" + lf[i]->path, tmp[i].photo)) return;
            for (const auto& f : lf[i]->faces) tmp[i].faces.push_back({f.x, f.y, f.w, f.h});
        });
        for (auto& n : tmp)
            if (n.photo.w) negImgs.push_back(std::move(n));
    }
    std::fprintf(stderr, "[%s] negative photographs: %zu wallpapers, %zu LFW\n", opt.view.c_str(), wallpapers,
                 negImgs.size() - wallpapers);

    std::vector<Window> contextAll = ContextNegatives(labels, opt.lfw, opt.seed + 2, opt.threads, static_cast<float>(opt.contextMin),
                                                      opt.uprightNegatives, opt.view == "roll30" ? 30.f : 0.f, opt.turnedContext);
    {
        std::mt19937 r(opt.seed + 3);
        std::shuffle(contextAll.begin(), contextAll.end(), r);
    }
    std::fprintf(stderr, "[%s] %zu context negatives\n", opt.view.c_str(), contextAll.size());
    std::vector<Window> checkSet(val.begin(), val.begin() + std::min<size_t>(val.size(), 200));

    // ---------------- sparse cascade
    std::vector<SparseStageT> sparse;
    {
        Trainer<SparseFeat, SparseData, SparseStageT> tr{opt, std::mt19937(opt.seed * 31u + 1), RandomSparse,
                                                         MutateSparse, MakeSparse};
        const int total = std::accumulate(vs.sparseWeak.begin(), vs.sparseWeak.end(), 0);
        const std::vector<int> totals = SparseKindTotals(total, vs.sparseGranules);
        const std::vector<int> sched = KindSchedule(totals, total);
        std::fprintf(stderr, "[%s] sparse kinds %d %d %d %d\n", opt.view.c_str(), totals[0], totals[1], totals[2], totals[3]);
        size_t at = 0;
        std::vector<Window> p = pos, v = val, neg, context = contextAll;
        for (size_t s = 0; s < vs.sparseWeak.size(); ++s) {
            size_t scanned = 0;
            double rate = 0;
            auto more = Mine(negImgs, neg.size() < static_cast<size_t>(opt.neg) ? (opt.neg - neg.size()) * 3 / 4 : 0, opt.mineSeconds, opt.threads, opt.seed * 1000u + s,
                             [&](const Level& l, int x, int y, int32_t f) { return PassSparse(sparse, l, x, y, f); },
                             &scanned, &rate);
            neg.insert(neg.end(), more.begin(), more.end());
            {
                std::vector<Window> kept;
                for (const auto& w : context) {
                    SparseData d;
                    MakeSparse(w, d);
                    bool ok = true;
                    for (const auto& st : sparse) ok = ok && StageSum(st, d) - st.threshold >= 1;
                    if (ok) kept.push_back(w);
                }
                context.swap(kept);
                size_t add = std::min(context.size(), neg.size() < static_cast<size_t>(opt.neg) ? opt.neg - neg.size() : 0);
                neg.insert(neg.end(), context.begin(), context.begin() + add);
            }
            if (neg.size() < 200) {
                std::fprintf(stderr, "[%s] sparse stage %zu: only %zu negatives left\n", opt.view.c_str(), s, neg.size());
            }
            std::vector<int> kinds(sched.begin() + at, sched.begin() + at + vs.sparseWeak[s]);
            at += vs.sparseWeak[s];
            double negPass = 0;
            SparseStageT st = tr.trainStage(p, neg, v, kinds, opt.sparseHit, &negPass);
            sparse.push_back(st);
            auto keep = [&](std::vector<Window>& set) {
                std::vector<Window> kept;
                for (const auto& w : set) {
                    SparseData d;
                    MakeSparse(w, d);
                    if (StageSum(st, d) - st.threshold >= 1) kept.push_back(w);
                }
                set.swap(kept);
            };
            size_t p0 = p.size(), v0 = v.size();
            keep(p);
            keep(v);
            keep(neg);
            std::fprintf(stderr,
                         "[%s] sparse stage %zu (%d weak): mined %zu, scanned %zu windows (pass rate %.2e), neg pass %.4f, pos %zu->%zu, val %zu->%zu, %.0fs\n",
                         opt.view.c_str(), s, vs.sparseWeak[s], more.size(), scanned,
                         rate, negPass, p0, p.size(), v0, v.size(),
                         Now() - t0);
        }
        for (size_t s = 2; s < sparse.size(); ++s) sparse[s].threshold += opt.sparseRaise;
        std::vector<uint8_t> bytes = WriteSparse(ToSparse(sparse));
        std::fprintf(stderr, "[%s] sparse table %zu bytes, library check mismatches: %d\n", opt.view.c_str(), bytes.size(),
                     CheckSparse(bytes, sparse, checkSet));
        WriteFile(opt.out + "/" + vs.sparseTable + ".bin", bytes);
        if (!vs.sparseMirror.empty()) WriteFile(opt.out + "/" + vs.sparseMirror + ".bin", WriteSparse(ToSparse(sparse), true));
    }

    // ---------------- lookup-table Haar cascade
    {
        std::vector<HaarStageT> haar;
        Trainer<HaarFeat, HaarData, HaarStageT> tr{
            opt, std::mt19937(opt.seed * 37u + 5),
            [](int kind, std::mt19937& r) { return FromParams(RandomHaarParams(kind, r)); },
            nullptr, MakeHaar};
        // Mutation works on the parameters the feature was made from.
        tr.mutate = [](const HaarFeat& f, std::mt19937& r) {
            HaarParams p{f.kind, f.r[0].x, f.r[0].y, 0, 0, 0, f.r[1].x, f.r[1].y};
            int mx, my;
            KindExtent(f.kind, mx, my);
            if (f.kind == 6) { p.u = f.r[0].w; p.v = f.r[0].h; }
            else if (f.kind == 5) { p.u = f.r[0].w; p.v = f.r[0].h; }
            else { p.u = f.r[0].w / mx; p.v = f.r[0].h / my; }
            if (f.kind >= 7) p.alt = (f.r[1].x != f.r[0].x || f.r[1].y != f.r[0].y) ? 1 : 0;
            return FromParams(MutateHaarParams(p, r));
        };
        const int total = std::accumulate(vs.haarWeak.begin(), vs.haarWeak.end(), 0);
        const std::vector<int> totals = HaarKindTotals(total, vs.haarM0, vs.haarM4);
        const std::vector<int> sched = KindSchedule(totals, total);
        size_t at = 0;
        std::vector<Window> p = pos, v = val, neg, context = contextAll;
        for (size_t s = 0; s < vs.haarWeak.size(); ++s) {
            size_t scanned = 0;
            double rate = 0;
            auto more = Mine(negImgs, neg.size() < static_cast<size_t>(opt.neg) ? (opt.neg - neg.size()) * 3 / 4 : 0, opt.mineSeconds, opt.threads, opt.seed * 2000u + s,
                             [&](const Level& l, int x, int y, int32_t f) { return PassHaar(haar, l, x, y, f); }, &scanned, &rate);
            neg.insert(neg.end(), more.begin(), more.end());
            {
                std::vector<Window> kept;
                for (const auto& w : context) {
                    HaarData d;
                    MakeHaar(w, d);
                    bool ok = d.f != 0;
                    for (const auto& st : haar) ok = ok && StageSum(st, d) - st.threshold >= 1;
                    if (ok) kept.push_back(w);
                }
                context.swap(kept);
                size_t add = std::min(context.size(), neg.size() < static_cast<size_t>(opt.neg) ? opt.neg - neg.size() : 0);
                neg.insert(neg.end(), context.begin(), context.begin() + add);
            }
            std::vector<int> kinds(sched.begin() + at, sched.begin() + at + vs.haarWeak[s]);
            at += vs.haarWeak[s];
            double negPass = 0;
            HaarStageT st = tr.trainStage(p, neg, v, kinds, opt.haarHit, &negPass);
            haar.push_back(st);
            auto keep = [&](std::vector<Window>& set) {
                std::vector<Window> kept;
                for (const auto& w : set) {
                    HaarData d;
                    MakeHaar(w, d);
                    if (d.f != 0 && StageSum(st, d) - st.threshold >= 1) kept.push_back(w);
                }
                set.swap(kept);
            };
            size_t p0 = p.size(), v0 = v.size();
            keep(p);
            keep(v);
            keep(neg);
            std::fprintf(stderr,
                         "[%s] haar stage %zu (%d weak): mined %zu, scanned %zu windows (pass rate %.2e), neg pass %.4f, pos %zu->%zu, val %zu->%zu, %.0fs\n",
                         opt.view.c_str(), s, vs.haarWeak[s], more.size(), scanned,
                         rate, negPass, p0, p.size(), v0, v.size(),
                         Now() - t0);
        }
        for (size_t s = 2; s < haar.size(); ++s) haar[s].threshold += opt.haarRaise;
        const HaarCascade hc = ToHaar(haar);
        std::vector<uint8_t> bytes = WriteHaar(hc);
        std::fprintf(stderr, "[%s] haar table %zu bytes, library check mismatches: %d\n", opt.view.c_str(), bytes.size(),
                     CheckHaar(bytes, haar, checkSet));
        WriteFile(opt.out + "/" + vs.haarTable + ".bin", bytes);
        if (!vs.haarMirror.empty()) WriteFile(opt.out + "/" + vs.haarMirror + ".bin", WriteHaar(MirrorHaar(hc), true));
    }
    std::fprintf(stderr, "[%s] done in %.0fs\n", opt.view.c_str(), Now() - t0);
    return 0;
}
