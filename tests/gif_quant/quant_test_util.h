// Helpers of the quantiser tests: 24-bit images with a pitch, photo decoding, PSNR of a
// remapped image.
#ifndef VL_TESTS_GIF_QUANT_UTIL_H
#define VL_TESTS_GIF_QUANT_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// 24-bit image, bytes B, G, R, rows `pitch` bytes apart.
struct Bgr {
    int32_t width = 0;
    int32_t height = 0;
    int32_t pitch = 0;
    std::vector<uint8_t> px;
    uint8_t* Row(int32_t y) { return px.data() + static_cast<size_t>(y) * pitch; }
    const uint8_t* Row(int32_t y) const { return px.data() + static_cast<size_t>(y) * pitch; }
    uint8_t* At(int32_t x, int32_t y) { return Row(y) + 3 * x; }
    const uint8_t* At(int32_t x, int32_t y) const { return Row(y) + 3 * x; }
};

// Rows of 3 * width bytes padded to a multiple of 4.
inline int32_t PaddedPitch(int32_t width) { return (3 * width + 3) & ~3; }

// Image with the given pitch; the filler bytes after each row hold `filler`.
Bgr MakeImage(int32_t width, int32_t height, int32_t pitch, uint8_t filler = 0);
// Copy of the same pixels with another pitch and filler.
Bgr Repitch(const Bgr& src, int32_t pitch, uint8_t filler);

// Decodes a JPEG fixture to B, G, R rows with the padded pitch; empty image on failure.
Bgr LoadPhoto(const std::string& fixtureName);
// Bilinear-free nearest-pixel scale (enough for test frames).
Bgr ScaleNearest(const Bgr& src, int32_t width, int32_t height, int32_t pitch);

// PSNR over the B, G, R samples of src against palette[indices].
double RemapPsnr(const Bgr& src, const std::vector<uint8_t>& indices, int32_t indexPitch,
                 const uint8_t* palette);

}  // namespace qtest

#endif
