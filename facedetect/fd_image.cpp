// Grey working image preparation: the input image to the grey working image and the
// skin mask, the grey image to the level image of a pyramid level, and the verification
// patch. All resampling is bilinear in fixed point.
#include <cstring>

#include "fd_detector.h"

namespace {

// One axis of the 16.16 bilinear sampler: the two source indices and the weight.
struct Tap {
    // Callers index pixels without a further check, so i0 and i1 must lie within the axis. w is
    // the share of i1 in 1/65536 and may reach 65536 itself, which means i1 alone.
    int32_t i0, i1, w;
};
// c is a 16.16 source coordinate and n the axis length. With n = 8, c = 81920 (1.25) gives {1, 2,
// 16384}, while 7.5 lies past the last sample and gives {6, 7, 65536}, so index 8 is not touched.
inline Tap tap(int32_t c, int32_t n) {
    if (n <= 1) return {0, 0, 0};
    const int32_t i = c >> 16;
    // Enlarging (step below 65536) makes the first coordinates negative; weight 0 then repeats the
    // first sample.
    if (i < 0) return {0, 1, 0};
    if (i < n - 1) return {i, i + 1, c & 0xffff};
    return {n - 2, n - 1, 65536};
}

// Blends a with b and c with d by fx, then both results by fy. Each row result is cut to a whole
// grey level before the vertical blend: a = 10, b = 13 and fx = 32768 give 11, not 11.5.
inline int32_t lerp2(int32_t a, int32_t b, int32_t c, int32_t d, int32_t fx, int32_t fy) {
    const int32_t top = (a << 16) + (b - a) * fx;
    const int32_t bottom = (c << 16) + (d - c) * fx;
    const int32_t t = top >> 16, u = bottom >> 16;
    return static_cast<int32_t>((static_cast<int64_t>(t) * 65536 + static_cast<int64_t>(u - t) * fy) >> 16);
}

// step is the source distance between two output pixels and start the source position of output
// pixel 0, both in 16.16.
struct Sampler {
    int32_t step;
    int32_t start;
};
inline Sampler sampler(float f) {
    const float prod = 65536.0f * f;
    Sampler s;
    s.step = static_cast<int32_t>(static_cast<double>(prod) + 0.5);
    // Lines up pixel centres: output i maps to (i + 0.5) * f - 0.5. For f = 2, step is 131072 and
    // start 32768, so output 0 reads halfway between source pixels 0 and 1.
    s.start = (s.step >> 1) - 32768;
    return s;
}

// Bilinear resampling of one 8-bit plane (pixel bytes `bpp` apart) into dst.
void resamplePlane(uint8_t* dst, int32_t dstStep, int32_t dw, int32_t dh, const uint8_t* src, int32_t srcStep,
                   int32_t sw, int32_t sh, int32_t bpp, float f) {
    // One factor serves both axes. dw and dh merely limit what is written; output that reaches
    // past the source repeats its last row or column.
    const Sampler sm = sampler(f);
    for (int32_t j = 0; j < dh; ++j) {
        // The coordinate has 16 fraction bits in a signed 32-bit value, so source positions must
        // stay below 32768.
        const Tap ty = tap(sm.start + j * sm.step, sh);
        const uint8_t* r0 = src + static_cast<ptrdiff_t>(ty.i0) * srcStep;
        const uint8_t* r1 = src + static_cast<ptrdiff_t>(ty.i1) * srcStep;
        uint8_t* out = dst + static_cast<ptrdiff_t>(j) * dstStep;
        for (int32_t i = 0; i < dw; ++i) {
            const Tap tx = tap(sm.start + i * sm.step, sw);
            out[i] = static_cast<uint8_t>(lerp2(r0[tx.i0 * bpp], r0[tx.i1 * bpp], r1[tx.i0 * bpp], r1[tx.i1 * bpp],
                                                tx.w, ty.w));
        }
    }
}

// off picks the channel inside a pixel of bpp bytes. It is added once to the row pointer, so all
// four neighbours come from the same channel.
inline int32_t sampleAt(const uint8_t* plane, int32_t pitch, const Tap& tx, const Tap& ty, int32_t bpp,
                        int32_t off) {
    const uint8_t* r0 = plane + static_cast<ptrdiff_t>(ty.i0) * pitch + off;
    const uint8_t* r1 = plane + static_cast<ptrdiff_t>(ty.i1) * pitch + off;
    return lerp2(r0[tx.i0 * bpp], r0[tx.i1 * bpp], r1[tx.i0 * bpp], r1[tx.i1 * bpp], tx.w, ty.w);
}

}  // namespace

