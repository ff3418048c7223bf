/*
 * Turns encoded GIF bytes back into pixels, a loop count and a clear-code count, and loads JPEG
 * photographs as BGR frames. Decoding goes through giflib by way of a memory reader. The loop
 * count and the rendered image are then read from the structure giflib filled, so the Decoded
 * object must stay alive while they are taken. The clear-code walk works on the raw bytes instead,
 * because the slurped structure keeps pixels and not LZW codes. Rendered and loaded frames share
 * one BGR layout, which lets one PSNR call compare them.
 */
#include "gif_test_util.h"

#include <turbojpeg.h>

#include <cstring>

#include "vl_test_support.h"

namespace giftest {

Decoded::~Decoded() {
    // A failed decode leaves gif null, so only a file that DecodeGif handed over open is closed
    // here.
    if (gif) DGifCloseFile(gif, &error);
}

namespace {
struct Reader {
    const std::vector<uint8_t>* bytes;
    size_t pos;
};
// Hands out the smaller of n and the bytes left: with 10 bytes left, a request for 256 returns 10.
// pos never passes the size, so the subtraction cannot wrap, and at the end of the data the result
// is 0.
int ReadFn(GifFileType* gif, GifByteType* out, int n) {
    auto* r = static_cast<Reader*>(gif->UserData);
    size_t left = r->bytes->size() - r->pos;
    size_t take = size_t(n) < left ? size_t(n) : left;
    std::memcpy(out, r->bytes->data() + r->pos, take);
    r->pos += take;
    return int(take);
}
}  // namespace

std::unique_ptr<Decoded> DecodeGif(const std::vector<uint8_t>& bytes) {
    auto d = std::make_unique<Decoded>();
    Reader reader{&bytes, 0};
    // DGifSlurp reads everything before the reader goes out of scope.
    d->gif = DGifOpen(&reader, ReadFn, &d->error);
    if (!d->gif) return d;
    if (DGifSlurp(d->gif) != GIF_OK) {
        d->error = d->gif->Error;
        DGifCloseFile(d->gif, &d->error);
        d->gif = nullptr;
    }
    return d;
}

int LoopCount(const GifFileType* gif) {
    if (!gif || gif->ImageCount < 1) return -1;
    const SavedImage& im = gif->SavedImages[0];
    // giflib stores each data sub-block as an extension block of its own, so the count sits in
    // block i + 1. Stopping one short keeps that block in range.
    for (int i = 0; i + 1 < im.ExtensionBlockCount; ++i) {
        const ExtensionBlock& b = im.ExtensionBlocks[i];
        if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
            std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0) {
            const ExtensionBlock& c = im.ExtensionBlocks[i + 1];
            // The count is stored low byte first: the bytes 1, 44, 1 give 44 + 256 = 300.
            if (c.ByteCount == 3 && c.Bytes[0] == 1) return c.Bytes[1] | c.Bytes[2] << 8;
        }
    }
    return -1;
}

