// Image container of the skin engine: layouts, creation, views, copies, pixel access.
#include "vl31_image.h"
#include "vl31_layout.h"

#include <cstring>

#include "mmem.h"

namespace vl31 {

// Turns a numeric pixel format into a Layout and builds the image operations on that choice:
// allocating, splitting into planes, shifting the origin, copying and single-pixel access. A new
// image has just a buffer and its first pitch; VL31ImgChunky2Plannar derives the plane pointers
// later, when an offset, a copy or a pixel access needs them. Once plane[0] is set, those planes
// are kept as they are, which lets shifted views and planes supplied by the caller survive later
// calls. Packed layouts skip that step and are addressed straight from the buffer. Formats missing
// from the switch become Unknown, which each operation handles for itself.
Layout LayoutOf(uint32_t format) {
    switch (format) {
        case VL31_FMT_GRAY: return Layout::Gray;
        case VL31_FMT_P444: return Layout::P444;
        case 0x10200013u: return Layout::P444Read;
        case VL31_FMT_P422: return Layout::P422;
        case VL31_FMT_P420: return Layout::P420;
        case VL31_FMT_NV12: return Layout::SP420UV;
        case VL31_FMT_NV21: return Layout::SP420VU;
        case VL31_FMT_SP422: return Layout::SP422;
        case VL31_FMT_YUYV: return Layout::YUYV;
        case VL31_FMT_UYVY: return Layout::UYVY;
        case VL31_FMT_Y8C44: return Layout::Y8C44;
        case VL31_FMT_Y2C11: return Layout::Y2C11;
        case VL31_FMT_Y1VY0U: return Layout::Y1VY0U;
        case VL31_FMT_YUV444:
        case VL31_FMT_RGB:
        case VL31_FMT_BGR: return Layout::Packed3;
        case 0x200013u:
        case 0x600013u: return Layout::Packed3Pixel;
        case VL31_FMT_RGB565: return Layout::RGB565;
        default: return Layout::Unknown;
    }
}

// Horizontal and vertical chroma subsampling shifts of the three-plane layouts.
static void ChromaShift(Layout layout, int32_t& sx, int32_t& sy) {
    // Zero shifts stand for full-size chroma, so P444 and P444Read need no case of their own.
    sx = 0;
    sy = 0;
    switch (layout) {
        case Layout::P422: sx = 1; break;
        case Layout::P420: sx = 1; sy = 1; break;
        default: break;
    }
}

// The buffer wins over plane[0], so an image that carries just a plane pointer still works.
// VL31ImgOffset moves whichever of the two is picked here; keep both in step.
uint8_t* PackedBuffer(const VL31_IMAGE& image) {
    return image.buffer != nullptr ? image.buffer : image.plane[0];
}

// Bytes a packed row holds per pixel (the view and copy step k).
static int32_t PackedStep(Layout layout) {
    // For the layouts that share chroma between pixels this is an average: YUYV spends 4 bytes on
    // 2 pixels and Y8C44 spends 16 bytes on 8. A multiple of the step therefore lands on a group
    // start only when x is a multiple of the group size.
    switch (layout) {
        case Layout::YUYV:
        case Layout::UYVY:
        case Layout::Y8C44:
        case Layout::Y2C11:
        case Layout::Y1VY0U:
        case Layout::RGB565: return 2;
        case Layout::Packed3:
        case Layout::Packed3Pixel: return 3;
        default: return 1;
    }
}

// The columns and rows whose pixel (luma and chroma) lies inside the layout's planes.
static bool PixelInside(const VL31_IMAGE& image, Layout layout, int32_t x, int32_t y) {
    int32_t w = image.width;
    int32_t h = image.height;
    switch (layout) {
        case Layout::P422:
        case Layout::SP422:
        case Layout::YUYV:
        case Layout::UYVY:
        case Layout::Y2C11:
        // An odd last column has no chroma sample of its own. With width 5, a P422 chroma row
        // holds 5 >> 1 = 2 samples, covering columns 0 to 3, so column 4 counts as outside.
        case Layout::Y1VY0U: w &= ~1; break;
        case Layout::P420:
        case Layout::SP420UV:
        case Layout::SP420VU: w &= ~1; h &= ~1; break;
        // Pixels come in groups of eight here, so a width of 12 leaves just columns 0 to 7
        // reachable.
        case Layout::Y8C44: w &= ~7; break;
        default: break;
    }
    return x >= 0 && y >= 0 && x < w && y < h;
}

}  // namespace vl31

