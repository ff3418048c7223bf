// Skin softening and skin-tone correction of a 4000 x 3000 NV21 photograph with one
// 1200 x 1500 face, on one and on four workers, beside a memcpy of the image and (when
// OpenCV is there) its bilateral filter over the face rectangle.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mmem.h"
#include "pvl_engine.h"
#include "vl31_thread.h"

#ifdef VL_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kW = 4000, kH = 3000;
// The exclusive right and bottom edges give 1200 x 1500. Photo draws its skin ellipse from this
// rectangle and Fresh registers the same one, so picture and face agree.
const __tag_rect kFace{1400, 700, 2600, 2200};

// A synthetic picture: a noisy, skin-coloured ellipse inscribed in kFace on a smooth grey pattern.
struct Photo {
    std::vector<uint8_t> y, vu;
    Photo() : y(size_t(kW) * kH), vu(size_t(kW) * kH / 2) {
        // The fixed seed repeats the same noise on every run with the same library.
        std::mt19937 rng(17);
        std::normal_distribution<double> noise(0.0, 8.0);
        const double cx = (kFace.left + kFace.right) / 2.0, cy = (kFace.top + kFace.bottom) / 2.0;
        const double rx = (kFace.right - kFace.left) / 2.0, ry = (kFace.bottom - kFace.top) / 2.0;
        for (int r = 0; r < kH; ++r)
            for (int c = 0; c < kW; ++c) {
                // Distances are scaled by the half axes 600 and 750 around the centre (2000,
                // 1450). Column 2600 on the centre row gives exactly 1 and is still skin; the
                // corner (1400, 700) gives 2 and is background.
                const double dx = (c - cx) / rx, dy = (r - cy) / ry;
                const bool skin = dx * dx + dy * dy <= 1.0;
                const double v = skin ? 170 + noise(rng) : 110 + 40 * std::sin(c * 0.05) * std::cos(r * 0.03);
                // Clamped first, since converting an out-of-range double to uint8_t is undefined.
                y[size_t(r) * kW + c] = uint8_t(std::fmin(255, std::fmax(0, v)));
            }
        for (int r = 0; r < kH / 2; ++r)
            for (int c = 0; c < kW / 2; ++c) {
                // One chroma pair covers 2 x 2 luma pixels, so the indices are doubled to test the
                // same ellipse: pair (1000, 725) falls on the centre.
                const double dx = (2 * c - cx) / rx, dy = (2 * r - cy) / ry;
                const bool skin = dx * dx + dy * dy <= 1.0;
                // NV21 stores V before U. Skin gets raised V and lowered U, a reddish tone; 128 is
                // neutral.
                vu[size_t(r) * kW + 2 * c] = skin ? 150 : 128;
                vu[size_t(r) * kW + 2 * c + 1] = skin ? 110 : 128;
            }
    }
    // Copies no pixels: the descriptor points into the vectors passed in, which must outlive it
    // and must not be resized meanwhile.
    PVL_IMAGE Descriptor(std::vector<uint8_t>& yy, std::vector<uint8_t>& cc) const {
        PVL_IMAGE d{};
        d.width = kW;
        d.height = kH;
        d.format = PVL_FMT_NV21;
        d.pitch[0] = d.pitch[1] = kW;
        d.plane[0] = yy.data();
        d.plane[1] = cc.data();
        return d;
    }
};

const Photo& ThePhoto() {
    static Photo p;
    return p;
}

// One engine in the beautification pool size, the photo registered; each iteration
// works on a fresh copy.
struct Setup {
    // 55 MiB backing the memory manager, so it has to stay in place until the destructor body has
    // finished with both handles.
    std::vector<uint8_t> block;
    MHandle pool = nullptr, engine = nullptr;
    std::vector<uint8_t> y, vu;
    explicit Setup(int workers) : block(57671680u) {
        pool = MMemMgrCreate(block.data(), uint32_t(block.size()));
        PVL_Init(pool, PVL_FLAG_EXTRACTOR, &engine);
        // Needs the engine from PVL_Init, whose worker pool it limits to the benchmark's argument.
        VL31Thread_SetActiveWorkers(static_cast<PVL_ENGINE*>(engine)->workers, workers);
        y = ThePhoto().y;
        vu = ThePhoto().vu;
    }
    ~Setup() {
        // The engine was created on the pool, so it goes first.
        PVL_UnInit(engine);
        MMemMgrDestroy(pool);
    }
    // Restores the pixels, then registers the face and detects the skin mask again, in that order.
    // The returned descriptor points into this Setup's y and vu.
    PVL_IMAGE Fresh() {
        std::memcpy(y.data(), ThePhoto().y.data(), y.size());
        std::memcpy(vu.data(), ThePhoto().vu.data(), vu.size());
        PVL_IMAGE d = ThePhoto().Descriptor(y, vu);
        __tag_rect face = kFace;
        PVL_FACES faces{&face, nullptr, nullptr, 1, 0};
        PVL_ResetFacesInImage(engine, &d, &faces);
        PVL_SkinMaskDetect(engine, 0, &d, nullptr);
        return d;
    }
};

void BM_SkinSoften(benchmark::State& state) {
    Setup s(int(state.range(0)));
    PVL_SetSoftenLevel(s.engine, 70);
    PVL_SetSoftenModel(s.engine, 0x102);
    for (auto _ : state) {
        // Restoring the photo and detecting the mask are left out of the timing, so only the
        // softening call counts.
        state.PauseTiming();
        PVL_IMAGE d = s.Fresh();
        state.ResumeTiming();
        // Source and destination are the same image, so each run changes its own input; without
        // Fresh the next one would soften an already softened picture.
        if (PVL_SkinSoften(s.engine, &d, &d) != 0) state.SkipWithError("softening failed");
    }
}
BENCHMARK(BM_SkinSoften)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkinComplexion(benchmark::State& state) {
    Setup s(int(state.range(0)));
    PVL_SetSkinComplexionLevel(s.engine, 50, 0);
    for (auto _ : state) {
        state.PauseTiming();
        PVL_IMAGE d = s.Fresh();
        state.ResumeTiming();
        if (PVL_SkinComplexion(s.engine, &d, &d) != 0) state.SkipWithError("skin tone failed");
    }
}
BENCHMARK(BM_SkinComplexion)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhotoMemcpy(benchmark::State& state) {
    std::vector<uint8_t> a(size_t(kW) * kH * 3 / 2, 1), b(a.size());
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_PhotoMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VL_BENCH_OPENCV
void BM_OpenCvBilateralFace(benchmark::State& state) {
    const Photo& p = ThePhoto();
    // Wraps the shared luma without copying it. The const_cast is only for the constructor's
    // signature, as the plane is just read.
    cv::Mat luma(kH, kW, CV_8UC1, const_cast<uint8_t*>(p.y.data()));
    const cv::Rect face(kFace.left, kFace.top, kFace.right - kFace.left, kFace.bottom - kFace.top);
    // The clone gives the filter a compact face image of its own, with no row stride from the full
    // photograph.
    cv::Mat src = luma(face).clone(), dst;
    for (auto _ : state) {
        // Neighbourhood diameter 9, colour sigma 30, spatial sigma 5, on luma alone. dst is
        // allocated in the first iteration and reused afterwards.
        cv::bilateralFilter(src, dst, 9, 30, 5);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(BM_OpenCvBilateralFace)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
