// Palette build and error-diffused remapping of 640 x 480 frames (the sample photos scaled
// to that size) by median cut, NeuQuant and Wu, beside libimagequant on the same frames.
// One iteration handles all four frames; "frame_time" is the time of one frame in seconds
// (printed with an SI prefix: 5.4m = 5.4 ms). libimagequant runs with its OpenMP threads;
// OMP_NUM_THREADS=1 gives its single-thread figure, like our single-thread quantisers.
// Counters: "psnr_db" mean PSNR of the error-diffused frames against their sources,
// "psnr_min_db" the worst frame; for our quantisers also "plain_db" (the plain table
// lookup without diffusion) and "nearest_db" (each pixel to its nearest palette colour by
// exhaustive search: the quality of the palette itself).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "quant/pmquant.h"
#include "quant/quant_internal.h"

#ifdef VL_HAVE_IMAGEQUANT
#include <libimagequant.h>
#endif

namespace {

constexpr int kW = 640, kH = 480;
constexpr int kPitch = kW * 3;

struct Frame {
    std::vector<uint8_t> bgr;   // kH rows of kPitch bytes
};

struct JpegErr {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
void OnErr(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

// Decodes a photo to RGB and scales it to 640 x 480 bilinearly, as B, G, R rows.
bool LoadFrame(const std::string& path, Frame& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    jpeg_decompress_struct ci;
    JpegErr err;
    ci.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnErr;
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&ci);
        std::fclose(f);
        return false;
    }
    jpeg_create_decompress(&ci);
    jpeg_stdio_src(&ci, f);
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_RGB;
    jpeg_start_decompress(&ci);
    w = static_cast<int>(ci.output_width);
    h = static_cast<int>(ci.output_height);
    rgb.resize(static_cast<size_t>(w) * h * 3);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = rgb.data() + static_cast<size_t>(ci.output_scanline) * w * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    std::fclose(f);

    out.bgr.assign(static_cast<size_t>(kPitch) * kH, 0);
    for (int y = 0; y < kH; ++y) {
        const double sy = std::max(0.0, (y + 0.5) * h / kH - 0.5);
        const int y0 = std::min(static_cast<int>(sy), h - 1), y1 = std::min(y0 + 1, h - 1);
        const double fy = sy - y0;
        for (int x = 0; x < kW; ++x) {
            const double sx = std::max(0.0, (x + 0.5) * w / kW - 0.5);
            const int x0 = std::min(static_cast<int>(sx), w - 1), x1 = std::min(x0 + 1, w - 1);
            const double fx = sx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return rgb[(static_cast<size_t>(yy) * w + xx) * 3 + c]; };
                const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                                 fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
                out.bgr[static_cast<size_t>(y) * kPitch + 3 * x + (2 - c)] =
                    static_cast<uint8_t>(std::lround(v));
            }
        }
    }
    return true;
}

const std::vector<Frame>& Frames() {
    static std::vector<Frame> frames = [] {
        std::vector<Frame> v;
        for (const char* name : {"astronaut.jpg", "chelsea.jpg", "coffee.jpg", "rocket.jpg"}) {
            Frame f;
            if (LoadFrame(std::string(VL_SOURCE_DIR) + "/tests/fixtures/" + name, f)) v.push_back(std::move(f));
        }
        return v;
    }();
    return frames;
}

// PSNR of B, G, R rows against an index image and a B, G, R palette of 4-byte entries.
double Psnr(const uint8_t* bgr, const uint8_t* idx, const uint8_t* pal, int stride) {
    double sse = 0;
    for (int i = 0; i < kW * kH; ++i) {
        const uint8_t* p = pal + stride * idx[i];
        for (int c = 0; c < 3; ++c) {
            const double d = double(bgr[3 * i + c]) - p[c];
            sse += d * d;
        }
    }
    return sse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * 3 * kW * kH / sse);
}

double Mean(const std::vector<double>& v) {
    double sum = 0;
    for (double d : v) sum += d;
    return v.empty() ? 0 : sum / v.size();
}

