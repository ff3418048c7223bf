// Trainer of the nose and mouth stump cascades: real AdaBoost over two- and three-
// rectangle Haar stumps (the feature cascades' fixed-point weights, thresholds and
// variance normalisation), on windows of the search images the mouth-and-nose search cuts
// (its own region rules and nearest-neighbour resize, from eye centres near the
// teacher's), positives at the teacher's nose or mouth, negatives from the same images
// away from it, bootstrapped stage by stage.
#include "train_stumps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "af_kit.h"
#include "cascade_writer.h"
#include "feature_cascade.h"
#include "ff_data.h"
#include "bootstrap.h"

namespace ffstump {
namespace {

constexpr int W0 = 18, H0 = 13;
constexpr int kEdges = 255;       // threshold candidates per feature
constexpr double kOne40 = 1099511627776.0;  // 2^40
constexpr double kMaxAlpha = 3.0;
constexpr int64_t kStageEps = 109951163;

const std::vector<int> kNoseWeak = {9, 13, 19, 25, 33, 40, 50, 60};     // 249
const std::vector<int> kNoseThree = {2, 3, 4, 5, 7, 8, 10, 11};         // 50
const std::vector<int> kMouthWeak = {10, 16, 25, 36, 50, 72, 95};       // 304
const std::vector<int> kMouthThree = {1, 2, 3, 4, 6, 8, 10};            // 34

inline int32_t RoundI(double v) { return (int32_t)(v + 0.5); }

struct Img {
    int w = 0, h = 0, stride = 0;
    std::vector<uint32_t> I, Q;
    float tx = 0, ty = 0, tw = 0;  // target centre and width
};

struct Factor {
    double f;
    int32_t q, ww, wh, o, ew, eh, w2, w3;
    int64_t A;
};
Factor MakeFactor(double f) {
    Factor c;
    c.f = f;
    c.q = (int32_t)(f * 1024);
    c.ww = RoundI(W0 * f);
    c.wh = RoundI(H0 * f);
    c.o = RoundI(f);
    c.ew = RoundI((W0 - 2) * f);
    c.eh = RoundI((H0 - 2) * f);
    c.A = (int64_t)c.ew * c.eh;
    const uint64_t A = c.A > 0 ? (uint64_t)c.A : 1;
    const uint64_t I = (1ull << 62) / A;
    c.w2 = (int32_t)((2 * I + (1ull << 41)) >> 42);
    c.w3 = (int32_t)((3 * I + (1ull << 41)) >> 42);
    return c;
}

struct Rect {
    int8_t weight;
    uint8_t x, y, w, h;
};
struct Feature {
    int nr = 2;
    Rect r[3]{};
};

struct Window {
    int32_t img, x, y, fi;
    int64_t n;  // the window's normaliser (2^20 = one standard deviation)
};

inline uint32_t Box(const Img& im, int32_t x, int32_t y, int32_t w, int32_t h) {
    const int s = im.stride;
    return im.I[y * s + x] - im.I[y * s + x + w] - im.I[(y + h) * s + x] + im.I[(y + h) * s + x + w];
}

// The feature's value at a window as the evaluator computes it.
int32_t Value(const Feature& ft, const Factor& fc, const Img& im, int32_t wx, int32_t wy) {
    int64_t others = 0;
    int32_t area0 = 0;
    uint32_t sums[3] = {0, 0, 0}, weights[3] = {0, 0, 0};
    for (int k = 0; k < ft.nr; ++k) {
        const Rect& rr = ft.r[k];
        const int32_t x = (rr.x * fc.q + 512) >> 10, y = (rr.y * fc.q + 512) >> 10;
        const int32_t w = (rr.w * fc.q + 512) >> 10, h = (rr.h * fc.q + 512) >> 10;
        sums[k] = Box(im, wx + x, wy + y, w, h);
        if (k == 0) area0 = w * h;
        else {
            weights[k] = (uint32_t)(rr.weight == 2 ? fc.w2 : fc.w3);
            others += (int64_t)w * h * (int32_t)weights[k];
        }
    }
    weights[0] = (uint32_t)(area0 > 0 ? (int32_t)(((int64_t)(area0 >> 1) - others) / area0) : 0);
    uint32_t v = sums[0] * weights[0] + sums[1] * weights[1];
    if (ft.nr == 3) v += sums[2] * weights[2];
    return (int32_t)v;
}

inline bool Below(int32_t value, int32_t thr, int64_t n) {
    const int32_t t = (int32_t)(uint32_t)(uint64_t)(((int64_t)thr * n) >> 31);
    return value < t;
}

// Normaliser of a window; false for a flat one.
bool Normaliser(const Img& im, const Factor& fc, int32_t x, int32_t y, int64_t* n) {
    const int s = im.stride;
    const int32_t a = (y + fc.o) * s + x + fc.o, b = a + fc.ew, c = a + fc.eh * s, d = c + fc.ew;
    const int64_t m = (int64_t)(uint32_t)(im.I[a] - im.I[b] - im.I[c] + im.I[d]);
    const int64_t q2 = (int64_t)(uint32_t)(im.Q[a] - im.Q[b] - im.Q[c] + im.Q[d]);
    const int64_t v = (q2 * fc.A - m * m) * 65536;
    if (v < 10000) return false;
    *n = ((int64_t)pmjb_afSqrt64((uint64_t)v) * 4096) / fc.A;
    return true;
}

struct Stump {
    Feature f;
    int32_t thr = 0;
    int64_t a0 = 0, a1 = 0;
};
struct Stage {
    std::vector<Stump> s;
    int64_t T = 0;
};

int64_t StageSum(const Stage& st, const std::vector<Factor>& fac, const Img& im, const Window& w) {
    int64_t sum = 0;
    for (const Stump& k : st.s)
        sum += Below(Value(k.f, fac[w.fi], im, w.x, w.y), k.thr, w.n) ? k.a0 : k.a1;
    return sum;
}
// -1 passes, else the failing stage (the evaluator's depth).
int Depth(const std::vector<Stage>& c, const std::vector<Factor>& fac, const Img& im, const Window& w) {
    for (size_t s = 0; s < c.size(); ++s)
        if (StageSum(c[s], fac, im, w) < c[s].T + kStageEps) return (int)s;
    return -1;
}

void Integrals(const ffp::Grey& g, Img* im) {
    im->w = g.w;
    im->h = g.h;
    im->stride = g.w + 1;
    im->I.assign((size_t)(g.w + 1) * (g.h + 1), 0);
    im->Q.assign(im->I.size(), 0);
    for (int y = 0; y < g.h; ++y) {
        uint32_t rs = 0, rq = 0;
        for (int x = 0; x < g.w; ++x) {
            const uint32_t v = g.at(x, y);
            rs += v;
            rq += v * v;
            im->I[(y + 1) * im->stride + x + 1] = im->I[y * im->stride + x + 1] + rs;
            im->Q[(y + 1) * im->stride + x + 1] = im->Q[y * im->stride + x + 1] + rq;
        }
    }
}

// Every window the scan evaluates on an image: factors 1.0, 1.3, ... up to the limit.
template <typename Fn>
void ForWindows(const Img& im, const std::vector<Factor>& fac, Fn fn) {
    const double L = (double)(std::min(im.w, im.h) - 1) / W0;
    {
        const int32_t rows0 = RoundI(((im.h - RoundI(H0 * 1.0)) - 2.0) * 0.5);
        const int32_t cols0 = RoundI(((im.w - RoundI(W0 * 1.0)) - 2.0) * 0.5);
        if (rows0 <= 0 || cols0 <= 0) return;
    }
    for (size_t fi = 0; fi < fac.size(); ++fi) {
        const Factor& fc = fac[fi];
        if (fc.f > L) break;
        const int32_t Q = (int32_t)((fc.f > 2.0 ? fc.f : 2.0) * 1024);
        const int32_t rows = (int32_t)((((int64_t)im.h - fc.wh) * 1024 - (Q >> 1)) / Q);
        const int32_t cols = (int32_t)((((int64_t)im.w - fc.ww) * 1024 - (Q >> 1)) / Q);
        if (rows <= 0 || cols <= 0) continue;
        if (fc.A <= 0 || fc.A * 65025 >= (int64_t)1 << 32) break;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; ++c) fn((int)fi, (512 + c * Q) >> 10, (512 + r * Q) >> 10);
    }
}

struct Data {
    std::vector<Img> imgs;
    std::vector<Window> pos, neg;
};

void Collect(const StumpOptions& opt, const std::vector<ffd::FaceRef>& faces, bool augment, uint32_t seed,
             const std::vector<Factor>& fac, Data* d) {
    std::mt19937 rng(seed);
    struct Job {
        size_t face;
        bool mirror, jitter;
        uint32_t seed;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < faces.size(); ++i)
        for (int m = 0; m < 2; ++m)
            for (int j = 0; j < (augment ? 2 : 1); ++j) jobs.push_back(Job{i, m == 1, j == 1, (uint32_t)rng()});
    std::vector<Img> out(jobs.size());
    std::vector<char> ok(jobs.size(), 0);
    ffp::ParallelFor((long)jobs.size(), [&](long k) {
        const Job& jb = jobs[k];
        ffd::FaceView fv;
        if (!ffd::LoadFace(opt.lfw, faces[jb.face], jb.mirror, &fv)) return;
        std::mt19937 r(jb.seed);
        const __tag_rect box = jb.jitter ? ffd::Jitter(fv.box, fv.photo.w, fv.photo.h, 0.05, 0.06, r) : fv.box;
        ffp::Grey crop;
        float scale = 1;
        if (!ffp::CutCrop(fv.photo, box, &crop, &scale)) return;
        // Eye centres as the locator gives them: from the locator itself with the given
        // eye table, else the teacher's, moved a little.
        std::normal_distribution<double> g(0.0, jb.jitter ? 0.04 * fv.iod : 0.0);
        __tag_point e[2];
        for (int i = 0; i < 2; ++i) {
            const double jx = jb.jitter ? g(r) : 0.0, jy = jb.jitter ? g(r) : 0.0;
            e[i] = __tag_point{(int32_t)std::lround((fv.eye[i].x - box.left) / scale + jx),
                               (int32_t)std::lround((fv.eye[i].y - box.top) / scale + jy)};
        }
        if (!opt.eyeTable.empty()) {
            ffp::Tables t;
            t.eye = {opt.eyeTable.data(), (uint32_t)opt.eyeTable.size()};
            const ffp::StageResult sr = ffp::RunFirstStage(fv.photo, box, t);
            if (sr.rc != 0) return;
            for (int i = 0; i < 2; ++i)
                e[i] = __tag_point{(int32_t)std::lround((sr.eyeSeed[i].x - box.left) / scale),
                                   (int32_t)std::lround((sr.eyeSeed[i].y - box.top) / scale)};
        }
        ffp::SearchImage si;
        const bool cut = opt.mouth ? ffp::CutMouthImage(crop, e[0], e[1], &si) : ffp::CutNoseImage(crop, e[0], e[1], &si);
        if (!cut) return;
        Img im;
        Integrals(si.img, &im);
        const ffd::Pt t = opt.mouth ? fv.mouth : fv.nose;
        const double ts = opt.targetScale > 0 ? opt.targetScale : (opt.mouth ? 1.15 : 1.3);
        im.tw = (float)(ts * (opt.mouth ? fv.mouthWidth : fv.noseWidth) / scale / si.k);
        im.tx = (float)(((t.x - box.left) / scale - si.left) / si.k + opt.targetDx * im.tw);
        im.ty = (float)(((t.y - box.top) / scale - si.top) / si.k + opt.targetDy * im.tw);
        out[k] = std::move(im);
        ok[k] = 1;
    });
    for (size_t k = 0; k < jobs.size(); ++k)
        if (ok[k]) d->imgs.push_back(std::move(out[k]));
    const double lr = std::log(1.3);
    for (size_t i = 0; i < d->imgs.size(); ++i) {
        const Img& im = d->imgs[i];
        ForWindows(im, fac, [&](int fi, int32_t x, int32_t y) {
            const Factor& fc = fac[fi];
            int64_t n;
            if (!Normaliser(im, fc, x, y, &n)) return;
            const double cx = x + fc.ww / 2.0 + 0.5, cy = y + fc.wh / 2.0 + 0.5;
            const double dx = cx - im.tx, dy = cy - im.ty;
            const double ls = std::log(fc.ww / std::max(1.0f, im.tw)) / lr;
            const double tol = std::max(1.0, 0.08 * fc.ww);
            const Window w{(int32_t)i, x, y, fi, n};
            if (std::fabs(dx) <= tol && std::fabs(dy) <= tol && std::fabs(ls) <= 0.6) d->pos.push_back(w);
            else if (std::hypot(dx, dy) > 0.25 * fc.ww || std::fabs(ls) > 1.6) d->neg.push_back(w);
        });
    }
}

Feature RandomFeature(std::mt19937& rng, bool three) {
    auto U = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Feature f;
    if (three) {
        const int w = 2 * U(1, W0 / 2), h = 2 * U(1, H0 / 2);
        const int x = U(0, W0 - w), y = U(0, H0 - h);
        f.nr = 3;
        f.r[0] = Rect{-1, (uint8_t)x, (uint8_t)y, (uint8_t)w, (uint8_t)h};
        if (U(0, 1)) {
            f.r[1] = Rect{2, (uint8_t)x, (uint8_t)y, (uint8_t)(w / 2), (uint8_t)(h / 2)};
            f.r[2] = Rect{2, (uint8_t)(x + w / 2), (uint8_t)(y + h / 2), (uint8_t)(w / 2), (uint8_t)(h / 2)};
        } else {
            f.r[1] = Rect{2, (uint8_t)(x + w / 2), (uint8_t)y, (uint8_t)(w / 2), (uint8_t)(h / 2)};
            f.r[2] = Rect{2, (uint8_t)x, (uint8_t)(y + h / 2), (uint8_t)(w / 2), (uint8_t)(h / 2)};
        }
        return f;
    }
    f.nr = 2;
    switch (U(0, 3)) {
        case 0: {  // halves side by side
            const int w = 2 * U(1, W0 / 2), h = U(1, H0), x = U(0, W0 - w), y = U(0, H0 - h);
            f.r[0] = Rect{-1, (uint8_t)x, (uint8_t)y, (uint8_t)w, (uint8_t)h};
            f.r[1] = Rect{2, (uint8_t)(x + w / 2), (uint8_t)y, (uint8_t)(w / 2), (uint8_t)h};
            break;
        }
        case 1: {  // halves stacked
            const int w = U(1, W0), h = 2 * U(1, H0 / 2), x = U(0, W0 - w), y = U(0, H0 - h);
            f.r[0] = Rect{-1, (uint8_t)x, (uint8_t)y, (uint8_t)w, (uint8_t)h};
            f.r[1] = Rect{2, (uint8_t)x, (uint8_t)(y + h / 2), (uint8_t)w, (uint8_t)(h / 2)};
            break;
        }
        case 2: {  // middle third of a row
            const int w = 3 * U(1, W0 / 3), h = U(1, H0), x = U(0, W0 - w), y = U(0, H0 - h);
            f.r[0] = Rect{-1, (uint8_t)x, (uint8_t)y, (uint8_t)w, (uint8_t)h};
            f.r[1] = Rect{3, (uint8_t)(x + w / 3), (uint8_t)y, (uint8_t)(w / 3), (uint8_t)h};
            break;
        }
        default: {  // middle third of a column
            const int w = U(1, W0), h = 3 * U(1, H0 / 3), x = U(0, W0 - w), y = U(0, H0 - h);
            f.r[0] = Rect{-1, (uint8_t)x, (uint8_t)y, (uint8_t)w, (uint8_t)h};
            f.r[1] = Rect{3, (uint8_t)x, (uint8_t)(y + h / 3), (uint8_t)w, (uint8_t)(h / 3)};
            break;
        }
    }
    return f;
}

facefeature::StumpStage ToStored(const Stage& st) {
    facefeature::StumpStage o;
    o.threshold = st.T;
    for (const Stump& k : st.s) {
        facefeature::Stump s;
        s.alpha0 = k.a0;
        s.alpha1 = k.a1;
        s.threshold = k.thr;
        for (int i = 0; i < k.f.nr; ++i)
            s.rects.push_back(facefeature::StumpRect{k.f.r[i].weight, k.f.r[i].x, k.f.r[i].y, k.f.r[i].w, k.f.r[i].h});
        o.stumps.push_back(s);
    }
    return o;
}

}  // namespace

