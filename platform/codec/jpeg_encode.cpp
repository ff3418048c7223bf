// The JPEG encoder component (libjpeg-turbo, baseline 4:2:0 at quality 90 from NV21 or
// NV12 planes, written to a stream) and MdBitmapSave, which drives whichever encoder the
// registry holds for the codec type.
//
// Rows reach the component in strips: each scanlines call hands rows from the current row
// on, an even number of them except in the call that reaches the last row. Rows are taken
// straight from the caller's planes when the width is a multiple of 8 and a whole 16-row
// strip is at hand; otherwise they are gathered into the component's own strip, padded at
// the right by repeating the last column.
#include <cstring>

#include <libyuv.h>

#include "codec_internal.h"
#include "jpeg_error.h"
#include "mmem.h"
#include "mstream.h"

namespace vlcodec {
namespace {

// Compresses a 4:2:0 image to JPEG through a table of four operations, and saves a whole bitmap by
// running such a table. Create starts the compression, Scanlines checks the row count and passes
// the rows to EncodeRows, which feeds libjpeg 16 luma rows at a time and completes the image after
// the last one, and Destroy frees the state. Compressed bytes collect in a buffer that the
// destination callbacks empty into the stream. Create and EncodeRows each set a jump point,
// because a libjpeg error or a refused write leaves by longjmp.
constexpr int kQuality = 90;
constexpr size_t kOutChunk = 64 * 1024;

// pub has to stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that pointer to StreamDest.
struct StreamDest {
    jpeg_destination_mgr pub;
    MHandle stream;
    JpegError* err;
    // Borrowed: the first kOutChunk bytes of the encoder's block.
    uint8_t* buffer;
};

void DestInit(j_compress_ptr c) {
    auto* d = reinterpret_cast<StreamDest*>(c->dest);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kOutChunk;
}

// A short write counts as a failure and jumps to the current setjmp point, so the call does not
// return in that case.
void WriteOut(StreamDest* d, size_t n) {
    if (n && MStreamWrite(d->stream, d->buffer, int32_t(n)) != int32_t(n))
        JpegFail(d->err, MERR_STREAM_WRITE);
}

boolean DestEmpty(j_compress_ptr c) {
    auto* d = reinterpret_cast<StreamDest*>(c->dest);
    // libjpeg expects the whole buffer to be written here, whatever free_in_buffer says at that
    // moment, hence the fixed size.
    WriteOut(d, kOutChunk);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kOutChunk;
    // FALSE would suspend the compressor, and the jpeg_write_raw_data calls below do not check for
    // rows left untaken.
    return TRUE;
}

void DestTerm(j_compress_ptr c) {
    auto* d = reinterpret_cast<StreamDest*>(c->dest);
    // Writes the used part: with 65000 bytes still free, 65536 - 65000 = 536 go out.
    WriteOut(d, kOutChunk - d->pub.free_in_buffer);
}

// Must keep its address from Create to Destroy, since cinfo points at err and dest inside it.
struct JpegEncoder {
    jpeg_compress_struct cinfo;
    JpegError err;
    StreamDest dest;
    // Tells the error path of Create whether there is a libjpeg object to destroy.
    bool created;
    // Set by a jump out of EncodeRows; Scanlines then refuses further rows.
    bool failed;
    // Set once jpeg_finish_compress has returned, so the tail of the buffer has been written too.
    bool finished;
    Layout layout;
    int32_t width, height;
    int32_t next_row;      // first row not yet handed to libjpeg
    int32_t ypad, cpad;    // padded row lengths of the strips
    int32_t strip_rows;    // rows gathered in the strip so far
    uint8_t* block;        // one heap block: output buffer, then the strips
    uint8_t* ystrip;       // 16 rows of ypad
    uint8_t* ustrip;       // 8 rows of cpad
    uint8_t* vstrip;
};

void PadRight(uint8_t* row, int32_t len, int32_t pad) {
    if (len > 0 && pad > len) std::memset(row + len, row[len - 1], size_t(pad - len));
}

// Copies one luma row and, for even rows, one chroma row into the strip.
void GatherRow(JpegEncoder* e, const uint8_t* y, const uint8_t* uv, int32_t strip_row) {
    uint8_t* yd = e->ystrip + size_t(strip_row) * e->ypad;
    std::memcpy(yd, y, size_t(e->width));
    PadRight(yd, e->width, e->ypad);
    // Two luma rows share one chroma row, so the odd row of a pair adds no chroma.
    if ((strip_row & 1) == 0) {
        const int32_t cw = HalfUp(e->width);
        uint8_t* ud = e->ustrip + size_t(strip_row / 2) * e->cpad;
        uint8_t* vd = e->vstrip + size_t(strip_row / 2) * e->cpad;
        // NV21 stores V first in each pair, so the two outputs swap places.
        if (e->layout == Layout::kNV21)
            libyuv::SplitUVPlane(uv, 0, vd, 0, ud, 0, cw, 1);
        else
            libyuv::SplitUVPlane(uv, 0, ud, 0, vd, 0, cw, 1);
        PadRight(ud, cw, e->cpad);
        PadRight(vd, cw, e->cpad);
    }
}

// Hands the gathered strip to libjpeg, repeating the last rows below the image.
void FlushStrip(JpegEncoder* e) {
    // Only row pointers are repeated, no pixels are copied. With 3 rows gathered, luma rows 3 to
    // 15 point at row 2; crows is 2, so chroma rows 2 to 7 point at row 1. At least one row must
    // have been gathered.
    JSAMPROW yrows[16], urows[8], vrows[8];
    for (int i = 0; i < 16; ++i)
        yrows[i] = e->ystrip + size_t(i < e->strip_rows ? i : e->strip_rows - 1) * e->ypad;
    const int crows = (e->strip_rows + 1) / 2;
    for (int i = 0; i < 8; ++i) {
        const int k = i < crows ? i : crows - 1;
        urows[i] = e->ustrip + size_t(k) * e->cpad;
        vrows[i] = e->vstrip + size_t(k) * e->cpad;
    }
    JSAMPARRAY planes[3] = {yrows, urows, vrows};
    jpeg_write_raw_data(&e->cinfo, planes, 16);
    e->strip_rows = 0;
}

int32_t Create(MHandle stream, int32_t width, int32_t height, uint32_t format, void** state) {
    if (!state) return VL_ERR_INVALID_PARAM;
    *state = nullptr;
    if (!stream) return VL_ERR_INVALID_PARAM;
    const Layout layout = LayoutOf(format);
    if (!IsYuv420(layout)) return VL_ERR_UNSUPPORTED;
    // 65500 is libjpeg's own limit on either side. It also keeps the block small: ypad is at most
    // 65504, so the total of 1637632 bytes fits the 32-bit size passed below.
    if (!SizeOk(width, height) || width > 65500 || height > 65500) return VL_ERR_INVALID_PARAM;
    auto* e = static_cast<JpegEncoder*>(MMemAlloc(nullptr, sizeof(JpegEncoder)));
    if (!e) return VL_ERR_NO_MEMORY;
    // Zeroing matters for created, which the error path reads, and for the row counters, which
    // start at 0.
    std::memset(e, 0, sizeof *e);
    e->layout = layout;
    e->width = width;
    e->height = height;
    // libjpeg works in blocks of 16x16 luma and 8x8 chroma pixels. A width of 20 gives ypad 32 and
    // cpad 16.
    e->ypad = (width + 15) & ~15;
    e->cpad = e->ypad / 2;
    const uint64_t bytes = kOutChunk + uint64_t(e->ypad) * 16 + uint64_t(e->cpad) * 16;
    e->block = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(bytes)));
    if (!e->block) {
        MMemFree(nullptr, e);
        return VL_ERR_NO_MEMORY;
    }
    e->ystrip = e->block + kOutChunk;
    e->ustrip = e->ystrip + size_t(e->ypad) * 16;
    e->vstrip = e->ustrip + size_t(e->cpad) * 8;