void SetPerFrame(benchmark::State& state, size_t frames) {
    state.counters["frame_time"] = benchmark::Counter(
        static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Index of the nearest palette colour by exhaustive search.
void NearestRemap(const uint8_t* bgr, const uint8_t* pal, uint8_t* idx) {
    for (int i = 0; i < kW * kH; ++i) {
        const uint8_t* p = bgr + 3 * i;
        int best = 1 << 30, bi = 0;
        for (int k = 0; k < 256; ++k) {
            const int d0 = pal[4 * k] - p[0], d1 = pal[4 * k + 1] - p[1], d2 = pal[4 * k + 2] - p[2];
            const int d = d0 * d0 + d1 * d1 + d2 * d2;
            if (d < best) {
                best = d;
                bi = k;
            }
        }
        idx[i] = static_cast<uint8_t>(bi);
    }
}

void SetPsnr(benchmark::State& state, const std::vector<double>& v) {
    double sum = 0, lo = 1e9;
    for (double d : v) {
        sum += d;
        lo = std::min(lo, d);
    }
    state.counters["psnr_db"] = v.empty() ? 0 : sum / v.size();
    state.counters["psnr_min_db"] = v.empty() ? 0 : lo;
}

// Mode 0: palette build only; 1: remap only (after an untimed build); 2: both.
void BM_Quant(benchmark::State& state) {
    const int32_t type = static_cast<int32_t>(state.range(0));
    const int mode = static_cast<int>(state.range(1));
    const auto& frames = Frames();
    if (frames.empty()) {
        state.SkipWithError("sample photos not found");
        return;
    }
    PMQuantState* q = PMQuant_CreatePalette(type);
    std::vector<uint8_t> pal(PMQUANT_PALETTE_BYTES), work(static_cast<size_t>(kPitch) * kH),
        idx(static_cast<size_t>(kW) * kH);
    std::vector<double> psnr, plain, nearest;
    for (const Frame& f : frames) {
        std::fill(pal.begin(), pal.end(), 0);
        PMQuant_GetPalette(q, f.bgr.data(), kPitch, kW, kH, 256, pal.data());
        if (type == PMQUANT_TYPE_WU)
            wu_RemapSimple(f.bgr.data(), kPitch, idx.data(), kW, kW, kH, q->lookup);
        else
            RemapSimple(f.bgr.data(), kPitch, idx.data(), kW, kW, kH, q->lookup);
        plain.push_back(Psnr(f.bgr.data(), idx.data(), pal.data(), 4));
        NearestRemap(f.bgr.data(), pal.data(), idx.data());
        nearest.push_back(Psnr(f.bgr.data(), idx.data(), pal.data(), 4));
        work = f.bgr;
        PMQuant_Remapfloyd(q, work.data(), kPitch, idx.data(), kW, kW, kH, pal.data());
        psnr.push_back(Psnr(f.bgr.data(), idx.data(), pal.data(), 4));
    }
    // The remapping needs each frame's own palette and table: one state per frame.
    std::vector<PMQuantState*> qs;
    std::vector<std::vector<uint8_t>> pals(frames.size(), std::vector<uint8_t>(PMQUANT_PALETTE_BYTES, 0));
    for (size_t i = 0; i < frames.size(); ++i) {
        qs.push_back(PMQuant_CreatePalette(type));
        PMQuant_GetPalette(qs[i], frames[i].bgr.data(), kPitch, kW, kH, 256, pals[i].data());
    }
    std::vector<std::vector<uint8_t>> copies(frames.size());
    for (auto _ : state) {
        if (mode != 0) {
            // Types 0 and 1 diffuse into the source: remap fresh copies.
            state.PauseTiming();
            for (size_t i = 0; i < frames.size(); ++i) copies[i] = frames[i].bgr;
            state.ResumeTiming();
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            if (mode != 1)
                PMQuant_GetPalette(qs[i], frames[i].bgr.data(), kPitch, kW, kH, 256, pals[i].data());
            if (mode != 0)
                PMQuant_Remapfloyd(qs[i], copies[i].data(), kPitch, idx.data(), kW, kW, kH, pals[i].data());
            benchmark::DoNotOptimize(idx.data());
        }
        benchmark::ClobberMemory();
    }
    SetPsnr(state, psnr);
    state.counters["plain_db"] = Mean(plain);
    state.counters["nearest_db"] = Mean(nearest);
    SetPerFrame(state, frames.size());
    for (PMQuantState* s : qs) PMQuant_DestroyPalette(s);
    PMQuant_DestroyPalette(q);
}

void QuantArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"type", "mode"});
    for (int t : {0, 1, 2})
        for (int m : {0, 1, 2}) b->Args({t, m});
    b->Unit(benchmark::kMillisecond)->MinTime(2.0);
}
BENCHMARK(BM_Quant)->Apply(QuantArgs);