int TrainStumps(const StumpOptions& opt, std::vector<uint8_t>* table) {
    const char* name = opt.mouth ? "mouth" : "nose";
    const std::vector<int>& weak = opt.mouth ? kMouthWeak : kNoseWeak;
    const std::vector<int>& three = opt.mouth ? kMouthThree : kNoseThree;
    std::vector<Factor> fac;
    for (double f = 1.0; f < 40.0; f *= 1.3) fac.push_back(MakeFactor(f));
    const auto labels = train::LoadLabels(opt.labels);
    Data tr, va;
    Collect(opt, ffd::FacesOfSplit(labels, 0), true, opt.seed, fac, &tr);
    Collect(opt, ffd::FacesOfSplit(labels, 1), false, opt.seed + 1, fac, &va);
    std::printf("%s: training images %zu (positive windows %zu, negative pool %zu), validation images %zu (positives %zu)\n",
                name, tr.imgs.size(), tr.pos.size(), tr.neg.size(), va.imgs.size(), va.pos.size());
    std::fflush(stdout);
    std::mt19937 rng(opt.seed + 7);
    std::vector<Stage> cascade;
    std::vector<Window> tpos = tr.pos, vpos = va.pos;
    std::shuffle(tr.neg.begin(), tr.neg.end(), rng);
    size_t negCursor = 0;
    for (size_t s = 0; s < weak.size(); ++s) {
        std::vector<Window> P, N;
        const long tested = ffp::StageSamples(
            tpos, tr.neg, negCursor, opt.maxPos, opt.maxNeg, rng,
            [&](const Window& w) { return Depth(cascade, fac, tr.imgs[w.img], w) < 0; }, &P, &N);
        std::printf("%s stage %zu: positives %zu, negatives %zu (from %ld tested windows, false-positive rate %.2e)\n", name, s,
                    P.size(), N.size(), tested, tested ? (double)N.size() / tested : 0.0);
        std::fflush(stdout);
        ffp::StageSet<Window> set = ffp::MakeStageSet(P, N, tr.neg[0]);
        const std::vector<Window>& all = set.all;
        const std::vector<double>& y = set.y;
        std::vector<double>& wt = set.wt;
        const size_t n = all.size();
        // Candidates: threshold edges from the ratio value / normaliser, and each
        // sample's bin (number of edges its exact decision puts it at or above).
        const int nf = opt.features;
        std::mt19937 frng(opt.seed * 31 + (uint32_t)s);
        std::vector<Feature> cand(nf);
        for (int f = 0; f < nf; ++f) cand[f] = RandomFeature(frng, f % 5 == 4);
        std::vector<int32_t> edges((size_t)nf * kEdges);
        std::vector<uint8_t> bins((size_t)nf * n);
        ffp::ParallelFor(nf, [&](long f) {
            std::vector<int32_t> val(n);
            std::vector<double> ratio(n);
            for (size_t i = 0; i < n; ++i) {
                const Window& w = all[i];
                val[i] = Value(cand[f], fac[w.fi], tr.imgs[w.img], w.x, w.y);
                ratio[i] = (double)val[i] / (double)w.n * 2147483648.0;
            }
            std::vector<double> srt = ratio;
            std::sort(srt.begin(), srt.end());
            int32_t* e = &edges[(size_t)f * kEdges];
            for (int k = 0; k < kEdges; ++k) {
                const double v = srt[(size_t)((k + 1) * (double)(n - 1) / (kEdges + 1))];
                e[k] = (int32_t)std::max(-2147483647.0, std::min(2147483647.0, std::ceil(v)));
            }
            std::sort(e, e + kEdges);
            uint8_t* b = &bins[(size_t)f * n];
            for (size_t i = 0; i < n; ++i) {
                // bin = count of edges t with value >= (t * n) >> 31 (not below): monotone in t.
                int lo = 0, hi = kEdges;  // first edge index where Below is true
                while (lo < hi) {
                    const int mid = (lo + hi) / 2;
                    if (Below(val[i], e[mid], all[i].n)) hi = mid;
                    else lo = mid + 1;
                }
                b[i] = (uint8_t)lo;
            }
        });
        Stage st;
        int threeLeft = three[s], twoLeft = weak[s] - three[s];
        for (int r = 0; r < weak[s]; ++r) {
            struct Best {
                double z = 1e30;
                int edge = 0;
            };
            std::vector<Best> best(nf);
            ffp::ParallelFor(nf, [&](long f) {
                const bool is3 = cand[f].nr == 3;
                if ((is3 && threeLeft == 0) || (!is3 && twoLeft == 0)) return;
                double wp[kEdges + 1] = {}, wn[kEdges + 1] = {};
                const uint8_t* b = &bins[(size_t)f * n];
                for (size_t i = 0; i < n; ++i) (y[i] > 0 ? wp : wn)[b[i]] += wt[i];
                // Edge k as threshold: samples with bin <= k are below it.
                double pl = 0, nl = 0, pt = 0, nt = 0;
                for (int k = 0; k <= kEdges; ++k) pt += wp[k], nt += wn[k];
                for (int k = 0; k < kEdges; ++k) {
                    pl += wp[k];
                    nl += wn[k];
                    const double z = std::sqrt(pl * nl) + std::sqrt((pt - pl) * (nt - nl));
                    if (z < best[f].z) best[f] = Best{z, k};
                }
            });
            long bf = -1;
            for (int f = 0; f < nf; ++f)
                if (best[f].z < 1e29 && (bf < 0 || best[f].z < best[bf].z)) bf = f;
            Stump k;
            k.f = cand[bf];
            k.thr = edges[(size_t)bf * kEdges + best[bf].edge];
            double pl = 0, nl = 0, pr = 0, nr = 0;
            std::vector<char> below(n);
            for (size_t i = 0; i < n; ++i) {
                const Window& w = all[i];
                below[i] = Below(Value(k.f, fac[w.fi], tr.imgs[w.img], w.x, w.y), k.thr, w.n);
                (below[i] ? (y[i] > 0 ? pl : nl) : (y[i] > 0 ? pr : nr)) += wt[i];
            }
            const double eps = 1.0 / (2.0 * n);
            const double h0 = std::max(-kMaxAlpha, std::min(kMaxAlpha, 0.5 * std::log((pl + eps) / (nl + eps))));
            const double h1 = std::max(-kMaxAlpha, std::min(kMaxAlpha, 0.5 * std::log((pr + eps) / (nr + eps))));
            k.a0 = (int64_t)std::llround(h0 * kOne40);
            k.a1 = (int64_t)std::llround(h1 * kOne40);
            double tot = 0;
            for (size_t i = 0; i < n; ++i) {
                wt[i] *= std::exp(-y[i] * (double)(below[i] ? k.a0 : k.a1) / kOne40);
                tot += wt[i];
            }
            for (double& v : wt) v /= tot;
            if (k.f.nr == 3) --threeLeft;
            else --twoLeft;
            st.s.push_back(k);
        }
        {
            std::vector<char> keep(vpos.size());
            ffp::ParallelFor((long)vpos.size(), [&](long i) { keep[i] = Depth(cascade, fac, va.imgs[vpos[i].img], vpos[i]) < 0; });
            std::vector<Window> kept;
            for (size_t i = 0; i < vpos.size(); ++i)
                if (keep[i]) kept.push_back(vpos[i]);
            vpos.swap(kept);
            std::vector<int64_t> sums(vpos.size());
            ffp::ParallelFor((long)vpos.size(), [&](long i) { sums[i] = StageSum(st, fac, va.imgs[vpos[i].img], vpos[i]); });
            std::sort(sums.begin(), sums.end());
            st.T = sums.empty() ? 0 : sums[(size_t)std::floor((1.0 - opt.hitRate) * sums.size())] - kStageEps;
            long negPass = 0, posPass = 0;
            for (const Window& w2 : N) negPass += StageSum(st, fac, tr.imgs[w2.img], w2) >= st.T + kStageEps;
            for (const Window& w2 : P) posPass += StageSum(st, fac, tr.imgs[w2.img], w2) >= st.T + kStageEps;
            std::printf("%s stage %zu: %zu stumps, threshold %.4f, training hit %.4f, training negatives passing %.4f\n", name, s,
                        st.s.size(), st.T / kOne40, (double)posPass / std::max<size_t>(1, P.size()),
                        (double)negPass / std::max<size_t>(1, N.size()));
            std::fflush(stdout);
        }
        cascade.push_back(std::move(st));
    }
    std::vector<facefeature::StumpStage> stored;
    for (const Stage& st : cascade) stored.push_back(ToStored(st));
    *table = facefeature::WriteStumpTable(W0, H0, stored);
    // Load it back through the library and compare every window's depth on the
    // validation images with the trainer's.
    pmjb_HidHaarClassifierCascade* c = pmjb_LoadHidCascade(nullptr, table->data(), (uint32_t)table->size());
    if (!c) {
        std::printf("%s: the written table does not load\n", name);
        return 1;
    }
    long windows = 0, mismatches = 0, passing = 0;
    for (const Img& im : va.imgs) {
        JESTINE_ecl_afImage* g = JESTINE_ecl_afCreateImage(nullptr, im.w, im.h, AF_DEPTH_8U, 1);
        JESTINE_ecl_afImage* sum = JESTINE_ecl_afCreateImage(nullptr, im.w + 1, im.h + 1, AF_DEPTH_32S, 1);
        JESTINE_ecl_afImage* sq = JESTINE_ecl_afCreateImage(nullptr, im.w + 1, im.h + 1, AF_DEPTH_32S, 1);
        for (int yy = 0; yy < im.h; ++yy)
            for (int xx = 0; xx < im.w; ++xx) {
                const int s2 = im.stride;
                afRow(g, yy)[xx] = (uint8_t)(im.I[(yy + 1) * s2 + xx + 1] - im.I[yy * s2 + xx + 1] - im.I[(yy + 1) * s2 + xx] +
                                            im.I[yy * s2 + xx]);
            }
        JESTINE_ecl_afIntegral(g, sum, sq);
        const JESTINE_ecl_afMat sm = JESTINE_ecl_afGetMat(sum), qm = JESTINE_ecl_afGetMat(sq);
        int lastF = -1;
        ForWindows(im, fac, [&](int fi, int32_t x, int32_t y) {
            if (fi != lastF) {
                pmjb_afSetImagesForHaarClassifierCascade(c, &sm, &qm, 0, fac[fi].f);
                lastF = fi;
            }
            const int32_t lib = pmjb_EvalWindow(c, x, y, 0, c->stageCount, nullptr);
            int64_t nrm;
            const Window w{0, x, y, fi, 0};
            int32_t mine;
            if (!Normaliser(im, fac[fi], x, y, &nrm)) mine = 1;
            else {
                Window w2 = w;
                w2.n = nrm;
                mine = Depth(cascade, fac, im, w2);
            }
            ++windows;
            passing += lib < 0;
            mismatches += lib != mine;
        });
        JESTINE_ecl_afReleaseImage(nullptr, &g);
        JESTINE_ecl_afReleaseImage(nullptr, &sum);
        JESTINE_ecl_afReleaseImage(nullptr, &sq);
    }
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
    std::printf("%s: table %zu bytes; loaded back and evaluated on %ld validation windows (%ld passing): %ld mismatches\n", name,
                table->size(), windows, passing, mismatches);
    return mismatches == 0 ? 0 : 1;
}

}  // namespace ffstump
