// MdBitmapLoad: a JPEG decoded with libjpeg-turbo and brought to exactly the bitmap's
// size. The decoder scales by 1/8, 1/4 or 1/2 in the inverse DCT to the smallest size that
// still covers the requested one; an exact resize does the rest (libyuv: area averaging
// when shrinking by half or more, bilinear otherwise). YCbCr JPEGs of 4:2:0, 4:2:2, 4:4:0
// or 4:4:4 sampling go to NV21/NV12 from the decoder's component planes without leaving
// YCbCr; other samplings, grey and RGB JPEGs go through full-resolution rows that are
// reduced to 4:2:0 here. 24-bit output is B, G, R.
#include <algorithm>
#include <cstring>

#include <jerror.h>
#include <libyuv.h>
#include <libyuv/scale_rgb.h>

#include "codec_internal.h"
#include "jpeg_error.h"
#include "mmem.h"
#include "mstream.h"

namespace vlcodec {
namespace {

// A progressive or multi-scan JPEG keeps every coefficient of the frame in memory: 128
// bytes per 8x8 block. Up to this size that is always accepted; beyond it the file must
// carry at least one byte per kCoefPerByte coefficient bytes, so that a small file cannot
// claim a frame whose coefficients need hundreds of megabytes.
constexpr uint64_t kFreeCoefBytes = uint64_t(64) << 20;
constexpr uint64_t kCoefPerByte = 1024;
// Scans beyond this many make a progressive JPEG a denial of service, not a picture.
constexpr int kMaxScans = 500;
constexpr int kMaxBlocks = 8;   // heap blocks one decode holds at most

struct DecodeJob {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
    bool created;
    const uint8_t* data;
    size_t size;
    MdBitmap* bmp;
    Layout layout;
    uint8_t* blocks[kMaxBlocks];
    int nblocks;
    uint8_t* output;   // the 24-bit block this load allocated, if any
};

uint8_t* Alloc(DecodeJob* j, uint64_t bytes) {
    if (bytes == 0 || bytes > 0xffffffffull || j->nblocks == kMaxBlocks)
        JpegFail(&j->err, VL_ERR_NO_MEMORY);
    auto* p = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(bytes)));
    if (!p) JpegFail(&j->err, VL_ERR_NO_MEMORY);
    j->blocks[j->nblocks++] = p;
    return p;
}

void OnProgress(j_common_ptr c) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxScans)
        JpegFail(reinterpret_cast<JpegError*>(c->err), VL_ERR_INVALID_PARAM);
}

uint32_t CeilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// Writes the 4:2:0 result row by row either straight into the bitmap (decoded size ==
// bitmap size) or into an intermediate planar image that is resized at the end.
struct Sink {
    bool direct;
    int32_t width, height;          // of the decoded image
    uint8_t *y, *u, *v;             // intermediate planes (not direct)
    int32_t y_pitch, c_pitch;
    int32_t cw, ch;                 // size of the intermediate chroma planes
};

void PutChromaRow(const DecodeJob* j, const Sink& s, int32_t row, const uint8_t* u,
                  const uint8_t* v) {
    const int32_t cw = HalfUp(s.width);
    if (s.direct) {
        uint8_t* dst = ChromaPlane(*j->bmp, j->layout) + size_t(row) * ChromaPitch(*j->bmp, j->layout);
        if (j->layout == Layout::kNV21)
            libyuv::MergeUVPlane(v, 0, u, 0, dst, 0, cw, 1);
        else
            libyuv::MergeUVPlane(u, 0, v, 0, dst, 0, cw, 1);
    } else {
        std::memcpy(s.u + size_t(row) * s.c_pitch, u, size_t(cw));
        std::memcpy(s.v + size_t(row) * s.c_pitch, v, size_t(cw));
    }
}

