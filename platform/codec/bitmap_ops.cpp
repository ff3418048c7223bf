// Codec bitmaps: allocation, rotation, colour conversion and NV21/NV12 resampling.
#include <cstring>

#include <libyuv.h>

#include "codec_internal.h"
#include "mmem.h"

namespace vlcodec {
namespace {

// Bytes of the pixel block and the pitches of a bitmap of the layout and size.
bool Geometry(Layout l, int32_t w, int32_t h, int32_t pitch[3], uint64_t* bytes) {
    // Layouts with fewer planes leave the unused pitches at 0.
    pitch[0] = pitch[1] = pitch[2] = 0;
    switch (l) {
        case Layout::kNV21:
        case Layout::kNV12:
            pitch[0] = w;
            // A chroma row holds one two-byte pair per two pixels, rounded up. A 5 x 3 bitmap has
            // a luma pitch of 5 and a chroma pitch of 6, and takes 15 + 6 * 2 = 27 bytes.
            pitch[1] = pitch[2] = 2 * HalfUp(w);
            *bytes = uint64_t(w) * h + uint64_t(pitch[1]) * HalfUp(h);
            return true;
        case Layout::kBGR24:
            // Rows are packed without padding, so 5 pixels give a pitch of 15, not a multiple of
            // 4.
            pitch[0] = 3 * w;
            *bytes = uint64_t(pitch[0]) * h;
            return true;
        case Layout::kBGRA32:
            pitch[0] = 4 * w;
            *bytes = uint64_t(pitch[0]) * h;
            return true;
        default: return false;
    }
}

// Needs lPitch[0] and lHeight already set, because the chroma plane starts right after the luma
// rows. Both chroma pointers lead into the same interleaved plane, one byte apart, and nothing but
// pPlane[0] is the start of an allocation.
void SetPlanes(MdBitmap* b, Layout l, uint8_t* block) {
    b->pPlane[0] = block;
    b->pPlane[1] = b->pPlane[2] = nullptr;
    if (IsYuv420(l)) {
        uint8_t* c = block + size_t(b->lPitch[0]) * b->lHeight;
        if (l == Layout::kNV21) {
            b->pPlane[2] = c;       // V,U pairs
            b->pPlane[1] = c + 1;
        } else {
            b->pPlane[1] = c;       // U,V pairs
            b->pPlane[2] = c + 1;
        }
    }
}

libyuv::RotationMode RotationOf(int32_t degrees) {
    switch (degrees) {
        case 90: return libyuv::kRotate90;
        case 180: return libyuv::kRotate180;
        case 270: return libyuv::kRotate270;
        default: return libyuv::kRotate0;
    }
}

// Clockwise turn of packed pixels of `bpp` bytes, in 32 x 32 tiles.
void RotatePacked(const uint8_t* src, int32_t sp, int32_t sw, int32_t sh, uint8_t* dst,
                  int32_t dp, int32_t degrees, int bpp) {
    // A quarter turn sends each source row down a destination column, touching a new destination
    // row for every pixel. Small tiles keep the rows in use within the cache.
    constexpr int32_t kTile = 32;
    for (int32_t ty = 0; ty < sh; ty += kTile)
        for (int32_t tx = 0; tx < sw; tx += kTile) {
            const int32_t ye = ty + kTile < sh ? ty + kTile : sh;
            const int32_t xe = tx + kTile < sw ? tx + kTile : sw;
            for (int32_t y = ty; y < ye; ++y) {
                const uint8_t* s = src + size_t(y) * sp + size_t(tx) * bpp;
                for (int32_t x = tx; x < xe; ++x, s += bpp) {
                    int32_t dx, dy;
                    if (degrees == 90) {
                        // In a source 3 wide and 2 high, the top right pixel (2, 0) lands at (1,
                        // 2) for 90 degrees, at (0, 1) for 180 and at (0, 0) for 270. Source and
                        // destination must not overlap, since pixels are written before others
                        // have been read.
                        dx = sh - 1 - y;
                        dy = x;
                    } else if (degrees == 180) {
                        dx = sw - 1 - x;
                        dy = sh - 1 - y;
                    } else {
                        // Any angle other than 90 and 180 ends up here; MdBitmapRotate lets only
                        // 270 through.
                        dx = y;
                        dy = sw - 1 - x;
                    }
                    std::memcpy(dst + size_t(dy) * dp + size_t(dx) * bpp, s, size_t(bpp));
                }
            }
        }
}

// Interleaved chroma of an NV21/NV12 bitmap split into U and V planes of cw x ch.
void SplitChroma(const MdBitmap& b, Layout l, uint8_t* u, uint8_t* v, int32_t cw, int32_t ch) {
    // SplitUVPlane sends the first byte of each pair to its first output. NV21 stores V first, so
    // the outputs are exchanged and u receives U for either layout.
    if (l == Layout::kNV21)
        libyuv::SplitUVPlane(ChromaPlane(b, l), ChromaPitch(b, l), v, cw, u, cw, cw, ch);
    else
        libyuv::SplitUVPlane(ChromaPlane(b, l), ChromaPitch(b, l), u, cw, v, cw, cw, ch);
}

void MergeChroma(MdBitmap& b, Layout l, const uint8_t* u, const uint8_t* v, int32_t cw,
                 int32_t ch) {
    // Mirrors SplitChroma. The order follows the layout passed in, so splitting with one layout
    // and merging with the other converts between them.
    if (l == Layout::kNV21)
        libyuv::MergeUVPlane(v, cw, u, cw, ChromaPlane(b, l), ChromaPitch(b, l), cw, ch);
    else
        libyuv::MergeUVPlane(u, cw, v, cw, ChromaPlane(b, l), ChromaPitch(b, l), cw, ch);
}

inline uint8_t Clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Full-range BT.601 (JFIF) YUV 4:2:0 to packed B, G, R (, A).
void YuvToPacked(const MdBitmap& s, Layout sl, MdBitmap& d, int bpp) {
    const uint8_t* cp = ChromaPlane(s, sl);
    const int32_t cpitch = ChromaPitch(s, sl);
    const int uo = sl == Layout::kNV21 ? 1 : 0;   // offset of U in a chroma pair
    for (int32_t y = 0; y < s.lHeight; ++y) {
        const uint8_t* yr = s.pPlane[0] + size_t(y) * s.lPitch[0];
        // Two luma rows share a chroma row, and with an odd height the last chroma row serves just
        // one.
        const uint8_t* cr = cp + size_t(y / 2) * cpitch;
        uint8_t* o = d.pPlane[0] + size_t(y) * d.lPitch[0];
        for (int32_t x = 0; x < s.lWidth; ++x, o += bpp) {
            // Fixed point with 16 fraction bits: 91881 / 65536 is about 1.402, and adding 32768
            // rounds to nearest. With Y 100, U 128 and V 228, v is 100, giving R 240, G 29 and B
            // 100.
            const int32_t yy = yr[x] << 16;
            const int32_t u = cr[(x / 2) * 2 + uo] - 128;
            const int32_t v = cr[(x / 2) * 2 + (1 - uo)] - 128;
            o[0] = Clamp255((yy + 116130 * u + 32768) >> 16);            // B
            o[1] = Clamp255((yy - 22554 * u - 46802 * v + 32768) >> 16); // G
            o[2] = Clamp255((yy + 91881 * v + 32768) >> 16);             // R
            // YUV carries no alpha, so the pixel is made opaque.
            if (bpp == 4) o[3] = 255;
        }
    }
}

void PackedToYuv(const MdBitmap& s, int bpp, MdBitmap& d, Layout dl) {
    const int32_t w = s.lWidth, h = s.lHeight;
    uint8_t* cp = ChromaPlane(d, dl);
    const int32_t cpitch = ChromaPitch(d, dl);
    const int uo = dl == Layout::kNV21 ? 1 : 0;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* in = s.pPlane[0] + size_t(y) * s.lPitch[0];
        uint8_t* yr = d.pPlane[0] + size_t(y) * d.lPitch[0];
        for (int32_t x = 0; x < w; ++x, in += bpp)
            yr[x] = Clamp255((7471 * in[0] + 38470 * in[1] + 19595 * in[2] + 32768) >> 16);
    }
    for (int32_t cy = 0; cy < HalfUp(h); ++cy)
        for (int32_t cx = 0; cx < HalfUp(w); ++cx) {
            // Each chroma sample averages a 2 x 2 cell. At an odd right or bottom edge the cell
            // holds only 2 pixels or 1, so n counts those really added; it is at least 1 because 2
            // * cx < w and 2 * cy < h.
            int32_t b = 0, g = 0, r = 0, n = 0;
            for (int32_t y = 2 * cy; y < 2 * cy + 2 && y < h; ++y)
                for (int32_t x = 2 * cx; x < 2 * cx + 2 && x < w; ++x) {
                    const uint8_t* p = s.pPlane[0] + size_t(y) * s.lPitch[0] + size_t(x) * bpp;
                    b += p[0];
                    g += p[1];
                    r += p[2];
                    ++n;
                }
            // Each set of weights adds up to 0, so greys give 0 here and 128 once the offset is
            // added. Sums of at most 4 * 255 per channel keep the products within 32 bits.
            const int32_t u = (-11059 * r - 21709 * g + 32768 * b) / n;
            const int32_t v = (32768 * r - 27439 * g - 5329 * b) / n;
            uint8_t* c = cp + size_t(cy) * cpitch + size_t(cx) * 2;
            // The clamp is needed at the extreme: pure blue gives u = 255 * 32768, which rounds to
            // 128 and would become 256.
            c[uo] = Clamp255(((u + 32768) >> 16) + 128);
            c[1 - uo] = Clamp255(((v + 32768) >> 16) + 128);
        }
}

}  // namespace
}  // namespace vlcodec