// Both linear limits must hold. Neutral chroma (128, 128) is just inside: 379 * 128 = 48512 is
// below 48513 and 2024 * 128 = 259072 meets the second limit. Colourless areas therefore stay in
// the mask, while U = 129 with V = 128 already fails.
int32_t fcdt_IsSkin(int32_t u, int32_t v) { return (1816 * u - 1437 * v < 48513) && (587 * u + 1437 * v >= 259072); }

// The 24-bit branch of the grey image: luma from the interpolated B, G, R; the chroma of
// every even row and column gives one mask pixel. `step` is the 16.16 sampler step.
void B8G8R8ToYUV420_Bistretch(uint8_t* grey, int32_t greyStep, int32_t wz, int32_t hz, const uint8_t* src,
                              int32_t srcPitch, int32_t srcWidth, int32_t srcHeight, AfImage* M, int32_t step) {
    // Same start formula as sampler, so passing sampler(f).step gives the same pixel positions as
    // for the other formats.
    const int32_t start = (step >> 1) - 32768;
    for (int32_t j = 0; j < hz; ++j) {
        const Tap ty = tap(start + j * step, srcHeight);
        uint8_t* out = grey + static_cast<ptrdiff_t>(j) * greyStep;
        for (int32_t i = 0; i < wz; ++i) {
            const Tap tx = tap(start + i * step, srcWidth);
            const int32_t B = sampleAt(src, srcPitch, tx, ty, 3, 0);
            const int32_t Gc = sampleAt(src, srcPitch, tx, ty, 3, 1);
            const int32_t R = sampleAt(src, srcPitch, tx, ty, 3, 2);
            // The weights add up to 1024, so white stays 255 and Y fits a byte.
            const int32_t Y = (306 * R + 601 * Gc + 117 * B) >> 10;
            out[i] = static_cast<uint8_t>(Y);
            // A null M gives the grey image alone. The size tests are needed when the mask is
            // smaller than half the output rounded up, as with an odd width.
            if (M != nullptr && (i & 1) == 0 && (j & 1) == 0 && (i >> 1) < M->width && (j >> 1) < M->height) {
                // 131072 is 128 << 10, the chroma zero point. Pure blue has Y = 29, U = 255 and V
                // = 107, which fcdt_IsSkin rejects.
                const int32_t U = ((B - Y) * 578 + 131072) >> 10;
                const int32_t V = ((R - Y) * 730 + 131072) >> 10;
                // Mask pixels are cleared here but not set, so the caller must fill the mask with
                // 1 beforehand.
                if (!fcdt_IsSkin(U, V)) M->data[(j >> 1) * M->widthStep + (i >> 1)] = 0;
            }
        }
    }
}