// Area-averages `bpp`-byte samples of a sw x sh image by whole factors kx, ky into out
// (rw x rh, rw = ceil(sw / kx), rh = ceil(sh / ky); the last boxes may be partial).
void BoxReduce(const uint8_t* src, int32_t pitch, int32_t sw, int32_t sh, int32_t kx, int32_t ky,
               int bpp, uint8_t* out, int32_t rw, int32_t rh) {
    for (int32_t r = 0; r < rh; ++r) {
        const int32_t y0 = r * ky, y1 = std::min(sh, y0 + ky);
        for (int32_t c = 0; c < rw; ++c) {
            const int32_t x0 = c * kx, x1 = std::min(sw, x0 + kx);
            const uint32_t n = uint32_t(y1 - y0) * uint32_t(x1 - x0);
            for (int k = 0; k < bpp; ++k) {
                uint32_t sum = 0;
                for (int32_t y = y0; y < y1; ++y) {
                    const uint8_t* p = src + size_t(y) * pitch + size_t(x0) * bpp + k;
                    for (int32_t x = x0; x < x1; ++x, p += bpp) sum += *p;
                }
                out[(size_t(r) * rw + c) * bpp + k] = uint8_t((sum + n / 2) / n);
            }
        }
    }
}

// libyuv's scalers step through the source in 16.16 fixed point: a plane of more than
// 32768 rows is read outside its block, and RGBScale refuses a side of more than 32768.
// A decoded frame can have up to 65,500 (libjpeg's limit: a very narrow or very flat JPEG
// decoded into a bitmap of another shape keeps its full length), so such a source is first
// averaged down by whole factors to at most kMaxSide a side and then scaled. bpp is 1 (a plane) or
// 3 (B, G, R).
void Scale(DecodeJob* j, const uint8_t* src, int32_t pitch, int32_t sw, int32_t sh, uint8_t* dst,
           int32_t dst_pitch, int32_t dw, int32_t dh, int bpp) {
    uint8_t* reduced = nullptr;
    if (sw > kMaxSide || sh > kMaxSide) {
        const int32_t kx = (sw + kMaxSide - 1) / kMaxSide, ky = (sh + kMaxSide - 1) / kMaxSide;
        const int32_t rw = (sw + kx - 1) / kx, rh = (sh + ky - 1) / ky;
        reduced = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(uint64_t(rw) * rh * bpp)));
        if (!reduced) JpegFail(&j->err, VL_ERR_NO_MEMORY);
        BoxReduce(src, pitch, sw, sh, kx, ky, bpp, reduced, rw, rh);
        src = reduced;
        pitch = rw * bpp;
        sw = rw;
        sh = rh;
    }
    int r = 0;
    if (bpp == 1)
        libyuv::ScalePlane(src, pitch, sw, sh, dst, dst_pitch, dw, dh, libyuv::kFilterBox);
    else
        r = libyuv::RGBScale(src, pitch, sw, sh, dst, dst_pitch, dw, dh, libyuv::kFilterBox);
    MMemFree(nullptr, reduced);
    if (r != 0) JpegFail(&j->err, VL_ERR_NO_MEMORY);
}

// Resizes the intermediate planar image into the bitmap and interleaves its chroma.
void ResizeInto(DecodeJob* j, const Sink& s) {
    MdBitmap& b = *j->bmp;
    Scale(j, s.y, s.y_pitch, s.width, s.height, b.pPlane[0], b.lPitch[0], b.lWidth, b.lHeight, 1);
    const int32_t scw = s.cw, sch = s.ch;
    const int32_t dcw = HalfUp(b.lWidth), dch = HalfUp(b.lHeight);
    uint8_t* tu = Alloc(j, uint64_t(dcw) * dch * 2);
    uint8_t* tv = tu + size_t(dcw) * dch;
    Scale(j, s.u, s.c_pitch, scw, sch, tu, dcw, dcw, dch, 1);
    Scale(j, s.v, s.c_pitch, scw, sch, tv, dcw, dcw, dch, 1);
    uint8_t* dst = ChromaPlane(b, j->layout);
    const int32_t dpitch = ChromaPitch(b, j->layout);
    if (j->layout == Layout::kNV21)
        libyuv::MergeUVPlane(tv, dcw, tu, dcw, dst, dpitch, dcw, dch);
    else
        libyuv::MergeUVPlane(tu, dcw, tv, dcw, dst, dpitch, dcw, dch);
}