int CountClearCodes(const std::vector<uint8_t>& bytes, int index) {
    // Skip head (signature, screen descriptor, no global table) and blocks up to image
    // `index`, then collect the image's sub-block payload.
    size_t p = 13;
    if (bytes.size() < 13 || (bytes[10] & 0x80)) return -1;
    int image = -1;
    while (p < bytes.size()) {
        uint8_t tag = bytes[p++];
        if (tag == 0x21) {
            p++;   // label
            while (p < bytes.size() && bytes[p]) p += bytes[p] + 1u;
            p++;
        } else if (tag == 0x2C) {
            if (p + 9 > bytes.size()) return -1;
            uint8_t packed = bytes[p + 8];
            p += 9;
            // The low three bits give the size of the local table: 7 means 2 << 7 = 256 entries,
            // or 768 bytes to skip.
            if (packed & 0x80) p += 3u * (2u << (packed & 7));
            ++image;
            int min = bytes[p++];
            std::vector<uint8_t> data;
            while (p < bytes.size() && bytes[p]) {
                data.insert(data.end(), bytes.begin() + long(p) + 1,
                            bytes.begin() + long(p) + 1 + bytes[p]);
                p += bytes[p] + 1u;
            }
            p++;
            // Earlier images are parsed up to here as well, since only their block lengths lead to
            // the next one.
            if (image != index) continue;
            // Code walk with the decoder's table growth.
            const int clear = 1 << min, eoi = clear + 1;
            // With min 2 the clear code is 4, the end code 5, bits 3 and next 6. The first code
            // after a clear adds no entry; the second makes next 7, the third makes it 8, and
            // codes are 4 bits wide from there.
            int bits = min + 1, next = eoi + 1, prev = -1, clears = 0;
            size_t bit = 0;
            while (bit + size_t(bits) <= data.size() * 8) {
                int code = 0;
                for (int i = 0; i < bits; ++i, ++bit)
                    code |= ((data[bit >> 3] >> (bit & 7)) & 1) << i;
                if (code == clear) {
                    ++clears;
                    bits = min + 1;
                    next = eoi + 1;
                    prev = -1;
                    continue;
                }
                if (code == eoi) return clears;
                // A full table of 4096 entries stops growing and the width stays at 12 bits until
                // a clear code resets both.
                if (prev >= 0 && next < 4096) {
                    ++next;
                    if (next == (1 << bits) && bits < 12) ++bits;
                }
                prev = code;
            }
            return -1;
        } else {
            return -1;
        }
    }
    return -1;
}

const MEncoderOps& Ops() { return *static_cast<const MEncoderOps*>(MEncoder_GIFCreate()); }

Frame LoadPhoto(const std::string& name, int max_w) {
    Frame f;
    std::vector<uint8_t> jpeg = vltest::ReadFile(vltest::FixturePath(name));
    if (jpeg.empty()) return f;
    tjhandle tj = tjInitDecompress();
    int w, h, sub, cs;
    if (tjDecompressHeader3(tj, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &sub, &cs) == 0) {
        int n = 0;
        tjscalingfactor* sf = tjGetScalingFactors(&n);
        int best_w = 0, best_h = 0;
        for (int i = 0; i < n; ++i) {
            int sw = TJSCALED(w, sf[i]), sh = TJSCALED(h, sf[i]);
            // The list also holds scales above 1, so a small photo may be enlarged. A 640-wide
            // photo with max_w 330 takes 1/2 (320), as 5/8 gives 400.
            if (sw <= max_w && sw > best_w) {
                best_w = sw;
                best_h = sh;
            }
        }
        f.w = best_w;
        f.h = best_h;
        f.pitch = f.w * 3 + 5;   // a pitch with padding
        f.px.assign(size_t(f.pitch) * f.h, 0xEE);
        if (tjDecompress2(tj, jpeg.data(), (unsigned long)jpeg.size(), f.px.data(), f.w, f.pitch,
                          f.h, TJPF_BGR, 0) != 0)
            f = Frame{};
    }
    tjDestroy(tj);
    return f;
}

Frame RenderImage(const GifFileType* gif, int index) {
    Frame f;
    const SavedImage& im = gif->SavedImages[index];
    const ColorMapObject* map = im.ImageDesc.ColorMap ? im.ImageDesc.ColorMap : gif->SColorMap;
    f.w = im.ImageDesc.Width;
    f.h = im.ImageDesc.Height;
    f.pitch = f.w * 3;
    f.px.resize(size_t(f.pitch) * f.h);
    for (int i = 0; i < f.w * f.h; ++i) {
        int k = im.RasterBits[i];
        // An index beyond the colour table is drawn black.
        GifColorType c = k < map->ColorCount ? map->Colors[k] : GifColorType{0, 0, 0};
        f.px[3 * i] = c.Blue;
        f.px[3 * i + 1] = c.Green;
        f.px[3 * i + 2] = c.Red;
    }
    return f;
}

// The interleaved rows go in as one plane of 3 * w samples, so the three channels share one
// figure. The size comes from a alone; b must be at least as large.
double FramePsnr(const Frame& a, const Frame& b) {
    return vltest::PsnrPlane(a.px.data(), a.pitch, 1, b.px.data(), b.pitch, 1, a.w * 3, a.h);
}

}  // namespace giftest
