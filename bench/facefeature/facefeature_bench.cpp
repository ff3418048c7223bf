// PMJB_FeatureDetect per face on a 4000 x 3000 photograph: mode 1 (four key points) and
// mode 8 (all sixteen, with the second stage), in the layouts its callers pass.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pmjb.h"

namespace {

// Holds the same picture in two tightly packed layouts, three bytes a pixel in bgr and two in
// yuyv. A width of 0 means the sample could not be opened, and Run tests for that before it
// touches the buffers.
struct Photo {
    int w = 0, h = 0;
    std::vector<uint8_t> bgr, yuyv;
    __tag_rect face{};
};

// The astronaut sample, resized to 4000 x 3000 (bilinear), with its face by hand.
const Photo& Big() {
    // The lambda runs once, on the first call. Run calls Big before its timed loop, so decoding
    // and resizing never count towards a result.
    static Photo p = [] {
        Photo out;
        const std::string path = std::string(VL_SOURCE_DIR) + "/tests/fixtures/astronaut.jpg";
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return out;
        std::vector<uint8_t> jpg;
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) jpg.insert(jpg.end(), buf, buf + n);
        std::fclose(f);
        tjhandle h = tjInitDecompress();
        int sw, sh, ss, cs;
        tjDecompressHeader3(h, jpg.data(), (unsigned long)jpg.size(), &sw, &sh, &ss, &cs);
        std::vector<uint8_t> small((size_t)sw * sh * 3);
        // Pitch 0 tells TurboJPEG that rows are packed at sw * 3 bytes, which matches the size of
        // small and the indexing below.
        tjDecompress2(h, jpg.data(), (unsigned long)jpg.size(), small.data(), sw, 0, sh, TJPF_BGR, 0);
        tjDestroy(h);
        out.w = 4000;
        out.h = 3000;
        out.bgr.resize((size_t)out.w * out.h * 3);
        out.yuyv.resize((size_t)out.w * out.h * 2);
        for (int y = 0; y < out.h; ++y) {
            // Maps pixel centres to pixel centres. With 512 source rows, y = 0 gives about -0.41,
            // which is clamped to row 0 with weight 0; y = 2999 gives about 511.41, where y1 stays
            // at 511 instead of running past the last row.
            const double fy = (y + 0.5) * sh / out.h - 0.5;
            const int y0 = fy < 0 ? 0 : (int)fy, y1 = y0 + 1 < sh ? y0 + 1 : sh - 1;
            const double wy = fy - y0 < 0 ? 0 : fy - y0;
            for (int x = 0; x < out.w; ++x) {
                const double fx = (x + 0.5) * sw / out.w - 0.5;
                const int x0 = fx < 0 ? 0 : (int)fx, x1 = x0 + 1 < sw ? x0 + 1 : sw - 1;
                const double wx = fx - x0 < 0 ? 0 : fx - x0;
                uint8_t* d = &out.bgr[((size_t)y * out.w + x) * 3];
                for (int c = 0; c < 3; ++c) {
                    auto s = [&](int xx, int yy) { return small[((size_t)yy * sw + xx) * 3 + c]; };
                    // The weights sum to 1, so the result stays within 0 to 255, and the added 0.5
                    // turns the truncating cast into rounding.
                    d[c] = (uint8_t)((s(x0, y0) * (1 - wx) + s(x1, y0) * wx) * (1 - wy) +
                                     (s(x0, y1) * (1 - wx) + s(x1, y1) * wx) * wy + 0.5);
                }
                // The weights 29, 150 and 77 add up to 256, so white stays 255 after the shift.
                // d[0] is blue.
                out.yuyv[((size_t)y * out.w + x) * 2] = (uint8_t)((29 * d[0] + 150 * d[1] + 77 * d[2] + 128) >> 8);
                // Every chroma byte is the neutral 128, so this layout carries a grey picture.
                out.yuyv[((size_t)y * out.w + x) * 2 + 1] = 128;
            }
        }
        // Scales from a 512 x 512 original, multiplying before the integer division: 172 * 4000 /
        // 512 gives 1343. The result is (1343, 322) to (2171, 996), or 828 x 674.
        out.face = __tag_rect{172 * 4000 / 512, 55 * 3000 / 512, 278 * 4000 / 512, 170 * 3000 / 512};
        return out;
    }();
    return p;
}

void Run(benchmark::State& state, uint32_t format, int mode) {
    const Photo& p = Big();
    if (p.w == 0) {
        state.SkipWithError("astronaut.jpg not found");
        return;
    }
    const bool packed = format == 0x501;
    // The pitch follows the layout: 8000 bytes for 0x501, otherwise 12000.
    PMJB_IMAGE img{p.w, p.h, format, p.w * (packed ? 2 : 3),
                   const_cast<uint8_t*>(packed ? p.yuyv.data() : p.bgr.data())};
    __tag_point pts[16];
    for (auto _ : state) {
        // Built anew each time, so every iteration starts from the same rectangle and mode
        // whatever the previous call left in it.
        PMJB_FEATUREPARAM prm{p.face.left, p.face.top, p.face.right, p.face.bottom, 1, pts, mode};
        const int32_t rc = PMJB_FeatureDetect(nullptr, &img, &prm, nullptr, 0);
        if (rc != 0) {
            state.SkipWithError("detection failed");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        benchmark::DoNotOptimize(pts);
    }
    state.SetLabel("face " + std::to_string(p.face.right - p.face.left) + "x" +
                   std::to_string(p.face.bottom - p.face.top) + " in 4000x3000");
}

void BM_FeatureDetect_Mode1_BGR(benchmark::State& s) { Run(s, 0x201, 1); }
void BM_FeatureDetect_Mode8_BGR(benchmark::State& s) { Run(s, 0x201, 8); }
void BM_FeatureDetect_Mode1_YUYV(benchmark::State& s) { Run(s, 0x501, 1); }
void BM_FeatureDetect_Mode8_YUYV(benchmark::State& s) { Run(s, 0x501, 8); }

BENCHMARK(BM_FeatureDetect_Mode1_BGR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureDetect_Mode8_BGR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureDetect_Mode1_YUYV)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureDetect_Mode8_YUYV)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