using namespace vl31;

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays 8. The addition would overflow close to
// INT32_MAX, which the width limit in VL31ImgCreate rules out for its calls.
static inline int32_t Round4(int32_t n) { return (n + 3) & ~3; }

// Allocates one block for all planes and fills in the header. The image is written only after the
// allocation has succeeded, so on an error return it keeps its former contents. P444Read and
// Packed3Pixel have no size rule and end in VL31_ERR_FORMAT; such images can be described by a
// caller but not created here.
extern "C" int32_t VL31ImgCreate(MHandle pool, VL31_IMAGE* image, uint32_t format, int32_t width,
                                 int32_t height) {
    if (image == nullptr) return VL31_ERR_NULL;
    if (width < 1 || height < 1) return VL31_ERR_NULL;
    if (width > 0x3FFFFFFF || height > 0x3FFFFFFF) return VL31_ERR_NOMEM;
    const Layout layout = LayoutOf(format);
    // Bits 4 to 7 of the format scale the sizes and offsets throughout. Sizes are worked out in 64
    // bits so that the limit check further down sees the real value and not a wrapped one.
    const int64_t bps = (format >> 4) & 0xF;
    const int64_t w = width;
    const int64_t h = height;
    int64_t pitch = 0;
    int64_t size = 0;
    if (IsPlaneForm(format)) {
        // These sizes must match the plane positions computed by VL31ImgChunky2Plannar. For a 6x4
        // P420 image with bps 1, the pitch is 8 and the chroma pitch Round4(3) = 4, giving 8 * 4 +
        // 2 * 4 * 2 = 48 bytes.
        pitch = Round4(width);
        const int64_t cpitch = Round4(width >> 1);
        switch (layout) {
            case Layout::Gray: size = pitch * h; break;
            case Layout::P444: size = 3 * pitch * h; break;
            case Layout::P422: size = pitch * h + 2 * cpitch * h; break;
            case Layout::P420: size = pitch * h + 2 * cpitch * (h >> 1); break;
            case Layout::SP420UV:
            case Layout::SP420VU: size = pitch * h + pitch * (h >> 1); break;
            // The chroma plane is read with the luma pitch: make room for that even
            // where two half-width planes would be smaller.
            case Layout::SP422: size = pitch * h + (2 * cpitch > pitch ? 2 * cpitch : pitch) * h; break;
            default: return VL31_ERR_FORMAT;
        }
        size *= bps;
    } else {
        switch (layout) {
            case Layout::YUYV:
            case Layout::UYVY:
            case Layout::Y8C44:
            case Layout::Y2C11:
            case Layout::Y1VY0U:
            case Layout::RGB565: pitch = (2 * w + 3) & ~int64_t(3); break;
            case Layout::Packed3: pitch = (3 * w + 3) & ~int64_t(3); break;
            default: return VL31_ERR_FORMAT;
        }
        size = bps * h * pitch;
    }
    // The upper limit keeps the cast to uint32_t below lossless, and the pitch must fit the
    // int32_t field. A format whose bps bits are zero gives size 0 and is turned away here too.
    if (size <= 0 || size > int64_t(0xFFFFFFF0u) || pitch > INT32_MAX) return VL31_ERR_NOMEM;
    auto* data = static_cast<uint8_t*>(MMemAlloc(pool, static_cast<uint32_t>(size)));
    if (data == nullptr) return VL31_ERR_NOMEM;
    // Clearing the plane pointers matters: a null plane[0] is what tells VL31ImgChunky2Plannar
    // that the planes still have to be derived.
    std::memset(image, 0, sizeof(*image));
    image->width = width;
    image->height = height;
    image->format = format;
    image->pitch[0] = static_cast<int32_t>(pitch);
    image->buffer = data;
    return VL31_OK;
}

