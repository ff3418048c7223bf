// Eye-point refinement: eye centres to eye corners on a 32-pixel-wide eye window, the
// check against the eye line, and the brow and lip points.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ff_stages.h"

// Turns two eye centres in points 0 and 7 into four eye corners, then derives six more points from
// them and from points 8 and 10. RefineEyePoints sizes one window from the eye distance and runs
// RefineOneEye on both eyes, sharing one arena that is rewound after each. RefineOneEye builds a
// contrast-stretched window and a corner-strength map, grows a region from the window centre to
// find its left and right ends, and takes a weighted centroid of corner strength around each end.
// The caller keeps those corners if their tilt agrees with a reference line, otherwise it uses
// points spaced along the extended eye line.
void pmjb_afMinMaxLoc(const JESTINE_ecl_afImage* img, const __tag_rect* rect, double* minv, double* maxv,
                      __tag_point* minPos) {
    // With no pixels in range these starting values are returned as they are, with position (0,
    // 0).
    double lo = 3.4028234663852886e38, hi = -3.4028234663852886e38;
    int32_t l = 0, t = 0, r = img->width - 1, b = img->height - 1;
    if (rect) {
        // All four bounds are inclusive, so a caller passes the last column and row, not one past
        // them.
        l = rect->left < 0 ? 0 : rect->left;
        t = rect->top < 0 ? 0 : rect->top;
        r = rect->right > img->width - 1 ? img->width - 1 : rect->right;
        b = rect->bottom > img->height - 1 ? img->height - 1 : rect->bottom;
    }
    __tag_point pos{0, 0};
    for (int32_t y = t; y <= b; ++y) {
        const float* row = afRowT<float>(img, y);
        for (int32_t x = l; x <= r; ++x) {
            // The strict comparison keeps the first minimum in row order when several pixels tie.
            if (row[x] < lo) {
                lo = row[x];
                pos = __tag_point{x, y};
            }
            if (row[x] > hi) hi = row[x];
        }
    }
    if (minv) *minv = lo;
    if (maxv) *maxv = hi;
    if (minPos) *minPos = pos;
}