    // Failures in the setup below land here; both allocations are released and *state stays null.
    if (setjmp(e->err.jump)) {
        const int32_t code = e->err.code;
        if (e->created) jpeg_destroy_compress(&e->cinfo);
        MMemFree(nullptr, e->block);
        MMemFree(nullptr, e);
        return code ? code : VL_ERR_INVALID_PARAM;
    }
    // The error manager goes in first, since jpeg_create_compress may already fail. That call
    // clears the other fields of cinfo, so dest is set after it.
    e->cinfo.err = InitJpegError(&e->err);
    jpeg_create_compress(&e->cinfo);
    e->created = true;
    e->dest.pub.init_destination = DestInit;
    e->dest.pub.empty_output_buffer = DestEmpty;
    e->dest.pub.term_destination = DestTerm;
    e->dest.stream = stream;
    e->dest.err = &e->err;
    e->dest.buffer = e->block;
    e->cinfo.dest = &e->dest.pub;
    e->cinfo.image_width = JDIMENSION(width);
    e->cinfo.image_height = JDIMENSION(height);
    e->cinfo.input_components = 3;
    e->cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&e->cinfo);
    jpeg_set_colorspace(&e->cinfo, JCS_YCbCr);
    // Sampling factors come after jpeg_set_colorspace, which resets them. Luma at 2x2 against
    // chroma at 1x1 is 4:2:0.
    e->cinfo.comp_info[0].h_samp_factor = 2;
    e->cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        e->cinfo.comp_info[c].h_samp_factor = 1;
        e->cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_set_quality(&e->cinfo, kQuality, TRUE);
    // Has to be set before jpeg_start_compress, which then leaves out colour conversion and
    // downsampling and expects planes through jpeg_write_raw_data.
    e->cinfo.raw_data_in = TRUE;
    e->cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&e->cinfo, TRUE);
    *state = e;
    return VL_OK;
}