#ifdef VL_HAVE_IMAGEQUANT
// libimagequant at its default speed, 256 colours. Mode as above; its
// palette build is liq_image_quantize, its remap liq_write_remapped_image.
void BM_Imagequant(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const float dither = static_cast<float>(state.range(1)) / 100.0f;
    const auto& frames = Frames();
    if (frames.empty()) {
        state.SkipWithError("sample photos not found");
        return;
    }
    std::vector<std::vector<uint8_t>> rgba(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        rgba[i].resize(static_cast<size_t>(kW) * kH * 4);
        for (int p = 0; p < kW * kH; ++p) {
            rgba[i][4 * p + 0] = frames[i].bgr[3 * p + 2];
            rgba[i][4 * p + 1] = frames[i].bgr[3 * p + 1];
            rgba[i][4 * p + 2] = frames[i].bgr[3 * p + 0];
            rgba[i][4 * p + 3] = 255;
        }
    }
    liq_attr* attr = liq_attr_create();
    liq_set_max_colors(attr, 256);
    std::vector<uint8_t> idx(static_cast<size_t>(kW) * kH);
    struct Job {
        liq_image* img = nullptr;
        liq_result* res = nullptr;
        void Close() {
            if (res) liq_result_destroy(res);
            if (img) liq_image_destroy(img);
            res = nullptr;
            img = nullptr;
        }
    };
    auto build = [&](size_t i) {
        Job j;
        j.img = liq_image_create_rgba(attr, rgba[i].data(), kW, kH, 0);
        if (j.img && liq_image_quantize(j.img, attr, &j.res) != LIQ_OK) j.res = nullptr;
        return j;
    };
    auto remap = [&](Job& j) {
        liq_set_dithering_level(j.res, dither);
        liq_write_remapped_image(j.res, j.img, idx.data(), idx.size());
    };

    std::vector<double> psnr;
    for (size_t i = 0; i < frames.size(); ++i) {
        Job j = build(i);
        if (!j.res) {
            j.Close();
            state.SkipWithError("libimagequant failed");
            liq_attr_destroy(attr);
            return;
        }
        remap(j);
        const liq_palette* lp = liq_get_palette(j.res);   // final only after the remapping
        std::vector<uint8_t> pal(1024, 0);
        for (unsigned c = 0; c < lp->count; ++c) {
            pal[4 * c + 0] = lp->entries[c].b;
            pal[4 * c + 1] = lp->entries[c].g;
            pal[4 * c + 2] = lp->entries[c].r;
        }
        psnr.push_back(Psnr(frames[i].bgr.data(), idx.data(), pal.data(), 4));
        j.Close();
    }
    std::vector<Job> jobs(frames.size());
    for (auto _ : state) {
        if (mode == 1) {
            state.PauseTiming();
            for (size_t i = 0; i < frames.size(); ++i) jobs[i] = build(i);
            state.ResumeTiming();
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            if (mode != 1) jobs[i] = build(i);
            if (mode != 0) remap(jobs[i]);
            benchmark::DoNotOptimize(idx.data());
        }
        state.PauseTiming();
        for (Job& j : jobs) j.Close();
        state.ResumeTiming();
        benchmark::ClobberMemory();
    }
    SetPerFrame(state, frames.size());
    SetPsnr(state, psnr);
    liq_attr_destroy(attr);
}
// Second argument: dithering level in percent (100 = full, the library's default).
BENCHMARK(BM_Imagequant)
    ->ArgNames({"mode", "dither"})
    ->Args({0, 100})
    ->Args({1, 100})
    ->Args({2, 100})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
#endif

}  // namespace

BENCHMARK_MAIN();