using namespace vlcodec;

extern "C" {

// The caller fills in format, width and height; pitches and planes are set here. On failure the
// bitmap is left unchanged. On success earlier plane pointers are overwritten without being freed,
// so an allocated bitmap has to go through MdBitmapFree first.
int32_t MdBitmapAlloc(MdBitmap* bitmap) {
    if (!bitmap) return VL_ERR_INVALID_PARAM;
    const Layout l = LayoutOf(bitmap->dwPixelArrayFormat);
    if (l == Layout::kNone) return VL_ERR_UNSUPPORTED;
    if (!SizeOk(bitmap->lWidth, bitmap->lHeight)) return VL_ERR_INVALID_PARAM;
    int32_t pitch[3];
    uint64_t bytes = 0;
    Geometry(l, bitmap->lWidth, bitmap->lHeight, pitch, &bytes);
    // The byte count is computed in 64 bits and must be checked before the cast, which would
    // otherwise cut it to a smaller block.
    if (bytes > 0xffffffffull) return VL_ERR_NO_MEMORY;
    auto* block = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(bytes)));
    if (!block) return VL_ERR_NO_MEMORY;
    // Pitches go in before SetPlanes, which derives the chroma address from them.
    std::memcpy(bitmap->lPitch, pitch, sizeof pitch);
    SetPlanes(bitmap, l, block);
    return VL_OK;
}

