// Helpers of the face-feature tests: synthetic images in the library's formats.
#ifndef VL_TESTS_FACEFEATURE_UTIL_H
#define VL_TESTS_FACEFEATURE_UTIL_H

#include <cstdint>
#include <random>
#include <vector>

#include "pmjb.h"

namespace fftest {

// A BGR image with owned pixels.
struct Bgr {
    int w = 0, h = 0;
    std::vector<uint8_t> px;  // w * h * 3, rows unpadded
    uint8_t* at(int x, int y) { return &px[((size_t)y * w + x) * 3]; }
};

// Textured face-like test image: noise over a smooth gradient with two dark eye bands
// and a dark mouth line inside the rectangle (l, t, r, b).
inline Bgr MakeFaceImage(int w, int h, int l, int t, int r, int b, unsigned seed = 7) {
    Bgr img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 3);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    const int fw = r - l, fh = b - t;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = 120 + (x * 40) / w + (y * 30) / h + noise(rng);
            if (x >= l && x <= r && y >= t && y <= b) {
                const int fx = (x - l) * 100 / (fw ? fw : 1), fy = (y - t) * 100 / (fh ? fh : 1);
                v += 30;
                if (fy >= 35 && fy <= 42 && ((fx >= 20 && fx <= 40) || (fx >= 60 && fx <= 80))) v -= 90;
                if (fy >= 74 && fy <= 78 && fx >= 32 && fx <= 68) v -= 80;
            }
            v = v < 0 ? 0 : (v > 255 ? 255 : v);
            uint8_t* p = img.at(x, y);
            p[0] = (uint8_t)(v * 9 / 10);
            p[1] = (uint8_t)v;
            p[2] = (uint8_t)(v < 235 ? v + 20 : 255);
        }
    return img;
}

// Converts BGR to one of the library's layouts (pitch = packed row length, 4-aligned for
// the 16-bit and 24-bit layouts); planar and semi-planar give the luma plane only.
inline std::vector<uint8_t> Convert(const Bgr& s, uint32_t format, int32_t* pitch) {
    const int w = s.w, h = s.h;
    std::vector<uint8_t> out;
    auto Y = [&](int x, int y) {
        const uint8_t* p = &s.px[((size_t)y * w + x) * 3];
        return (uint8_t)((77 * p[2] + 150 * p[1] + 29 * p[0] + 128) >> 8);
    };
    switch (format) {
        case 0x201:
        case 0x204: {
            *pitch = (w * 3 + 3) & ~3;
            out.assign((size_t)*pitch * h, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = &s.px[((size_t)y * w + x) * 3];
                    uint8_t* d = &out[(size_t)y * *pitch + 3 * x];
                    d[0] = format == 0x201 ? p[0] : p[2];
                    d[1] = p[1];
                    d[2] = format == 0x201 ? p[2] : p[0];
                }
            break;
        }
        case 0x101:
        case 0x105: {
            *pitch = (w * 2 + 3) & ~3;
            out.assign((size_t)*pitch * h, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = &s.px[((size_t)y * w + x) * 3];
                    const uint16_t v = (uint16_t)(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
                    out[(size_t)y * *pitch + 2 * x] = (uint8_t)v;
                    out[(size_t)y * *pitch + 2 * x + 1] = (uint8_t)(v >> 8);
                }
            break;
        }
        case 0x501: case 0x502: case 0x503: case 0x504: {
            *pitch = (w * 2 + 3) & ~3;
            out.assign((size_t)*pitch * h, 128);
            const bool odd = format >= 0x503;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    out[(size_t)y * *pitch + 2 * x + (odd ? 1 : 0)] = Y(x, y);
                    out[(size_t)y * *pitch + 2 * x + (odd ? 0 : 1)] = (uint8_t)(128 + (x & 1 ? 10 : -10));
                }
            break;
        }
        case 0xC01: {
            *pitch = w;
            const int th = (h + 15) / 16;
            out.assign((size_t)th * (w / 16) * 512, 0);
            // Whole tiles only: a width that is not a multiple of 16 has no tiled layout.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < (w & ~15); ++x)
                    out[(((size_t)(y >> 4) * (w >> 4) + (x >> 4)) << 9) + (y & 15) * 16 + (x & 15)] = Y(x, y);
            break;
        }
        default: {
            *pitch = w;
            out.assign((size_t)w * h * 2, 128);  // luma plane and room for chroma after it
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) out[(size_t)y * w + x] = Y(x, y);
            break;
        }
    }
    return out;
}

inline bool Inside(const __tag_point& p, int w, int h) { return p.x >= 0 && p.x < w && p.y >= 0 && p.y < h; }

}  // namespace fftest

#endif
