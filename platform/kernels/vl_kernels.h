// Small image kernels shared by the engines: nearest-neighbour resize, binary threshold,
// grey-level erosion with a rectangular element, 3x3 Gaussian and box smoothing, and the
// minimum-eigenvalue corner strength. Plain C interface over raw planes; pitches are in
// bytes. Each kernel states its border rule.
#ifndef VL_KERNELS_H
#define VL_KERNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Nearest-neighbour resize of an 8-bit image with `channels` interleaved channels.
// Destination pixel (x, y) takes source pixel ((x * sw) / dw, (y * sh) / dh).
// Returns 0, or 2 for a bad argument.
int32_t vlk_ResizeNearest_u8(const uint8_t* src, int32_t sw, int32_t sh, int32_t spitch,
                             uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch,
                             int32_t channels);

// Binary threshold of one 8-bit plane: dst = src > thresh ? maxval : 0. In place allowed.
int32_t vlk_Threshold_u8(const uint8_t* src, int32_t spitch, uint8_t* dst, int32_t dpitch,
                         int32_t w, int32_t h, int32_t thresh, uint8_t maxval);

// Grey-level erosion of one 8-bit plane with a kw x kh rectangle whose anchor is (ax, ay):
// dst(x, y) = min over src(x - ax + i, y - ay + j), 0 <= i < kw, 0 <= j < kh.
// Border: positions outside the image are left out of the minimum. src and dst must not
// overlap.
int32_t vlk_ErodeRect_u8(const uint8_t* src, int32_t spitch, uint8_t* dst, int32_t dpitch,
                         int32_t w, int32_t h, int32_t kw, int32_t kh, int32_t ax, int32_t ay);

// 3x3 Gaussian smoothing (weights 1 2 1 along each axis, divided by 16) of a float plane
// in place. Border: replicated edge pixels. Pitch in bytes. 4 when scratch memory fails.
int32_t vlk_Gaussian3x3_f32(float* data, int32_t pitch, int32_t w, int32_t h);

// Box smoothing (mean of the k x k neighbourhood, k odd) of an 8-bit image with
// `channels` interleaved channels, in place; the mean is rounded to nearest.
// Border: replicated edge pixels. 4 when scratch memory fails.
int32_t vlk_BoxBlur_u8(uint8_t* data, int32_t pitch, int32_t w, int32_t h, int32_t channels,
                       int32_t k);

// Minimum eigenvalue of the 2x2 gradient covariance summed over a 3x3 block, with 3x3
// Sobel derivatives, of an 8-bit plane into a float plane (dpitch in bytes).
// Border: replicated edge pixels for both the derivatives and the block sums.
// 4 when scratch memory fails.
int32_t vlk_CornerMinEigen3x3_u8f32(const uint8_t* src, int32_t spitch, float* dst,
                                    int32_t dpitch, int32_t w, int32_t h);

#ifdef __cplusplus
}
#endif

#endif
