/*
 * Builds and compares the 24-bit images of the quantiser tests. Pixel buffers come from MakeImage,
 * which fills them with one byte value; the copy, decode and scale functions then overwrite only
 * the pixels, so the filler stays behind each row as padding. LoadPhoto feeds a decoded fixture
 * into the same B, G, R layout and returns an empty image when the file is empty or libjpeg
 * reports an error. RemapPsnr closes the chain by measuring an indexed result against its source.
 */
#include "quant_test_util.h"

#include <csetjmp>
#include <cmath>
#include <cstdio>

#include <jpeglib.h>

#include "vl_test_support.h"

namespace qtest {

Bgr MakeImage(int32_t width, int32_t height, int32_t pitch, uint8_t filler) {
    Bgr im;
    im.width = width;
    im.height = height;
    im.pitch = pitch;
    // A height of zero or less still allocates one row, so px is not empty as long as the pitch is
    // positive.
    im.px.assign(static_cast<size_t>(pitch) * (height > 0 ? height : 1), filler);
    return im;
}

Bgr Repitch(const Bgr& src, int32_t pitch, uint8_t filler) {
    Bgr out = MakeImage(src.width, src.height, pitch, filler);
    for (int32_t y = 0; y < src.height; ++y)
        std::copy(src.Row(y), src.Row(y) + 3 * src.width, out.Row(y));
    return out;
}

namespace {
struct JpegError {
    // Must stay the first member: OnJpegError casts the jpeg_error_mgr pointer back to JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg requires error_exit not to return, so this jumps back to the setjmp in LoadPhoto.
void OnJpegError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}
}  // namespace

Bgr LoadPhoto(const std::string& fixtureName) {
    const std::vector<uint8_t> bytes = vltest::ReadFile(vltest::FixturePath(fixtureName));
    Bgr im;
    if (bytes.empty()) return im;
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnJpegError;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return Bgr();
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Belongs between jpeg_read_header, which sets the default output space, and
    // jpeg_start_decompress, which fixes the output size read below.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    im = MakeImage(static_cast<int32_t>(cinfo.output_width),
                   static_cast<int32_t>(cinfo.output_height),
                   PaddedPitch(static_cast<int32_t>(cinfo.output_width)));
    std::vector<uint8_t> rgb(static_cast<size_t>(im.width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        const int32_t y = static_cast<int32_t>(cinfo.output_scanline);
        JSAMPROW row = rgb.data();
        jpeg_read_scanlines(&cinfo, &row, 1);
        uint8_t* out = im.Row(y);
        for (int32_t x = 0; x < im.width; ++x) {
            out[3 * x + 0] = rgb[3 * x + 2];
            out[3 * x + 1] = rgb[3 * x + 1];
            out[3 * x + 2] = rgb[3 * x + 0];
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return im;
}

Bgr ScaleNearest(const Bgr& src, int32_t width, int32_t height, int32_t pitch) {
    Bgr out = MakeImage(width, height, pitch);
    for (int32_t y = 0; y < height; ++y) {
        // Rounds down, so 4 source rows scaled to 3 give rows 0, 1, 2, and sy stays below
        // src.height. The 64-bit product cannot overflow.
        const int32_t sy = static_cast<int32_t>((static_cast<int64_t>(y) * src.height) / height);
        for (int32_t x = 0; x < width; ++x) {
            const int32_t sx = static_cast<int32_t>((static_cast<int64_t>(x) * src.width) / width);
            const uint8_t* s = src.At(sx, sy);
            uint8_t* d = out.At(x, y);
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
    return out;
}

double RemapPsnr(const Bgr& src, const std::vector<uint8_t>& indices, int32_t indexPitch,
                 const uint8_t* palette) {
    double sse = 0.0;
    for (int32_t y = 0; y < src.height; ++y) {
        for (int32_t x = 0; x < src.width; ++x) {
            const uint8_t* s = src.At(x, y);
            const uint8_t* p = palette + 4 * indices[static_cast<size_t>(y) * indexPitch + x];
            for (int c = 0; c < 3; ++c) {
                const double d = double(s[c]) - double(p[c]);
                sse += d * d;
            }
        }
    }
    const double n = 3.0 * src.width * src.height;
    // An exact match would divide by zero below, so it scores 99. For scale, an error of 1 in
    // every sample gives about 48.1 dB.
    if (sse == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * n / sse);
}

}  // namespace qtest