// One 4:2:0 chroma row from decoded chroma rows r0 and r1 (r1 null: no second row) of
// `width` real samples: fx / fy = 2 when the decoded chroma already has half the luma
// resolution along x / y, 1 when it has the luma resolution and pairs are averaged.
void ReduceChromaRow(const uint8_t* r0, const uint8_t* r1, int32_t width, int fx, int fy,
                     int32_t cw, uint8_t* out) {
    if (fy == 2 || !r1) r1 = r0;
    if (fx == 2) {
        for (int32_t x = 0; x < cw; ++x) out[x] = uint8_t((r0[x] + r1[x] + 1) >> 1);
        return;
    }
    const int32_t pairs = width / 2;   // whole pairs; an odd last sample stands alone
    for (int32_t x = 0; x < pairs && x < cw; ++x)
        out[x] = uint8_t((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
    for (int32_t x = pairs; x < cw; ++x)
        out[x] = uint8_t((r0[2 * x] + r1[2 * x] + 1) >> 1);
}

// YCbCr straight from the decoder's component planes, for luma sampled 1 or 2 times the
// chroma along each axis. At full size 4:2:0 chroma comes out at half the luma size and
// goes to the bitmap as it is; other samplings, and 4:2:0 when scaling (libjpeg-turbo then
// decodes chroma at twice the luma's DCT scale, its cheap upsampling), give chroma at the
// luma resolution along an axis, and pairs are averaged here, strip by strip.
void DecodeRaw(DecodeJob* j, int fx, int fy) {
    jpeg_decompress_struct& ci = j->cinfo;
    jpeg_start_decompress(&ci);
    MdBitmap& b = *j->bmp;
    const int32_t ow = int32_t(ci.output_width), oh = int32_t(ci.output_height);
    const jpeg_component_info& lc = ci.comp_info[0];
    const jpeg_component_info& cc = ci.comp_info[1];
    const int ds = lc.DCT_scaled_size;
    const int cds = cc.DCT_scaled_size;
    const int ylines = ci.max_v_samp_factor * ds;    // luma rows per read
    const int clines = cc.v_samp_factor * cds;        // chroma rows per read
    const int32_t ypad = int32_t(lc.width_in_blocks) * ds;
    const int32_t cpad = int32_t(cc.width_in_blocks) * cds;
    const int32_t cdw = int32_t(cc.downsampled_width), cdh = int32_t(cc.downsampled_height);
    const int32_t rows_total = int32_t(CeilDiv(uint64_t(oh), uint64_t(ylines))) * ylines;
    const int32_t cw = HalfUp(ow), ch = HalfUp(oh);
    const bool as_is = fx == 2 && fy == 2;   // decoded chroma is already 4:2:0
    // The intermediate chroma planes (resized case) are always 4:2:0.
    const int32_t ipitch = as_is ? cpad : cw;
    const int32_t irows = rows_total / 2;
    Sink s{ow == b.lWidth && oh == b.lHeight, ow, oh, nullptr, nullptr, nullptr, ypad, ipitch, cw, ch};
    if (ylines > 32 || clines > 32 || (ylines & 1)) JpegFail(&j->err, VL_ERR_UNSUPPORTED);

    const bool strips = s.direct || !as_is;   // chroma goes through strips
    uint8_t* yscratch = nullptr;
    uint8_t* ustrip = nullptr;
    uint8_t* vstrip = nullptr;
    uint8_t* reduced = nullptr;   // one 4:2:0 U row and one V row
    bool ydirect = false;
    if (s.direct) {
        // Luma rows go straight into the bitmap when its pitch holds the decoder's padded
        // row; the last row and the padding rows below the image go through scratch rows.
        ydirect = b.lPitch[0] >= ypad;
        yscratch = Alloc(j, uint64_t(ypad) * ylines);
    } else {
        s.y = Alloc(j, uint64_t(ypad) * rows_total + uint64_t(ipitch) * irows * 2);
        s.u = s.y + size_t(ypad) * rows_total;
        s.v = s.u + size_t(ipitch) * irows;
    }
    if (strips) {
        ustrip = Alloc(j, uint64_t(cpad) * clines * 2 + uint64_t(cw) * 2);
        vstrip = ustrip + size_t(cpad) * clines;
        reduced = vstrip + size_t(cpad) * clines;
    }

    JSAMPROW yrows[32], urows[32], vrows[32];
    JSAMPARRAY planes[3] = {yrows, urows, vrows};
    while (ci.output_scanline < ci.output_height) {
        const int32_t y0 = int32_t(ci.output_scanline);
        const int32_t out0 = y0 / 2;                    // first 4:2:0 chroma row of this read
        const int32_t c0 = y0 / ylines * clines;        // first decoded chroma row
        for (int i = 0; i < ylines; ++i) {
            const int32_t r = y0 + i;
            if (!s.direct)
                yrows[i] = s.y + size_t(r) * ypad;
            else if (ydirect && r < oh - 1)
                yrows[i] = b.pPlane[0] + size_t(r) * b.lPitch[0];
            else
                yrows[i] = yscratch + size_t(i) * ypad;
        }
        for (int i = 0; i < clines; ++i) {
            urows[i] = strips ? ustrip + size_t(i) * cpad : s.u + size_t(out0 + i) * ipitch;
            vrows[i] = strips ? vstrip + size_t(i) * cpad : s.v + size_t(out0 + i) * ipitch;
        }
        if (jpeg_read_raw_data(&ci, planes, JDIMENSION(ylines)) == 0)
            JpegFail(&j->err, VL_ERR_INVALID_PARAM);
        if (s.direct) {
            for (int i = 0; i < ylines; ++i) {
                const int32_t r = y0 + i;
                if (r < oh && !(ydirect && r < oh - 1))
                    std::memcpy(b.pPlane[0] + size_t(r) * b.lPitch[0], yrows[i], size_t(ow));
            }
        }
        if (!strips) continue;
        const int n = std::min(ylines / 2, int(ch - out0));   // 4:2:0 rows of this read
        if (as_is) {   // the whole strip into the bitmap at once
            uint8_t* dst = ChromaPlane(b, j->layout) + size_t(out0) * ChromaPitch(b, j->layout);
            const int32_t dp = ChromaPitch(b, j->layout);
            if (j->layout == Layout::kNV21)
                libyuv::MergeUVPlane(vstrip, cpad, ustrip, cpad, dst, dp, cw, n);
            else
                libyuv::MergeUVPlane(ustrip, cpad, vstrip, cpad, dst, dp, cw, n);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const int k = fy == 2 ? i : 2 * i;               // first decoded row of output row i
            const bool second = fy == 1 && c0 + k + 1 < cdh;
            ReduceChromaRow(urows[k], second ? urows[k + 1] : nullptr, cdw, fx, fy, cw, reduced);
            ReduceChromaRow(vrows[k], second ? vrows[k + 1] : nullptr, cdw, fx, fy, cw, reduced + cw);
            PutChromaRow(j, s, out0 + i, reduced, reduced + cw);
        }
    }
    jpeg_finish_decompress(&ci);
    if (!s.direct) ResizeInto(j, s);
}

inline uint8_t Clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Any sampling, grey or RGB JPEGs: full-resolution rows reduced to 4:2:0 here.
void DecodeRows(DecodeJob* j) {
    jpeg_decompress_struct& ci = j->cinfo;
    const J_COLOR_SPACE in = ci.jpeg_color_space;
    ci.out_color_space = in == JCS_GRAYSCALE ? JCS_GRAYSCALE : (in == JCS_RGB ? JCS_RGB : JCS_YCbCr);
    jpeg_start_decompress(&ci);
    MdBitmap& b = *j->bmp;
    const int32_t ow = int32_t(ci.output_width), oh = int32_t(ci.output_height);
    const int comps = ci.output_components;
    const int32_t cw = HalfUp(ow), ch = HalfUp(oh);
    Sink s{ow == b.lWidth && oh == b.lHeight, ow, oh, nullptr, nullptr, nullptr, ow, cw, cw, ch};
    if (!s.direct) {
        s.y = Alloc(j, uint64_t(ow) * oh + uint64_t(cw) * ch * 2);
        s.u = s.y + size_t(ow) * oh;
        s.v = s.u + size_t(cw) * ch;
    }
    // Two decoded rows, then two luma rows and one row of each chroma component.
    uint8_t* rows = Alloc(j, uint64_t(ow) * comps * 2 + uint64_t(ow) * 2 + uint64_t(cw) * 2 + 16);
    uint8_t* row[2] = {rows, rows + size_t(ow) * comps};
    uint8_t* yrow[2] = {row[1] + size_t(ow) * comps, row[1] + size_t(ow) * comps + ow};
    uint8_t* urow = yrow[1] + ow;
    uint8_t* vrow = urow + cw;
    for (int32_t y = 0; y < oh; y += 2) {
        const int n = (y + 1 < oh) ? 2 : 1;
        for (int k = 0; k < n; ++k) {
            JSAMPROW rp = row[k];
            if (jpeg_read_scanlines(&ci, &rp, 1) != 1) JpegFail(&j->err, VL_ERR_INVALID_PARAM);
        }
        if (n == 1) std::memcpy(row[1], row[0], size_t(ow) * comps);
        // Per-pixel Y, Cb, Cr of both rows (JFIF full-range BT.601 for RGB JPEGs).
        int32_t csum_u = 0, csum_v = 0;
        for (int32_t x = 0; x < ow; ++x) {
            for (int k = 0; k < 2; ++k) {
                const uint8_t* p = row[k] + size_t(x) * comps;
                int32_t yy, cb, cr;
                if (comps == 1) {
                    yy = p[0]; cb = 128; cr = 128;
                } else if (in == JCS_RGB) {
                    const int32_t r = p[0], g = p[1], bl = p[2];
                    yy = (19595 * r + 38470 * g + 7471 * bl + 32768) >> 16;
                    cb = ((-11059 * r - 21709 * g + 32768 * bl + 32768) >> 16) + 128;
                    cr = ((32768 * r - 27439 * g - 5329 * bl + 32768) >> 16) + 128;
                } else {
                    yy = p[0]; cb = p[1]; cr = p[2];
                }
                yrow[k][x] = Clamp255(yy);
                csum_u += cb;
                csum_v += cr;
            }
            if ((x & 1) || x == ow - 1) {
                const int32_t cnt = (x & 1) ? 4 : 2;
                urow[x / 2] = Clamp255((csum_u + cnt / 2) / cnt);
                vrow[x / 2] = Clamp255((csum_v + cnt / 2) / cnt);
                csum_u = csum_v = 0;
            }
        }
        for (int k = 0; k < n; ++k) {
            uint8_t* dst = s.direct ? b.pPlane[0] + size_t(y + k) * b.lPitch[0]
                                    : s.y + size_t(y + k) * ow;
            std::memcpy(dst, yrow[k], size_t(ow));
        }
        PutChromaRow(j, s, y / 2, urow, vrow);
    }
    jpeg_finish_decompress(&ci);
    if (!s.direct) ResizeInto(j, s);
}

// 24-bit B, G, R rows from the decoder, resized when the decoded size differs.
void DecodeBgr(DecodeJob* j) {
    jpeg_decompress_struct& ci = j->cinfo;
    ci.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&ci);
    MdBitmap& b = *j->bmp;
    const int32_t ow = int32_t(ci.output_width), oh = int32_t(ci.output_height);
    const bool direct = ow == b.lWidth && oh == b.lHeight;
    if (!b.pPlane[0]) {
        j->output = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(uint64_t(b.lWidth) * 3 * b.lHeight)));
        if (!j->output) JpegFail(&j->err, VL_ERR_NO_MEMORY);
        b.pPlane[0] = j->output;
        b.lPitch[0] = b.lWidth * 3;
    }
    uint8_t* inter = direct ? nullptr : Alloc(j, uint64_t(ow) * 3 * oh);
    while (ci.output_scanline < ci.output_height) {
        const int32_t y = int32_t(ci.output_scanline);
        JSAMPROW rp = direct ? b.pPlane[0] + size_t(y) * b.lPitch[0] : inter + size_t(y) * ow * 3;
        if (jpeg_read_scanlines(&ci, &rp, 1) != 1) JpegFail(&j->err, VL_ERR_INVALID_PARAM);
    }
    jpeg_finish_decompress(&ci);
    if (!direct) Scale(j, inter, ow * 3, ow, oh, b.pPlane[0], b.lPitch[0], b.lWidth, b.lHeight, 3);
}

