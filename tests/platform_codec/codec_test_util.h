// Helpers of the codec platform tests: registries, bitmaps with guard bytes, JPEG files made
// by TurboJPEG from known pixels, and an independent reference decode (TurboJPEG to RGB at
// full size, JFIF YCbCr and a double-precision resize written here).
#ifndef VL_CODEC_TEST_UTIL_H
#define VL_CODEC_TEST_UTIL_H

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mcodec.h"
#include "mmem.h"
#include "mstream.h"
#include "vl_test_support.h"

namespace codectest {

// A registry with the JPEG decoder and encoder, destroyed at the end of the scope.
struct Registry {
    MComponentMgr h = nullptr;
    explicit Registry(bool jpeg = true) {
        PMCM_Create(nullptr, &h);
        if (jpeg && h) {
            PMCM_RegisterEx(h, 0x81001202u, MCOMP_CLASS_DECODER, MD_CODEC_JPEG, 3, MDecoder_PJL2Create);
            PMCM_RegisterEx(h, 0x81002202u, MCOMP_CLASS_ENCODER, MD_CODEC_JPEG, 3, MEncoder_PJL2Create);
        }
    }
    ~Registry() {
        if (h) PMCM_Destroy(h);
    }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
};

// A stream over bytes, closed at the end of the scope.
struct MemStream {
    std::vector<uint8_t> bytes;
    MHandle h = nullptr;
    explicit MemStream(std::vector<uint8_t> b) : bytes(std::move(b)) {
        h = MStreamOpenFromMemoryBlock(bytes.empty() ? nullptr : bytes.data(), uint32_t(bytes.size()));
    }
    MemStream() { h = MStreamOpenFromMemoryBlock(nullptr, 0); }   // growable
    ~MemStream() {
        if (h) MStreamClose(h);
    }
    std::vector<uint8_t> Content() const {
        uint32_t n = 0;
        auto* p = static_cast<const uint8_t*>(MStreamGetMemory(h, &n));
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
    MemStream(const MemStream&) = delete;
    MemStream& operator=(const MemStream&) = delete;
};

constexpr uint8_t kGuard = 0xA5;
constexpr int kGuardBytes = 64;

// An NV21/NV12 bitmap over a test-owned block whose pitches exceed the rows by `extra`
// bytes and which is framed by guard bytes; Intact() tells whether anything outside the
// image's samples was written.
struct YuvImage {
    MdBitmap b{};
    std::vector<uint8_t> block;
    int32_t w, h, cw, ch, extra;
    size_t y_off, c_off;

