// The entry of the face-feature library: argument checks, the mode table, the second
// stage's upright colour crop and the mapping of points between image and crop.
#include <cstring>

#include "feature_cascade.h"
#include "ff_stages.h"

namespace {

// Validates a detection request, finds the eye, nose and mouth points in the image, refines them
// on a colour crop of the face for some modes, and copies out the points the mode asks for.
// PMJB_FeatureDetect drives this: CheckArgs has to accept the request before the mode may index
// kModes, and LocateEyesAndMouth then fills one work set in image coordinates. For the rows with a
// second stage, Geometry fixes the rectangle, step and size of the crop. The crop fill and both
// point mappings must use those same values, otherwise the refined points land elsewhere in the
// image.
struct ModeRow {
    // Number of leading idx entries in use, and so the number of points written to the caller's
    // array.
    int32_t count;
    // The position here is the output index and the value is the index in the work set.
    int32_t idx[16];
    bool second;
};
// Indexed directly by mode. Row 0 only keeps the numbering, because CheckArgs rejects mode 0.
const ModeRow kModes[9] = {
    {0, {}, false},
    {4, {0, 7, 8, 10}, false},
    {5, {0, 7, 8, 10, 15}, false},
    {7, {0, 7, 8, 10, 12, 13, 14}, true},
    {8, {0, 7, 8, 10, 12, 13, 14, 15}, true},
    {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
    {13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15}, false},
    {15, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, true},
    {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true},
};

// Bits per pixel of an accepted format, 0 for any other code.
int32_t FormatBits(uint32_t f) {
    switch (f) {
        case 0x101: case 0x105: case 0x501: case 0x502: case 0x503: case 0x504: return 16;
        case 0x201: case 0x204: return 24;
        case 0x601: case 0x602: case 0x603: case 0x701: case 0x801: case 0x802: case 0x803: case 0xC01: return 8;
        default: return 0;
    }
}

// A range test is enough because the four packed codes are consecutive.
inline bool IsPacked422(uint32_t f) { return f >= 0x501 && f <= 0x504; }

int32_t CheckArgs(const PMJB_IMAGE* image, const PMJB_FEATUREPARAM* p, int32_t orientation) {
    if (!p || !image) return 2;
    const int32_t W = image->width, H = image->height;
    // The corners are inclusive, so right and bottom must be real pixels. A difference of 20
    // therefore means at least 21 pixels a side.
    if (p->left < 0 || p->left >= W || p->right < 0 || p->right >= W) return 2;
    if (p->top < 0 || p->top >= H || p->bottom < 0 || p->bottom >= H) return 2;
    if (p->right - p->left < 20 || p->bottom - p->top < 20) return 2;
    const uint32_t f = image->format;
    const int32_t bpp = FormatBits(f);
    if (bpp == 0) return 2;
    // Tiled luma is addressed in whole tiles across: the width must be a multiple of 16.
    if (f == 0xC01 && (W % 16) != 0) return 2;
    // Mode 8 narrows the formats further. The two unpacked ones are sampled without turning in
    // pmjb_FillSecondStageCrop, so only an upright face gives a crop that agrees with the point
    // mapping.
    if (p->mode == 8) {
        if (f != 0x201 && !IsPacked422(f) && f != 0x701) return 2;
        if ((f == 0x201 || f == 0x701) && orientation != 1) return 2;
    }
    // The other second-stage modes turn their crop upright only for packed 4:2:2.
    if ((p->mode == 3 || p->mode == 4 || p->mode == 7) && orientation != 1 && !IsPacked422(f)) return 2;
    if (H < 1 || W < 1 || !image->data || !p->points) return 2;
    // A row needs its bits rounded up to whole bytes, for example 101 pixels of 16 bits need 202.
    // The product is 64-bit so that a huge width cannot wrap. Tiled luma is exempt because
    // pmjb_GreyAt addresses it by width and ignores the pitch.
    if (f != 0xC01 && (int64_t)image->pitch < ((int64_t)W * bpp + 7) / 8) return 2;
    if (p->mode < 1 || p->mode > 8) return 2;
    return 0;
}

// Bilinear sampling of one 8-bit channel, neighbours limited to [lo, hi] on each axis.
struct Axis {
    int32_t a, b, frac;  // neighbour pair and fraction (0..65536)
};
// Splits a 16.16 position into two neighbours and a weight, and keeps both neighbours inside [lo,
// hi]. With limits 0 and 9, position 2.5 gives {2, 3, 32768}, while 9.25 gives {8, 9, 65536},
// which is pixel 9 alone. A one-pixel range uses that pixel twice.
inline Axis AxisAt(int64_t pos, int32_t lo, int32_t hi) {
    int64_t i = pos >> 16;
    int32_t f = (int32_t)(pos & 0xFFFF);
    if (i < lo) {
        i = lo;
        f = 0;
    }
    if (hi <= lo) return Axis{lo, lo, 0};
    if (i + 1 > hi) return Axis{hi - 1, hi, 65536};  // the last pixel exactly
    return Axis{(int32_t)i, (int32_t)i + 1, f};
}
template <typename Fetch>
inline int32_t Bilinear(const Axis& ax, const Axis& ay, Fetch px) {
    // Blends along x in the upper and lower row first, then between the two results. Pixels 10, 20
    // over 30, 40 at half a pixel across give 15 and 35, and a quarter of the way down gives 20.
    const int32_t p00 = px(ax.a, ay.a), p10 = px(ax.b, ay.a), p01 = px(ax.a, ay.b), p11 = px(ax.b, ay.b);
    const int32_t a = (int32_t)((((int64_t)p00 << 16) + (int64_t)(p10 - p00) * ax.frac) >> 16) & 0xFF;
    const int32_t b = (int32_t)((((int64_t)p01 << 16) + (int64_t)(p11 - p01) * ax.frac) >> 16) & 0xFF;
    return (int32_t)((((int64_t)a << 16) + (int64_t)(b - a) * ay.frac) >> 16) & 0xFF;
}

struct SecondStage {
    // The widened and clipped rectangle in image pixels, with inclusive corners.
    __tag_rect E;
    // Image pixels per crop pixel in 16.16, shared by both axes.
    int64_t step;
    // Crop size after turning upright, bytes per padded row, and bits per pixel of the source
    // format.
    int32_t Wp, Hp, stride, bpp;
};

// Widened rectangle and crop geometry; false when no crop can be formed.
bool Geometry(const __tag_rect& R, int32_t orientation, int32_t width, int32_t height, uint32_t format,
              SecondStage* g) {
    // Margins by orientation. The 100 is on the side that becomes the bottom of the upright crop,
    // the 50s are on its left and right, and the top gets nothing. Row 0 is a filler, so
    // orientation must be 1 to 4.
    static const int32_t kWiden[5][4] = {{0, 0, 0, 0}, {-50, 0, 50, 100}, {0, -50, 100, 50}, {-100, -50, 0, 50}, {-50, -100, 50, 0}};
    const int32_t* d = kWiden[orientation];
    __tag_rect E{R.left + d[0], R.top + d[1], R.right + d[2], R.bottom + d[3]};
    // Starts the rectangle on an even column, the first pixel of a 4:2:2 pair. Both edges move, so
    // the width stays: 101..300 becomes 100..299. This comes before clipping, and clipping to 0
    // keeps the edge even.
    if (E.left & 1) {
        E.left -= 1;
        E.right -= 1;
    }
    if (E.left < 0) E.left = 0;
    if (E.right >= width) E.right = width - 1;
    if (E.top < 0) E.top = 0;
    if (E.bottom >= height) E.bottom = height - 1;
    const int64_t w = E.right + 1 - E.left, h = E.bottom + 1 - E.top;
    if (w < 2 || h < 2) return false;
    // Sizes are kept in 16.16 so that repeated scaling loses little. A 400 x 300 rectangle shrinks
    // through 320 x 240 and 256 x 192 to 204 x 153, which is 31212 pixels and within the limit of
    // 40000.
    int64_t Wq = w << 16, Hq = h << 16, area = w * h;
    for (int32_t i = 0; area > 40000 && i < 200; ++i) {
        Wq = (Wq / 5) * 4;
        Hq = (Hq / 5) * 4;
        area = (Wq >> 16) * (Hq >> 16);
    }
    for (int32_t i = 0; area < 400 && i < 200; ++i) {
        Wq = (Wq >> 2) * 5;
        Hq = (Hq >> 2) * 5;
        area = (Wq >> 16) * (Hq >> 16);
    }
    // Even sides keep the chroma pairs of a packed crop row complete; 204 x 153 becomes 204 x 152.
    int32_t Ws = (int32_t)((Wq >> 16) & ~1ll), Hs = (int32_t)((Hq >> 16) & ~1ll);
    // A very long thin rectangle can round a side to nothing: keep two pixels.
    if (Ws < 2) Ws = 2;
    if (Hs < 2) Hs = 2;
    g->E = E;
    // Derived from the width alone, so both axes share one scale: 400 pixels over 204 give 128501,
    // about 1.96. It must stay positive because pmjb_ImageToCrop divides by it.
    g->step = (w << 16) / Ws;
    if (g->step < 1) return false;
    // Ws and Hs follow the image axes. For a face lying on its side the image height becomes the
    // width of the crop.
    const bool turned = orientation == 2 || orientation == 3;
    g->Wp = turned ? Hs : Ws;
    g->Hp = turned ? Ws : Hs;
    g->bpp = FormatBits(format);
    g->stride = ((g->Wp * (g->bpp / 8)) + 3) & ~3;
    return true;
}

}  // namespace