int32_t MdBitmapFree(MdBitmap* bitmap) {
    if (!bitmap) return VL_ERR_INVALID_PARAM;
    // One block holds all the planes, so freeing the first releases everything. Planes that did
    // not come from MdBitmapAlloc's allocator must not be passed here.
    MMemFree(nullptr, bitmap->pPlane[0]);
    // Format and size are cleared too and have to be filled in again before the bitmap is reused.
    std::memset(bitmap, 0, sizeof *bitmap);
    return VL_OK;
}

int32_t MdBitmapRotate(MComponentMgr registry, const MdBitmap* src, MdBitmap* dst,
                       int32_t degrees) {
    (void)registry;
    if (!src || !dst) return VL_ERR_INVALID_PARAM;
    if (degrees != 90 && degrees != 180 && degrees != 270) return VL_ERR_INVALID_PARAM;
    const Layout l = LayoutOf(src->dwPixelArrayFormat);
    if (l == Layout::kNone) return VL_ERR_UNSUPPORTED;
    if (LayoutOf(dst->dwPixelArrayFormat) != l) return VL_ERR_UNSUPPORTED;
    const bool swap = degrees != 180;
    // The caller prepares dst in the turned size: a 640 x 480 source needs a 480 x 640 destination
    // for 90 or 270 degrees, and 640 x 480 for 180.
    if (dst->lWidth != (swap ? src->lHeight : src->lWidth) ||
        dst->lHeight != (swap ? src->lWidth : src->lHeight))
        return VL_ERR_INVALID_PARAM;
    if (!PlanesOk(*src, l) || !PlanesOk(*dst, l)) return VL_ERR_INVALID_PARAM;
    const int32_t sw = src->lWidth, sh = src->lHeight;
    switch (l) {
        case Layout::kBGR24:
        case Layout::kBGRA32:
            RotatePacked(src->pPlane[0], src->lPitch[0], sw, sh, dst->pPlane[0], dst->lPitch[0],
                         degrees, l == Layout::kBGR24 ? 3 : 4);
            return VL_OK;
        case Layout::kNV21:
        case Layout::kNV12: {
            const int32_t scw = HalfUp(sw), sch = HalfUp(sh);
            // The chroma plane turns in its own dimensions, counted in pairs. A 5 x 3 source has 3
            // x 2 pairs, which become 2 x 3 after a quarter turn, so the scratch block takes 12
            // bytes.
            const int32_t dcw = swap ? sch : scw, dch = swap ? scw : sch;
            auto* tmp = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(uint64_t(dcw) * dch * 2)));
            // Scratch memory is obtained before any plane is written, so running out of it leaves
            // dst unchanged.
            if (!tmp) return VL_ERR_NO_MEMORY;
            uint8_t* a = tmp;
            uint8_t* b = tmp + size_t(dcw) * dch;
            const libyuv::RotationMode mode = RotationOf(degrees);
            libyuv::RotatePlane(src->pPlane[0], src->lPitch[0], dst->pPlane[0], dst->lPitch[0], sw,
                                sh, mode);
            // The chroma pairs turn as units: split into the two components while turning,
            // then interleave them again in the same order.
            libyuv::SplitRotateUV(ChromaPlane(*src, l), ChromaPitch(*src, l), a, dcw, b, dcw, scw,
                                  sch, mode);
            libyuv::MergeUVPlane(a, dcw, b, dcw, ChromaPlane(*dst, l), ChromaPitch(*dst, l), dcw,
                                 dch);
            MMemFree(nullptr, tmp);
            return VL_OK;
        }
        default: return VL_ERR_UNSUPPORTED;
    }
}