// The buffer pointer is handed to MMemFree as it stands, so call this on the image that still
// holds the address stored by VL31ImgCreate, not on a view whose buffer VL31ImgOffset has moved.
// Nulling it makes a second call on the same image do nothing.
extern "C" void VL31ImgRelease(MHandle pool, VL31_IMAGE* image) {
    if (image == nullptr || image->buffer == nullptr) return;
    MMemFree(pool, image->buffer);
    image->buffer = nullptr;
}

extern "C" int32_t VL31ImgChunky2Plannar(VL31_IMAGE* image) {
    if (image == nullptr) return VL31_ERR_NULL;
    // Packed formats need no planes, and an existing plane[0] means the work is done. Deriving
    // again would throw away an offset or the caller's own pitches.
    if (!IsPlaneForm(image->format) || image->plane[0] != nullptr) return VL31_OK;
    const Layout layout = LayoutOf(image->format);
    uint8_t* const buffer = image->buffer;
    const int32_t bps = (image->format >> 4) & 0xF;
    const int32_t w = image->width;
    const int32_t h = image->height;
    switch (layout) {
        case Layout::Gray:
            image->plane[0] = buffer;
            return VL31_OK;
        case Layout::P444:
        case Layout::P444Read:
        case Layout::P422:
        case Layout::P420: {
            if (buffer == nullptr) return VL31_ERR_NULL;
            int32_t sx, sy;
            ChromaShift(layout, sx, sy);
            const int32_t cw = w >> sx;
            const int32_t ch = h >> sy;
            // The pitches are recomputed from the width and any earlier pitch[0] is overwritten,
            // so a buffer given without planes must use rows padded to 4.
            image->pitch[0] = Round4(w);
            image->pitch[1] = image->pitch[2] = Round4(cw);
            image->plane[0] = buffer;
            // Planes follow each other without gaps. For a 6x4 P420 image with bps 1, plane[1]
            // starts at 4 * 8 = 32 and plane[2] at 32 + 2 * 4 = 40.
            image->plane[1] = image->plane[0] + ptrdiff_t(bps) * h * image->pitch[0];
            image->plane[2] = image->plane[1] + ptrdiff_t(bps) * ch * image->pitch[1];
            return VL31_OK;
        }
        case Layout::SP420UV:
        case Layout::SP420VU:
        case Layout::SP422:
            if (buffer == nullptr) return VL31_ERR_NULL;
            image->plane[0] = buffer;
            // Unlike the three-plane case, pitch[0] is taken as given, and the interleaved chroma
            // rows share it because a row of pairs is as wide as a row of luma.
            image->plane[1] = buffer + ptrdiff_t(bps) * h * image->pitch[0];
            image->pitch[1] = image->pitch[0];
            return VL31_OK;
        default:
            return VL31_ERR_FORMAT;
    }
}

// Shifts the origin of the image to (x, y) in place, leaving width and height alone, so the caller
// has to shrink them to keep later accesses inside the memory. x equal to width and y equal to
// height are accepted.
extern "C" int32_t VL31ImgOffset(VL31_IMAGE* image, int32_t x, int32_t y) {
    if (image == nullptr) return VL31_ERR_NULL;
    if (x < 0 || y < 0 || x > image->width || y > image->height) return VL31_ERR_NULL;
    const Layout layout = LayoutOf(image->format);
    const ptrdiff_t bps = (image->format >> 4) & 0xF;
    if (layout == Layout::Gray) {
        const ptrdiff_t move = ptrdiff_t(y) * image->pitch[0] + x;
        // Both pointers can be set at once, since VL31ImgChunky2Plannar copies the buffer into
        // plane[0] for gray. Moving both keeps them at the same pixel.
        if (image->buffer != nullptr) image->buffer += move;
        if (image->plane[0] != nullptr) image->plane[0] += move;
        return VL31_OK;
    }
    if (IsPlaneForm(image->format)) {
        // The planes must exist before they are moved. The buffer itself stays put, and later
        // calls leave the shifted planes alone because plane[0] is no longer null.
        const int32_t r = VL31ImgChunky2Plannar(image);
        if (r != VL31_OK) return r;
        int32_t cx = x, cy = y;
        switch (layout) {
            case Layout::P422: cx = x / 2; break;
            case Layout::P420: cx = x / 2; cy = y / 2; break;
            case Layout::SP420UV:
            // The column stays x because two luma pixels share one two-byte pair: x = 6 skips
            // three pairs, which is 6 bytes. An even x is needed to start on the first byte of a
            // pair.
            case Layout::SP420VU: cy = y / 2; break;
            default: break;
        }
        const int planes = (layout == Layout::SP420UV || layout == Layout::SP420VU ||
                            layout == Layout::SP422) ? 2 : 3;
        image->plane[0] += bps * (ptrdiff_t(image->pitch[0]) * y + x);
        for (int i = 1; i < planes; ++i)
            image->plane[i] += bps * (ptrdiff_t(image->pitch[i]) * cy + cx);
        return VL31_OK;
    }
    // x should be a multiple of 2 for the layouts with two-pixel groups and of 8 for Y8C44;
    // otherwise the view starts in the middle of a group.
    const ptrdiff_t move = bps * (ptrdiff_t(y) * image->pitch[0] + ptrdiff_t(PackedStep(layout)) * x);
    if (image->buffer != nullptr) image->buffer += move;
    else if (image->plane[0] != nullptr) image->plane[0] += move;
    return VL31_OK;
}