void pmjb_FillSecondStageCrop(const PMJB_IMAGE* img, int32_t orientation, const __tag_rect& E, int64_t step,
                              int32_t Wp, int32_t Hp, uint8_t* crop) {
    SecondStage g{E, step, Wp, Hp, 0, FormatBits(img->format)};
    // Must match the stride in Geometry, from which the caller sizes the buffer.
    g.stride = ((g.Wp * (g.bpp / 8)) + 3) & ~3;
    const uint32_t f = img->format;
    const bool packed = IsPacked422(f);
    const uint8_t* data = img->data;
    const int32_t pitch = img->pitch;
    for (int32_t r = 0; r < g.Hp; ++r) {
        uint8_t* row = crop + (size_t)r * g.stride;
        for (int32_t c = 0; c < g.Wp; ++c) {
            int64_t X, Y;
            // Only packed 4:2:2 is turned here; other formats are sampled as if upright. In case
            // 2, moving right along a crop row climbs the image, and moving down the crop goes
            // right in the image.
            const int32_t o = packed ? orientation : 1;
            switch (o) {
                case 2: X = ((int64_t)E.left << 16) + r * g.step; Y = ((int64_t)E.bottom << 16) - c * g.step; break;
                case 3: X = ((int64_t)E.right << 16) - r * g.step; Y = ((int64_t)E.top << 16) + c * g.step; break;
                case 4: X = ((int64_t)E.left << 16) + c * g.step; Y = ((int64_t)E.bottom << 16) - r * g.step; break;
                default: X = ((int64_t)E.left << 16) + c * g.step; Y = ((int64_t)E.top << 16) + r * g.step; break;
            }
            const Axis ax = AxisAt(X, E.left, E.right), ay = AxisAt(Y, E.top, E.bottom);
            if (g.bpp == 8) {
                row[c] = (uint8_t)Bilinear(ax, ay, [&](int32_t x, int32_t y) {
                    return pmjb_GreyAt(data, img->width, pitch, f, x, y);
                });
            } else if (g.bpp == 24) {
                for (int32_t ch = 0; ch < 3; ++ch)
                    row[3 * c + ch] = (uint8_t)Bilinear(ax, ay, [&](int32_t x, int32_t y) {
                        return (int32_t)data[(size_t)y * pitch + 3 * x + ch];
                    });
            } else if (packed) {
                const bool lumaOdd = f == 0x503 || f == 0x504;
                const int32_t lumaOff = lumaOdd ? 1 : 0;
                // The chroma component follows the crop column, not the image column, so the two
                // components keep alternating after scaling or turning. Even columns take the
                // first chroma byte of the four-byte group and odd columns the second.
                const int32_t chromaOff = (c & 1) ? (lumaOdd ? 2 : 3) : (lumaOdd ? 0 : 1);
                const int32_t luma = Bilinear(ax, ay, [&](int32_t x, int32_t y) {
                    return (int32_t)data[(size_t)y * pitch + 2 * x + lumaOff];
                });
                const int32_t chroma = Bilinear(ax, ay, [&](int32_t x, int32_t y) {
                    // Both pixels of a pair read the same group: x = 4 and x = 5 both start at
                    // byte 8.
                    return (int32_t)data[(size_t)y * pitch + 4 * (x / 2) + chromaOff];
                });
                row[2 * c + lumaOff] = (uint8_t)luma;
                row[2 * c + (lumaOdd ? 0 : 1)] = (uint8_t)chroma;
            } else {
                // Lifts one colour field to the top of a byte before blending, since blending
                // whole 16-bit words would carry between fields. The middle field of 0x07E0, for
                // example, becomes 0xFC.
                auto field = [&](int32_t shift, uint32_t mask, bool left) {
                    return Bilinear(ax, ay, [&](int32_t x, int32_t y) {
                        const uint8_t* p = data + (size_t)y * pitch + 2 * x;
                        const uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8);
                        return (int32_t)((left ? (v << shift) : (v >> shift)) & mask);
                    });
                };
                const int32_t hi = field(8, 0xF8, false), mid = field(3, 0xFC, false), lo = field(3, 0xF8, true);
                const uint32_t v = ((uint32_t)(lo & 0xF8) << 8) | ((uint32_t)(mid & 0xFC) << 3) | ((uint32_t)hi >> 3);
                row[2 * c] = (uint8_t)v;
                row[2 * c + 1] = (uint8_t)(v >> 8);
            }
        }
    }
}