namespace {

void yuyvToGrey(PFD_DETECTOR* d, float f) {
    const __tag_PSVL_OFFSCREEN* img = d->image;
    const Sampler sm = sampler(f);
    const int32_t sw = img->i32Width, sh = img->i32Height;
    const uint8_t* src = img->ppu8Plane[0];
    const int32_t pitch = img->pi32Pitch[0];
    // Four bytes Y U Y V describe two pixels that share one chroma pair.
    const int32_t groups = sw >> 1;
    AfImage* G = d->grey;
    AfImage* M = d->skinMask;
    for (int32_t j = 0; j < d->workHeight; ++j) {
        const Tap ty = tap(sm.start + j * sm.step, sh);
        uint8_t* out = G->data + static_cast<ptrdiff_t>(j) * G->widthStep;
        for (int32_t i = 0; i < d->workWidth; ++i) {
            const Tap tx = tap(sm.start + i * sm.step, sw);
            out[i] = static_cast<uint8_t>(sampleAt(src, pitch, tx, ty, 2, 0));
            if ((i & 1) == 0 && (j & 1) == 0 && (i >> 1) < M->width && (j >> 1) < M->height) {
                // The chroma group of the left source pixel and the group after it are blended
                // with the luma weight; source pixel 5 uses groups 2 and 3.
                int32_t g0 = tx.i0 >> 1, g1 = g0 + 1;
                // In the last group there is no right neighbour, so the group is blended with
                // itself. With sw = 8, source pixel 6 is in group 3 and g1 goes back from 4 to 3.
                if (g1 > groups - 1) g1 = groups - 1;
                const Tap tg{g0, g1, tx.w};
                const int32_t U = sampleAt(src, pitch, tg, ty, 4, 1);
                const int32_t V = sampleAt(src, pitch, tg, ty, 4, 3);
                if (!fcdt_IsSkin(U, V)) M->data[(j >> 1) * M->widthStep + (i >> 1)] = 0;
            }
        }
    }
}

// Chroma of the planar and semi-planar layouts at half the working resolution.
void chromaMask(PFD_DETECTOR* d, float f) {
    const __tag_PSVL_OFFSCREEN* img = d->image;
    const Sampler sm = sampler(f);
    const uint32_t fmt = d->imageFormat;
    const int32_t sw = img->i32Width, sh = img->i32Height;
    const int32_t cw = sw >> 1;
    const bool fullHeight = fmt == VL_PAF_NV16 || fmt == VL_PAF_I422;
    const int32_t ch = fullHeight ? sh : sh >> 1;
    // Mask rows are two working rows apart. A chroma plane of half height cancels that factor, one
    // of full height does not.
    const int32_t rowStep = fullHeight ? 2 * sm.step : sm.step;
    const uint8_t *uPlane, *vPlane;
    int32_t bpp, uOff, vOff;
    // The pitch of plane 1 is used for V as well, so planar input needs equal pitches for both
    // chroma planes.
    const int32_t pitch = img->pi32Pitch[1];
    if (fmt == VL_PAF_I420 || fmt == VL_PAF_I422) {
        uPlane = img->ppu8Plane[1];
        vPlane = img->ppu8Plane[2];
        bpp = 1;
        uOff = vOff = 0;
    } else {
        uPlane = vPlane = img->ppu8Plane[1];
        bpp = 2;
        // NV21 stores V before U in each pair; the other semi-planar formats handled here store U
        // first.
        uOff = fmt == VL_PAF_NV21 ? 1 : 0;
        vOff = 1 - uOff;
    }
    AfImage* M = d->skinMask;
    for (int32_t j = 0; j < M->height; ++j) {
        const Tap ty = tap(sm.start + j * rowStep, ch);
        for (int32_t i = 0; i < M->width; ++i) {
            Tap tx;
            if (fmt == VL_PAF_I422) {
                // The coordinate counts pairs of chroma samples, so k is even and is blended with
                // the sample after it. With step 131072 and i = 3, c is 212992, giving k = 6 and
                // weight 16384.
                const int32_t c = (sm.start >> 1) + i * (sm.step >> 1);
                int32_t k = 2 * (c >> 16);
                if (k < 0) k = 0;
                if (k > cw - 1) k = cw - 1;
                const int32_t k1 = k + 1 > cw - 1 ? cw - 1 : k + 1;
                tx = {k, k1, c < 0 ? 0 : (c & 0xffff)};
            } else {
                tx = tap(sm.start + i * sm.step, cw);
            }
            const int32_t U = sampleAt(uPlane, pitch, tx, ty, bpp, uOff);
            const int32_t V = sampleAt(vPlane, pitch, tx, ty, bpp, vOff);
            if (!fcdt_IsSkin(U, V)) M->data[j * M->widthStep + i] = 0;
        }
    }
}

}  // namespace

// Mode 1 turns the input image into grey image and mask; any other mode builds level 0 from that
// grey image, so a mode 1 call has to come first.
void ZoomFDAndToGray_YUV422(PFD_DETECTOR* d, void* ignored, int32_t mode) {
    (void)ignored;
    if (d == nullptr) return;
    if (mode == 1) {
        AfImage* M = d->skinMask;
        // Starts with every mask pixel accepted; the format branches clear those whose chroma
        // fails. takePositions later compares with exactly 1.
        std::memset(M->data, 1, static_cast<size_t>(M->height) * M->widthStep);
        const __tag_PSVL_OFFSCREEN* img = d->image;
        const float f = d->ratio;
        switch (d->imageFormat) {
            case VL_PAF_RGB24_B8G8R8:
                B8G8R8ToYUV420_Bistretch(d->grey->data, d->grey->widthStep, d->workWidth, d->workHeight,
                                         img->ppu8Plane[0], img->pi32Pitch[0], img->i32Width, img->i32Height, M,
                                         sampler(f).step);
                break;
            case VL_PAF_YUYV:
                yuyvToGrey(d, f);
                break;
            case VL_PAF_I420:
            case VL_PAF_I422:
            case VL_PAF_NV12:
            case VL_PAF_NV21:
            case VL_PAF_NV16:
                resamplePlane(d->grey->data, d->grey->widthStep, d->workWidth, d->workHeight, img->ppu8Plane[0],
                              img->pi32Pitch[0], img->i32Width, img->i32Height, 1, f);
                chromaMask(d, f);
                break;
            default:
                break;
        }
        return;
    }
    // Level image: the grey image by the current pyramid factor, clamped at the filled
    // working area, written 6 pixels in for a padded level.
    AfImage* B0 = d->levels[0];
    const int32_t pad = d->padded ? 6 : 0;
    // levelWidth and levelHeight include the border of 6 on both sides, which padLevel fills
    // afterwards.
    const int32_t wl = d->padded ? d->levelWidth - 12 : d->levelWidth;
    const int32_t hl = d->padded ? d->levelHeight - 12 : d->levelHeight;
    resamplePlane(B0->data + pad * B0->widthStep + pad, B0->widthStep, wl, hl, d->grey->data, d->grey->widthStep,
                  d->workWidth, d->workHeight, 1, d->currentFactor);
}