int32_t RunDecode(DecodeJob* j) {
    if (setjmp(j->err.jump)) return j->err.code ? j->err.code : VL_ERR_INVALID_PARAM;
    jpeg_decompress_struct& ci = j->cinfo;
    ci.err = InitJpegError(&j->err);
    jpeg_create_decompress(&ci);
    j->created = true;
    j->progress.progress_monitor = OnProgress;
    ci.progress = &j->progress;
    jpeg_mem_src(&ci, j->data, static_cast<unsigned long>(j->size));
    jpeg_read_header(&ci, TRUE);

    const uint64_t sw = ci.image_width, sh = ci.image_height;
    if (sw * sh > kMaxPixels) JpegFail(&j->err, VL_ERR_UNSUPPORTED);
    const J_COLOR_SPACE cs = ci.jpeg_color_space;
    const bool colour_ok = (cs == JCS_GRAYSCALE && ci.num_components == 1) ||
                           ((cs == JCS_YCbCr || cs == JCS_RGB) && ci.num_components == 3);
    if (!colour_ok) JpegFail(&j->err, VL_ERR_UNSUPPORTED);   // CMYK, YCCK and the like
    if (ci.progressive_mode || jpeg_has_multiple_scans(&ci)) {
        uint64_t coef = 0;
        for (int c = 0; c < ci.num_components; ++c) {
            const jpeg_component_info& k = ci.comp_info[c];
            coef += uint64_t(k.width_in_blocks) * k.height_in_blocks * 128;
        }
        if (coef > kFreeCoefBytes && coef > uint64_t(j->size) * kCoefPerByte)
            JpegFail(&j->err, VL_ERR_INVALID_PARAM);
    }

    // Smallest scale M/8 whose decoded size still covers the bitmap. Only 1/8, 1/4, 1/2
    // and 1/1: the library's inverse DCTs of those sizes are the vectorised ones (other
    // eighths, and the doubled chroma scales that go with them, run in plain C and cost
    // more than the pixels they save).
    const uint64_t w = uint64_t(j->bmp->lWidth), h = uint64_t(j->bmp->lHeight);
    unsigned m = 1;
    while (m < 8 && (CeilDiv(sw * m, 8) < w || CeilDiv(sh * m, 8) < h)) m *= 2;
    ci.scale_num = m;
    ci.scale_denom = 8;
    // A scaled decode is resized afterwards, which smooths away the fast transform's
    // small errors; only the full-size decode keeps the exact one.
    ci.dct_method = m < 8 ? JDCT_IFAST : JDCT_ISLOW;

    if (j->layout == Layout::kBGR24) {
        DecodeBgr(j);
        return VL_OK;
    }
    // Raw component planes when the chroma components share one sampling and luma is
    // sampled once or twice as densely along each axis (4:2:0, 4:2:2, 4:4:0, 4:4:4).
    const jpeg_component_info* k = ci.comp_info;
    bool raw = cs == JCS_YCbCr && k[1].h_samp_factor == k[2].h_samp_factor &&
               k[1].v_samp_factor == k[2].v_samp_factor && k[0].h_samp_factor == ci.max_h_samp_factor &&
               k[0].v_samp_factor == ci.max_v_samp_factor;
    int fx = 0, fy = 0;
    if (raw) {
        ci.raw_data_out = TRUE;
        jpeg_calc_output_dimensions(&ci);
        const int ds = k[0].DCT_scaled_size, cds = k[1].DCT_scaled_size;
        const int lx = k[0].h_samp_factor * ds, cx = k[1].h_samp_factor * cds;
        const int ly = k[0].v_samp_factor * ds, cy = k[1].v_samp_factor * cds;
        fx = (lx == cx) ? 1 : (lx == 2 * cx ? 2 : 0);
        fy = (ly == cy) ? 1 : (ly == 2 * cy ? 2 : 0);
        // Both chroma components alike, and an even number of luma rows per read.
        raw = fx && fy && k[2].DCT_scaled_size == cds && (ci.max_v_samp_factor * ds) % 2 == 0;
        if (!raw) ci.raw_data_out = FALSE;
    }
    if (raw)
        DecodeRaw(j, fx, fy);
    else
        DecodeRows(j);
    return VL_OK;
}