    YuvImage(uint32_t format, int32_t width, int32_t height, int32_t pitch_extra = 0)
        : w(width), h(height), cw((width + 1) / 2), ch((height + 1) / 2), extra(pitch_extra) {
        b.dwPixelArrayFormat = format;
        b.lWidth = w;
        b.lHeight = h;
        b.lPitch[0] = w + extra;
        b.lPitch[1] = b.lPitch[2] = 2 * cw + extra;
        y_off = kGuardBytes;
        c_off = y_off + size_t(b.lPitch[0]) * h + kGuardBytes;
        block.assign(c_off + size_t(b.lPitch[1]) * ch + kGuardBytes, kGuard);
        uint8_t* c = block.data() + c_off;
        b.pPlane[0] = block.data() + y_off;
        const bool nv21 = format == MD_PAF_NV21 || format == MD_PAF_NV21_VIDEO;
        b.pPlane[nv21 ? 2 : 1] = c;
        b.pPlane[nv21 ? 1 : 2] = c + 1;
    }
    bool Nv21() const { return b.dwPixelArrayFormat == MD_PAF_NV21 || b.dwPixelArrayFormat == MD_PAF_NV21_VIDEO; }
    uint8_t* Chroma() { return block.data() + c_off; }
    const uint8_t* Chroma() const { return block.data() + c_off; }
    uint8_t Y(int x, int y) const { return b.pPlane[0][size_t(y) * b.lPitch[0] + x]; }
    uint8_t U(int cx, int cy) const { return Chroma()[size_t(cy) * b.lPitch[1] + 2 * cx + (Nv21() ? 1 : 0)]; }
    uint8_t V(int cx, int cy) const { return Chroma()[size_t(cy) * b.lPitch[1] + 2 * cx + (Nv21() ? 0 : 1)]; }
    std::vector<double> Plane(int which) const {   // 0 Y, 1 U, 2 V
        std::vector<double> out;
        const int pw = which ? cw : w, ph = which ? ch : h;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                out.push_back(which == 0 ? Y(x, y) : which == 1 ? U(x, y) : V(x, y));
        return out;
    }
    bool Intact() const {
        for (size_t i = 0; i < block.size(); ++i) {
            const bool in_y = i >= y_off && i < y_off + size_t(b.lPitch[0]) * h &&
                              int((i - y_off) % size_t(b.lPitch[0])) < w;
            const bool in_c = i >= c_off && i < c_off + size_t(b.lPitch[1]) * ch &&
                              int((i - c_off) % size_t(b.lPitch[1])) < 2 * cw;
            if (!in_y && !in_c && block[i] != kGuard) return false;
        }
        return true;
    }
};

// Full-range planes in double precision.
struct Planes {
    int w = 0, h = 0;
    std::vector<double> y, u, v;   // all at w x h
};

inline Planes FromRgb(const std::vector<uint8_t>& rgb, int w, int h) {
    Planes p;
    p.w = w;
    p.h = h;
    for (int i = 0; i < w * h; ++i) {
        const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        p.y.push_back(0.299 * r + 0.587 * g + 0.114 * b);
        p.u.push_back(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
        p.v.push_back(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
    }
    return p;
}

// Independent full-size decode to R,G,B.
inline bool DecodeRgb(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* rgb, int* w, int* h) {
    tjhandle t = tjInitDecompress();
    int ss = 0, cs = 0;
    bool ok = tjDecompressHeader3(t, jpeg.data(), (unsigned long)jpeg.size(), w, h, &ss, &cs) == 0;
    if (ok) {
        rgb->resize(size_t(*w) * *h * 3);
        ok = tjDecompress2(t, jpeg.data(), (unsigned long)jpeg.size(), rgb->data(), *w, 0, *h, TJPF_RGB, 0) == 0;
    }
    tjDestroy(t);
    return ok;
}

// A JPEG of the given R,G,B pixels.
inline std::vector<uint8_t> EncodeRgb(const std::vector<uint8_t>& rgb, int w, int h, int samp,
                                      int quality = 95, int flags = 0, int pf = TJPF_RGB) {
    tjhandle t = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> r;
    if (tjCompress2(t, rgb.data(), w, 0, h, pf, &out, &size, samp, quality, flags) == 0)
        r.assign(out, out + size);
    tjFree(out);
    tjDestroy(t);
    return r;
}

// Separable double-precision resize: area averaging along a shrinking axis, centre-aligned
// linear interpolation along a growing one.
inline void Resize1(const double* s, int ss, int n, double* d, int ds, int m) {
    const double scale = double(n) / m;
    for (int i = 0; i < m; ++i) {
        double acc = 0;
        if (m <= n) {
            const double a = i * scale, b = (i + 1) * scale;
            for (int k = int(std::floor(a)); k < std::ceil(b) && k < n; ++k)
                acc += (std::min(b, double(k + 1)) - std::max(a, double(k))) * s[k * ss];
            acc /= (b - a);
        } else {
            double x = std::max(0.0, std::min(double(n - 1), (i + 0.5) * scale - 0.5));
            const int k = std::min(int(std::floor(x)), std::max(n - 2, 0));
            const double f = x - k;
            acc = n == 1 ? s[0] : s[k * ss] * (1 - f) + s[(k + 1) * ss] * f;
        }
        d[i * ds] = acc;
    }
}

inline std::vector<double> Resize(const std::vector<double>& src, int sw, int sh, int dw, int dh) {
    std::vector<double> tmp(size_t(dw) * sh), out(size_t(dw) * dh);
    for (int y = 0; y < sh; ++y) Resize1(&src[size_t(y) * sw], 1, sw, &tmp[size_t(y) * dw], 1, dw);
    for (int x = 0; x < dw; ++x) Resize1(&tmp[x], dw, sh, &out[x], dw, dh);
    for (double& v : out) v = std::max(0.0, std::min(255.0, std::nearbyint(v)));
    return out;
}

inline double Psnr(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size() || a.empty()) return -1;
    double sse = 0;
    for (size_t i = 0; i < a.size(); ++i) sse += (a[i] - b[i]) * (a[i] - b[i]);
    return sse == 0 ? 1e9 : 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sse);
}

// Pixels of a solid colour.
inline std::vector<uint8_t> Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
    }
    return px;
}

}  // namespace codectest

#endif