// Copies just row_bytes of each row, so padding in the destination keeps its contents. Null
// pointers, empty rows and identical start addresses are quietly skipped, and the caller gets no
// sign of it. memmove allows source and destination to overlap within a row.
static void CopyRows(const uint8_t* src, ptrdiff_t src_pitch, uint8_t* dst, ptrdiff_t dst_pitch,
                     size_t row_bytes, int32_t rows) {
    if (src == nullptr || dst == nullptr || row_bytes == 0 || src == dst) return;
    for (int32_t r = 0; r < rows; ++r)
        std::memmove(dst + r * dst_pitch, src + r * src_pitch, row_bytes);
}

extern "C" int32_t VL31ImgCpy(const VL31_IMAGE* source, const VL31_IMAGE* destination) {
    // This test comes before the null check, so two null pointers count as success.
    if (source == destination) return VL31_OK;
    if (source == nullptr || destination == nullptr) return VL31_ERR_NULL;
    if (source->format != destination->format) return VL31_ERR_FORMAT;
    const Layout layout = LayoutOf(source->format);
    const size_t bps = (source->format >> 4) & 0xF;
    // The copy covers what both images hold.
    const int32_t w = source->width < destination->width ? source->width : destination->width;
    const int32_t h = source->height < destination->height ? source->height : destination->height;
    // Leaving here keeps a negative width from turning into a huge size_t in the byte counts
    // below.
    if (w <= 0 || h <= 0) return VL31_OK;
    if (IsPlaneForm(source->format)) {
        // Planes are derived in local copies because the arguments are const. Each side uses its
        // own height and pitch, so images of different sizes still find their own chroma planes.
        VL31_IMAGE s = *source;
        VL31_IMAGE d = *destination;
        int32_t r = VL31ImgChunky2Plannar(&s);
        if (r == VL31_OK) r = VL31ImgChunky2Plannar(&d);
        if (r != VL31_OK) return r;
        if ((source->format & 0xF) == 0) return VL31_OK;
        if (layout == Layout::Gray) {
            const uint8_t* sp = s.buffer != nullptr ? s.buffer : s.plane[0];
            uint8_t* dp = d.buffer != nullptr ? d.buffer : d.plane[0];
            CopyRows(sp, s.pitch[0], dp, d.pitch[0], bps * w, h);
            return VL31_OK;
        }
        CopyRows(s.plane[0], s.pitch[0], d.plane[0], d.pitch[0], bps * w, h);
        switch (layout) {
            case Layout::SP420UV:
            case Layout::SP420VU:
                // Whole chroma pairs only: w = 5 and h = 5 copy 4 bytes in each of 2 rows.
                CopyRows(s.plane[1], s.pitch[1], d.plane[1], d.pitch[1], bps * (w & ~1), h / 2);
                return VL31_OK;
            case Layout::SP422:
                CopyRows(s.plane[1], s.pitch[1], d.plane[1], d.pitch[1], bps * (w & ~1), h);
                return VL31_OK;
            case Layout::P444:
            case Layout::P444Read:
            case Layout::P422:
            case Layout::P420: {
                int32_t sx, sy;
                ChromaShift(layout, sx, sy);
                for (int i = 1; i < 3; ++i)
                    CopyRows(s.plane[i], s.pitch[i], d.plane[i], d.pitch[i], bps * (w >> sx), h >> sy);
                return VL31_OK;
            }
            default: return VL31_ERR_FORMAT;
        }
    }
    // Three-component formats without a known layout are refused. Other Unknown formats go on and
    // are copied with a step of 1.
    if ((layout == Layout::Unknown && (source->format & 0xF) == 3) || layout == Layout::Packed3Pixel)
        return VL31_ERR_FORMAT;
    CopyRows(PackedBuffer(*source), source->pitch[0], PackedBuffer(*destination), destination->pitch[0],
             bps * PackedStep(layout) * w, h);
    return VL31_OK;
}