// Cuts a patch around (cx, cy), with zoom as source pixels per patch pixel in 10-bit fixed point.
// Patch pixels outside x0..x1 and y0..y1 are not written and keep what the caller put there.
void ZoomFDYUV420Y_bilinear_rect(uint8_t* patch, int32_t patchStep, const uint8_t* grey, int32_t greyStep,
                                 int32_t gw, int32_t gh, int32_t pw, int32_t ph, float zoom, int32_t cx, int32_t cy) {
    if (patch == nullptr || grey == nullptr || gw < 1 || gh < 1 || !(zoom > 0.0f)) return;
    const int32_t s = static_cast<int32_t>(1024.0 * static_cast<double>(zoom));
    const int32_t inv = static_cast<int32_t>(1024.0 / static_cast<double>(zoom));
    // Half the patch width in source pixels: zoom 2 and pw = 20 give 20. The row limits use it
    // too, so they assume a square patch.
    const int32_t half = (s * pw + 512) >> 11;
    const int32_t ox = cx - ((s * (pw >> 1) + 512) >> 10);
    const int32_t oy = cy - ((s * (ph >> 1) + 512) >> 10);
    int32_t x0 = 0, x1 = pw, y0 = 0, y1 = ph;
    // Skips columns left of the image, rounded up to a multiple of 4. With half = 20, cx = 5 and
    // inv = 512, (16 * 512 + 512) >> 10 is 8, so x0 is 8.
    if (cx - half < 0) x0 = ((((half - cx + 1) * inv + 512) >> 10) + 3) & ~3;
    if (cx + half >= gw) x1 = pw - ((((cx + half) - gw + 1) * inv + 512) >> 10);
    if (cy - half < 0) y0 = ((half - cy + 1) * inv + 512) >> 10;
    if (cy + half >= gh) y1 = ph - ((((cy + half) - gh + 1) * inv + 512) >> 10);
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > pw) x1 = pw;
    if (y1 > ph) y1 = ph;
    auto clampX = [gw](int32_t v) { return v < 0 ? 0 : (v > gw - 1 ? gw - 1 : v); };
    auto clampY = [gh](int32_t v) { return v < 0 ? 0 : (v > gh - 1 ? gh - 1 : v); };
    for (int32_t y = y0; y < y1; ++y) {
        // Centre alignment as in sampler. A negative sy still splits correctly: for zoom 0.5 and y
        // = 0 it is -256, giving row oy - 1 and fraction 768.
        const int32_t sy = s * y + (s >> 1) - 512;
        const int32_t ry = oy + (sy >> 10), fy = sy & 1023;
        const uint8_t* r0 = grey + static_cast<ptrdiff_t>(clampY(ry)) * greyStep;
        const uint8_t* r1 = grey + static_cast<ptrdiff_t>(clampY(ry + 1)) * greyStep;
        uint8_t* out = patch + static_cast<ptrdiff_t>(y) * patchStep;
        for (int32_t x = x0; x < x1; ++x) {
            const int32_t sx = s * x + (s >> 1) - 512;
            const int32_t rx = ox + (sx >> 10), fx = sx & 1023;
            const int32_t c0 = clampX(rx), c1 = clampX(rx + 1);
            const int32_t a = r0[c0], b = r0[c1], c = r1[c0], dd = r1[c1];
            const int32_t top = a * 1024 + (b - a) * fx;
            const int32_t bottom = c * 1024 + (dd - c) * fx;
            // Both fractions are kept until this shift, unlike in lerp2. The largest value, 255 *
            // 1024 * 1024, fits 32 bits.
            out[x] = static_cast<uint8_t>((top * 1024 + (bottom - top) * fy) >> 20);
        }
    }
}
