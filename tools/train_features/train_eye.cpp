// Trainer of the eye locator's open-eye cascade: real AdaBoost over lookup-table Haar
// features (48 bins, the locator's bin mapping), on windows of the locator's own 68 x 68
// region copies, positives centred on the teacher's eye centres, negatives from the same
// regions away from the eye, bootstrapped stage by stage through the cascade so far.
#include "train_eye.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>

#include "cascade_writer.h"
#include "eye_locator.h"
#include "feature_cascade.h"
#include "ff_data.h"
#include "bootstrap.h"

namespace ffe {
namespace {

constexpr int kW = 68, kStep = 69;  // work image side and its integral's row step
constexpr int kBins = 48;
constexpr int kStages = 8;
constexpr int kWeak[kStages] = {5, 10, 20, 30, 40, 50, 60, 70};
constexpr int kKind4Quota[kStages] = {0, 1, 1, 1, 1, 1, 1, 1};
constexpr double kLutOne = 4194304.0;  // 2^22: lookup entries in this fixed point
constexpr double kMaxH = 3.0;

struct EyeImage {
    std::vector<uint32_t> I, Q;  // integrals (kW + 1)^2
    float ex = 0, ey = 0;        // eye centre in crop coordinates
    int region = 0;              // 0 first region, 1 second (mirrored)
    int32_t x0 = 0, y0 = 0, sw = 0, sh = 0;  // region origin and 16.16 steps of the mapping back
};

struct Scale {
    double s;
    int32_t q, qstep, ww, wh, r, ex, ey;
    int64_t area;
};

std::vector<Scale> Scales() {
    double sk = 1.520875;
    int64_t areas[3];
    for (int k = 0; k < 3; ++k, sk *= 1.15) areas[2 - k] = (int64_t)(int32_t)(18 * sk + 0.5) * (int32_t)(18 * sk + 0.5);
    double s = 1.520875;
    for (int k = 1; k < 3; ++k) s *= 1.15;
    std::vector<Scale> out;
    while (s > 1.520775 && out.size() < 3) {
        Scale c;
        c.s = s;
        c.q = (int32_t)(s * 1024);
        c.qstep = (int32_t)((s > 2.0 ? s : 2.0) * 1024);
        c.ww = c.wh = (int32_t)(20 * s + 0.5);
        c.r = (int32_t)(s + 0.5);
        c.ex = c.ey = (int32_t)(18 * s + 0.5) + c.r;
        c.area = areas[out.size()];
        out.push_back(c);
        s *= 0.8695652173913044;
    }
    return out;
}

inline int32_t Rq(int32_t v, int32_t q) { return (v * q + 512) >> 10; }
inline int32_t Hq(int32_t v, int32_t q) { return (Rq(v, q) + 1) >> 1; }
inline int32_t Tq(int32_t v, int32_t q) { return (Rq(v, q) * 1365 + 2048) >> 12; }

struct Feature {
    int kind = 0;
    uint8_t a[4]{}, b[4]{}, c[4]{};
};

// Offsets (origin, cell width, cell height in rows) and extents at scale q.
void Offsets(const Feature& f, int32_t q, int32_t o[3], int32_t* extX, int32_t* extY) {
    const int32_t ox = Rq(f.a[0], q), oy = Rq(f.a[1], q);
    int32_t cw = 0, ch = 0, w = 0, h = 0;
    switch (f.kind) {
        case 0: cw = Hq(f.a[2], q); ch = Rq(f.a[3], q); w = 2 * cw; h = ch; break;
        case 1: cw = Rq(f.b[2], q); ch = Hq(f.a[3], q); w = cw; h = 2 * ch; break;
        case 2: cw = Tq(f.a[2], q); ch = Rq(f.a[3], q); w = 3 * cw; h = ch; break;
        case 3: cw = Rq(f.b[2], q); ch = Tq(f.a[3], q); w = cw; h = 3 * ch; break;
        default: cw = Hq(f.a[2], q); ch = Hq(f.a[3], q); w = 2 * cw; h = 2 * ch; break;
    }
    o[0] = oy * kStep + ox;
    o[1] = cw;
    o[2] = ch * kStep;
    *extX = ox + w;
    *extY = oy + h;
}

inline uint32_t Cell(const uint32_t* I, int32_t p, int32_t dx, int32_t dy) {
    return I[p] - I[p + dx] - I[p + dy] + I[p + dx + dy];
}
inline int32_t Value(int kind, const uint32_t* I, int32_t p, const int32_t* o) {
    const int32_t b = p + o[0], dx = o[1], dy = o[2];
    uint32_t v;
    switch (kind) {
        case 0: v = Cell(I, b, dx, dy) - Cell(I, b + dx, dx, dy); break;
        case 1: v = Cell(I, b, dx, dy) - Cell(I, b + dy, dx, dy); break;
        case 2: v = 3u * Cell(I, b + dx, dx, dy) - Cell(I, b, 3 * dx, dy); break;
        case 3: v = 3u * Cell(I, b + dy, dx, dy) - Cell(I, b, dx, 3 * dy); break;
        default:
            v = Cell(I, b, dx, dy) + Cell(I, b + dx + dy, dx, dy) - Cell(I, b + dx, dx, dy) - Cell(I, b + dy, dx, dy);
            break;
    }
    return (int32_t)v;
}
inline int Bin(int32_t v, int32_t norm, int32_t bias, int32_t d) {
    const int32_t t = (int32_t)((uint32_t)v * (uint32_t)norm + (uint32_t)bias) >> 14;
    int32_t bin = (int32_t)((uint32_t)t * (uint32_t)d + 1048576u) >> 21;
    return bin < 0 ? 0 : bin > kBins - 1 ? kBins - 1 : bin;
}

struct Window {
    int32_t img, x, y, si, norm;
};

struct Weak {
    Feature f;
    int32_t bias = 0, d = 1;  // bias = 8192 - c
    int32_t lut[kBins]{};
    int32_t off[3][3]{};      // per scale
    int32_t ext[3][2]{};
};
struct Stage {
    std::vector<Weak> weak;
    int32_t T = 0;
};

void Prepare(Weak& w, const std::vector<Scale>& sc) {
    for (size_t k = 0; k < sc.size(); ++k) Offsets(w.f, sc[k].q, w.off[k], &w.ext[k][0], &w.ext[k][1]);
}

int32_t StageSum(const Stage& st, const EyeImage& im, const Window& w) {
    uint32_t sum = 0;
    const int32_t p = w.y * kStep + w.x;
    for (const Weak& k : st.weak)
        sum += (uint32_t)k.lut[Bin(Value(k.f.kind, im.I.data(), p, k.off[w.si]), w.norm, k.bias, k.d)];
    return (int32_t)sum;
}

// -1 when the window passes every stage, else the failing stage.
int Depth(const std::vector<Stage>& c, const EyeImage& im, const Window& w) {
    for (size_t s = 0; s < c.size(); ++s)
        if (StageSum(c[s], im, w) < c[s].T) return (int)s;
    return -1;
}

// Norm of a window as the scan computes it; false for a flat window.
bool Norm(const EyeImage& im, const Scale& sc, int32_t x, int32_t y, int32_t* norm) {
    const int32_t p = y * kStep + x;
    auto box = [&](const std::vector<uint32_t>& I) {
        return (int64_t)(uint32_t)(I[p + sc.r * kStep + sc.r] - I[p + sc.r * kStep + sc.ex] - I[p + sc.ey * kStep + sc.r] +
                                   I[p + sc.ey * kStep + sc.ex]);
    };
    const int64_t s = box(im.I), q = box(im.Q);
    const int64_t var = sc.area * q - s * s;
    if (var <= 0) return false;
    *norm = (int32_t)((1ll << 28) / (int64_t)pmjb_afSqrt64((uint64_t)var));
    return true;
}

void Integrals(const ffp::Grey& g, EyeImage* im) {
    im->I.assign(kStep * kStep, 0);
    im->Q.assign(kStep * kStep, 0);
    for (int y = 0; y < kW; ++y) {
        uint32_t rs = 0, rq = 0;
        for (int x = 0; x < kW; ++x) {
            const uint32_t v = g.at(x, y);
            rs += v;
            rq += v * v;
            im->I[(y + 1) * kStep + x + 1] = im->I[y * kStep + x + 1] + rs;
            im->Q[(y + 1) * kStep + x + 1] = im->Q[y * kStep + x + 1] + rq;
        }
    }
}

// Centre of a window as the locator maps a hit back into the crop, and the crop pixels
// per work pixel.
inline void WindowCentre(const EyeImage& im, const Scale& sc, int32_t x, int32_t y, double* cx, double* cy) {
    const int64_t wx = im.region == 0 ? x + 2 : 68 - (x + 2) - sc.ww;
    const int32_t X = im.x0 + (int32_t)((im.sw * wx) >> 16), Y = im.y0 + (int32_t)(((int64_t)im.sh * (y + 1)) >> 16);
    const int32_t W = (int32_t)(((int64_t)im.sw * sc.ww) >> 16), H = (int32_t)(((int64_t)im.sh * sc.wh) >> 16);
    *cx = X + (W >> 1);
    *cy = Y + (H >> 1);
}

struct Data {
    std::vector<EyeImage> imgs;
    std::vector<Window> pos, neg;  // all positive windows; the negative pool
};

void Collect(const std::string& lfw, const std::vector<ffd::FaceRef>& faces, bool augment, uint32_t seed,
             const std::vector<Scale>& sc, double posR, double negR, double tdx, double tdy, Data* d) {
    std::mt19937 rng(seed);
    struct Job {
        size_t face;
        bool mirror;
        bool jitter;
        uint32_t seed;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i < faces.size(); ++i)
        for (int m = 0; m < 2; ++m)
            for (int j = 0; j < (augment ? 2 : 1); ++j) jobs.push_back(Job{i, m == 1, j == 1, (uint32_t)rng()});
    std::vector<std::vector<EyeImage>> out(jobs.size());
    ffp::ParallelFor((long)jobs.size(), [&](long k) {
        const Job& jb = jobs[k];
        ffd::FaceView fv;
        if (!ffd::LoadFace(lfw, faces[jb.face], jb.mirror, &fv)) return;
        std::mt19937 r(jb.seed);
        const __tag_rect box = jb.jitter ? ffd::Jitter(fv.box, fv.photo.w, fv.photo.h, 0.06, 0.08, r) : fv.box;
        ffp::Grey crop;
        float scale = 1;
        if (!ffp::CutCrop(fv.photo, box, &crop, &scale)) return;
        ffp::EyeRegions er;
        ffp::CutEyeRegions(crop, &er);
        for (int e = 0; e < 2; ++e) {
            EyeImage im;
            im.ex = (float)((fv.eye[e].x + tdx * fv.iod - box.left) / scale);
            im.ey = (float)((fv.eye[e].y + tdy * fv.iod - box.top) / scale);
            im.region = e;
            im.x0 = er.x0[e];
            im.y0 = er.y0[e];
            im.sw = (int32_t)(((int64_t)er.w * 65536) / 68);
            im.sh = (int32_t)(((int64_t)er.h * 65536) / 68);
            Integrals(er.img[e], &im);
            out[k].push_back(std::move(im));
        }
    });
    for (auto& v : out)
        for (auto& im : v) d->imgs.push_back(std::move(im));
    for (size_t i = 0; i < d->imgs.size(); ++i) {
        const EyeImage& im = d->imgs[i];
        for (size_t si = 0; si < sc.size(); ++si) {
            const Scale& s = sc[si];
            const int32_t nx = ((kW - s.ww) * 1024 - s.qstep / 2) / s.qstep;
            const int32_t ny = ((kW - s.wh) * 1024 - s.qstep / 2) / s.qstep;
            for (int32_t j = 0; j < ny; ++j)
                for (int32_t i2 = 0; i2 < nx; ++i2) {
                    const int32_t x = (512 + i2 * s.qstep) >> 10, y = (512 + j * s.qstep) >> 10;
                    int32_t norm;
                    if (!Norm(im, s, x, y, &norm)) continue;
                    double cx, cy;
                    WindowCentre(im, s, x, y, &cx, &cy);
                    const double dx = (cx - im.ex) * 65536.0 / im.sw, dy = (cy - im.ey) * 65536.0 / im.sh;
                    const Window w{(int32_t)i, x, y, (int32_t)si, norm};
                    if (std::fabs(dx) <= posR && std::fabs(dy) <= posR) d->pos.push_back(w);
                    else if (dx * dx + dy * dy > negR * negR) d->neg.push_back(w);
                }
        }
    }
}

Feature RandomFeature(std::mt19937& rng, int kind) {
    auto U = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Feature f;
    f.kind = kind;
    int w, h;
    switch (kind) {
        case 0: w = 2 * U(1, 10); h = U(1, 20); break;
        case 1: w = U(1, 20); h = 2 * U(1, 10); break;
        case 2: w = 3 * U(1, 6); h = U(1, 20); break;
        case 3: w = U(1, 20); h = 3 * U(1, 6); break;
        default: w = 2 * U(1, 10); h = 2 * U(1, 10); break;
    }
    const int x = U(0, 20 - w), y = U(0, 20 - h);
    f.a[0] = (uint8_t)x; f.a[1] = (uint8_t)y; f.a[2] = (uint8_t)w; f.a[3] = (uint8_t)h;
    switch (kind) {
        case 0: f.b[0] = x; f.b[1] = y; f.b[2] = w / 2; f.b[3] = h; break;
        case 1: f.b[0] = x; f.b[1] = y; f.b[2] = w; f.b[3] = h / 2; break;
        case 2: f.b[0] = x + w / 3; f.b[1] = y; f.b[2] = w / 3; f.b[3] = h; break;
        case 3: f.b[0] = x; f.b[1] = y + h / 3; f.b[2] = w; f.b[3] = h / 3; break;
        default:
            f.b[0] = x; f.b[1] = y; f.b[2] = w / 2; f.b[3] = h / 2;
            f.c[0] = x + w / 2; f.c[1] = y + h / 2; f.c[2] = w / 2; f.c[3] = h / 2;
            break;
    }
    return f;
}

// The locator's scan of one work image (without grouping), as raw hits.
std::vector<JESTINE_ecl_Hit> ReplicaScan(const std::vector<Stage>& c, const EyeImage& im, const std::vector<Scale>& sc) {
    std::vector<JESTINE_ecl_Hit> hits;
    for (size_t si = 0; si < sc.size(); ++si) {
        const Scale& s = sc[si];
        int32_t extX = 0, extY = 0;
        for (const Stage& st : c)
            for (const Weak& w : st.weak) {
                extX = std::max(extX, w.ext[si][0]);
                extY = std::max(extY, w.ext[si][1]);
            }
        const int32_t nx = ((kW - s.ww) * 1024 - s.qstep / 2) / s.qstep;
        const int32_t ny = ((kW - s.wh) * 1024 - s.qstep / 2) / s.qstep;
        if (nx <= 0 || ny <= 0) continue;
        const int32_t reachX = extX > s.ww ? std::max(extX, s.ex) : std::max(s.ww, s.ex);
        const int32_t reachY = extY > s.wh ? std::max(extY, s.ey) : std::max(s.wh, s.ey);
        for (int32_t j = 0; j < ny; ++j) {
            const int32_t y = (512 + j * s.qstep) >> 10;
            if (y + reachY > kW) break;
            int32_t i = 0;
            while (i < nx) {
                const int32_t x = (512 + i * s.qstep) >> 10;
                if (x + reachX > kW) break;
                int32_t norm;
                if (!Norm(im, s, x, y, &norm)) {
                    i += 2;
                    continue;
                }
                const Window w{0, x, y, (int32_t)si, norm};
                int32_t conf = 0, failed = -1;
                for (size_t st = 0; st < c.size(); ++st) {
                    const int32_t sum = StageSum(c[st], im, w);
                    if (sum <= (int32_t)((uint32_t)c[st].T - 1u)) {
                        failed = (int)st;
                        break;
                    }
                    conf += (int32_t)(((int64_t)sum - (int32_t)((uint32_t)c[st].T - 1u)) >> 10);
                }
                if (failed == 0) i += 2;
                else if (failed > 0) i += 1;
                else {
                    hits.push_back(JESTINE_ecl_Hit{x, y, s.ww, s.wh, 0, conf});
                    i += 2;
                }
            }
        }
    }
    return hits;
}

facefeature::LutHaarStage ToStored(const Stage& st) {
    facefeature::LutHaarStage o;
    o.threshold = st.T;
    for (const Weak& w : st.weak) {
        facefeature::LutHaarClassifier c;
        c.kind = w.f.kind;
        std::copy(w.f.a, w.f.a + 4, c.a.begin());
        std::copy(w.f.b, w.f.b + 4, c.b.begin());
        std::copy(w.f.c, w.f.c + 4, c.c.begin());
        std::copy(w.lut, w.lut + kBins, c.lut.begin());
        c.offset = (int32_t)(8192u - (uint32_t)w.bias);
        c.binScale = w.d;
        o.classifiers.push_back(c);
    }
    return o;
}

}  // namespace

int TrainEye(const EyeOptions& opt, std::vector<uint8_t>* table) {
    const std::vector<Scale> sc = Scales();
    const auto labels = train::LoadLabels(opt.labels);
    Data tr, va;
    Collect(opt.lfw, ffd::FacesOfSplit(labels, 0), true, opt.seed, sc, opt.posRadius, opt.negRadius, opt.targetDx, opt.targetDy, &tr);
    Collect(opt.lfw, ffd::FacesOfSplit(labels, 1), false, opt.seed + 1, sc, opt.posRadius, opt.negRadius, opt.targetDx, opt.targetDy, &va);
    std::printf("eye: training images %zu (positive windows %zu, negative pool %zu), validation images %zu (positives %zu)\n",
                tr.imgs.size(), tr.pos.size(), tr.neg.size(), va.imgs.size(), va.pos.size());
    std::fflush(stdout);
    std::mt19937 rng(opt.seed + 7);
    std::vector<Stage> cascade;
    std::vector<Window> vpos = va.pos;
    std::vector<Window> tpos = tr.pos;
    std::shuffle(tr.neg.begin(), tr.neg.end(), rng);
    size_t negCursor = 0;
    for (int s = 0; s < kStages; ++s) {
        // Positives that the cascade so far keeps; negatives it lets through.
        std::vector<Window> P, N;
        const long tested = ffp::StageSamples(
            tpos, tr.neg, negCursor, opt.maxPos, opt.maxNeg, rng,
            [&](const Window& w) { return Depth(cascade, tr.imgs[w.img], w) < 0; }, &P, &N);
        std::printf("eye stage %d: positives %zu, negatives %zu (from %ld tested windows, false-positive rate %.2e)\n", s,
                    P.size(), N.size(), tested, tested ? (double)N.size() / tested : 0.0);
        std::fflush(stdout);
        ffp::StageSet<Window> set = ffp::MakeStageSet(P, N, tr.neg[0]);
        const std::vector<Window>& all = set.all;
        const std::vector<double>& y = set.y;
        std::vector<double>& wt = set.wt;
        const size_t n = all.size();
        // Candidate features of this stage and their bins on every sample.
        const int nf = opt.features;
        std::mt19937 frng(opt.seed * 31 + s);
        std::vector<Weak> cand(nf);
        for (int f = 0; f < nf; ++f) {
            const int kind = f % 10 == 9 ? 4 : (f % 10) % 4;
            cand[f].f = RandomFeature(frng, kind);
            Prepare(cand[f], sc);
        }
        std::vector<uint8_t> bins((size_t)nf * n);
        ffp::ParallelFor(nf, [&](long f) {
            Weak& w = cand[f];
            std::vector<int32_t> u(n);
            for (size_t i = 0; i < n; ++i) {
                const Window& win = all[i];
                const int32_t v = Value(w.f.kind, tr.imgs[win.img].I.data(), win.y * kStep + win.x, w.off[win.si]);
                u[i] = (int32_t)((uint32_t)v * (uint32_t)win.norm);
            }
            std::vector<int32_t> srt = u;
            const size_t lo = n / 100, hi = n - 1 - n / 100;
            std::nth_element(srt.begin(), srt.begin() + lo, srt.end());
            const int32_t ulo = srt[lo];
            std::nth_element(srt.begin(), srt.begin() + hi, srt.end());
            const int32_t uhi = srt[hi];
            const int64_t c = ulo;
            w.bias = (int32_t)(8192 - c);
            const int64_t thi = std::max<int64_t>(1, ((int64_t)uhi - c + 8192) >> 14);
            w.d = (int32_t)std::max<int64_t>(1, std::min<int64_t>(1 << 26, (47ll << 21) / thi));
            uint8_t* b = &bins[(size_t)f * n];
            for (size_t i = 0; i < n; ++i) {
                const Window& win = all[i];
                const int32_t v = Value(w.f.kind, tr.imgs[win.img].I.data(), win.y * kStep + win.x, w.off[win.si]);
                b[i] = (uint8_t)Bin(v, win.norm, w.bias, w.d);
            }
        });
        Stage st;
        int kind4Left = kKind4Quota[s];
        for (int r = 0; r < kWeak[s]; ++r) {
            const bool force4 = kind4Left > 0 && kWeak[s] - r == kind4Left;
            std::vector<double> Z(nf, 1e30);
            ffp::ParallelFor(nf, [&](long f) {
                const bool is4 = cand[f].f.kind == 4;
                if (force4 && !is4) return;
                if (!force4 && is4 && kind4Left == 0) return;
                double wp[kBins] = {}, wn[kBins] = {};
                const uint8_t* b = &bins[(size_t)f * n];
                for (size_t i = 0; i < n; ++i) (y[i] > 0 ? wp : wn)[b[i]] += wt[i];
                double z = 0;
                for (int k = 0; k < kBins; ++k) z += std::sqrt(wp[k] * wn[k]);
                Z[f] = z;
            });
            const long best = std::min_element(Z.begin(), Z.end()) - Z.begin();
            Weak w = cand[best];
            double wp[kBins] = {}, wn[kBins] = {};
            const uint8_t* b = &bins[(size_t)best * n];
            for (size_t i = 0; i < n; ++i) (y[i] > 0 ? wp : wn)[b[i]] += wt[i];
            const double eps = 1.0 / (2.0 * n);
            double h[kBins];
            for (int k = 0; k < kBins; ++k) {
                h[k] = std::max(-kMaxH, std::min(kMaxH, 0.5 * std::log((wp[k] + eps) / (wn[k] + eps))));
                w.lut[k] = (int32_t)std::lround(h[k] * kLutOne);
            }
            double tot = 0;
            for (size_t i = 0; i < n; ++i) {
                wt[i] *= std::exp(-y[i] * w.lut[b[i]] / kLutOne);
                tot += wt[i];
            }
            for (double& v : wt) v /= tot;
            if (w.f.kind == 4) --kind4Left;
            st.weak.push_back(w);
        }
        // Threshold on the validation people's positives that the cascade so far keeps.
        {
            std::vector<char> keep(vpos.size());
            ffp::ParallelFor((long)vpos.size(), [&](long i) { keep[i] = Depth(cascade, va.imgs[vpos[i].img], vpos[i]) < 0; });
            std::vector<Window> kept;
            for (size_t i = 0; i < vpos.size(); ++i)
                if (keep[i]) kept.push_back(vpos[i]);
            vpos.swap(kept);
            std::vector<int32_t> sums(vpos.size());
            st.T = 0;
            ffp::ParallelFor((long)vpos.size(), [&](long i) { sums[i] = StageSum(st, va.imgs[vpos[i].img], vpos[i]); });
            std::sort(sums.begin(), sums.end());
            if (!sums.empty()) st.T = sums[(size_t)std::floor((1.0 - opt.hitRate) * sums.size())];
            long negPass = 0, posPass = 0;
            for (const Window& w2 : N) negPass += StageSum(st, tr.imgs[w2.img], w2) >= st.T;
            for (const Window& w2 : P) posPass += StageSum(st, tr.imgs[w2.img], w2) >= st.T;
            std::printf("eye stage %d: %d weak, threshold %d, training hit %.4f, training negatives passing %.4f\n", s,
                        (int)st.weak.size(), st.T, (double)posPass / std::max<size_t>(1, P.size()),
                        (double)negPass / std::max<size_t>(1, N.size()));
            std::fflush(stdout);
        }
        cascade.push_back(std::move(st));
    }
    // Write the table and load it back through the locator's loader; its scan must give
    // exactly the trainer's raw hits on every validation image.
    std::vector<facefeature::LutHaarStage> stored;
    for (const Stage& st : cascade) stored.push_back(ToStored(st));
    *table = facefeature::WriteLutHaarTable(20, 20, stored);
    JESTINE_ecl_LUTHaarCascade* lc = JESTINE_ecl_LoadLUTHidCascade(nullptr, table->data(), (uint32_t)table->size(), 3, 1);
    if (!lc) {
        std::printf("eye: the written table does not load\n");
        return 1;
    }
    long mismatches = 0, hitsSeen = 0;
    JESTINE_ecl_afImage* work = JESTINE_ecl_afCreateImage(nullptr, kW, kW, AF_DEPTH_8U, 1);
    JESTINE_ecl_afMemStorage* stor = JESTINE_ecl_afCreateMemStorage(nullptr, AF_STORAGE_DEFAULT_BLOCK);
    for (const EyeImage& im : va.imgs) {
        // Pixels back from the integral.
        for (int yy = 0; yy < kW; ++yy)
            for (int xx = 0; xx < kW; ++xx)
                afRow(work, yy)[xx] = (uint8_t)(im.I[(yy + 1) * kStep + xx + 1] - im.I[yy * kStep + xx + 1] -
                                                im.I[(yy + 1) * kStep + xx] + im.I[yy * kStep + xx]);
        JESTINE_ecl_afClearMemStorage(stor);
        JESTINE_ecl_afSeq* seq = JESTINE_ecl_HaarDetectObjects(work, lc, stor, nullptr, 0);
        const std::vector<JESTINE_ecl_Hit> mine = ReplicaScan(cascade, im, sc);
        const int32_t total = seq ? seq->total : -1;
        hitsSeen += mine.size();
        if (total != (int32_t)mine.size()) {
            ++mismatches;
            continue;
        }
        for (int32_t k = 0; k < total; ++k) {
            const auto* h = static_cast<const JESTINE_ecl_Hit*>(JESTINE_ecl_afGetSeqElem(seq, k));
            if (std::memcmp(h, &mine[k], sizeof *h) != 0) {
                ++mismatches;
                break;
            }
        }
    }
    JESTINE_ecl_afReleaseMemStorage(&stor);
    JESTINE_ecl_afReleaseImage(nullptr, &work);
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &lc);
    std::printf("eye: table %zu bytes; loaded back and scanned on %zu validation images: %ld raw hits, %ld mismatching images\n",
                table->size(), va.imgs.size(), hitsSeen, mismatches);
    return mismatches == 0 ? 0 : 1;
}

}  // namespace ffe