int32_t MdBitmapColorConvert(MComponentMgr registry, const MdBitmap* src, MdBitmap* dst) {
    (void)registry;
    if (!src || !dst) return VL_ERR_INVALID_PARAM;
    const Layout sl = LayoutOf(src->dwPixelArrayFormat);
    const Layout dl = LayoutOf(dst->dwPixelArrayFormat);
    if (sl == Layout::kNone || dl == Layout::kNone) return VL_ERR_UNSUPPORTED;
    if (src->lWidth != dst->lWidth || src->lHeight != dst->lHeight) return VL_ERR_INVALID_PARAM;
    if (!PlanesOk(*src, sl) || !PlanesOk(*dst, dl)) return VL_ERR_INVALID_PARAM;
    const int32_t w = src->lWidth, h = src->lHeight;
    // Both layouts share the luma format, so luma is copied as it is and only the order within the
    // chroma pairs can differ.
    if (IsYuv420(sl) && IsYuv420(dl)) {
        libyuv::CopyPlane(src->pPlane[0], src->lPitch[0], dst->pPlane[0], dst->lPitch[0], w, h);
        const int32_t cw = HalfUp(w), ch = HalfUp(h);
        if (sl == dl) {
            // CopyPlane counts its width in bytes, hence 2 * cw, while SwapUVPlane below counts
            // pairs and takes cw.
            libyuv::CopyPlane(ChromaPlane(*src, sl), ChromaPitch(*src, sl), ChromaPlane(*dst, dl),
                              ChromaPitch(*dst, dl), 2 * cw, ch);
        } else {
            libyuv::SwapUVPlane(ChromaPlane(*src, sl), ChromaPitch(*src, sl), ChromaPlane(*dst, dl),
                                ChromaPitch(*dst, dl), cw, ch);
        }
        return VL_OK;
    }
    // These are meaningful only for a packed side; for a YUV side the value comes out as 4 and
    // goes unused.
    const int sbpp = sl == Layout::kBGR24 ? 3 : 4, dbpp = dl == Layout::kBGR24 ? 3 : 4;
    if (IsYuv420(sl)) {
        YuvToPacked(*src, sl, *dst, dbpp);
        return VL_OK;
    }
    if (IsYuv420(dl)) {
        PackedToYuv(*src, sbpp, *dst, dl);
        return VL_OK;
    }
    // Also handles two packed bitmaps of the same format, whose pitches may still differ, so each
    // row is addressed separately.
    for (int32_t y = 0; y < h; ++y) {   // B,G,R <-> B,G,R,A
        const uint8_t* s = src->pPlane[0] + size_t(y) * src->lPitch[0];
        uint8_t* d = dst->pPlane[0] + size_t(y) * dst->lPitch[0];
        for (int32_t x = 0; x < w; ++x, s += sbpp, d += dbpp) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            // Alpha survives between two four-byte formats, is set to opaque when the source has
            // none, and is dropped for a three-byte destination.
            if (dbpp == 4) d[3] = sbpp == 4 ? s[3] : 255;
        }
    }
    return VL_OK;
}