// Scales the offset from the corner of E, then turns it, then clamps to the crop. With E at (100,
// 50), a step of 2.0, orientation 2 and Wp = 200, point (140, 110) scales to (20, 30) and turns to
// (169, 20).
__tag_point pmjb_ImageToCrop(__tag_point p, const __tag_rect& E, int64_t step, int32_t orientation, int32_t Wp,
                             int32_t Hp) {
    int32_t x = (int32_t)((((int64_t)p.x - E.left) << 16) / step);
    int32_t y = (int32_t)((((int64_t)p.y - E.top) << 16) / step);
    int32_t nx = x, ny = y;
    if (orientation == 2) {
        nx = Wp - 1 - y;
        ny = x;
    } else if (orientation == 3) {
        nx = y;
        ny = Hp - 1 - x;
    } else if (orientation == 4) {
        ny = Hp - 1 - y;
    }
    if (nx >= Wp) nx = Wp - 1;
    if (ny >= Hp) ny = Hp - 1;
    if (nx < 0) nx = 0;
    if (ny < 0) ny = 0;
    return __tag_point{nx, ny};
}

// Undoes the turn first and scales afterwards, the reverse order of pmjb_ImageToCrop. In that
// example (169, 20) turns back to (20, 30) and gives (140, 110). The clamp is to the whole image,
// not to E.
__tag_point pmjb_CropToImage(__tag_point p, const __tag_rect& E, int64_t step, int32_t orientation, int32_t Wp,
                             int32_t Hp, int32_t width, int32_t height) {
    int32_t x = p.x, y = p.y;
    if (orientation == 2) {
        x = p.y;
        y = Wp - 1 - p.x;
    } else if (orientation == 3) {
        x = Hp - 1 - p.y;
        y = p.x;
    } else if (orientation == 4) {
        y = Hp - 1 - p.y;
    }
    int64_t X = E.left + (((int64_t)x * step) >> 16);
    int64_t Y = E.top + (((int64_t)y * step) >> 16);
    X = X < 0 ? 0 : (X > width - 1 ? width - 1 : X);
    Y = Y < 0 ? 0 : (Y > height - 1 ? height - 1 : Y);
    return __tag_point{(int32_t)X, (int32_t)Y};
}

