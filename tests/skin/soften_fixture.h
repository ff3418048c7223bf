// Fixtures of the softening and skin-tone tests: a synthetic face on a textured
// background, NV21 buffers, the test-side smoothness metric.
#ifndef VL_SOFTEN_FIXTURE_H
#define VL_SOFTEN_FIXTURE_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "pvl.h"

namespace skintest {

// Both planes are stored without padding, so the pitch equals the width. The chroma plane has
// height / 2 rows of w bytes: a 321 x 241 image has 120 chroma rows, and its last luma row has
// none of its own. Copying the struct copies the pixels, which the tests use to keep an untouched
// original.
struct Nv21 {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> y, vu;
    Nv21() = default;
    Nv21(int32_t width, int32_t height) : w(width), h(height), y(size_t(width) * height), vu(size_t(width) * (height / 2)) {}
    // The descriptor points into the vectors of this object, so it is valid only while the object
    // lives and its vectors are not resized or reassigned. Writing through it changes this image.
    PVL_IMAGE Descriptor() {
        PVL_IMAGE d{};
        d.width = w;
        d.height = h;
        d.format = PVL_FMT_NV21;
        d.pitch[0] = w;
        d.pitch[1] = w;
        d.plane[0] = y.data();
        d.plane[1] = vu.data();
        return d;
    }
    uint8_t& Y(int32_t x, int32_t yy) { return y[size_t(yy) * w + x]; }
    uint8_t Yc(int32_t x, int32_t yy) const { return y[size_t(yy) * w + x]; }
};

struct Box {
    int32_t x0, y0, x1, y1;
    // The right and bottom edges are exclusive. The margin grows the box on all four sides: for x0
    // = 10, x1 = 20 and margin 2, x from 8 to 21 is inside.
    bool Contains(int32_t x, int32_t y, int32_t margin = 0) const {
        return x >= x0 - margin && x < x1 + margin && y >= y0 - margin && y < y1 + margin;
    }
};

struct SyntheticFace {
    Nv21 image;
    __tag_rect face;
    std::vector<Box> features;   // eye and brow bars
};

// A skin-coloured ellipse with noise, dark eye and brow bars, on a textured grey
// background whose chroma is far from skin.
inline SyntheticFace MakeSyntheticFace(int32_t w, int32_t h, uint32_t seed = 7) {
    SyntheticFace f;
    f.image = Nv21(w, h);
    // A single generator serves the blotches first and then the pixels row by row, so adding or
    // moving a draw changes all later noise for the same seed.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    // Skin texture: fine noise plus blotches a few pixels wide (white noise smoothed
    // over 4 x 4 pixels).
    std::vector<double> coarse(size_t(w / 4 + 2) * (h / 4 + 2));
    std::normal_distribution<double> blotch(0.0, 9.0);
    for (auto& c : coarse) c = blotch(rng);
    // Bilinear blend of the four coarse values around the pixel. The grid has two spare columns
    // and rows so that ix + 1 stays inside: at w = 640, x = 639 gives ix = 159 and neighbour 160
    // of 162 columns.
    auto texture = [&](int32_t x, int32_t y) {
        const double fx = x / 4.0, fy = y / 4.0;
        const int32_t ix = int32_t(fx), iy = int32_t(fy);
        const double ax = fx - ix, ay = fy - iy;
        const size_t cw = size_t(w / 4 + 2);
        const double a = coarse[iy * cw + ix], b = coarse[iy * cw + ix + 1], c = coarse[(iy + 1) * cw + ix],
                     d = coarse[(iy + 1) * cw + ix + 1];
        return (a * (1 - ax) + b * ax) * (1 - ay) + (c * (1 - ax) + d * ax) * ay;
    };
    const double cx = w / 2.0, cy = h / 2.0, rx = w * 0.22, ry = h * 0.30;
    // The rectangle is the bounding box of the ellipse, cut to integers: 640 x 480 gives {179, 96,
    // 460, 384}.
    f.face = {int32_t(cx - rx), int32_t(cy - ry), int32_t(cx + rx), int32_t(cy + ry)};
    const int32_t ew = int32_t(rx * 0.45), eh = std::max(4, int32_t(ry * 0.08));
    const int32_t ey = int32_t(cy - ry * 0.20);
    // The eye bars come before the brow bars, and the catchlight test relies on features[0] being
    // an eye bar.
    f.features.push_back({int32_t(cx - rx * 0.65), ey, int32_t(cx - rx * 0.65) + ew, ey + eh});
    f.features.push_back({int32_t(cx + rx * 0.65) - ew, ey, int32_t(cx + rx * 0.65), ey + eh});
    const int32_t by = int32_t(cy - ry * 0.42);
    f.features.push_back({int32_t(cx - rx * 0.70), by, int32_t(cx - rx * 0.70) + ew, by + eh / 2 + 2});
    f.features.push_back({int32_t(cx + rx * 0.70) - ew, by, int32_t(cx + rx * 0.70), by + eh / 2 + 2});
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            double v;
            if (dx * dx + dy * dy <= 1.0) {
                v = 175 + 1.5 * noise(rng) + texture(x, y);
                for (const Box& b : f.features)
                    if (b.Contains(x, y)) v = 45 + noise(rng) * 0.5;
            } else {
                v = 110 + 40 * std::sin(x * 0.21) * std::cos(y * 0.17) + noise(rng);
            }
            // The clamp comes before the cast, because noise can push v out of 0..255 and the byte
            // would wrap.
            f.image.Y(x, y) = uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
        }
    for (int32_t y = 0; y < h / 2; ++y)
        for (int32_t x = 0; x < w / 2; ++x) {
            // Chroma is tested at luma position (2x, 2y), so the skin colour follows the same
            // ellipse as the brightness.
            const double dx = (2 * x - cx) / rx, dy = (2 * y - cy) / ry;
            const bool skin = dx * dx + dy * dy <= 1.0;
            uint8_t* p = &f.image.vu[size_t(y) * w + 2 * x];
            p[0] = skin ? 150 : 128;  // V
            p[1] = skin ? 110 : 128;  // U
        }
    return f;
}

// Standard deviation of Y minus its 5 x 5 box mean over the pixels where `inside` holds.
template <class Inside>
double DetailStdDev(const Nv21& im, Inside inside) {
    // Subtracting the local mean removes slow shading and leaves only fine detail. The loops stay
    // two pixels off the border so that the 5 x 5 window fits.
    double sum = 0, sq = 0;
    int64_t n = 0;
    for (int32_t y = 2; y < im.h - 2; ++y)
        for (int32_t x = 2; x < im.w - 2; ++x) {
            if (!inside(x, y)) continue;
            int32_t box = 0;
            for (int32_t j = -2; j <= 2; ++j)
                for (int32_t i = -2; i <= 2; ++i) box += im.Yc(x + i, y + j);
            const double d = im.Yc(x, y) - box / 25.0;
            sum += d;
            sq += d * d;
            ++n;
        }
    // An empty selection reports 0, the same as a perfectly flat one.
    if (n == 0) return 0;
    const double mean = sum / n;
    // Rounding can make the variance of a flat area slightly negative, hence the floor at zero
    // before the root.
    return std::sqrt(std::max(0.0, sq / n - mean * mean));
}

}  // namespace skintest

#endif
