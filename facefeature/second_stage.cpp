// Second stage: chin and cheek contour points on the upright colour crop, from edges that
// point toward the mouth and the face centre.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ff_stages.h"

namespace {

// Rounds a half upward, so Mean(3, 4) gives 4.
inline int32_t Mean(int32_t a, int32_t b) { return (a + b + 1) >> 1; }
// Rounds to nearest for values from zero up. The cast cuts toward zero, so a value of -1.6 becomes
// -1.
inline int32_t RoundT(double v) { return (int32_t)(v + 0.5); }
inline int32_t Mn(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t Mx(int32_t a, int32_t b) { return a > b ? a : b; }
inline uint8_t Clip8(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A three-byte region: channel 0 luma, channels 1 and 2 two chroma values.
struct Region3 {
    int32_t w, h, stride;
    uint8_t* data;
    uint8_t* at(int32_t x, int32_t y) const { return data + (size_t)y * stride + 3 * x; }
};

// Row length is 3 * w rounded up to a multiple of four: w = 5 gives 18 & ~3 = 16 bytes for 15
// used. The pixels belong to the arena, so a region is valid until the next rewind, and callers
// must step rows with stride, not 3 * w.
bool AllocRegion(JESTINE_afMemManager* arena, int32_t w, int32_t h, Region3* r) {
    r->w = w;
    r->h = h;
    r->stride = ((w + 1) * 3) & ~3;
    r->data = static_cast<uint8_t*>(JESTINE_afAllocMem(arena, (size_t)r->stride * h));
    return r->data != nullptr;
}

}  // namespace

// Region converters, rectangle inclusive and inside the source.
static bool RegionTo3Byte_Gray(JESTINE_afMemManager* arena, const uint8_t* src, int32_t sw, int32_t,
                               int32_t, const __tag_rect& rc, Region3* out) {
    // Source rows are taken as padded to four bytes; the crop handed in must be laid out the same
    // way.
    const int32_t pitch = (sw + 3) & ~3;
    if (!AllocRegion(arena, rc.right - rc.left + 1, rc.bottom - rc.top + 1, out)) return false;
    for (int32_t y = 0; y < out->h; ++y) {
        const uint8_t* s = src + (size_t)(rc.top + y) * pitch;
        for (int32_t x = 0; x < out->w; ++x) {
            uint8_t* d = out->at(x, y);
            // Equal channels make the chroma difference in Planes zero everywhere, which
            // MergeRadialEdgeResponses handles by using luma alone.
            d[0] = d[1] = d[2] = s[rc.left + x];
        }
    }
    return true;
}

static bool RegionTo3Byte_YUYV(JESTINE_afMemManager* arena, const uint8_t* src, int32_t sw, int32_t,
                               int32_t, const __tag_rect& rc, Region3* out, bool lumaOdd) {
    const int32_t pitch = (2 * sw + 3) & ~3;
    if (!AllocRegion(arena, rc.right - rc.left + 1, rc.bottom - rc.top + 1, out)) return false;
    for (int32_t y = 0; y < out->h; ++y) {
        const uint8_t* s = src + (size_t)(rc.top + y) * pitch;
        for (int32_t x = 0; x < out->w; ++x) {
            // Two neighbouring pixels share one four-byte group. For X = 5 the group starts at
            // byte 8, so with even luma the pixel takes luma from byte 10 and chroma from bytes 9
            // and 11. Formats that swap the two chroma bytes need no case of their own: the swap
            // flips the sign of the chroma difference, and the edge response uses magnitudes.
            const int32_t X = rc.left + x, pair = 4 * (X / 2);
            uint8_t* d = out->at(x, y);
            if (lumaOdd) {
                d[0] = s[2 * X + 1];
                d[1] = s[pair];
                d[2] = s[pair + 2];
            } else {
                d[0] = s[2 * X];
                d[1] = s[pair + 1];
                d[2] = s[pair + 3];
            }
        }
    }
    return true;
}

static bool RegionTo3Byte_RGB(JESTINE_afMemManager* arena, const uint8_t* src, int32_t sw, int32_t,
                              int32_t bpp, const __tag_rect& rc, Region3* out) {
    if (bpp != 16 && bpp != 24) return false;
    const int32_t pitch = (sw * (bpp / 8) + 3) & ~3;
    if (!AllocRegion(arena, rc.right - rc.left + 1, rc.bottom - rc.top + 1, out)) return false;
    for (int32_t y = 0; y < out->h; ++y) {
        const uint8_t* s = src + (size_t)(rc.top + y) * pitch;
        for (int32_t x = 0; x < out->w; ++x) {
            const int32_t X = rc.left + x;
            int32_t R, G, B;
            if (bpp == 24) {
                B = s[3 * X];
                G = s[3 * X + 1];
                R = s[3 * X + 2];
            } else {
                // The low byte comes first. The top field goes to R, and the shifts leave the low
                // bits zero, so full scale is 248, 252, 248 rather than 255.
                const uint32_t v = (uint32_t)s[2 * X] | ((uint32_t)s[2 * X + 1] << 8);
                R = (v >> 8) & 248;
                G = (v >> 3) & 252;
                B = (v << 3) & 248;
            }
            // The weights sum to 1024 and 512 rounds, so equal R, G and B come back unchanged as
            // Y.
            const int32_t Y = (306 * R + 601 * G + 117 * B + 512) >> 10;
            uint8_t* d = out->at(x, y);
            d[0] = Clip8(Y);
            // 131584 is 128 * 1024 + 512, which puts a colourless pixel at 128. Pure red has Y =
            // 76 and gives (179 * 730 + 131584) >> 10 = 256, so the clip is needed to keep it from
            // wrapping to 0.
            d[1] = Clip8(((R - Y) * 730 + 131584) >> 10);
            d[2] = Clip8(((B - Y) * 578 + 131584) >> 10);
        }
    }
    return true;
}

namespace {

bool ToRegion(JESTINE_afMemManager* arena, const uint8_t* src, int32_t W, int32_t H, int32_t bpp,
              uint32_t format, const __tag_rect& rc, Region3* out) {
    // The converters index without checks of their own, so an empty rectangle or one that leaves
    // the image has to be refused here.
    if (rc.left < 0 || rc.top < 0 || rc.right >= W || rc.bottom >= H || rc.right < rc.left || rc.bottom < rc.top)
        return false;
    // Depth is tested before format: any 8-bit crop is read as grey, whatever format code comes
    // with it.
    if (bpp == 8) return RegionTo3Byte_Gray(arena, src, W, H, bpp, rc, out);
    if (format == 0x501 || format == 0x502) return RegionTo3Byte_YUYV(arena, src, W, H, bpp, rc, out, false);
    if (format == 0x503 || format == 0x504) return RegionTo3Byte_YUYV(arena, src, W, H, bpp, rc, out, true);
    return RegionTo3Byte_RGB(arena, src, W, H, bpp, rc, out);
}

// Planes B (luma) and A (chroma difference) of a region.
bool Planes(JESTINE_afMemManager* arena, const Region3& r, int32_t** B, int32_t** A) {
    // Both planes are packed at r.w values a row, without the padding of the region's stride.
    const size_t n = (size_t)r.w * r.h;
    *B = static_cast<int32_t*>(JESTINE_afAllocMem(arena, n * sizeof(int32_t)));
    *A = static_cast<int32_t*>(JESTINE_afAllocMem(arena, n * sizeof(int32_t)));
    if (!*B || !*A) return false;
    for (int32_t y = 0; y < r.h; ++y)
        for (int32_t x = 0; x < r.w; ++x) {
            const uint8_t* p = r.at(x, y);
            (*B)[(size_t)y * r.w + x] = p[0];
            (*A)[(size_t)y * r.w + x] = (int32_t)p[1] - (int32_t)p[2];
        }
    return true;
}

// Central differences with step `st` over the interior [st, w - st) x [st, h - st).
void Gradients(const int32_t* P, int32_t w, int32_t h, int32_t st, int32_t* gx, int32_t* gy) {
    // The output is packed at the interior width, so its (0, 0) is plane pixel (st, st). Users of
    // the result must add st to get back to region coordinates; Cheek adds 2 and the chin search
    // adds 1.
    const int32_t iw = w - 2 * st, ih = h - 2 * st;
    for (int32_t y = 0; y < ih; ++y)
        for (int32_t x = 0; x < iw; ++x) {
            const int32_t X = x + st, Y = y + st;
            gx[(size_t)y * iw + x] = (P[(size_t)Y * w + X + st] - P[(size_t)Y * w + X - st]) / 2;
            gy[(size_t)y * iw + x] = (P[(size_t)(Y + st) * w + X] - P[(size_t)(Y - st) * w + X]) / 2;
        }
}

}  // namespace

// Keeps the edges whose gradient lies along the line to (cx, cy) and returns the largest response.
// The centre is in gradient-plane coordinates, and the centre pixel itself gets 0. Either gradient
// direction counts, so a step from dark to light scores like one from light to dark.
int32_t RadialEdgeResponse(int32_t w, int32_t h, int32_t cx, int32_t cy, const int32_t* gx, const int32_t* gy,
                           int32_t* out) {
    int32_t best = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            out[i] = 0;
            const int64_t dx = cx - x, dy = cy - y, d2 = dx * dx + dy * dy;
            if (d2 <= 0) continue;
            const int64_t p = dx * gx[i] + dy * gy[i];
            const int64_t g2 = (int64_t)gx[i] * gx[i] + (int64_t)gy[i] * gy[i];
            // Compares squared cosines to avoid a root: p * p / (g2 * d2) must exceed 955 / 1024,
            // an angle under about 15 degrees. The strict comparison also drops zero gradients.
            // With offset (3, 4) and gradient (6, 8), p = 50 and 2331 < 2500, so the output is 50
            // / 5 = 10.
            if (((g2 * 955 * d2) >> 10) < p * p) {
                const int64_t d = (int64_t)std::sqrt((double)d2);
                out[i] = (int32_t)((p < 0 ? -p : p) / (d > 1 ? d : 1));
                if (out[i] > best) best = out[i];
            }
        }
    return best;
}

// Takes the stronger of two responses per pixel after bringing B to the scale of A, so neither
// plane wins merely by having a larger range. With peaks m1 = 20 and m2 = 80, a B response of 40
// counts as 10 and replaces an A response of 6. Buffer t is scratch and must hold w * h values,
// like out.
void MergeRadialEdgeResponses(const int32_t* gxA, const int32_t* gyA, const int32_t* gxB, const int32_t* gyB,
                              int32_t* out, int32_t* t, int32_t cx, int32_t cy, int32_t w, int32_t h) {
    const int32_t m1 = RadialEdgeResponse(w, h, cx, cy, gxA, gyA, out);
    int32_t m2 = RadialEdgeResponse(w, h, cx, cy, gxB, gyB, t);
    // Keeps the division below defined when plane B has no edge toward the centre.
    if (m2 < 1) m2 = 1;
    for (size_t i = 0; i < (size_t)w * h; ++i) {
        // Without any response in A there is no scale to convert to, so B is copied as it is. Grey
        // crops take this path.
        if (m1 == 0)
            out[i] = t[i];
        else if ((int64_t)t[i] * m1 > (int64_t)out[i] * m2)
            out[i] = (int32_t)((int64_t)t[i] * m1 / m2);
    }
}

namespace {

struct Ctx {
    MHandle mem;
    const uint8_t* crop;
    int32_t W, H, bpp;
    uint32_t format;
    JESTINE_afMemManager* arena;
};

// Response plane R of a region with gradient step st; interior size out.
int32_t* RegionResponse(Ctx& c, const Region3& reg, int32_t st, int32_t cx, int32_t cy, int32_t** Bout,
                        int32_t* iw, int32_t* ih) {
    int32_t *B, *A;
    if (!Planes(c.arena, reg, &B, &A)) return nullptr;
    *iw = reg.w - 2 * st;
    *ih = reg.h - 2 * st;
    if (*iw < 1 || *ih < 1) return nullptr;
    const size_t n = (size_t)*iw * *ih;
    int32_t* g[6];
    for (auto& p : g) {
        p = static_cast<int32_t*>(JESTINE_afAllocMem(c.arena, n * sizeof(int32_t)));
        if (!p) return nullptr;
    }
    Gradients(A, reg.w, reg.h, st, g[0], g[1]);
    Gradients(B, reg.w, reg.h, st, g[2], g[3]);
    MergeRadialEdgeResponses(g[0], g[1], g[2], g[3], g[4], g[5], cx, cy, *iw, *ih);
    *Bout = B;
    return g[4];
}

// Curve test of two or more cheek candidates.
int32_t CurveChoice(Ctx& c, const int32_t* cand, int32_t nc, bool leftCheek, int32_t yc, __tag_point chin) {
    const int32_t last = cand[nc - 1];
    __tag_rect rg;
    rg.top = Mx(0, yc - 9);
    rg.bottom = Mn(c.H - 1, chin.y + 9);
    if (leftCheek) {
        rg.left = Mx(0, last - 9);
        rg.right = Mn(c.W - 1, chin.x + 9);
    } else {
        rg.left = Mx(0, chin.x - 9);
        rg.right = Mn(c.W - 1, last + 9);
    }
    if (rg.right < rg.left + 2 || rg.bottom < rg.top + 2) return cand[0];
    const int32_t rows = rg.bottom + 1 - rg.top, cols = rg.right + 1 - rg.left;
    // Limits the work to 50 rows and shrinks columns by the same factor: 100 rows by 80 columns
    // become 50 by 40, sampled by nearest pixel.
    const double s = rows <= 50 ? 1.0 : 50.0 / rows;
    Region3 src;
    if (c.bpp == 24) {
        // 24-bit crops are read as they are, three bytes a pixel.
        if (!AllocRegion(c.arena, cols, rows, &src)) return cand[0];
        const int32_t pitch = (c.W * 3 + 3) & ~3;
        for (int32_t y = 0; y < rows; ++y)
            std::memcpy(src.at(0, y), c.crop + (size_t)(rg.top + y) * pitch + 3 * rg.left, (size_t)cols * 3);
    } else if (!ToRegion(c.arena, c.crop, c.W, c.H, c.bpp, c.format, rg, &src)) {
        return cand[0];
    }
    const int32_t dw = Mx(1, (int32_t)(cols * s)), dh = Mn(rows, 50);
    Region3 img;
    if (!AllocRegion(c.arena, dw, dh, &img)) return cand[0];
    for (int32_t y = 0; y < dh; ++y)
        for (int32_t x = 0; x < dw; ++x) {
            const int32_t sx = (int32_t)((int64_t)x * cols / dw), sy = (int32_t)((int64_t)y * rows / dh);
            std::memcpy(img.at(x, y), src.at(sx, sy), 3);
        }
    JESTINE_ecl_afImage hdr{dw, dh, AF_DEPTH_8U, 3, img.stride, img.data, false};
    JESTINE_afSmooth(&hdr, AF_SMOOTH_BOX, 9);
    // Inner candidates get a slight advantage. From the fourth on the weight is 0, so those cannot
    // beat an earlier one.
    static const double kPrior[3] = {1.06, 1.04, 1.02};
    const int32_t cx0 = (int32_t)((chin.x - rg.left) * s), cy0 = (int32_t)((chin.y - rg.top) * s);
    double bestScore = -1.0;
    int32_t best = cand[0];
    for (int32_t i = 0; i < nc; ++i) {
        const int32_t dx = (int32_t)((cand[i] - rg.left) * s + 0.5 - cx0);
        const int32_t dy = (int32_t)((yc - rg.top) * s + 0.5 - cy0);
        const int32_t adx = std::abs(dx);
        double value = 0;
        // A candidate in the chin's own column, or one pixel beside it, has no curve to follow.
        if (adx >= 2) {
            for (int32_t e = 2; e <= 3; ++e) {
                // The curve y = a * x^e starts at the chin and passes through the candidate, once
                // as a parabola and once as a cubic; the better sum counts. For dx = -20 and dy =
                // -40 with e = 2, a is -0.1, so halfway across the curve has risen 10 of the 40
                // rows.
                const double a = dy / std::pow((double)dx, e);
                auto X = [&](int32_t j) { return leftCheek ? dx + j : j; };
                auto Y = [&](int32_t j) { return (int32_t)(a * std::pow((double)X(j), e)); };
                double sum = 0;
                for (int32_t j = 1; j <= adx - 1; ++j) {
                    // The normal comes from the two neighbours on the curve, which is why j leaves
                    // out both end points.
                    const double nx = Y(j - 1) - Y(j + 1), ny = X(j + 1) - X(j - 1);
                    const double nn = std::sqrt(nx * nx + ny * ny);
                    const int32_t px = cx0 + X(j), py = cy0 + Y(j);
                    if (nn == 0 || px < 1 || py < 1 || px >= dw - 1 || py >= dh - 1) continue;
                    double gx = 0, gy = 0, gm = 0;
                    for (int32_t ch = 0; ch < 3; ++ch) {
                        const double ax = (img.at(px + 1, py)[ch] - img.at(px - 1, py)[ch]) / 2.0;
                        const double ay = (img.at(px, py + 1)[ch] - img.at(px, py - 1)[ch]) / 2.0;
                        const double m = std::sqrt(ax * ax + ay * ay);
                        // The channel with the strongest gradient decides, so an edge visible in
                        // one channel is not diluted by the others.
                        if (m > gm) {
                            gm = m;
                            gx = ax;
                            gy = ay;
                        }
                    }
                    if (gm == 0) continue;
                    const double q = std::fabs(gx * nx + gy * ny) / nn;
                    // q / gm is the cosine between gradient and curve normal; edges more than
                    // about 18 degrees off add nothing.
                    if (q / gm > 0.95) sum += q;
                }
                if ((int32_t)sum > value) value = (int32_t)sum;
            }
        }
        const double prior = i < 3 ? kPrior[i] : 0.0;
        // Dividing by the number of curve steps gives an average, so a distant candidate gains
        // nothing from its longer curve.
        const double score = adx >= 2 ? value / (adx - 1) * prior : 0.0;
        if (score > bestScore) {
            bestScore = score;
            best = cand[i];
        }
    }
    return best;
}

// One cheek; returns its x.
int32_t Cheek(Ctx& c, bool leftCheek, int32_t bl, int32_t br, int32_t yc, int32_t fcx, int32_t Yc, __tag_point chin,
              bool* fail) {
    if (yc + 12 >= c.H || yc + 12 < 5 || yc - 12 < 0) return bl;
    const __tag_rect rc{bl, yc - 12, br, yc + 12};
    Region3 reg;
    if (!ToRegion(c.arena, c.crop, c.W, c.H, c.bpp, c.format, rc, &reg)) return bl;
    JESTINE_ecl_afImage hdr{reg.w, reg.h, AF_DEPTH_8U, 3, reg.stride, reg.data, false};
    if (JESTINE_afSmooth(&hdr, AF_SMOOTH_BOX, 5) != 0) {
        *fail = true;
        return bl;
    }
    const int32_t w = reg.w;
    int32_t *B, iw, ih;
    // Both centre terms are (fcx, Yc) moved into gradient coordinates: the band starts at row yc -
    // 12 and the step removes 2 more, hence Yc + 10 - yc. The 25 rows leave 21, matching the mask
    // height.
    int32_t* R = RegionResponse(c, reg, 2, Mx(0, fcx - bl - 2), Mx(0, Yc + 10 - yc), &B, &iw, &ih);
    if (!R || w < 17) return bl;
    uint8_t mask[21][13] = {};
    for (int32_t k = 0; k < 13; ++k) {
        // The mask is a diagonal five rows thick, falling to the right for the left cheek and
        // mirrored for the right one. At column 6 its middle is row 10 on both sides.
        const int32_t ck = leftCheek ? (k * 20) / 12 : ((12 - k) * 20) / 12;
        for (int32_t r = ck - 2; r <= ck + 2; ++r)
            if (r >= 0 && r <= 20) mask[r][k] = 1;
    }
    // The gradient plane is w - 4 wide and the mask 13, which leaves w - 16 positions.
    const int32_t np = w - 16;
    auto* S = static_cast<int32_t*>(JESTINE_afAllocMem(c.arena, sizeof(int32_t) * (size_t)np));
    if (!S) return bl;
    int32_t Smax = 0;
    for (int32_t x = 0; x < np; ++x) {
        int32_t sum = 0;
        for (int32_t k = 0; k < 13; ++k)
            for (int32_t r = 0; r < 21 && r < ih; ++r)
                if (mask[r][k] && x + k < iw) sum += R[(size_t)r * iw + x + k];
        S[x] = sum;
        if (sum > Smax) Smax = sum;
    }
    if (Smax < 2) return bl;
    int32_t cand[10], nc = 0;
    // Candidates are named by the mask's middle column, six to the right of its start, so cc must
    // stay within 6 .. w - 11.
    auto Sv = [&](int32_t cc) { return S[cc - 6]; };
    if (leftCheek) {
        // The scan runs from the inner side outward. It climbs to the peak, then moves on until
        // the sum drops to half the maximum and a fifth of the positions have passed, so one broad
        // edge does not yield several candidates. With w = 66 that distance is 10 columns.
        int32_t cc = w - 11;
        while (cc >= 6 && nc < 10) {
            if (Sv(cc) > 0.6 * Smax) {
                while (cc - 1 >= 6 && Sv(cc - 1) >= Sv(cc)) --cc;
                const int32_t pk = cc;
                cand[nc++] = pk;
                while (cc >= 6 && (Sv(cc) > 0.5 * Smax || cc > pk - 0.2 * (w - 16))) --cc;
            } else {
                --cc;
            }
        }
    } else {
        // The same scan mirrored: for the right cheek the inner side is the left end of the band.
        int32_t cc = 6;
        while (cc <= w - 11 && nc < 10) {
            if (Sv(cc) > (3 * Smax) / 5) {
                while (cc + 1 <= w - 11 && Sv(cc + 1) >= Sv(cc)) ++cc;
                const int32_t pk = cc;
                cand[nc++] = pk;
                while (cc <= w - 11 && (Sv(cc) > Smax / 2 || cc < pk + (w - 16) / 5)) ++cc;
            } else {
                ++cc;
            }
        }
    }
    for (int32_t i = 0; i < nc; ++i) cand[i] += bl + 2;
    if (nc == 0) return bl;
    if (nc == 1) return cand[0];
    const bool yuvOrGrey = (c.format >= 0x501 && c.format <= 0x504) || c.format == 0x701;
    // For these formats the peak nearest the face centre line wins; a tie keeps the one found
    // first.
    if (yuvOrGrey) {
        int32_t best = cand[0];
        for (int32_t i = 1; i < nc; ++i)
            if (std::abs(cand[i] - fcx) < std::abs(best - fcx)) best = cand[i];
        return best;
    }
    return CurveChoice(c, cand, nc, leftCheek, yc, chin);
}

}  // namespace

// Derives the search bands from the eye, brow and mouth points already in pts, places the chin,
// then the cheeks. The chin must come first because CurveChoice draws its curves from it. A stop
// through the callback returns 6 with the points found so far left in pts.
int32_t RefineFeaturePoints(MHandle mem, const uint8_t* crop, int32_t W, int32_t H, int32_t bpp,
                            uint32_t format, __tag_rect, PMJB_WORKPOINTS* pts, AbortCallback cb,
                            int32_t user, int32_t total) {
    __tag_point* P = pts->pt;
    if (!crop || W < 1 || H < 1) return 2;
    const int32_t exL = Mean(P[0].x, P[3].x), exR = Mean(P[4].x, P[7].x);
    // This is the sum of two eye heights, not their mean; the formulas for yc and Yc allow for
    // that.
    const int32_t Ey = Mean(P[0].y, P[3].y) + Mean(P[4].y, P[7].y);
    const int32_t mcx = Mean(P[8].x, P[10].x), my = Mean(P[8].y, P[10].y);
    const int32_t fcx = (mcx + 1 + (exL + exR) / 2) >> 1;
    const double edx = Mean(P[4].x, P[6].x) - Mean(P[0].x, P[2].x);
    const double edy = Mean(P[4].y, P[6].y) - Mean(P[0].y, P[2].y);
    const int32_t E = (int32_t)std::sqrt(edx * edx + edy * edy);
    // The chin is sought between 0.45 and 0.85 eye distances below the mouth: my = 200 and E = 100
    // give rows 245 to 285. If the crop ends sooner, the band is cut, keeping at least three rows
    // where the crop has them.
    int32_t ya = RoundT(my + 0.45 * E), yb = RoundT(my + 0.85 * E);
    if (yb >= H) {
        yb = H - 1;
        if (!(ya < H - 1)) ya = H - 3;
    }
    // Nine parts mouth height to one part mean eye height: eyes at 100 and mouth at 200 give row
    // 190.
    const int32_t yc = (9 * my + Ey / 2 + 5) / 10;
    const int32_t r = (17 * E) / 20;
    const int32_t x8 = P[8].x, x10 = P[10].x;
    const int32_t lbL = Mx(0, x8 - 6 - r);
    int32_t lbR = x8 + 6 - r / 3;
    if (lbR < 0) lbR = Mn(x8, exL);
    int32_t rbL = x10 - 6 + r / 3;
    if (rbL > W - 1) rbL = Mx(x10, exR);
    const int32_t rbR = Mn(W - 1, x10 + 6 + r);
    // Gradients with step 2 need five columns. If either band is narrower, both cheek points stay
    // as they came in.
    const bool cheeks = lbR - lbL + 1 >= 5 && rbR - rbL + 1 >= 5;

    // Chin band between the mouth corners.
    const int32_t ca = Mx(0, ya), cbRow = Mn(H - 1, yb);
    const int32_t wm = x10 + 1 - x8, hb = cbRow + 1 - ca;
    if (hb < 3 || wm < 3 || x8 < 0 || x10 > W - 1) {
        // The middle of the band stands in for the chin. No arena exists yet, so this return has
        // nothing to release.
        P[PMJB_PT_CHIN] = __tag_point{mcx, (ya + yb) / 2};
        return 0;
    }
    // A region costs about 35 bytes a pixel: 3 for colour, 8 for the two planes and 24 for six
    // gradient and response buffers. CurveChoice adds its own copies on top, before the next
    // rewind.
    const size_t bytes = (size_t)(W + 8) * (H + 8) * 64 + 262144;
    Ctx c{mem, crop, W, H, bpp, format, JESTINE_afCreateMemManager(mem, bytes)};
    if (!c.arena) return 4;
    P[PMJB_PT_CHIN].x = mcx;
    {
        Region3 reg;
        int32_t *B = nullptr, w = 0, h = 0;
        int32_t* R = nullptr;
        if (ToRegion(c.arena, crop, W, H, bpp, format, __tag_rect{x8, ca, x10, cbRow}, &reg))
            R = RegionResponse(c, reg, 1, Mx(0, mcx - x8 - 1), Mx(0, my - ca - 1), &B, &w, &h);
        // Used when the band has fewer than seven gradient rows or the sums cannot be allocated.
        int32_t y14 = h / 2;
        if (R && h >= 7) {
            const int32_t c0 = Mx(0, w / 2 - 6), c1 = Mn(w - 1, w / 2 + 6);
            const int32_t nk = h - 6;
            int64_t emin = INT64_MAX, emax = INT64_MIN, smin = INT64_MAX, smax = INT64_MIN;
            auto* e = static_cast<int64_t*>(JESTINE_afAllocMem(c.arena, sizeof(int64_t) * (size_t)nk * 2));
            if (e) {
                int64_t* s = e + nk;
                for (int32_t k = 0; k < nk; ++k) {
                    int64_t se = 0, ss = 0;
                    for (int32_t y = k; y < k + 7; ++y)
                        for (int32_t x = c0; x < c1; ++x) {
                            se += R[(size_t)y * w + x];
                            // B covers the whole region while R starts one pixel in, so the offset
                            // of 1 keeps both sums on the same pixels.
                            ss += B[(size_t)(y + 1) * reg.w + x + 1];
                        }
                    e[k] = se;
                    s[k] = ss;
                    emin = se < emin ? se : emin;
                    emax = se > emax ? se : emax;
                    smin = ss < smin ? ss : smin;
                    smax = ss > smax ? ss : smax;
                }
                int32_t bestK = 0;
                int32_t bestScore = INT32_MIN;
                for (int32_t k = 0; k < nk; ++k) {
                    // Scales to 0 .. 999; the added 1 avoids division by zero when all sums are
                    // equal.
                    const int64_t ep = ((e[k] - emin) * 1000) / ((emax + 1) - emin);
                    const int64_t sp = ((s[k] - smin) * 1000) / ((smax + 1) - smin);
                    // Favours dark rows with strong edges, darkness weighing more. Edge 800 with
                    // brightness 200 scores 100, while edge 1000 with brightness 600 scores -120.
                    // Ties go to the upper row.
                    const int32_t score = (int32_t)(0.3 * ep - 0.7 * sp);
                    if (score > bestScore) {
                        bestScore = score;
                        bestK = k;
                    }
                }
                y14 = 3 + bestK;
            }
        }
        // Adds the band's top row and the one-pixel gradient border. With bestK = 10 and ca = 245,
        // the window's middle is 13 and the chin lands on row 259.
        P[PMJB_PT_CHIN].y = y14 + ca + 1;
    }
    JESTINE_afRewindMemManager(c.arena);
    int32_t rc = 0;
    // Spreads the rest of the progress range over the steps: a total of 60 reports 76 here, 88
    // after the left cheek and 100 after the right.
    if (cb && cb(total + ((100 - total) * 4) / 10, 0, user)) rc = 6;
    if (rc == 0 && cheeks) {
        // The centre for cheek edges lies higher than yc, at 0.4 of the mean eye height plus 0.6
        // of the mouth height: 160 for eyes at 100 and mouth at 200.
        const int32_t Yc = (2 * Ey + 6 * my + 5) / 10;
        bool fail = false;
        P[PMJB_PT_LEFT_CHEEK] = __tag_point{Cheek(c, true, lbL, lbR, yc, fcx, Yc, P[PMJB_PT_CHIN], &fail), yc};
        JESTINE_afRewindMemManager(c.arena);
        if (cb && cb(total + ((100 - total) * 7) / 10, 0, user)) rc = 6;
        if (rc == 0) {
            P[PMJB_PT_RIGHT_CHEEK] = __tag_point{Cheek(c, false, rbL, rbR, yc, fcx, Yc, P[PMJB_PT_CHIN], &fail), yc};
            JESTINE_afRewindMemManager(c.arena);
            if (cb && cb(100, 0, user)) rc = 6;
        }
    }
    // Stopped runs also pass through here, so the arena is released on each path that created it.
    JESTINE_afDestroyMemManager(&c.arena);
    return rc;
}
