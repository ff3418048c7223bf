// Mouth and nose search in the upright grey crop: nose and mouth cascades, the mouth
// area, its dark-line response and the walk to the two mouth corners.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "feature_cascade.h"
#include "ff_stages.h"

namespace {

// Finds the nose, the mouth centre and the two mouth corners in an upright grey crop, starting
// from two eye positions. DetectMouthAndNose places a search rectangle from the eyes, runs the
// nose cascade in it, and does the same for the mouth. Nose and mouth together choose an area
// where pmjb_DarkLineResponse marks the line between the lips: its centroid becomes the mouth
// centre, and WalkCorner follows the line outward to the corners. The steps must keep this order,
// since later ones read the points earlier ones stored. Work images come from an arena that is
// freed as a whole.
inline int32_t RoundT(double v) { return (int32_t)(v + 0.5); }
inline int32_t Tr(double v) { return (int32_t)v; }
inline int32_t Mn(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Mx(int32_t a, int32_t b) { return a > b ? a : b; }
inline double Dist(__tag_point a, __tag_point b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Copy of the inclusive rectangle resized nearest-neighbour to dw x dh.
JESTINE_ecl_afImage* CopyResized(JESTINE_afMemManager* arena, const JESTINE_ecl_afImage* src, int32_t l,
                                 int32_t t, int32_t r, int32_t b, int32_t dw, int32_t dh) {
    // Null covers a bad size as well as exhausted memory. Nothing is released here because the
    // images belong to the arena.
    if (dw < 1 || dh < 1 || dw > 16384 || dh > 16384) return nullptr;
    JESTINE_ecl_afImage* roi = JESTINE_afGetImageROI(arena, src, l, t, r, b);
    if (!roi) return nullptr;
    JESTINE_ecl_afImage* out = afArenaImage(arena, dw, dh, AF_DEPTH_8U, 1);
    if (!out || afResize(roi, out, 0) != 0) return nullptr;
    return out;
}

// Runs one cascade over an image; the first rectangle in `first`, the driver's count.
int32_t RunOne(MHandle mem, const PMJB_CASCADEREF& ref, const JESTINE_ecl_afImage* img, int32_t kind,
               __tag_rect* first, bool* loadFailed) {
    // The cascade lives for this run only. loadFailed is set on failure and never cleared, so the
    // caller must start it at false.
    pmjb_HidHaarClassifierCascade* c = pmjb_LoadHidCascade(mem, ref.table, ref.size);
    if (!c) {
        *loadFailed = true;
        return 0;
    }
    __tag_rect out[2] = {};
    // A null image counts as zero detections, so a failed copy leads to the estimates made from
    // the eyes. A negative count marks fallback windows, which is why callers distinguish n != 0
    // from n > 0.
    const int32_t n = img ? pmjb_RunFeatureCascade(mem, img, nullptr, c, out, kind, nullptr, 0, 0) : 0;
    pmjb_afReleaseHidHaarClassifierCascade(&c, mem);
    *first = out[0];
    return n;
}

// Bytes for the work images of one rectangle resized to dw x dh, with a margin.
size_t WorkBytes(int32_t w, int32_t h, int32_t dw, int32_t dh) {
    // Allows for the cut-out at full size, six images at the reduced size, and two int32 tables,
    // which pmjb_DarkLineResponse needs for its integral and its raw response.
    return afImageBytes(w > 0 ? w : 1, h > 0 ? h : 1, AF_DEPTH_8U, 1) +
           6 * afImageBytes(dw > 0 ? dw : 1, dh > 0 ? dh : 1, AF_DEPTH_8U, 1) +
           (size_t)(dw + 1) * (dh + 1) * sizeof(int32_t) * 2 + 4096;
}

// Longest vertical run of set pixels through (x, y).
void RunAt(const JESTINE_ecl_afImage* b, int32_t x, int32_t y, int32_t* top, int32_t* bottom) {
    int32_t t = y, d = y;
    while (t > 0 && afRow(b, t - 1)[x]) --t;
    while (d < b->height - 1 && afRow(b, d + 1)[x]) ++d;
    *top = t;
    *bottom = d;
}

bool ColumnHas(const JESTINE_ecl_afImage* b, int32_t x, int32_t top, int32_t bottom) {
    for (int32_t y = top; y <= bottom; ++y)
        if (afRow(b, y)[x]) return true;
    return false;
}

// Walks from the seed toward smaller x (dir = -1) or larger x (dir = +1) to the corner.
__tag_point WalkCorner(const JESTINE_ecl_afImage* b, int32_t sx, int32_t sy, int32_t dir) {
    const int32_t w2 = b->width, h2 = b->height;
    int32_t seedX = -1, seedY = -1;
    // Looks for the nearest set pixel column by column, right before left, and within a column
    // outward from sy. It gives up after a third of the width.
    for (int32_t d = 0; d < w2 / 3 && seedX < 0; ++d) {
        const int32_t cols[2] = {sx + d, sx - d};
        for (int32_t k = 0; k < 2 && seedX < 0; ++k) {
            const int32_t x = cols[k];
            if (k == 0 && x >= w2) continue;
            if (k == 1 && x <= 0) continue;
            for (int32_t i = 0; i < h2 / 2 && seedX < 0; ++i) {
                const int32_t ys[2] = {sy + i, sy - i};
                for (int32_t y : ys)
                    if (y >= 0 && y < h2 && afRow(b, y)[x]) {
                        seedX = x;
                        seedY = y;
                        break;
                    }
            }
        }
    }
    // With no line near the seed, the seed itself is the corner.
    if (seedX < 0) return __tag_point{sx, sy};
    int32_t top, bottom;
    RunAt(b, seedX, seedY, &top, &bottom);
    int32_t x = seedX;
    // Steps sideways while the next column has a set pixel within the rows of the band, then
    // extends the band along the column reached and tries again. This follows a slanting line: if
    // column 9 extends band 5..6 to row 7, a pixel at row 7 of column 8 now counts. It ends
    // because the band only grows and x moves one way.
    for (;;) {
        while (x + dir >= 0 && x + dir < w2 && ColumnHas(b, x + dir, top, bottom)) x += dir;
        bool grew = false;
        while (top > 0 && afRow(b, top - 1)[x]) {
            --top;
            grew = true;
        }
        while (bottom < h2 - 1 && afRow(b, bottom + 1)[x]) {
            ++bottom;
            grew = true;
        }
        if (!grew) break;
    }
    // The corner's height is the mean of the set rows in the last column, so a thick line end
    // gives its middle.
    int64_t sum = 0, n = 0;
    for (int32_t y = top; y <= bottom; ++y)
        if (afRow(b, y)[x]) {
            sum += y;
            ++n;
        }
    return __tag_point{x, n ? (int32_t)(sum / n) : seedY};
}

}  // namespace

int32_t pmjb_PercentileLevel(const JESTINE_ecl_afImage* img, double fraction) {
    int64_t hist[256] = {};
    for (int32_t y = 0; y < img->height; ++y) {
        const uint8_t* r = afRow(img, y);
        for (int32_t x = 0; x < img->width; ++x) ++hist[r[x]];
    }
    // A 10 x 10 image with fraction 0.9 needs 90 pixels. If at least 90 of them are zero the level
    // is 0, and a test for values above it then selects the non-zero ones.
    const int64_t target = (int64_t)(fraction * ((int64_t)img->width * img->height));
    int64_t cum = 0;
    for (int32_t g = 0; g < 256; ++g) {
        cum += hist[g];
        if (cum >= target) return g;
    }
    return 255;
}

int32_t pmjb_DarkLineResponse(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                              JESTINE_afMemManager* arena, int32_t n) {
    const int32_t w = src->width, h = src->height;
    // Pixels too close to the border for the filter are never computed and must read as no
    // response.
    for (int32_t y = 0; y < h; ++y) std::memset(afRow(dst, y), 0, (size_t)w);
    // The filter reaches two columns to the left and n rows up, so smaller images have no position
    // where it fits.
    if (w >= 5 && 2 * n < h) {
        auto* I = static_cast<int32_t*>(JESTINE_afAllocMem(arena, sizeof(int32_t) * (size_t)(w + 1) * (h + 1)));
        auto* resp = static_cast<int32_t*>(JESTINE_afAllocMem(arena, sizeof(int32_t) * (size_t)w * h));
        if (!I || !resp) return 4;
        afIntegralRaw(src->data, src->widthStep, w, h, I, nullptr);
        std::memset(resp, 0, sizeof(int32_t) * (size_t)w * h);
        const int32_t st = w + 1, n3 = n / 3;
        // Sum of an inclusive box from four corners of the integral, which has an extra leading
        // row and column. An empty band occurs when n is below 3 and sums to 0.
        auto box = [&](int32_t r0, int32_t r1, int32_t c0, int32_t c1) -> int32_t {
            if (r1 < r0) return 0;
            return I[(r1 + 1) * st + c1 + 1] - I[r0 * st + c1 + 1] - I[(r1 + 1) * st + c0] + I[r0 * st + c0];
        };
        int32_t rmax = 0;
        for (int32_t y = n; y <= h - n - 1; ++y)
            for (int32_t x = 2; x <= w - 3; ++x) {
                // Three stacked bands of equal height, four columns wide. For n = 6 they are rows
                // y-6..y-3, y-2..y+1 and y+2..y+5.
                const int32_t U = box(y - n, y - n3 - 1, x - 2, x + 1);
                const int32_t M = box(y - n3, y + n3 - 1, x - 2, x + 1);
                const int32_t Lw = box(y + n3, y + n - 1, x - 2, x + 1);
                // Equals twice the smaller outer band minus the middle, so it is positive only
                // where the middle is darker than both neighbours. 800 and 600 around 400 give
                // 400, while a plain edge of 800, 200, 200 gives 0.
                const int32_t r = U + Lw - 2 * M - std::abs(U - Lw);
                if (r > 0) {
                    resp[y * w + x] = r;
                    if (r > rmax) rmax = r;
                }
            }
        // Avoids dividing by zero when nothing responded. The strongest response therefore stays
        // just below 255: a maximum of 400 maps to 254.
        rmax += 1;
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* d = afRow(dst, y);
            for (int32_t x = 0; x < w; ++x) {
                const int64_t v = (int64_t)resp[y * w + x] * 255 / rmax;
                d[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        }
    } else {
        // An image too small for the filter gets a bright block in its middle half, so callers
        // still find a centre. The lower bound of 1 leaves at least one pixel even in a single row
        // or column.
        const int32_t y1 = Mx(1, (3 * h) / 4), x1 = Mx(1, (3 * w) / 4);
        for (int32_t y = h / 4; y < y1 && y < h; ++y)
            for (int32_t x = w / 4; x < x1 && x < w; ++x) afRow(dst, y)[x] = 255;
    }
    return 0;
}

int32_t isValidMouth(const __tag_rect& m, int32_t noseCount, const PMJB_WORKPOINTS* pts,
                     const JESTINE_ecl_afImage* crop) {
    // Without a properly grouped nose, meaning a count of zero or a negative fallback count, there
    // is nothing to compare with and the mouth is accepted.
    if (noseCount <= 0) return 1;
    const __tag_point n15 = pts->pt[PMJB_PT_NOSE];
    const int32_t d = pts->pt[PMJB_PT_NOSE_RIGHT].x + 1 - pts->pt[PMJB_PT_NOSE_LEFT].x;
    // Expected mouth box from the nose width. For d = 40, a is 68 and h is 27, so the box spans 27
    // pixels to either side and starts 12 below the nose.
    const int32_t a = (17 * d) / 10, h = (4 * a) / 10;
    __tag_rect X;
    X.left = Mx(0, n15.x - h);
    X.right = Mn(crop->width - 1, n15.x + h);
    X.top = Mn(crop->height - 1, n15.y + (3 * d) / 10);
    X.bottom = Mn(crop->height - 1, X.top + a / 2);
    const int32_t iw = Mx(0, Mn(X.right, m.right) + 1 - Mx(X.left, m.left));
    const int32_t ih = Mx(0, Mn(X.bottom, m.bottom) + 1 - Mx(X.top, m.top));
    // The overlap must cover at least 40 percent of the expected box. Only that box counts, so a
    // mouth much larger than it can still pass.
    return 0.4 * (double)(X.bottom + 1 - X.top) * (X.right + 1 - X.left) <= (double)iw * ih ? 1 : 0;
}

bool pmjb_NoseSearchRect(int32_t Wc, int32_t Hc, __tag_point e0, __tag_point e7, __tag_rect* r) {
    const int32_t ex = e7.x - e0.x, ey = e7.y - e0.y;
    const int32_t mx = (e0.x + e7.x) / 2, my = (e0.y + e7.y) / 2;
    const int32_t D = (int32_t)std::sqrt((double)ex * ex + (double)ey * ey);
    // The angle of the eye line measured from the vertical: s is near 1 and c near 0 for level
    // eyes. The separate case avoids dividing by a zero height difference.
    const double theta = ey == 0 ? M_PI / 2 : std::atan((double)std::abs(ex) / std::abs(ey));
    const double c = std::cos(theta), s = std::sin(theta), sg = ey >= 0 ? 1.0 : -1.0;
    // Shifts the strip sideways for a tilted head: when the second eye is lower, the direction
    // down the face leans toward smaller x.
    const int32_t xa = RoundT(mx - sg * 0.2 * c * D), xb = RoundT(mx - sg * 1.1 * c * D);
    // Eyes at (50, 80) and (150, 80) give x 50..150 and y 100..190: half the eye distance to each
    // side, and from 0.2 to 1.1 of it below the eyes. Clipping can leave the rectangle empty,
    // which the return value reports.
    r->left = Mx(0, RoundT(Mn(xa, xb) - s * D / 2));
    r->right = Mn(Wc - 1, RoundT(Mx(xa, xb) + s * D / 2));
    r->top = Mx(0, RoundT(RoundT(my + 0.2 * s * D) - c * D / 2));
    r->bottom = Mn(Hc - 1, RoundT(RoundT(my + 1.1 * s * D) + c * D / 2));
    return r->right >= r->left && r->bottom >= r->top;
}

bool pmjb_MouthSearchRect(int32_t Wc, int32_t Hc, __tag_point e0, __tag_point e7, __tag_rect* r) {
    const int32_t ex = e7.x - e0.x, ey = e7.y - e0.y;
    const int32_t my = (e0.y + e7.y) / 2;
    const int32_t D = (int32_t)std::sqrt((double)ex * ex + (double)ey * ey);
    // A lowest bottom row that depends on the crop width alone, so the area reaches far enough
    // down when the eyes are close together. Wc = 200 gives 161 + 26 + 20 = 207.
    const int32_t Ymin = RoundT(0.806 * Wc) + RoundT(0.875 * (RoundT(0.3 * Wc) / 2)) + RoundT(0.1 * Wc);
    r->left = (3 * Wc) / 20;
    r->right = (17 * Wc) / 20;
    r->top = D / 2 + my;
    // If the eyes place the start in the lowest quarter, the search begins at half height instead.
    if (r->top >= (75 * Hc) / 100) r->top = Hc / 2;
    r->bottom = Mn(Hc - 1, Mx((18 * D) / 10 + my, Ymin));
    if (r->top < 0) r->top = 0;
    return r->right >= r->left && r->bottom >= r->top;
}

int32_t DetectMouthAndNose(MHandle mem, const PMJB_CASCADEREF cascades[4], const JESTINE_ecl_afImage* crop,
                           const JESTINE_ecl_afImage*, PMJB_WORKPOINTS* pts, int32_t hmw,
                           AbortCallback cb, int32_t user, int32_t total) {
    if (cb && cb(total * 3 / 4, 0, user)) return 6;
    // hmw is height minus width, so this recovers the width the crop was made with.
    const int32_t Hc = crop->height, Wc = Hc - hmw;
    if (Wc < 1 || Wc > crop->width) return 2;
    __tag_point* P = pts->pt;
    const __tag_point e0 = P[PMJB_PT_LEFT_EYE_OUTER], e7 = P[PMJB_PT_RIGHT_EYE_OUTER];
    const int32_t ex = e7.x - e0.x, ey = e7.y - e0.y;
    const int32_t mx = (e0.x + e7.x) / 2, my = (e0.y + e7.y) / 2;
    const int32_t D = (int32_t)std::sqrt((double)ex * ex + (double)ey * ey);

    // Nose.
    pmjb_HidHaarClassifierCascade* probe = pmjb_LoadHidCascade(mem, cascades[2].table, cascades[2].size);
    // Loaded once just to test the table. RunOne is reached only when the search rectangle is not
    // empty, and a table that will not load must give 4 in either case.
    if (!probe) return 4;
    pmjb_afReleaseHidHaarClassifierCascade(&probe, mem);
    __tag_rect noseRect{};
    int32_t noseCount = 0;
    __tag_rect nose{};
    bool loadFailed = false;
    if (pmjb_NoseSearchRect(Wc, Hc, e0, e7, &noseRect)) {
        const int32_t nl = noseRect.left, nt = noseRect.top;
        const int32_t w = noseRect.right - nl + 1, h = noseRect.bottom - nt + 1;
        // Scales the search area to a width of 36 pixels with its proportions kept: 72 x 54
        // becomes 36 x 27 with k = 2. The same k takes detections back to the crop.
        const double k = w / 36.0;
        const int32_t dw = RoundT(w / k), dh = RoundT(h / k);
        JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(mem, WorkBytes(w, h, dw, dh));
        const JESTINE_ecl_afImage* img = arena ? CopyResized(arena, crop, nl, nt, noseRect.right, noseRect.bottom, dw, dh) : nullptr;
        noseCount = RunOne(mem, cascades[2], img, 2, &nose, &loadFailed);
        JESTINE_afDestroyMemManager(&arena);
        if (loadFailed) return 4;
        // Accepts fallback windows too, since their count is negative.
        if (noseCount != 0) {
            P[PMJB_PT_NOSE] = __tag_point{Tr(((nose.left + nose.right) * 0.5 + 0.5) * k + nl),
                                          Tr(((nose.top + nose.bottom) * 0.5 + 0.5) * k + nt)};
            // The wing points share the height of the nose centre, so the centre has to be stored
            // first.
            P[PMJB_PT_NOSE_LEFT] = __tag_point{Tr(nose.left * k + nl), P[PMJB_PT_NOSE].y};
            P[PMJB_PT_NOSE_RIGHT] = __tag_point{Tr(nose.right * k + nl), P[PMJB_PT_NOSE].y};
        }
    }
    // No window at all, or no search area: the nose is put 0.8 of the horizontal eye distance
    // below the eyes, with a width of 0.2 of it.
    if (noseCount == 0) {
        P[PMJB_PT_NOSE] = __tag_point{mx, my + (ex * 8) / 10};
        P[PMJB_PT_NOSE_LEFT] = __tag_point{mx - ex / 10, P[PMJB_PT_NOSE].y};
        P[PMJB_PT_NOSE_RIGHT] = __tag_point{mx + ex / 10, P[PMJB_PT_NOSE].y};
    }
    if (P[PMJB_PT_NOSE].y > Hc - 1) P[PMJB_PT_NOSE].y = Hc - 1;
    if (P[PMJB_PT_NOSE_LEFT].x < 0) P[PMJB_PT_NOSE_LEFT].x = 0;
    if (P[PMJB_PT_NOSE_RIGHT].x > Wc - 1) P[PMJB_PT_NOSE_RIGHT].x = Wc - 1;

    // Mouth rectangle.
    __tag_rect mouthRect{};
    const bool mouthFits = pmjb_MouthSearchRect(Wc, Hc, e0, e7, &mouthRect);
    const int32_t ml = mouthRect.left, mt = mouthRect.top;
    int32_t mouthCount = 0;
    __tag_rect mouth{};
    __tag_rect M{};
    {
        pmjb_HidHaarClassifierCascade* p2 = pmjb_LoadHidCascade(mem, cascades[3].table, cascades[3].size);
        if (!p2) return 4;
        pmjb_afReleaseHidHaarClassifierCascade(&p2, mem);
    }
    if (mouthFits) {
        const int32_t w = mouthRect.right - ml + 1, h = mouthRect.bottom - mt + 1;
        // As for the nose, but with a width of 54 pixels.
        const double k3 = w / 54.0;
        const int32_t dw = RoundT(w / k3), dh = RoundT(h / k3);
        JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(mem, WorkBytes(w, h, dw, dh));
        const JESTINE_ecl_afImage* img = arena ? CopyResized(arena, crop, ml, mt, mouthRect.right, mouthRect.bottom, dw, dh) : nullptr;
        mouthCount = RunOne(mem, cascades[3], img, 3, &mouth, &loadFailed);
        JESTINE_afDestroyMemManager(&arena);
        if (loadFailed) return 4;
        if (mouthCount != 0) {
            // This centre is provisional. The dark-line search below replaces it unless memory
            // runs out first.
            P[PMJB_PT_MOUTH_CENTRE] = __tag_point{Tr(((mouth.left + mouth.right) * 0.5 + 0.5) * k3 + ml),
                                                  Tr(((mouth.top + mouth.bottom) * 0.5 + 0.5) * k3 + mt)};
            M = __tag_rect{Tr(mouth.left * k3 + ml), Tr(mouth.top * k3 + mt), Tr(mouth.right * k3 + ml),
                           Tr(mouth.bottom * k3 + mt)};
        }
    }

    // Expected mouth width and the mouth area.
    const __tag_point n15 = P[PMJB_PT_NOSE];
    // Expected mouth width: 0.9 of the eye distance without a nose, otherwise 0.6 of the summed
    // distances from the nose to the eyes. Distances of 80 and 84 give 98.
    const int32_t E = noseCount == 0 ? (9 * D) / 10 : Tr(1.2 * (Dist(n15, e0) + Dist(n15, e7)) / 2);
    const int32_t nw = P[PMJB_PT_NOSE_RIGHT].x + 1 - P[PMJB_PT_NOSE_LEFT].x;
    __tag_rect A;
    if (mouthCount != 0 && isValidMouth(M, noseCount, pts, crop)) {
        // The detected mouth is widened by a quarter on both sides, by 15 percent of its height
        // above and by 25 percent below.
        const int32_t mh = M.bottom + 1 - M.top, q = (M.right + 1 - M.left) / 4;
        A = __tag_rect{Mx(0, M.left - q), M.top - (3 * mh) / 20, Mn(Wc - 1, M.right + q), M.bottom + mh / 4};
        // An area starting above the nose would take in the nostrils, which are dark as well. It
        // moves down as a whole to a fifth of the nose width below the nose and keeps its height.
        if (noseCount > 0 && A.top < n15.y) {
            const int32_t hh = A.bottom - A.top;
            A.top = n15.y + nw / 5;
            A.bottom = A.top + hh;
        }
        A.top = Mx(0, A.top);
        A.bottom = Mn(Hc - 1, A.bottom);
    } else {
        // Without a usable mouth the area is the same box that isValidMouth expects under the
        // nose.
        const int32_t a = (17 * nw) / 10;
        A.left = n15.x - (4 * a) / 10;
        A.right = n15.x + (4 * a) / 10;
        if (n15.y + (3 * nw) / 10 < Hc - 1) {
            A.top = n15.y + (3 * nw) / 10;
            A.bottom = A.top + a / 2;
        } else {
            // There is no room below the nose, so the area ends on the last row. It starts at the
            // nose, or above it when the nose is itself on that row.
            A.bottom = Hc - 1;
            if (n15.y < Hc - 1)
                A.top = n15.y;
            else
                A.top = (3 * nw) / 10 >= Hc - 1 ? Hc - 1 : Hc - 1 - (3 * nw) / 10;
        }
    }
    A.left = Mx(0, A.left);
    A.top = Mx(0, A.top);
    A.right = Mn(Wc - 1, A.right);
    A.bottom = Mn(Hc - 1, A.bottom);
    // An area of no height or width (nose at the bottom edge, a narrow nose) is widened to
    // two pixels inside the crop so that the line search always has rows and columns.
    if (A.bottom - A.top < 1) {
        if (A.bottom >= 1) A.top = A.bottom - 1; else A.bottom = A.top + 1;
    }
    if (A.right - A.left < 1) {
        if (A.right >= 1) A.left = A.right - 1; else A.right = A.left + 1;
    }

    // Mouth centre from the dark-line response of the area.
    const int32_t Aw = A.right + 1 - A.left, Ah = A.bottom + 1 - A.top;
    // The area is reduced to about 20 rows, so the filter size of 3 fits mouths of different
    // sizes.
    const double k = Ah / 20.0;
    const int32_t dw = Mx(1, Tr(Aw / k)), dh = Mx(1, Tr(Ah / k));
    JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(mem, WorkBytes(Aw, Ah, dw, dh));
    // From here on, exhausted memory ends the search with 0 and the points stored so far.
    if (!arena) return 0;
    JESTINE_ecl_afImage* small = CopyResized(arena, crop, A.left, A.top, A.right, A.bottom, dw, dh);
    JESTINE_ecl_afImage* resp = small ? afArenaImage(arena, dw, dh, AF_DEPTH_8U, 1) : nullptr;
    if (!resp || pmjb_DarkLineResponse(small, resp, arena, 3) != 0) {
        JESTINE_afDestroyMemManager(&arena);
        return 0;
    }
    {
        // Keeps roughly the strongest tenth. The comparison below is strict, so a mostly empty
        // response with T = 0 does not pull in its zero pixels.
        const int32_t T = pmjb_PercentileLevel(resp, 0.9);
        int64_t sx = 0, sy = 0, N = 0;
        for (int32_t y = 0; y < dh; ++y) {
            const uint8_t* r = afRow(resp, y);
            for (int32_t x = 0; x < dw; ++x)
                if (r[x] > T) {
                    sx += x;
                    sy += y;
                    ++N;
                }
        }
        if (N == 0) N = 1;
        P[PMJB_PT_MOUTH_CENTRE] = __tag_point{Tr((double)(sx / N) * k + A.left), Tr((double)(sy / N) * k + A.top)};
    }

    // Corner area around the mouth centre.
    const __tag_point c18 = P[PMJB_PT_MOUTH_CENTRE];
    // Covers 0.6 of the expected width to each side, 0.3 above and 0.4 below. With E = 100 and
    // centre (200, 250) that is x 140..260, y 220..290.
    __tag_rect Q{Mx(0, c18.x - (6 * E) / 10), Mx(0, c18.y - (3 * E) / 10), Mn(Wc - 1, c18.x + (6 * E) / 10),
                 Mn(Hc - 1, c18.y + (4 * E) / 10)};
    if (Q.right < Q.left) Q.right = Q.left;
    if (Q.bottom < Q.top) Q.bottom = Q.top;
    const int32_t Qw = Q.right + 1 - Q.left, Qh = Q.bottom + 1 - Q.top;
    const double k4 = Qh / 20.0;
    const int32_t w2 = Mx(1, Tr(Qw / k4)), h2 = Mx(1, Tr(Qh / k4));
    // The first work images are no longer needed, and freeing them before the second arena keeps
    // peak memory down.
    JESTINE_afDestroyMemManager(&arena);
    arena = JESTINE_afCreateMemManager(mem, WorkBytes(Qw, Qh, w2, h2));
    if (!arena) return 0;
    JESTINE_ecl_afImage* qimg = CopyResized(arena, crop, Q.left, Q.top, Q.right, Q.bottom, w2, h2);
    JESTINE_ecl_afImage* eroded = qimg ? afArenaImage(arena, w2, h2, AF_DEPTH_8U, 1) : nullptr;
    JESTINE_ecl_afImage* r2 = eroded ? afArenaImage(arena, w2, h2, AF_DEPTH_8U, 1) : nullptr;
    if (!r2) {
        JESTINE_afDestroyMemManager(&arena);
        return 0;
    }
    const JESTINE_afStructuringElement el = JESTINE_afCreateStructuringElementEx(1, 3, 0, 1, AF_SHAPE_RECT);
    // Erosion takes local minima, which thickens the dark line so that the taller filter with n =
    // 6 responds along its length.
    JESTINE_afErode(qimg, eroded, &el);
    if (pmjb_DarkLineResponse(eroded, r2, arena, 6) != 0) {
        JESTINE_afDestroyMemManager(&arena);
        return 0;
    }
    const int32_t T2 = pmjb_PercentileLevel(r2, 0.9);
    // WalkCorner treats a non-zero pixel as part of the line, so the response has to be made
    // binary first.
    afThreshold(r2, r2, T2, 255);
    int64_t rowSum = 0, rowN = 0;
    for (int32_t y = 0; y < h2; ++y) {
        const uint8_t* r = afRow(r2, y);
        for (int32_t x = 0; x < w2; ++x)
            if (r[x]) {
                rowSum += y;
                ++rowN;
            }
    }
    const int32_t ym2 = (int32_t)(rowSum / (rowN ? rowN : 1));

    // Each seed lies 1.1 eye distances below its eye and 0.15 toward the middle, with ey
    // correcting for tilt. An eye at (100, 100) with ex = 100 and ey = 0 gives (116, 210) before
    // the change to the reduced scale.
    int32_t sx0 = Tr((Tr(e0.x + 0.15 * ex + 0.5 - ey + 0.5) - Q.left) / k4);
    int32_t sy0 = Tr((Tr(e0.y + 1.1 * ex + 0.5) - Q.top) / k4);
    int32_t sx1 = Tr((Tr(e7.x - 0.15 * ex + 0.5 - ey + 0.5) - Q.left) / k4);
    int32_t sy1 = Tr((Tr(e7.y + 1.1 * ex + 0.5) - Q.top) / k4);
    // Holding the seeds to the outer thirds keeps the left one from passing the right one. A row
    // outside the image is replaced by the middle row.
    sx0 = Mn(Mx(sx0, 0), w2 / 3);
    sx1 = Mn(Mx(sx1, (2 * w2) / 3), w2 - 1);
    if (sy0 < 1 || sy0 >= h2) sy0 = h2 / 2;
    if (sy1 < 1 || sy1 >= h2) sy1 = h2 / 2;
    __tag_point cl = WalkCorner(r2, sx0, sy0, -1);
    __tag_point cr = WalkCorner(r2, sx1, sy1, +1);

    // Against the eye line: a mouth line tilted too far moves its farther corner.
    const int64_t mdx = cr.x - cl.x, mdy = cr.y - cl.y;
    const double den = (double)(int64_t)std::sqrt((double)(mdx * mdx + mdy * mdy)) * D;
    // Coinciding corners or eyes give no direction to compare: the test then fails.
    const double cosv = den > 0 ? std::fabs((double)ex * mdx + (double)ey * mdy) / den : 0.0;
    // 0.99 corresponds to about 8 degrees between the mouth and eye lines. The corner farther from
    // the mean line row is taken as the wrong one and returns to its seed column on that row; on a
    // tie the right corner moves.
    if (cosv <= 0.99) {
        if (std::abs(cr.y - ym2) < std::abs(cl.y - ym2))
            cl = __tag_point{sx0, ym2};
        else
            cr = __tag_point{sx1, ym2};
    }
    // Back to crop coordinates. LocateEyesAndMouth converts them to the image later.
    P[PMJB_PT_MOUTH_LEFT] = __tag_point{Tr(cl.x * k4 + Q.left), Tr(cl.y * k4 + Q.top)};
    P[PMJB_PT_MOUTH_RIGHT] = __tag_point{Tr(cr.x * k4 + Q.left), Tr(cr.y * k4 + Q.top)};
    JESTINE_afDestroyMemManager(&arena);
    return 0;
}
