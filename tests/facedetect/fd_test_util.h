// Helpers of the face detector tests: NV21 images with drawn face glyphs at the four
// quarter turns, hand-made cascade tables that respond to the glyph, and small tools.
#ifndef VL_FD_TEST_UTIL_H
#define VL_FD_TEST_UTIL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cascade_writer.h"
#include "fd_detector.h"

namespace fdtest {

namespace cw = cascade_writer;

struct Box {
    int x, y, w, h;  // x, y, width, height
};

inline double IoU(const Box& a, const __tag_rect& r) {
    const int bx0 = r.left, by0 = r.top, bx1 = r.right + 1, by1 = r.bottom + 1;
    const int ix = std::max(0, std::min(a.x + a.w, bx1) - std::max(a.x, bx0));
    const int iy = std::max(0, std::min(a.y + a.h, by1) - std::max(a.y, by0));
    const double inter = static_cast<double>(ix) * iy;
    const double uni = static_cast<double>(a.w) * a.h + static_cast<double>(bx1 - bx0) * (by1 - by0) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

// Upright grey picture (luma) with a chroma value per pixel pair, later turned into NV21.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;  // full resolution; chroma subsampled when converted
    Picture(int width, int height) : w(width), h(height), y(width * height), u(width * height), v(width * height) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                // A smooth background gradient with non-skin chroma.
                y[j * w + i] = static_cast<uint8_t>(80 + (30 * i) / std::max(1, w) + (20 * j) / std::max(1, h));
                u[j * w + i] = 160;
                v[j * w + i] = 120;
            }
    }
    void set(int x, int yy, uint8_t l, uint8_t cu, uint8_t cv) {
        if (x < 0 || yy < 0 || x >= w || yy >= h) return;
        y[yy * w + x] = l;
        u[yy * w + x] = cu;
        v[yy * w + x] = cv;
    }
};

// The face glyph in box (x, y, s, s): a light skin-coloured oval, two dark eyes and a
// dark mouth bar.
inline void DrawGlyph(Picture& p, int bx, int by, int s) {
    const double cx = bx + s / 2.0, cy = by + s / 2.0, ax = 0.45 * s, ay = 0.5 * s;
    const double er = 0.12 * s;
    for (int j = by; j < by + s; ++j)
        for (int i = bx; i < bx + s; ++i) {
            const double px = i + 0.5, py = j + 0.5;
            const double dx = (px - cx) / ax, dy = (py - cy) / ay;
            if (dx * dx + dy * dy > 1.0) continue;
            uint8_t l = 190;
            const double ex1 = bx + 0.27 * s, ex2 = bx + 0.73 * s, ey = by + 0.37 * s;
            if ((px - ex1) * (px - ex1) + (py - ey) * (py - ey) <= er * er ||
                (px - ex2) * (px - ex2) + (py - ey) * (py - ey) <= er * er)
                l = 30;
            if (px >= bx + 0.3 * s && px <= bx + 0.7 * s && py >= by + 0.62 * s && py <= by + 0.78 * s) l = 40;
            p.set(i, j, l, 110, 150);
        }
}

// NV21 image turned so that the cascade rotation `rotation` (1 upright, 2 face top at the
// left edge, 3 face top at the right edge, 4 upside down) sees the upright picture.
struct Nv21 {
    int w = 0, h = 0;
    std::vector<uint8_t> luma, chroma;
    __tag_PSVL_OFFSCREEN off{};
    __tag_PSVL_OFFSCREEN* desc() {
        off.u32PixelArrayFormat = VL_PAF_NV21;
        off.i32Width = w;
        off.i32Height = h;
        off.ppu8Plane[0] = luma.data();
        off.ppu8Plane[1] = chroma.data();
        off.pi32Pitch[0] = w;
        off.pi32Pitch[1] = (w + 1) & ~1;
        return &off;
    }
};

// Position in the upright picture of pixel (X, Y) of the turned image.
inline void SourceOf(int rotation, int X, int Y, int pw, int ph, int* x, int* y) {
    switch (rotation) {
        case 2: *x = pw - 1 - Y; *y = X; break;
        case 3: *x = Y; *y = ph - 1 - X; break;
        case 4: *x = pw - 1 - X; *y = ph - 1 - Y; break;
        default: *x = X; *y = Y; break;
    }
}

inline Box TurnBox(int rotation, const Box& b, int pw, int ph) {
    switch (rotation) {
        case 2: return {b.y, pw - b.x - b.w, b.h, b.w};
        case 3: return {ph - b.y - b.h, b.x, b.h, b.w};
        case 4: return {pw - b.x - b.w, ph - b.y - b.h, b.w, b.h};
        default: return b;
    }
}

