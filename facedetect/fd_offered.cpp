// Operations the detector offers beside its own road: nearest-neighbour and area
// resamplers, the edge-sum maps, the pairing and purification of detection sequences and
// the mapping of image coordinates into the current level.
#include <cmath>
#include <cstring>

#include "fd_detector.h"

// step is source pixels per output pixel in 1/1024, and adding 512 rounds to the nearest one: step
// 1536 reads source pixels 0, 2, 3, 5. Nothing is clamped to the source, so the caller must choose
// width, height and step so that the last index exists. step is returned unchanged, also when the
// arguments are rejected.
int32_t NNResize_fixZoomLevel(uint8_t* dst, int32_t dstStep, int32_t width, int32_t height, const uint8_t* src,
                              int32_t srcStep, int32_t step) {
    if (dst == nullptr || src == nullptr || width <= 0 || height <= 0) return step;
    for (int32_t j = 0; j < height; ++j) {
        const uint8_t* row = src + static_cast<ptrdiff_t>((512 + j * step) >> 10) * srcStep;
        uint8_t* out = dst + static_cast<ptrdiff_t>(j) * dstStep;
        // Four pixels at a time, then the rest; only the given width is written.
        int32_t i = 0;
        for (; i + 4 <= width; i += 4) {
            out[i] = row[(512 + i * step) >> 10];
            out[i + 1] = row[(512 + (i + 1) * step) >> 10];
            out[i + 2] = row[(512 + (i + 2) * step) >> 10];
            out[i + 3] = row[(512 + (i + 3) * step) >> 10];
        }
        for (; i < width; ++i) out[i] = row[(512 + i * step) >> 10];
    }
    return step;
}

// Splits packed Y U Y V into three planes with the nearest-pixel mapping of NNResize_fixZoomLevel.
// Luma has the full output size, chroma half of it in both directions with a pitch of outStep >>
// 1. As there, source positions are not clamped.
void ZoomFDYUV_YUV422(uint8_t* yOut, uint8_t* uOut, uint8_t* vOut, int32_t srcStep, int32_t step, int32_t outStep,
                      const uint8_t* src, int32_t width, int32_t height) {
    if (yOut == nullptr || src == nullptr || width <= 0 || height <= 0) return;
    for (int32_t j = 0; j < height; ++j) {
        const uint8_t* row = src + static_cast<ptrdiff_t>((512 + j * step) >> 10) * srcStep;
        uint8_t* yr = yOut + static_cast<ptrdiff_t>(j) * outStep;
        // Chroma comes from the odd output rows: rows 1, 3, 5 fill chroma rows 0, 1, 2, and the
        // last row of an odd height adds none. If either chroma pointer is null, luma alone is
        // written.
        const bool chroma = (j & 1) != 0 && uOut != nullptr && vOut != nullptr;
        uint8_t* ur = chroma ? uOut + static_cast<ptrdiff_t>(j >> 1) * (outStep >> 1) : nullptr;
        uint8_t* vr = chroma ? vOut + static_cast<ptrdiff_t>(j >> 1) * (outStep >> 1) : nullptr;
        for (int32_t i = 0; i < width; ++i) {
            const int32_t sx = (512 + i * step) >> 10;
            yr[i] = row[2 * sx];
            if (chroma && (i & 1) == 0) {
                // Two pixels share a group, so sx = 5 uses group 2: luma at byte 10, U at byte 9
                // and V at byte 11.
                const int32_t g = sx >> 1;
                ur[i >> 1] = row[4 * g + 1];
                vr[i >> 1] = row[4 * g + 3];
            }
        }
    }
}

namespace {
// The integral image at a point in 1/128 pixel, interpolated bilinearly between its
// four neighbouring elements (clamped to the image).
double integralAt(const int32_t* I, int32_t step, int32_t w, int32_t h, int32_t x128, int32_t y128) {
    if (x128 < 0) x128 = 0;
    if (y128 < 0) y128 = 0;
    if (x128 > w * 128) x128 = w * 128;
    if (y128 > h * 128) y128 = h * 128;
    const int32_t x = x128 >> 7, y = y128 >> 7;
    // The low 7 bits are the fraction: 200 is element 1 plus 72/128.
    const double fx = (x128 & 127) / 128.0, fy = (y128 & 127) / 128.0;
    // At the far edge the element is its own neighbour, which avoids a read past the table; the
    // fraction is 0 there anyway.
    const int32_t x1 = x < w ? x + 1 : x, y1 = y < h ? y + 1 : y;
    const double a = I[y * step + x], b = I[y * step + x1], c = I[y1 * step + x], d = I[y1 * step + x1];
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}
}  // namespace