// The bytes from the stream's position to its end: the memory of a memory stream itself,
// else a heap copy (*owned).
int32_t StreamBytes(MHandle stream, const uint8_t** data, size_t* size, uint8_t** owned) {
    *owned = nullptr;
    const int32_t pos = MStreamTell(stream);
    if (pos < 0) return VL_ERR_INVALID_PARAM;
    uint32_t msize = 0;
    if (void* mem = MStreamGetMemory(stream, &msize)) {
        if (uint32_t(pos) > msize) return VL_ERR_INVALID_PARAM;
        *data = static_cast<const uint8_t*>(mem) + pos;
        *size = msize - uint32_t(pos);
        return VL_OK;
    }
    const int32_t total = MStreamGetSize(stream);
    if (total < 0) return VL_ERR_INVALID_PARAM;
    const int32_t n = total > pos ? total - pos : 0;
    *size = size_t(n);
    *data = nullptr;
    if (n == 0) return VL_OK;
    auto* buf = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(n)));
    if (!buf) return VL_ERR_NO_MEMORY;
    int32_t got = 0;
    while (got < n) {
        const int32_t r = MStreamRead(stream, buf + got, n - got);
        if (r <= 0) break;
        got += r;
    }
    MStreamSeek(stream, MSTREAM_SEEK_BEGIN, pos);   // the load leaves the position as it was
    if (got != n) {
        MMemFree(nullptr, buf);
        return MERR_STREAM_READ;
    }
    *data = buf;
    *owned = buf;
    return VL_OK;
}

}  // namespace
}  // namespace vlcodec