inline Nv21 ToNv21(const Picture& p, int rotation) {
    Nv21 img;
    const bool swap = rotation == 2 || rotation == 3;
    img.w = swap ? p.h : p.w;
    img.h = swap ? p.w : p.h;
    img.luma.resize(static_cast<size_t>(img.w) * img.h);
    const int cp = (img.w + 1) & ~1;
    img.chroma.resize(static_cast<size_t>(cp) * ((img.h + 1) / 2));
    for (int Y = 0; Y < img.h; ++Y)
        for (int X = 0; X < img.w; ++X) {
            int x, y;
            SourceOf(rotation, X, Y, p.w, p.h, &x, &y);
            img.luma[Y * img.w + X] = p.y[y * p.w + x];
            if ((X & 1) == 0 && (Y & 1) == 0) {
                img.chroma[(Y / 2) * cp + X] = p.v[y * p.w + x];
                img.chroma[(Y / 2) * cp + X + 1] = p.u[y * p.w + x];
            }
        }
    return img;
}

// Lookup table that gives `pass` from bin `from` on (or up to bin `from` when `below`).
inline cw::Lut StepLut(int from, bool below, int16_t pass, int16_t fail) {
    cw::Lut l{};
    for (int b = 0; b < 48; ++b) l[b] = (below ? b <= from : b >= from) ? pass : fail;
    return l;
}

// Sparse feature g0 - g1 on level-1 granules: positive when (x1, y1) is darker.
inline cw::SparseFeature Contrast(int x0, int y0, int x1, int y1, int L1 = 1, int fromBin = 29) {
    cw::SparseFeature f;
    f.kind = 0;
    f.granules = {cw::Granule(x0, y0, 1), cw::Granule(x1, y1, L1)};
    // bin = (t + 240) / 10 with t = v * f / 2^14: flat windows land in bin 24.
    f.bias = 240 << 14;
    f.scale = (1 << 21) / 10;
    f.lut = StepLut(fromBin, false, 30000, -32000);
    return f;
}

inline cw::SparseStage AllOf(const std::vector<cw::SparseFeature>& fs) {
    cw::SparseStage s;
    s.features = fs;
    s.threshold = static_cast<int32_t>(fs.size()) * 30000 - 20000;
    return s;
}

// A stage that passes when any of the given features passes (entries 30000 or 0).
inline cw::SparseStage AnyOf(const std::vector<cw::SparseFeature>& fs) {
    cw::SparseStage s;
    for (cw::SparseFeature f : fs) {
        for (auto& e : f.lut) e = e > 0 ? 30000 : 0;
        s.features.push_back(f);
    }
    s.threshold = 29999;
    return s;
}

// The contrast of granule (x0, y0) against (x1, y1) (level L1) at every shift of up to one
// pixel: tolerant to the position and size of the glyph in the window.
inline std::vector<cw::SparseFeature> Shifted(int x0, int y0, int x1, int y1, int L1, int fromBin) {
    std::vector<cw::SparseFeature> fs;
    const int n1 = 1 << L1;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int a = x0 + dx, b = y0 + dy, c = x1 + dx, d = y1 + dy;
            if (a < 0 || b < 0 || c < 0 || d < 0 || a + 2 > 20 || b + 2 > 20 || c + n1 > 20 || d + n1 > 20) continue;
            fs.push_back(Contrast(a, b, c, d, L1, fromBin));
        }
    return fs;
}

// The frontal glyph cascade (window coordinates of a 20-pixel glyph): eyes darker than
// the cheeks below them and the skin between them, the mouth darker than the skin above
// and below it, the oval's sides brighter than the window's corners (refuses windows much
// larger than the face).
inline cw::SparseCascade GlyphSparse() {
    const cw::SparseFeature leftEye = Contrast(4, 10, 3, 5, 2), rightEye = Contrast(14, 10, 13, 5, 2);
    const cw::SparseFeature leftInner = Contrast(9, 6, 3, 5, 2), rightInner = Contrast(9, 6, 13, 5, 2);
    const cw::SparseFeature mouthNose = Contrast(9, 9, 9, 13), mouthChin = Contrast(9, 17, 9, 13);
    const cw::SparseFeature leftSide = Contrast(2, 11, 0, 0, 1, 27), rightSide = Contrast(16, 11, 18, 0, 1, 27);
    cw::SparseCascade c;
    c.stages.push_back(AllOf({leftEye, rightEye}));
    c.stages.push_back(AllOf({leftInner, rightInner}));
    c.stages.push_back(AllOf({mouthNose, mouthChin}));
    c.stages.push_back(AllOf({leftSide, rightSide}));
    c.stages.push_back(AllOf({leftEye, rightEye, leftInner, rightInner, mouthNose, mouthChin}));
    c.stages.push_back(AllOf({leftEye}));  // the frontal cascade runs without its last two stages
    c.stages.push_back(AllOf({rightEye}));
    return c;
}