namespace {

// Addresses of the three components of one pixel.
struct PixelRefs {
    // Gray fills only c[0] and RGB565 only c[0] and c[1], so test the two flags before following
    // the rest.
    uint8_t* c[3] = {nullptr, nullptr, nullptr};
    bool is565 = false;
    bool gray = false;
};

// Finds where the components of one pixel live, for both reading and writing. It returns false for
// an unknown format, a pixel outside the usable area or missing memory, and out must not be used
// then.
bool Locate(const VL31_IMAGE* image, int32_t x, int32_t y, PixelRefs& out) {
    if (image == nullptr) return false;
    const Layout layout = LayoutOf(image->format);
    if (layout == Layout::Unknown) return false;
    if (!PixelInside(*image, layout, x, y)) return false;
    // Planes are worked out on a copy, so looking at a pixel never changes the caller's header.
    VL31_IMAGE im = *image;
    if (IsPlaneForm(im.format) && layout != Layout::Gray) {
        if (VL31ImgChunky2Plannar(&im) != VL31_OK) return false;
    }
    const ptrdiff_t p0 = im.pitch[0];
    switch (layout) {
        case Layout::Gray: {
            uint8_t* b = im.buffer != nullptr ? im.buffer : im.plane[0];
            if (b == nullptr) return false;
            out.gray = true;
            out.c[0] = b + y * p0 + x;
            return true;
        }
        case Layout::P444:
        case Layout::P444Read:
        case Layout::P422:
        case Layout::P420: {
            int32_t sx, sy;
            ChromaShift(layout, sx, sy);
            out.c[0] = im.plane[0] + y * p0 + x;
            // Neighbouring pixels share chroma: in P420, pixel (5, 3) uses column 2 of chroma row
            // 1, as does pixel (4, 2).
            out.c[1] = im.plane[1] + ptrdiff_t(y >> sy) * im.pitch[1] + (x >> sx);
            out.c[2] = im.plane[2] + ptrdiff_t(y >> sy) * im.pitch[2] + (x >> sx);
            return im.plane[0] != nullptr && im.plane[1] != nullptr && im.plane[2] != nullptr;
        }
        case Layout::SP420UV:
        case Layout::SP420VU:
        case Layout::SP422: {
            if (im.plane[0] == nullptr || im.plane[1] == nullptr) return false;
            const int32_t row = layout == Layout::SP422 ? y : y / 2;
            // Rounds x down to the start of its pair, so x = 4 and x = 5 both give offset 4. The
            // branch below swaps the two addresses for SP420VU, so that c[1] and c[2] mean the
            // same in either order.
            uint8_t* pair = im.plane[1] + ptrdiff_t(row) * im.pitch[1] + 2 * (x / 2);
            out.c[0] = im.plane[0] + y * p0 + x;
            if (layout == Layout::SP420VU) {
                out.c[1] = pair + 1;
                out.c[2] = pair;
            } else {
                out.c[1] = pair;
                out.c[2] = pair + 1;
            }
            return true;
        }
        default: break;
    }
    uint8_t* const buf = PackedBuffer(im);
    if (buf == nullptr) return false;
    uint8_t* const row = buf + y * p0;
    // Start of the four-byte group holding two pixels. For x = 5 it is row + 8, and YUYV then
    // takes c[0] from byte 10, c[1] from 9 and c[2] from 11.
    uint8_t* const g = row + 4 * (x / 2);
    switch (layout) {
        case Layout::YUYV:
            out.c[0] = row + 2 * x; out.c[1] = g + 1; out.c[2] = g + 3;
            return true;
        case Layout::UYVY:
            out.c[0] = row + 2 * x + 1; out.c[1] = g; out.c[2] = g + 2;
            return true;
        case Layout::Y8C44: {
            // Each 16-byte group has 8 bytes for c[0], then 4 for c[1] and 4 for c[2]. For x = 13
            // the base is row + 16 and the components sit at bytes 21, 26 and 30.
            uint8_t* base = row + 16 * (x / 8);
            out.c[0] = base + x % 8;
            out.c[1] = base + 8 + (x % 8) / 2;
            out.c[2] = base + 12 + (x % 8) / 2;
            return true;
        }
        case Layout::Y2C11:
            out.c[0] = g + x % 2; out.c[1] = g + 2; out.c[2] = g + 3;
            return true;
        case Layout::Y1VY0U:
            // The second pixel of the pair is stored first: x = 4 reads byte 10 of the row and x =
            // 5 reads byte 8.
            out.c[0] = (x % 2 == 0) ? g + 2 : g; out.c[1] = g + 3; out.c[2] = g + 1;
            return true;
        case Layout::Packed3:
        case Layout::Packed3Pixel:
            out.c[0] = row + 3 * x; out.c[1] = row + 3 * x + 1; out.c[2] = row + 3 * x + 2;
            return true;
        case Layout::RGB565:
            out.is565 = true;
            // Here the two addresses are the low and high byte of one 16-bit value, not two
            // components.
            out.c[0] = row + 2 * x; out.c[1] = row + 2 * x + 1;
            return true;
        default: return false;
    }
}

}  // namespace