bool pmjb_SecondStageGeometry(const __tag_rect& R, int32_t orientation, int32_t width, int32_t height,
                              uint32_t format, __tag_rect* E, int64_t* step, int32_t* Wp, int32_t* Hp) {
    SecondStage g;
    // On failure the outputs keep their old values.
    if (!Geometry(R, orientation, width, height, format, &g)) return false;
    *E = g.E;
    *step = g.step;
    *Wp = g.Wp;
    *Hp = g.Hp;
    return true;
}

extern "C" int32_t PMJB_FeatureDetect(MHandle mem, const PMJB_IMAGE* image, PMJB_FEATUREPARAM* param,
                                      AbortCallback cb, int32_t user) {
    // Runs before the argument check, so it has to tolerate a null param. Other values than 2, 3
    // and 4 count as upright.
    const int32_t orientation = param && (param->orientation == 2 || param->orientation == 3 || param->orientation == 4)
                                    ? param->orientation
                                    : 1;
    const int32_t bad = CheckArgs(image, param, orientation);
    if (bad) return bad;
    const ModeRow& mode = kModes[param->mode];
    PMJB_WORKPOINTS work;
    std::memset(&work, 0, sizeof(work));
    const __tag_rect R{param->left, param->top, param->right, param->bottom};
    // The first stage reports fractions of this to the callback: 42, 63 and 85 when a second stage
    // follows, otherwise 50, 75 and 100.
    const int32_t total = mode.second ? 85 : 100;
    const PMJB_CASCADEREF cascades[4] = {{nullptr, 0}, {nullptr, 0}, {afNoseModel, afNoseModelSize},
                                         {afMouthModel, afMouthModelSize}};
    const int32_t bpp = FormatBits(image->format);
    int32_t rc = LocateEyesAndMouth(mem, cascades, image->data, image->width, image->height, bpp, image->pitch,
                                    image->format, R, orientation, &work, cb, user, total);
    // A failed or aborted first stage leaves the caller's points unwritten.
    if (rc != 0) return rc;
    if (mode.second) {
        SecondStage g;
        if (!Geometry(R, orientation, image->width, image->height, image->format, &g)) return 2;
        auto* crop = static_cast<uint8_t*>(JESTINE_ecl_afAlloc((uint32_t)((size_t)g.stride * g.Hp), mem));
        if (!crop) return 4;
        pmjb_FillSecondStageCrop(image, orientation, g.E, g.step, g.Wp, g.Hp, crop);
        // The whole work set is moved, not only the points of this mode, and it is moved back
        // below even when refinement reports an error. What is copied out is therefore in image
        // coordinates.
        for (auto& p : work.pt) p = pmjb_ImageToCrop(p, g.E, g.step, orientation, g.Wp, g.Hp);
        rc = RefineFeaturePoints(mem, crop, g.Wp, g.Hp, g.bpp, image->format, __tag_rect{0, 0, g.Wp - 1, g.Hp - 1},
                                 &work, cb, user, total);
        for (auto& p : work.pt)
            p = pmjb_CropToImage(p, g.E, g.step, orientation, g.Wp, g.Hp, image->width, image->height);
        JESTINE_ecl_afFree(crop, mem);
    }
    // In mode 1, for example, outputs 0 to 3 come from work points 0, 7, 8 and 10. The caller's
    // array must hold mode.count points.
    for (int32_t i = 0; i < mode.count; ++i) param->points[i] = work.pt[mode.idx[i]];
    return rc;
}