// Any property is refused; the id and value are not looked at.
int32_t SetProp(void* state, uint32_t, const void*, uint32_t) {
    return state ? VL_ERR_UNSUPPORTED : VL_ERR_INVALID_PARAM;
}

int32_t EncodeRows(JpegEncoder* e, uint8_t* const planes[3], const int32_t pitches[3],
                   int32_t rows) {
    // The jump point from Create died with that call, so a new one is needed before libjpeg runs.
    // Only e is read after a jump, as it does not change in between.
    if (setjmp(e->err.jump)) {
        e->failed = true;
        return e->err.code ? e->err.code : VL_ERR_INVALID_PARAM;
    }
    // The index of the pointer to the first byte of the interleaved plane: V for NV21, U for NV12.
    const int ci = e->layout == Layout::kNV21 ? 2 : 1;
    const uint8_t* y = planes[0];
    const uint8_t* uv = planes[ci];
    const int32_t ypitch = pitches[0], cpitch = pitches[ci];
    // Width equal to ypad means no padding is needed on the right, for luma or chroma.
    const bool aligned = (e->width & 7) == 0 && e->width == e->ypad;
    int32_t i = 0;
    // Both routes can mix. At an aligned width, two calls of 24 rows run as 16 direct and 8
    // gathered, then 8 gathered, which flushes the strip, and 16 direct.
    while (i < rows) {
        // A whole strip straight from the caller's planes.
        if (aligned && e->strip_rows == 0 && rows - i >= 16) {
            JSAMPROW yrows[16], urows[8], vrows[8];
            for (int k = 0; k < 16; ++k) yrows[k] = const_cast<uint8_t*>(y + size_t(i + k) * ypitch);
            const int32_t cw = HalfUp(e->width);
            // The chroma strips are free to use here because strip_rows is 0.
            const uint8_t* src = uv + size_t(i >> 1) * cpitch;   // 8 chroma rows at once
            if (e->layout == Layout::kNV21)
                libyuv::SplitUVPlane(src, cpitch, e->vstrip, e->cpad, e->ustrip, e->cpad, cw, 8);
            else
                libyuv::SplitUVPlane(src, cpitch, e->ustrip, e->cpad, e->vstrip, e->cpad, cw, 8);
            for (int k = 0; k < 8; ++k) {
                urows[k] = e->ustrip + size_t(k) * e->cpad;
                vrows[k] = e->vstrip + size_t(k) * e->cpad;
            }
            JSAMPARRAY p[3] = {yrows, urows, vrows};
            jpeg_write_raw_data(&e->cinfo, p, 16);
            i += 16;
            e->next_row += 16;
            continue;
        }
        GatherRow(e, y + size_t(i) * ypitch, uv + size_t(i >> 1) * cpitch, e->strip_rows);
        ++e->strip_rows;
        ++i;
        ++e->next_row;
        // The last row flushes a partly filled strip as well.
        if (e->strip_rows == 16 || e->next_row == e->height) FlushStrip(e);
    }
    if (e->next_row == e->height) {
        jpeg_finish_compress(&e->cinfo);
        e->finished = true;
    }
    return VL_OK;
}