// Packs the components as c[0] in bits 16 to 23, c[1] in 8 to 15 and c[2] in 0 to 7, with no
// colour conversion. A failed lookup returns 0, which a real pixel can also yield.
extern "C" uint32_t VL31ImgGetPixel(const VL31_IMAGE* image, int32_t x, int32_t y) {
    PixelRefs p;
    if (!Locate(image, x, y, p)) return 0;
    if (p.gray) return uint32_t(*p.c[0]) << 16;
    if (p.is565) {
        const uint32_t v = uint32_t(*p.c[0]) | (uint32_t(*p.c[1]) << 8);
        const uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // The fields are shifted up without filling the low bits, so 0xFFFF reads as 0xF8FCF8.
        return ((r << 3) << 16) | ((g << 2) << 8) | (b << 3);
    }
    return (uint32_t(*p.c[0]) << 16) | (uint32_t(*p.c[1]) << 8) | uint32_t(*p.c[2]);
}

// Takes the value in the packing that VL31ImgGetPixel returns. The header is const, but the pixel
// memory behind it is written. In layouts with shared chroma, setting one pixel also changes the
// chroma of its neighbours, for instance the whole 2x2 block in P420.
extern "C" int32_t VL31ImgSetPixel(const VL31_IMAGE* image, int32_t x, int32_t y, uint32_t value) {
    if (image == nullptr) return VL31_ERR_NULL;
    const Layout layout = LayoutOf(image->format);
    // Y2C11 and P444Read can be read through VL31ImgGetPixel but are refused for writing.
    if (layout == Layout::Unknown || layout == Layout::Y2C11 || layout == Layout::P444Read)
        return VL31_ERR_FORMAT;
    PixelRefs p;
    if (!Locate(image, x, y, p)) return VL31_ERR_NULL;
    const uint32_t c0 = (value >> 16) & 0xFF, c1 = (value >> 8) & 0xFF, c2 = value & 0xFF;
    if (p.gray) {
        *p.c[0] = uint8_t(c0);
    } else if (p.is565) {
        // The low bits are dropped: 0x123456 becomes 0x11AA, stored as 0xAA then 0x11, and reads
        // back as 0x103450.
        const uint32_t v = ((c0 >> 3) << 11) | ((c1 >> 2) << 5) | (c2 >> 3);
        *p.c[0] = uint8_t(v);
        *p.c[1] = uint8_t(v >> 8);
    } else {
        *p.c[0] = uint8_t(c0);
        *p.c[1] = uint8_t(c1);
        *p.c[2] = uint8_t(c2);
    }
    return VL31_OK;
}