using namespace vlcodec;

extern "C" int32_t MdBitmapLoad(MComponentMgr registry, MHandle stream, uint32_t codec_type,
                                MdBitmap* bitmap) {
    if (!registry || !IsRegistry(registry)) return VL_ERR_NOT_READY;
    if (!stream || !bitmap) return VL_ERR_INVALID_PARAM;
    if (!FindComponent(registry, MCOMP_CLASS_DECODER, codec_type)) return MERR_NO_COMPONENT;
    if (codec_type != MD_CODEC_JPEG) return VL_ERR_UNSUPPORTED;
    const Layout layout = LayoutOf(bitmap->dwPixelArrayFormat);
    if (layout == Layout::kNone || layout == Layout::kBGRA32) return VL_ERR_UNSUPPORTED;
    if (!SizeOk(bitmap->lWidth, bitmap->lHeight)) return VL_ERR_INVALID_PARAM;
    if (IsYuv420(layout) || bitmap->pPlane[0]) {
        if (!PlanesOk(*bitmap, layout)) return VL_ERR_INVALID_PARAM;
    }

    const uint8_t* data = nullptr;
    size_t size = 0;
    uint8_t* owned = nullptr;
    int32_t r = StreamBytes(stream, &data, &size, &owned);
    if (r != VL_OK) return r;
    if (size == 0) return VL_ERR_INVALID_PARAM;

    auto* job = static_cast<DecodeJob*>(MMemAlloc(nullptr, sizeof(DecodeJob)));
    if (!job) {
        MMemFree(nullptr, owned);
        return VL_ERR_NO_MEMORY;
    }
    std::memset(job, 0, sizeof *job);
    job->data = data;
    job->size = size;
    job->bmp = bitmap;
    job->layout = layout;
    r = RunDecode(job);
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    for (int i = 0; i < job->nblocks; ++i) MMemFree(nullptr, job->blocks[i]);
    if (r != VL_OK && job->output) {   // a failed load hands back no block of its own
        MMemFree(nullptr, job->output);
        bitmap->pPlane[0] = nullptr;
        bitmap->lPitch[0] = 0;
    }
    MMemFree(nullptr, job);
    MMemFree(nullptr, owned);
    return r;
}