int32_t Scanlines(void* state, uint8_t* const planes[3], const int32_t pitches[3],
                  int32_t* rows) {
    auto* e = static_cast<JpegEncoder*>(state);
    if (!e || !planes || !pitches || !rows) return VL_ERR_INVALID_PARAM;
    // Cleared before the checks, so a refused or failed call reports no rows taken.
    const int32_t n = *rows;
    *rows = 0;
    if (e->failed || e->finished) return VL_ERR_INVALID_PARAM;
    const int ci = e->layout == Layout::kNV21 ? 2 : 1;
    if (n < 1 || n > e->height - e->next_row || !planes[0] || !planes[ci] ||
        pitches[0] < e->width || pitches[ci] < 2 * HalfUp(e->width))
        return VL_ERR_INVALID_PARAM;
    // An odd count in mid-image would split a luma pair from its chroma row. For a height of 33,
    // calls of 16 and 17 rows pass, while 17 and 16 fail at the first.
    if ((n & 1) && e->next_row + n != e->height) return VL_ERR_INVALID_PARAM;
    const int32_t r = EncodeRows(e, planes, pitches, n);
    if (r == VL_OK) *rows = n;
    return r;
}

// Frees the state in either case, but reports an error when the last row was never encoded.
int32_t Destroy(void* state) {
    auto* e = static_cast<JpegEncoder*>(state);
    if (!e) return VL_ERR_INVALID_PARAM;
    const int32_t r = e->finished ? VL_OK : VL_ERR_INVALID_PARAM;   // image left unfinished
    if (e->created) jpeg_destroy_compress(&e->cinfo);
    MMemFree(nullptr, e->block);
    MMemFree(nullptr, e);
    return r;
}

const MEncoderOps kJpegEncoderOps = {Create, SetProp, Scanlines, Destroy};

}  // namespace
}  // namespace vlcodec

using namespace vlcodec;

extern "C" const void* MEncoder_PJL2Create(void) { return &kJpegEncoderOps; }

extern "C" int32_t MdBitmapSave(MComponentMgr registry, MHandle stream, uint32_t codec_type,
                                const MdBitmap* bitmap) {
    if (!registry || !IsRegistry(registry)) return VL_ERR_NOT_READY;
    if (!stream || !bitmap) return VL_ERR_INVALID_PARAM;
    const ComponentEntry* c = FindComponent(registry, MCOMP_CLASS_ENCODER, codec_type);
    const auto* ops = c ? static_cast<const MEncoderOps*>(c->factory()) : nullptr;
    if (!ops || !ops->create || !ops->scanlines || !ops->destroy) return MERR_NO_COMPONENT;
    const Layout layout = LayoutOf(bitmap->dwPixelArrayFormat);
    if (!IsYuv420(layout)) return VL_ERR_UNSUPPORTED;
    if (!PlanesOk(*bitmap, layout)) return VL_ERR_INVALID_PARAM;

    void* state = nullptr;
    int32_t r = ops->create(stream, bitmap->lWidth, bitmap->lHeight, bitmap->dwPixelArrayFormat,
                            &state);
    if (r != VL_OK) return PassOnResult(r);
    int32_t rows = bitmap->lHeight;
    r = ops->scanlines(state, bitmap->pPlane, bitmap->lPitch, &rows);
    // Runs after a failed scanlines call too, since it frees the state. Its own result counts only
    // if the rows went through; otherwise the first error is kept.
    const int32_t d = ops->destroy(state);
    if (r == VL_OK) r = d;
    return PassOnResult(r);
}