namespace {

// The literals 32 and 0.03125 (1/32) further down express this same width and have to change with
// it.
constexpr int32_t kSW = 32;  // eye window width after scaling
// In radians, about 25 degrees, to match what Angle returns.
constexpr double kMaxTilt = 0.4363323129985824;

// Finds the lowest grey level at which the running count reaches target. The -1 for a target of
// zero or less makes a later "value > level" test true for all pixels; a target above the total
// count gives 255.
int32_t CumulativeLevel(const int32_t hist[256], int64_t target) {
    if (target <= 0) return -1;
    int64_t cum = 0;
    for (int32_t g = 0; g < 256; ++g) {
        cum += hist[g];
        if (cum >= target) return g;
    }
    return 255;
}

// Slope angle within -pi/2 to pi/2, so swapping the two end points gives the same angle for a
// sloped line. Two coincident points have no direction and give NaN, which the caller tests for.
double Angle(double dy, double dx) {
    if (dx == 0.0) return dy == 0.0 ? NAN : (dy > 0 ? M_PI / 2 : -M_PI / 2);
    return std::atan(dy / dx);
}

// Corner strength analysis of one eye; writes its two corners in crop coordinates.
bool RefineOneEye(const JESTINE_ecl_afImage* crop, JESTINE_afMemManager* arena, int32_t ox, int32_t oy,
                  int32_t Ww, int32_t Wh, int32_t Hs, double k, bool leftEye, __tag_point* cl,
                  __tag_point* cr) {
    // Everything allocated below is released at once by restoring this mark, on failure too, so
    // the second eye can reuse the same space.
    const size_t mark = arena->used;
    JESTINE_ecl_afImage* win = JESTINE_afGetImageROI(arena, crop, ox, oy, ox + Ww - 1, oy + Wh - 1);
    JESTINE_ecl_afImage* S = afArenaImage(arena, kSW, Hs, AF_DEPTH_8U, 1);
    JESTINE_ecl_afImage* F = afArenaImage(arena, kSW, Hs, AF_DEPTH_32F, 1);
    JESTINE_ecl_afImage* K = afArenaImage(arena, kSW, Hs, AF_DEPTH_8U, 1);
    JESTINE_ecl_afImage* G = afArenaImage(arena, kSW, Hs, AF_DEPTH_8U, 1);
    auto* visited = static_cast<uint8_t*>(JESTINE_afAllocMem(arena, (size_t)kSW * Hs));
    bool ok = win && S && F && K && G && visited && afResize(win, S, 0) == 0;
    if (ok) {
        const int32_t npix = kSW * Hs;
        // Log stretch.
        int32_t lmin = INT32_MAX, lmax = INT32_MIN;
        for (int32_t y = 0; y < Hs; ++y)
            for (int32_t x = 0; x < kSW; ++x) {
                const int32_t l = afLogTab[afRow(S, y)[x]];
                if (l < lmin) lmin = l;
                if (l > lmax) lmax = l;
            }
        // A uniform window has lmax equal to lmin; the 1 avoids dividing by zero and maps the
        // whole window to 0.
        const int64_t den = lmax > lmin ? lmax - lmin : 1;
        for (int32_t y = 0; y < Hs; ++y)
            for (int32_t x = 0; x < kSW; ++x) {
                uint8_t& v = afRow(S, y)[x];
                int64_t r = ((int64_t)afLogTab[v] - lmin) * 255 / den;
                v = (uint8_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
            }
        // Percentile stretch.
        int32_t hist[256] = {};
        for (int32_t y = 0; y < Hs; ++y)
            for (int32_t x = 0; x < kSW; ++x) ++hist[afRow(S, y)[x]];
        // About one percent of the pixels is cut at each end: with Hs = 16, 5.12 becomes 5, so lo
        // is the level of the sixth darkest pixel and hi that of the sixth brightest.
        const int64_t n = (int64_t)(32 * 0.01 * Hs);
        int32_t lo = 255, hi = 0;
        {
            int64_t cum = 0;
            for (int32_t g = 0; g < 256; ++g) {
                cum += hist[g];
                if (cum > n) { lo = g; break; }
            }
            cum = 0;
            for (int32_t g = 255; g >= 0; --g) {
                cum += hist[g];
                if (cum > n) { hi = g; break; }
            }
        }
        int32_t H[256] = {};
        for (int32_t y = 0; y < Hs; ++y)
            for (int32_t x = 0; x < kSW; ++x) {
                uint8_t& v = afRow(S, y)[x];
                int32_t r;
                // The division is reached only when lo < v < hi, so hi - lo cannot be zero there,
                // even if the two levels meet or cross.
                if (v <= lo) r = 0;
                else if (v >= hi) r = 255;
                else r = ((v - lo) * 255) / (hi - lo);
                v = (uint8_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
                ++H[v];
            }
        // Corner strength, smoothed.
        ok = JESTINE_afCornerMinEigenVal(S, F, 3, 3) == 0 && JESTINE_afSmooth(F, AF_SMOOTH_GAUSSIAN, 3) == 0;
        if (ok) {
            double fmin, fmax;
            pmjb_afMinMaxLoc(F, nullptr, &fmin, &fmax, nullptr);
            const double fden = fmax > fmin ? fmax - fmin : 1.0;
            int32_t kh[256] = {};
            for (int32_t y = 0; y < Hs; ++y)
                for (int32_t x = 0; x < kSW; ++x) {
                    int32_t v = (int32_t)((afRowT<float>(F, y)[x] - fmin) * 255 / fden);
                    v = v < 0 ? 0 : (v > 255 ? 255 : v);
                    afRow(K, y)[x] = (uint8_t)v;
                    ++kh[v];
                }
            // For a 32 x 16 window the targets are 256 and 153 of 512 pixels. At most half the
            // pixels therefore lie above T1, and T2 marks roughly the darkest 30 percent of the
            // stretched image.
            const int32_t T1 = CumulativeLevel(kh, (int64_t)(0.5 * npix));
            const int32_t T2 = CumulativeLevel(H, (int64_t)(0.3 * npix));
            for (int32_t y = 0; y < Hs; ++y)
                for (int32_t x = 0; x < kSW; ++x) {
                    uint8_t& kv = afRow(K, y)[x];
                    kv = kv > T1 ? 255 : 0;
                    // G is 0 where a pixel is dark or has high corner strength, which is where the
                    // region may grow; 255 blocks it.
                    afRow(G, y)[x] = (afRow(S, y)[x] > T2 && kv != 255) ? 255 : 0;
                }
            // Seed nearest the centre, then grow the eye region through G = 0.
            const int32_t cx = (kSW - 1) / 2, cy = (Hs - 1) / 2;
            int32_t sx = -1, sy = -1;
            if (afRow(G, cy)[cx] == 0) {
                sx = cx;
                sy = cy;
            } else {
                const int32_t rmax = kSW > Hs ? kSW : Hs;
                // Squares of growing radius are searched, so the first hit lies in the nearest
                // ring. If no pixel is 0, sx stays -1 and no region is started.
                for (int32_t r = 1; r <= rmax && sx < 0; ++r)
                    for (int32_t y = cy - r; y <= cy + r && sx < 0; ++y) {
                        if (y < 0 || y >= Hs) continue;
                        for (int32_t x = cx - r; x <= cx + r; ++x)
                            if (x >= 0 && x < kSW && afRow(G, y)[x] == 0) {
                                sx = x;
                                sy = y;
                                break;
                            }
                    }
            }
            if (sx >= 0) afRow(G, sy)[sx] = 1;
            std::memset(visited, 0, (size_t)kSW * Hs);
            if (Hs >= 3) {
                bool changed = true;
                // Passes repeat until no marked interior pixel is left to expand; visited lets
                // each one expand once, which guarantees an end. Border pixels can be marked but
                // do not expand, so the 3 x 3 neighbourhood stays inside the image.
                while (changed) {
                    changed = false;
                    for (int32_t y = 1; y <= Hs - 2; ++y)
                        for (int32_t x = 1; x <= kSW - 2; ++x) {
                            if (visited[y * kSW + x] || afRow(G, y)[x] != 1) continue;
                            for (int32_t j = -1; j <= 1; ++j)
                                for (int32_t i = -1; i <= 1; ++i) {
                                    uint8_t& g = afRow(G, y + j)[x + i];
                                    if (g == 0) g = 1;
                                }
                            visited[y * kSW + x] = 1;
                            changed = true;
                        }
                }
            }
            auto colHas = [&](int32_t x) {
                for (int32_t y = 0; y < Hs; ++y)
                    if (afRow(G, y)[x] == 1) return true;
                return false;
            };
            // Both ends default to the centre column, which stands if no marked column is found on
            // that side.
            int32_t L = cx, R = cx;
            for (int32_t x = 0; x <= cx; ++x)
                if (colHas(x)) { L = x; break; }
            for (int32_t x = kSW - 1; x >= cx; --x)
                if (colHas(x)) { R = x; break; }
            // These come to u = 26, a = 3 and b = 5. The outer end of either eye gets the wider
            // search, 11 columns before clipping, and the inner end 7.
            const int32_t u = (int32_t)(32 / 1.2), a = (int32_t)(0.15 * u), b = (int32_t)(0.2 * u);
            const int32_t lw = leftEye ? b : a, rw = leftEye ? a : b;
            auto cornerAt = [&](int32_t c0, int32_t c1) {
                c0 = c0 < 0 ? 0 : c0;
                c1 = c1 > kSW - 1 ? kSW - 1 : c1;
                const __tag_rect wr{c0, 0, c1, Hs - 1};
                double wmin, wmax;
                pmjb_afMinMaxLoc(F, &wr, &wmin, &wmax, nullptr);
                const float wden = wmax > wmin ? (float)(wmax - wmin) : 1.0f;
                float sf = 0, sxf = 0, syf = 0;
                for (int32_t y = 0; y < Hs; ++y)
                    for (int32_t x = c0; x <= c1; ++x) {
                        const float f = (float)(afRowT<float>(F, y)[x] - wmin) / wden;
                        // Weak responses are dropped so that background does not pull the centroid
                        // towards the middle of the strip.
                        if (f > 0.2f) {
                            sf += f;
                            sxf += x * f;
                            syf += y * f;
                        }
                    }
                // Any accepted pixel already adds more than 0.2, so this applies when none was
                // accepted and prevents 0 / 0.
                if (sf < 0.2f) sf = 1.0f;
                return __tag_point{c0 + (int32_t)(sxf / sf - c0), (int32_t)(syf / sf)};
            };
            // The results are in 32-pixel window coordinates; multiplying by k and adding ox, oy
            // returns them to the crop. With k = 1.875, column 8 becomes ox + 15.
            const __tag_point pl = cornerAt(L - lw, L + lw);
            const __tag_point pr = cornerAt(R - rw, R + rw);
            *cl = __tag_point{(int32_t)(pl.x * k) + ox, (int32_t)(pl.y * k) + oy};
            *cr = __tag_point{(int32_t)(pr.x * k) + ox, (int32_t)(pr.y * k) + oy};
        }
    }
    arena->used = mark;
    return ok;
}

}  // namespace

// Works in place: points 0, 7, 8 and 10 must be filled on entry, and 0 and 7 change from centres
// to outer corners. The return value is 0 even when refinement was skipped or fell back.
int32_t RefineEyePoints(MHandle mem, PMJB_WORKPOINTS* pts, const JESTINE_ecl_afImage* crop) {
    __tag_point* P = pts->pt;
    const int32_t Wc = crop->width, Hc = crop->height;
    // This is 0.3 of the vertical distance from the mean of points 0 and 7 to the mean of points 8
    // and 10, taken before 0 and 7 are overwritten. Eyes at y = 100 and points 8 and 10 at 160
    // give 3 * 120 / 20 = 18.
    const int32_t d = (3 * (P[8].y + P[10].y - P[0].y - P[7].y)) / 20;
    const int32_t ex = P[7].x - P[0].x, ey = P[7].y - P[0].y;
    const int64_t dd = (int64_t)ex * ex + (int64_t)ey * ey;
    // The squared distance is capped because the square root takes a 32-bit value.
    const int32_t D = (int32_t)JESTINE_ecl_afSqrt_32(dd > 0xFFFFFFFFll ? 0xFFFFFFFFu : (uint32_t)dd);
    const int32_t half = D / 2, quarter = half / 2;
    // An eye distance below 4 leaves no usable window; the corners then keep their input values
    // and the derived points are still computed.
    if (quarter > 0) {
        const int32_t qx = (ex + 2) / 4, qy = (ey + 2) / 4;
        // The eye line is extended by a quarter of its length at both ends. Centres at x = 100 and
        // 200 give A at 75 and B at 225, with s3 = 120 and s7 = 180 as the inner fallback corners.
        const __tag_point A{P[0].x - qx, P[0].y - qy}, B{P[7].x + qx, P[7].y + qy};
        const int32_t midY = (A.y + B.y) / 2;
        const int32_t s3 = A.x + (3 * (B.x - A.x)) / 10, s7 = A.x + (7 * (B.x - A.x)) / 10;
        int32_t Ww = (int32_t)(1.2 * half), Wh = (int32_t)(1.2 * quarter);
        // The eye window is kept inside the crop (moved back from the right and bottom).
        if (Ww > Wc) Ww = Wc;
        if (Wh > Hc) Wh = Hc;
        const double k = Ww * 0.03125;
        // The window is scaled by the same factor in both directions. An eye distance of 100 gives
        // a 60 x 30 window, k = 1.875 and Hs = 16.
        const int32_t Hs = k > 0 ? (int32_t)(Wh / k) : 0;
        const double ref = Angle((double)(midY - A.y), (double)(s3 - A.x));
        const size_t bytes = afImageBytes(Ww > 0 ? Ww : 1, Wh > 0 ? Wh : 1, AF_DEPTH_8U, 1) +
                             5 * afImageBytes(kSW, Hs > 0 ? Hs : 1, AF_DEPTH_32F, 1) + 1024;
        JESTINE_afMemManager* arena = Ww > 0 && Wh > 0 && Hs > 0 ? JESTINE_afCreateMemManager(mem, bytes) : nullptr;
        if (arena) {
            for (int32_t e = 0; e < 2; ++e) {
                const bool leftEye = e == 0;
                const __tag_point seed = leftEye ? P[0] : P[7];
                // The window extends further on the outer side: for Ww = 60 it starts 33 pixels
                // left of the left eye's centre but 26 left of the right eye's.
                int32_t ox = seed.x - (leftEye ? (5 * Ww) / 9 : (4 * Ww) / 9);
                int32_t oy = seed.y - (4 * Wh) / 9;
                if (ox > Wc - Ww) ox = Wc - Ww;
                if (oy > Hc - Wh) oy = Hc - Wh;
                if (ox < 0) ox = 0;
                if (oy < 0) oy = 0;
                // Starting both corners at the seed covers a failed RefineOneEye, whose result is
                // not checked: equal points give a NaN angle and so select the fallback.
                __tag_point cl = seed, cr = seed;
                RefineOneEye(crop, arena, ox, oy, Ww, Wh, Hs, k, leftEye, &cl, &cr);
                const double ang = Angle((double)(cr.y - cl.y), (double)(cr.x - cl.x));
                const bool bad = std::isnan(ang) || std::isnan(ref) || std::fabs(ang - ref) > kMaxTilt;
                if (leftEye) {
                    P[0] = bad ? A : cl;
                    P[3] = bad ? __tag_point{s3, midY} : cr;
                } else {
                    P[4] = bad ? __tag_point{s7, midY} : cl;
                    P[7] = bad ? B : cr;
                }
            }
            JESTINE_afDestroyMemManager(&arena);
        }
    }
    // Read after the loop, so the points below build on the refined or fallback corners, not on
    // the original centres.
    const int32_t x0 = P[0].x, y0 = P[0].y, x3 = P[3].x, y3 = P[3].y, x4 = P[4].x, y4 = P[4].y;
    const int32_t x7 = P[7].x, y7 = P[7].y;
    // With d = 18 the offsets above the eye corners are 20 for points 1 and 6 and 16 for points 2
    // and 5.
    P[1] = __tag_point{x0 - y0 / 10, y3 - (10 * d) / 9};
    P[2] = __tag_point{x3 + y0 / 10, y3 - (9 * d) / 10};
    P[5] = __tag_point{x4 - y4 / 10, y4 - (9 * d) / 10};
    P[6] = __tag_point{x7 + y7 / 10, y4 - (10 * d) / 9};
    const int32_t lx = (P[8].x + P[10].x) / 2, ly = (P[8].y + P[10].y) / 2;
    // For d = 18, point 9 lies 6 above the midpoint of points 8 and 10, and point 11 lies 12 below
    // it.
    P[9] = __tag_point{lx, ly - d / 3};
    P[11] = __tag_point{lx, ly + 2 * (d / 3)};
    // Clamping comes last because the derived offsets can push points outside the crop; points 8
    // and 10 are clamped too.
    for (int32_t i = 0; i <= 11; ++i) {
        if (P[i].x < 0) P[i].x = 0;
        if (P[i].x >= Wc) P[i].x = Wc - 1;
        if (P[i].y < 0) P[i].y = 0;
        if (P[i].y >= Hc) P[i].y = Hc - 1;
    }
    return 0;
}