// Each output pixel is the mean of an f by f source box, the whole grid being centred on (cx, cy).
// A factor of practically 1 copies pixels from src instead. With neither a usable src nor an
// integral image, dst stays untouched.
void afResize_area_rect(uint8_t* dst, int32_t dstStep, int32_t dw, int32_t dh, const int32_t* integral,
                        int32_t integralStep, const uint8_t* src, int32_t srcStep, int32_t sw, int32_t sh, float f,
                        int32_t cx, int32_t cy) {
    if (dst == nullptr || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || !(f > 0.0f)) return;
    const int32_t x0 = cx - dw / 2, y0 = cy - dh / 2;
    if (std::fabs(f - 1.0f) < 1e-5f && src != nullptr) {
        for (int32_t j = 0; j < dh; ++j)
            for (int32_t i = 0; i < dw; ++i) {
                // The copy repeats edge pixels outside the source, whereas the box sums below
                // count nothing there.
                int32_t x = x0 + i, y = y0 + j;
                x = x < 0 ? 0 : (x > sw - 1 ? sw - 1 : x);
                y = y < 0 ? 0 : (y > sh - 1 ? sh - 1 : y);
                dst[j * dstStep + i] = src[y * srcStep + x];
            }
        return;
    }
    if (integral == nullptr) return;
    const int32_t inv = static_cast<int32_t>(65536.0f / (f * f));  // 1 / box area, 16-bit fixed point
    const double ox = cx - dw * f / 2.0, oy = cy - dh * f / 2.0;
    for (int32_t j = 0; j < dh; ++j) {
        // Box edges are rounded to 1/128 pixel. The lower edge of row j comes from the same
        // expression as the upper edge of row j + 1, so neighbouring boxes meet without gap or
        // overlap.
        const int32_t ya = static_cast<int32_t>(std::lround((oy + j * f) * 128.0));
        const int32_t yb = static_cast<int32_t>(std::lround((oy + (j + 1) * f) * 128.0));
        for (int32_t i = 0; i < dw; ++i) {
            const int32_t xa = static_cast<int32_t>(std::lround((ox + i * f) * 128.0));
            const int32_t xb = static_cast<int32_t>(std::lround((ox + (i + 1) * f) * 128.0));
            // Box sum from its four corners. Corners outside the image are clamped, so the outside
            // part adds nothing while inv still divides by the full area; boxes wholly outside
            // give 0.
            const double s = integralAt(integral, integralStep, sw, sh, xb, yb) -
                             integralAt(integral, integralStep, sw, sh, xa, yb) -
                             integralAt(integral, integralStep, sw, sh, xb, ya) +
                             integralAt(integral, integralStep, sw, sh, xa, ya);
            // For f = 2, inv is 16384, so a box sum of 400 becomes 100.
            int64_t v = (static_cast<int64_t>(std::lround(s)) * inv) >> 16;
            dst[j * dstStep + i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

// Marks dark bands between brighter sides: the window sum minus three times its middle third.
// Below mode 2 the window is 6 rows by 4 columns with a horizontal band, otherwise 2 rows by 6
// columns with a vertical one. A flat area gives 0, since the middle holds a third of the pixels.
void fcdt_GetHaarEdgeSumMap(FD_EDGEMAPS* m, int32_t mode) {
    if (m == nullptr || m->integral == nullptr || m->map == nullptr || m->width <= 0 || m->height <= 0) return;
    const int32_t w = m->width, h = m->height, R = m->integralStep;
    // Values are written at grid points alone and negative ones are dropped, so the rest of the
    // map must be zero first.
    for (int32_t y = 0; y < h; ++y) std::memset(m->map + static_cast<ptrdiff_t>(y) * m->mapStep, 0, static_cast<size_t>(w));
    auto I = [&](int32_t r0, int32_t c0, int32_t r, int32_t c) {
        return static_cast<int64_t>(m->integral[(r0 + r) * R + c0 + c]);
    };
    auto put = [&](int32_t r, int32_t c, int64_t v) {
        if (v < 0) return;
        // Scales to a byte. In the 6 by 4 window, sides of 100 around a middle of 40 give 1920 - 3
        // * 320 = 960, stored as 60.
        v >>= 4;
        m->map[r * m->mapStep + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    };
    if (mode < 2) {
        for (int32_t r = 0; r + 6 <= h; r += 3)
            for (int32_t c = 0; c + 4 <= w; c += 2)
                put(r, c, (I(r, c, 6, 4) - I(r, c, 6, 0) - I(r, c, 0, 4) + I(r, c, 0, 0)) -
                              3 * (I(r, c, 4, 4) - I(r, c, 4, 0) - I(r, c, 2, 4) + I(r, c, 2, 0)));
    } else {
        // c is the centre column here, so the window reaches from c - 3 to c + 3 and the loop
        // starts at 3.
        for (int32_t r = 0; r + 2 <= h; r += 2)
            for (int32_t c = 3; c + 3 <= w; c += 3)
                put(r, c, (I(r, c, 2, 3) - I(r, c, 2, -3) - I(r, c, 0, 3) + I(r, c, 0, -3)) -
                              3 * (I(r, c, 2, 1) - I(r, c, 2, -1) - I(r, c, 0, 1) + I(r, c, 0, -1)));
    }
    if (m->mapIntegral == nullptr) return;
    const int32_t RI = m->mapIntegralStep;
    // The sum table has h + 1 rows and w + 1 columns. Row 0 and column 0 are zero, so the
    // recurrence below needs no special case at the edges.
    for (int32_t x = 0; x <= w; ++x) m->mapIntegral[x] = 0;
    for (int32_t y = 0; y < h; ++y) {
        int32_t run = 0;
        m->mapIntegral[(y + 1) * RI] = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += m->map[y * m->mapStep + x];
            m->mapIntegral[(y + 1) * RI + x + 1] = m->mapIntegral[y * RI + x + 1] + run;
        }
    }
}

// Reduces seq to one detection and hands it to the face association. Returns 1 once that has run,
// and 0 when grouping yields nothing or the push fails. pairs is not cleared here, so entries
// already in it are associated too.
int32_t FDGroupSeqEleandDataAssociation(MHandle pool, AfSeq* seq, AfSeq* pairs, PFD_FACESLOTS* slots,
                                        PFD_DETECTOR* d, AfSeq* scratch, PFD_FACERES* output,
                                        FaceFoundCallback callback, int32_t user) {
    PFD_DETECTION pair;
    if (FDGroupSeqElement(pool, seq, d, &pair) == 0) return 0;
    // Code 16 * rotation becomes the one below it, such as 32 to 31 for rotation 2. finalStage
    // counts that lower code to the same rotation.
    if (pair.view == 16 * d->rotation) pair.view = 16 * d->rotation - 1;
    if (fcdt_afSeqPush(pairs, &pair) == nullptr) return 0;
    fcdt_AssociateFaces(slots, d, pairs, scratch, pool, output, callback, user);
    return 1;
}

// Drops entries marked by height -1 and makes the others square. scratch must be a different
// sequence, since it is emptied first and is empty again after a complete run.
void FDPurifyFaceSeqEle(MHandle pool, AfSeq* seq, AfSeq* scratch) {
    (void)pool;
    fcdt_afClearSeq(scratch);
    for (int32_t i = 0; i < seq->total; ++i) {
        auto* e = static_cast<PFD_DETECTION*>(fcdt_afGetSeqElem(seq, i));
        if (e->height == -1) continue;
        e->height = e->width;
        if (fcdt_afSeqPush(scratch, e) == nullptr) return;  // keep the sequence as it was
    }
    // seq is emptied only after all kept entries have been copied, because the copies are what
    // refills it.
    fcdt_afClearSeq(seq);
    for (int32_t i = 0; i < scratch->total; ++i) fcdt_afSeqPush(seq, fcdt_afGetSeqElem(scratch, i));
    fcdt_afClearSeq(scratch);
}

// Divides by the current factor in 10-bit fixed point, rounding to nearest. Factor 2.5 gives q =
// 410, so 100 becomes 40. The border of 6 pixels in a padded level is not added, and each output
// pointer may be null.
void TransformImageCoordinatestoDetectionCoordinatesFD(int32_t x, int32_t y, int32_t size, const PFD_DETECTOR* d,
                                                       int32_t* xo, int32_t* yo, int32_t* so) {
    const int32_t q = static_cast<int32_t>(1024.0f / d->currentFactor + 0.5f);
    if (xo != nullptr) *xo = (x * q + 512) >> 10;
    if (yo != nullptr) *yo = (y * q + 512) >> 10;
    if (so != nullptr) *so = (size * q + 512) >> 10;
}