// Bilinear resampling (area averaging when shrinking by more than half) of an NV21 or
// NV12 bitmap into an NV21 or NV12 bitmap of any size; the chroma order follows dst.
int32_t MIPResample(const MdBitmap* src, MdBitmap* dst) {
    if (!src || !dst) return VL_ERR_INVALID_PARAM;
    const Layout sl = LayoutOf(src->dwPixelArrayFormat);
    const Layout dl = LayoutOf(dst->dwPixelArrayFormat);
    if (!IsYuv420(sl) || !IsYuv420(dl)) return VL_ERR_UNSUPPORTED;
    if (!PlanesOk(*src, sl) || !PlanesOk(*dst, dl)) return VL_ERR_INVALID_PARAM;
    const int32_t scw = HalfUp(src->lWidth), sch = HalfUp(src->lHeight);
    const int32_t dcw = HalfUp(dst->lWidth), dch = HalfUp(dst->lHeight);
    // Room for separate U and V planes at both sizes. From 640 x 480 to 320 x 240 that is (320 *
    // 240 + 160 * 120) * 2 = 192,000 bytes.
    const uint64_t bytes = (uint64_t(scw) * sch + uint64_t(dcw) * dch) * 2;
    if (bytes > 0xffffffffull) return VL_ERR_NO_MEMORY;
    auto* tmp = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(bytes)));
    if (!tmp) return VL_ERR_NO_MEMORY;
    // The four planes lie back to back without padding, so each one's pitch equals its width: scw
    // for the source pair, dcw for the scaled pair.
    uint8_t* su = tmp;
    uint8_t* sv = su + size_t(scw) * sch;
    uint8_t* du = sv + size_t(scw) * sch;
    uint8_t* dv = du + size_t(dcw) * dch;
    // Luma is a single-component plane and scales straight into dst without scratch space.
    libyuv::ScalePlane(src->pPlane[0], src->lPitch[0], src->lWidth, src->lHeight, dst->pPlane[0],
                       dst->lPitch[0], dst->lWidth, dst->lHeight, libyuv::kFilterBox);
    // ScalePlane treats neighbouring bytes as neighbouring samples, so scaling the interleaved
    // plane directly would blend U with V. Each component is therefore separated, scaled alone and
    // merged again.
    SplitChroma(*src, sl, su, sv, scw, sch);
    libyuv::ScalePlane(su, scw, scw, sch, du, dcw, dcw, dch, libyuv::kFilterBox);
    libyuv::ScalePlane(sv, scw, scw, sch, dv, dcw, dcw, dch, libyuv::kFilterBox);
    // Merging by dl rather than sl is what lets an NV21 source fill an NV12 destination, and the
    // reverse.
    MergeChroma(*dst, dl, du, dv, dcw, dch);
    MMemFree(nullptr, tmp);
    return VL_OK;
}

}  // extern "C"
