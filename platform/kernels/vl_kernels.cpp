// Shared image kernels; see vl_kernels.h for the contract and border rules.
#include "vl_kernels.h"

#include <cmath>
#include <cstring>

#include "mmem.h"

namespace {

// Computes small filters over raw byte or float planes. Each function checks its arguments first
// and returns 2 before touching a pixel. Resize, threshold and erosion go straight from source to
// destination, while the two blurs and the corner strength keep an intermediate plane in a Scratch
// block and return 4 if it could not be had. Clamp moves a neighbour position outside the image
// back to the nearest edge pixel; erosion narrows its window instead.
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Scratch block from the heap, released with the owner.
template <typename T>
struct Scratch {
    T* p = nullptr;
    explicit Scratch(size_t n) {
        // A request of zero or too many bytes leaves p null, just like a failed allocation, so
        // callers test p alone. The limit also keeps the size within the 32-bit argument.
        if (n > 0 && n * sizeof(T) < 0x7fffffffu) p = static_cast<T*>(MMemAlloc(nullptr, (uint32_t)(n * sizeof(T))));
    }
    ~Scratch() { MMemFree(nullptr, p); }
    // A copy would free the same block a second time.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

}  // namespace

extern "C" int32_t vlk_ResizeNearest_u8(const uint8_t* src, int32_t sw, int32_t sh, int32_t spitch,
                                        uint8_t* dst, int32_t dw, int32_t dh, int32_t dpitch,
                                        int32_t channels) {
    if (!src || !dst || sw < 1 || sh < 1 || dw < 1 || dh < 1 || channels < 1 || channels > 4 ||
        spitch < sw * channels || dpitch < dw * channels)
        return 2;
    for (int32_t y = 0; y < dh; ++y) {
        // The product is taken in 64 bits and the division rounds down, so sy stays below sh.
        // Going from 2 rows to 4 reads rows 0, 0, 1, 1.
        const int32_t sy = (int32_t)(((int64_t)y * sh) / dh);
        const uint8_t* srow = src + (size_t)sy * spitch;
        uint8_t* drow = dst + (size_t)y * dpitch;
        for (int32_t x = 0; x < dw; ++x) {
            const int32_t sx = (int32_t)(((int64_t)x * sw) / dw);
            for (int32_t c = 0; c < channels; ++c) drow[x * channels + c] = srow[sx * channels + c];
        }
    }
    return 0;
}

extern "C" int32_t vlk_Threshold_u8(const uint8_t* src, int32_t spitch, uint8_t* dst, int32_t dpitch,
                                    int32_t w, int32_t h, int32_t thresh, uint8_t maxval) {
    if (!src || !dst || w < 1 || h < 1 || spitch < w || dpitch < w) return 2;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + (size_t)y * spitch;
        uint8_t* d = dst + (size_t)y * dpitch;
        // Strictly greater: a pixel equal to thresh becomes 0. A thresh of -1 sets every pixel to
        // maxval, and 255 sets none.
        for (int32_t x = 0; x < w; ++x) d[x] = (int32_t)s[x] > thresh ? maxval : 0;
    }
    return 0;
}

extern "C" int32_t vlk_ErodeRect_u8(const uint8_t* src, int32_t spitch, uint8_t* dst, int32_t dpitch,
                                    int32_t w, int32_t h, int32_t kw, int32_t kh, int32_t ax,
                                    int32_t ay) {
    if (!src || !dst || w < 1 || h < 1 || spitch < w || dpitch < w || kw < 1 || kh < 1 || ax < 0 ||
        ay < 0 || ax >= kw || ay >= kh)
        return 2;
    for (int32_t y = 0; y < h; ++y) {
        // The window is cut at the image edges. As the anchor lies inside the rectangle, pixel (x,
        // y) itself is always in the window, so it is never empty. With w = 5, kw = 3 and ax = 1,
        // x = 4 covers columns 3 to 4.
        const int32_t y0 = y - ay < 0 ? 0 : y - ay;
        const int32_t y1 = y - ay + kh - 1 >= h ? h - 1 : y - ay + kh - 1;
        uint8_t* d = dst + (size_t)y * dpitch;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t x0 = x - ax < 0 ? 0 : x - ax;
            const int32_t x1 = x - ax + kw - 1 >= w ? w - 1 : x - ax + kw - 1;
            uint8_t m = 255;
            for (int32_t yy = y0; yy <= y1; ++yy) {
                const uint8_t* s = src + (size_t)yy * spitch;
                for (int32_t xx = x0; xx <= x1; ++xx)
                    if (s[xx] < m) m = s[xx];
            }
            d[x] = m;
        }
    }
    return 0;
}