inline cw::HaarFeature HaarDark(int kind, cw::HaarRect a, cw::HaarRect b) {
    cw::HaarFeature f;
    f.kind = kind;
    f.r[0] = a;
    f.r[1] = b;
    // bin = (t + 2400) / 100, t = v * f / 2^14: pass when the cell is clearly darker.
    f.d = (1 << 21) / 100;
    f.c = 8192 - 2400 * 16384;
    f.lut = StepLut(18, true, 30000, -32000);
    return f;
}

inline cw::HaarCascade GlyphHaar() {
    const auto leftEye = HaarDark(1, {3, 5, 6, 6}, {3, 5, 6, 3});
    const auto rightEye = HaarDark(1, {11, 5, 6, 6}, {11, 5, 6, 3});
    const auto mouth = HaarDark(3, {6, 11, 8, 6}, {6, 13, 8, 2});
    auto stage = [](std::vector<cw::HaarFeature> fs) {
        cw::HaarStage s;
        s.threshold = static_cast<int32_t>(fs.size()) * 30000 - 20000;
        s.features = std::move(fs);
        return s;
    };
    cw::HaarCascade c;
    c.stages.push_back(stage({leftEye, rightEye}));
    c.stages.push_back(stage({mouth}));
    c.stages.push_back(stage({leftEye, rightEye, mouth}));
    return c;
}

// Ten tables: the glyph cascades for the frontal view, refusing cascades for the others.
struct GlyphTables {
    std::vector<uint8_t> lut[FD_VIEWS], sparse[FD_VIEWS];
    FD_CASCADE_TABLES tables{};
    GlyphTables() {
        const cw::SparseCascade refS = cw::RefusingSparse({1, 1, 1, 1});
        const cw::HaarCascade refH = cw::RefusingHaar({1, 1, 1});
        sparse[0] = cw::WriteSparse(GlyphSparse());
        sparse[1] = cw::WriteSparse(refS);
        sparse[2] = cw::WriteSparse(refS, true);
        sparse[3] = cw::WriteSparse(refS);
        sparse[4] = cw::WriteSparse(refS, true);
        lut[0] = cw::WriteHaar(GlyphHaar());
        lut[1] = cw::WriteHaar(refH);
        lut[2] = cw::WriteHaar(cw::MirrorHaar(refH), true);
        lut[3] = cw::WriteHaar(refH);
        lut[4] = cw::WriteHaar(cw::MirrorHaar(refH), true);
        for (int v = 0; v < FD_VIEWS; ++v) {
            tables.lut[v] = lut[v].data();
            tables.sparse[v] = sparse[v].data();
        }
    }
};

// Tables that parse and run but refuse every window at their first stage, with the stage
// counts of the trained cascades (what the library holds until trained tables exist).
struct RefusingTables {
    std::vector<uint8_t> lut[FD_VIEWS], sparse[FD_VIEWS];
    FD_CASCADE_TABLES tables{};
    RefusingTables() {
        const cw::SparseCascade s12 = cw::RefusingSparse(std::vector<int>(12, 1));
        const cw::SparseCascade s13 = cw::RefusingSparse(std::vector<int>(13, 1));
        const cw::HaarCascade h13 = cw::RefusingHaar(std::vector<int>(13, 1));
        const cw::HaarCascade h14 = cw::RefusingHaar(std::vector<int>(14, 1));
        sparse[0] = cw::WriteSparse(s12);
        sparse[1] = cw::WriteSparse(s13);
        sparse[2] = cw::WriteSparse(s13, true);
        sparse[3] = cw::WriteSparse(s12);
        sparse[4] = cw::WriteSparse(s12, true);
        lut[0] = cw::WriteHaar(h14);
        lut[1] = cw::WriteHaar(h14);
        lut[2] = cw::WriteHaar(cw::MirrorHaar(h14), true);
        lut[3] = cw::WriteHaar(h13);
        lut[4] = cw::WriteHaar(cw::MirrorHaar(h13), true);
        for (int v = 0; v < FD_VIEWS; ++v) {
            tables.lut[v] = lut[v].data();
            tables.sparse[v] = sparse[v].data();
        }
    }
};

struct Result {
    std::vector<__tag_rect> rects;
    std::vector<int32_t> scores, orientations, raw, merge;
    PFD_FACERES res{};
    explicit Result(int n) : rects(n), scores(n), orientations(n), raw(n), merge(n) {
        res.rects = rects.data();
        res.scores = scores.data();
        res.orientations = orientations.data();
        res.rawScores = raw.data();
        res.mergeCounts = merge.data();
        res.count = -1;
    }
};

}  // namespace fdtest

#endif
