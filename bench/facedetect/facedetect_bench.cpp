// PFD_StillImageFaceDetection at scale 10 and 30 on 640 x 480 and 4000 x 3000 NV21
// images (working-image preparation included), with the positions the scan evaluates
// per pyramid level; cascades: the built-in tables, tables that refuse every window at
// their first stage (the placeholders the library holds until trained tables exist: the
// cost of the scan itself), and tables of the trained cascades' shapes with random
// contents whose stages each pass about half of the windows.
// With OpenCV present, CascadeClassifier::detectMultiScale (haarcascade_frontalface_alt,
// scale factor 1.1, minimum size 20) runs on the same images: on their full-resolution
// grey plane, and on the grey plane reduced to the detector's working size (200 or 600
// pixels on the long side), where its minimum size matches the detector's 20-pixel window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "fd_random_tables.h"
#include "fd_test_util.h"
#include "fd_tables.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#endif

using namespace fdtest;

namespace {

// A picture with a few face glyphs on a textured background.
const Nv21& Image(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<Nv21>> cache;
    auto& slot = cache[{w, h}];
    if (!slot) {
        Picture p(w, h);
        Rng rng(42);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const int v = p.y[j * w + i] + ((i / 7 + j / 5) % 3) * 12 + rng.in(-6, 6);
                p.y[j * w + i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
        const int s = h / 5;
        DrawGlyph(p, w / 10, h / 8, s);
        DrawGlyph(p, w / 2, h / 3, s * 3 / 2);
        DrawGlyph(p, w * 3 / 4, h / 2, s / 2);
        // Skin-coloured patches without faces, where the mask lets windows through.
        for (int j = h * 2 / 3; j < h * 9 / 10; ++j)
            for (int i = w / 5; i < w / 2; ++i) p.set(i, j, static_cast<uint8_t>(150 + (i + j) % 40), 110, 150);
        slot = std::make_unique<Nv21>(ToNv21(p, 1));
    }
    return *slot;
}

struct BenchTables {
    ShapedTables shaped;
    FD_CASCADE_TABLES tables{};
    BenchTables() {
        for (int v = 0; v < FD_VIEWS; ++v) {
            tables.lut[v] = shaped.lutTables[v];
            tables.sparse[v] = shaped.sparseTables[v];
        }
    }
};

enum Tables { kBuiltIn, kRefusing, kShaped };

void Detect(benchmark::State& state, int w, int h, int scale, Tables which) {
    Nv21 img = Image(w, h);
    static BenchTables shapedTables;
    static RefusingTables refusingTables;
    MHandle engine = nullptr;
    int32_t rc;
    if (which == kShaped) {
        rc = fcdt_InitialFaceEngineWithTables(0, &engine, 8, scale, 10, &shapedTables.tables);
    } else if (which == kRefusing) {
        rc = fcdt_InitialFaceEngineWithTables(0, &engine, 8, scale, 10, &refusingTables.tables);
    } else {
        rc = PFD_InitialFaceEngine(0, &engine, 8, scale, 10);
    }
    if (rc != 0) {
        state.SkipWithError("create failed");
        return;
    }
    PFD_DETECTOR* d = nullptr;
    fcdt_DetectorOf(engine, &d);
    FD_LEVEL_STATS stats{};
    fcdt_SetLevelStats(d, &stats);
    Result r(10);
    for (auto _ : state) {
        rc = PFD_StillImageFaceDetection(0, engine, img.desc(), &r.res, nullptr, 0, 0, 0);
        benchmark::DoNotOptimize(rc);
    }
    int64_t total = 0;
    for (int i = 0; i < stats.levels; ++i) {
        total += stats.positions[i];
        state.counters["L" + std::to_string(i) + "_" + std::to_string(stats.width[i]) + "x" +
                       std::to_string(stats.height[i])] = stats.positions[i];
    }
    state.counters["positions"] = static_cast<double>(total);
    state.counters["faces"] = r.res.count;
    PFD_UninitialFaceEngine(0, engine);
}

#ifdef VL_HAVE_OPENCV
void OpenCv(benchmark::State& state, int w, int h, int working) {
    const Nv21& img = Image(w, h);
    cv::CascadeClassifier cc;
    if (!cc.load(VL_OPENCV_CASCADE)) {
        state.SkipWithError("cascade not found");
        return;
    }
    std::vector<cv::Rect> faces;
    for (auto _ : state) {
        // The grey plane of the NV21 image, as the detector's working image comes from it.
        cv::Mat grey(h, w, CV_8UC1, const_cast<uint8_t*>(img.luma.data()));
        if (working > 0) {
            cv::Mat small;
            const double f = static_cast<double>(working) / std::max(w, h);
            cv::resize(grey, small, cv::Size(), f, f, cv::INTER_AREA);
            cc.detectMultiScale(small, faces, 1.1, 3, 0, cv::Size(20, 20));
        } else {
            cc.detectMultiScale(grey, faces, 1.1, 3, 0, cv::Size(20, 20));
        }
        benchmark::DoNotOptimize(faces.data());
    }
    state.counters["faces"] = static_cast<double>(faces.size());
}
BENCHMARK_CAPTURE(OpenCv, vga_full, 640, 480, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenCv, vga_working200, 640, 480, 200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenCv, vga_working600, 640, 480, 600)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenCv, 12mp_full, 4000, 3000, 0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(OpenCv, 12mp_working200, 4000, 3000, 200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenCv, 12mp_working600, 4000, 3000, 600)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(Detect, vga_scale10_builtin, 640, 480, 10, kBuiltIn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, vga_scale30_builtin, 640, 480, 30, kBuiltIn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, 12mp_scale10_builtin, 4000, 3000, 10, kBuiltIn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, 12mp_scale30_builtin, 4000, 3000, 30, kBuiltIn)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, vga_scale10_refusing, 640, 480, 10, kRefusing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, vga_scale30_refusing, 640, 480, 30, kRefusing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, 12mp_scale10_refusing, 4000, 3000, 10, kRefusing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, 12mp_scale30_refusing, 4000, 3000, 30, kRefusing)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, vga_scale10_shaped, 640, 480, 10, kShaped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, vga_scale30_shaped, 640, 480, 30, kShaped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, 12mp_scale10_shaped, 4000, 3000, 10, kShaped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Detect, 12mp_scale30_shaped, 4000, 3000, 30, kShaped)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