extern "C" int32_t vlk_Gaussian3x3_f32(float* data, int32_t pitch, int32_t w, int32_t h) {
    if (!data || w < 1 || h < 1 || pitch < (int32_t)(w * sizeof(float))) return 2;
    // Needed because the filter works in place: the vertical pass overwrites data while it still
    // needs the unmodified horizontal results of the row above.
    Scratch<float> tmp((size_t)w * h);
    if (!tmp.p) return 4;
    auto at = [&](int32_t x, int32_t y) -> float {
        return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(data) + (size_t)y * pitch)[x];
    };
    // Horizontal pass into the scratch plane, vertical pass back; edges replicate.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float l = at(Clamp(x - 1, 0, w - 1), y), c = at(x, y), r = at(Clamp(x + 1, 0, w - 1), y);
            // A quarter here and a quarter in the vertical pass make up the division by 16.
            tmp.p[(size_t)y * w + x] = (l + 2.0f * c + r) * 0.25f;
        }
    for (int32_t y = 0; y < h; ++y) {
        float* d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(data) + (size_t)y * pitch);
        // Scratch rows are packed w floats apart, unlike the rows of data, which are pitch bytes
        // apart.
        const float* u = tmp.p + (size_t)Clamp(y - 1, 0, h - 1) * w;
        const float* c = tmp.p + (size_t)y * w;
        const float* b = tmp.p + (size_t)Clamp(y + 1, 0, h - 1) * w;
        for (int32_t x = 0; x < w; ++x) d[x] = (u[x] + 2.0f * c[x] + b[x]) * 0.25f;
    }
    return 0;
}

extern "C" int32_t vlk_BoxBlur_u8(uint8_t* data, int32_t pitch, int32_t w, int32_t h, int32_t channels,
                                  int32_t k) {
    if (!data || w < 1 || h < 1 || channels < 1 || channels > 4 || k < 1 || (k & 1) == 0 ||
        pitch < w * channels)
        return 2;
    // k is odd, so the window reaches equally far both ways: k = 5 gives r = 2.
    const int32_t r = k / 2;
    const size_t n = (size_t)w * h * channels;
    Scratch<int32_t> rows(n);
    if (!rows.p) return 4;
    // Horizontal sums with replicated edges, then vertical sums, then the rounded mean.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + (size_t)y * pitch;
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                int32_t sum = 0;
                for (int32_t i = -r; i <= r; ++i) sum += s[Clamp(x + i, 0, w - 1) * channels + c];
                // Kept as a plain sum, so that rounding happens once, after both passes.
                rows.p[((size_t)y * w + x) * channels + c] = sum;
            }
    }
    const int32_t area = k * k;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = data + (size_t)y * pitch;
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                int32_t sum = 0;
                for (int32_t j = -r; j <= r; ++j)
                    sum += rows.p[((size_t)Clamp(y + j, 0, h - 1) * w + x) * channels + c];
                // Adding half the area rounds to nearest. For k = 3, a sum of 40 gives 44 / 9 = 4
                // and a sum of 41 gives 45 / 9 = 5.
                d[x * channels + c] = (uint8_t)((sum + area / 2) / area);
            }
    }
    return 0;
}

extern "C" int32_t vlk_CornerMinEigen3x3_u8f32(const uint8_t* src, int32_t spitch, float* dst,
                                               int32_t dpitch, int32_t w, int32_t h) {
    if (!src || !dst || w < 1 || h < 1 || spitch < w || dpitch < (int32_t)(w * sizeof(float))) return 2;
    const size_t n = (size_t)w * h;
    // Three floats per pixel: dx * dx, dx * dy and dy * dy.
    Scratch<float> cov(n * 3);
    if (!cov.p) return 4;
    auto px = [&](int32_t x, int32_t y) -> int32_t {
        // Clamps both coordinates, so the derivative code can ask for neighbours outside the
        // image.
        return src[(size_t)Clamp(y, 0, h - 1) * spitch + Clamp(x, 0, w - 1)];
    };
    // Sobel derivatives (edges replicated) and their products.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t dx = (px(x + 1, y - 1) + 2 * px(x + 1, y) + px(x + 1, y + 1)) -
                               (px(x - 1, y - 1) + 2 * px(x - 1, y) + px(x - 1, y + 1));
            const int32_t dy = (px(x - 1, y + 1) + 2 * px(x, y + 1) + px(x + 1, y + 1)) -
                               (px(x - 1, y - 1) + 2 * px(x, y - 1) + px(x + 1, y - 1));
            float* c = cov.p + ((size_t)y * w + x) * 3;
            // Each derivative lies within -1020 to 1020, so the products stay at or below 1040400,
            // which a float holds exactly.
            c[0] = (float)(dx * dx);
            c[1] = (float)(dx * dy);
            c[2] = (float)(dy * dy);
        }
    // 3x3 block sums (edges replicated) and the smaller eigenvalue.
    for (int32_t y = 0; y < h; ++y) {
        float* d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + (size_t)y * dpitch);
        for (int32_t x = 0; x < w; ++x) {
            double a = 0, b = 0, c = 0;
            for (int32_t j = -1; j <= 1; ++j)
                for (int32_t i = -1; i <= 1; ++i) {
                    const float* p = cov.p + ((size_t)Clamp(y + j, 0, h - 1) * w + Clamp(x + i, 0, w - 1)) * 3;
                    a += p[0];
                    b += p[1];
                    c += p[2];
                }
            // Smaller eigenvalue of the matrix with rows (a, b) and (b, c). On a straight edge
            // with a = 9, b = 3, c = 1, half is 5, diff is 4 and the root is 5, which gives 0.
            // With a = c = 4 and b = 0 the gradients vary in direction and the result is 4. The
            // sums are not scaled down, so the strength is in squared Sobel units.
            const double half = 0.5 * (a + c);
            const double diff = 0.5 * (a - c);
            d[x] = (float)(half - std::sqrt(diff * diff + b * b));
        }
    }
    return 0;
}
