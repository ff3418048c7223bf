// Skin engine base: job-pool call overhead and the image kernels' throughput on a
// 4000 x 3000 NV21 image, beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "vl31_image.h"
#include "vl31_thread.h"

namespace {

constexpr int kW = 4000, kH = 3000;
// 18,000,000 bytes. The cast comes first so that the whole product is computed in size_t.
constexpr size_t kBytes = size_t(kW) * kH * 3 / 2;  // NV21: luma + interleaved chroma

// Does no work, so the time measured around it is what the pool costs to hand out jobs and collect
// them.
int32_t EmptyJob(void*) { return 0; }

void BM_DoWorkParallelEmpty(benchmark::State& state) {
    VL31_THREADPOOL* tp = nullptr;
    if (VL31Thread_Init(nullptr, &tp) != 0) {
        state.SkipWithError("no pool");
        return;
    }
    const int n = int(state.range(0));
    // Each job gets a pointer to its own int. EmptyJob ignores it, but the pool still receives n
    // distinct, valid arguments.
    std::vector<int> records(static_cast<size_t>(n));
    std::vector<void*> args(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) args[size_t(i)] = &records[size_t(i)];
    for (auto _ : state) benchmark::DoNotOptimize(VL31DoWork_Parallel(tp, EmptyJob, args.data(), n));
    VL31Thread_UnInit(tp);
}
// Wall-clock time is used because work done on pool threads does not show in the calling thread's
// CPU time.
BENCHMARK(BM_DoWorkParallelEmpty)->Arg(1)->Arg(4)->Arg(16)->UseRealTime();

// Two images of equal size, filled before timing starts. The fill and the kernels treat buffer as
// one run of kBytes, so they depend on luma and chroma lying back to back with a pitch of kW.
struct Nv21 {
    VL31_IMAGE a{}, b{};
    Nv21() {
        VL31ImgCreate(nullptr, &a, VL31_FMT_NV21, kW, kH);
        VL31ImgCreate(nullptr, &b, VL31_FMT_NV21, kW, kH);
        for (size_t i = 0; i < kBytes; ++i) {
            // The product repeats every 256 bytes, and the shifted term adds one every 4096: byte
            // 0 is 0 and byte 4096 is 1. Neighbouring blocks therefore differ.
            a.buffer[i] = uint8_t(i * 131 + (i >> 12));
            b.buffer[i] = uint8_t(i * 71 + 3);
        }
    }
    ~Nv21() {
        VL31ImgRelease(nullptr, &a);
        VL31ImgRelease(nullptr, &b);
    }
};

// One pair is shared by all the image benchmarks. BM_Memcpy overwrites b with a, so what b holds
// later depends on which benchmarks ran before.
Nv21& Image() {
    static Nv21 image;
    return image;
}

void BM_Memcpy(benchmark::State& state) {
    Nv21& im = Image();
    for (auto _ : state) {
        std::memcpy(im.b.buffer, im.a.buffer, kBytes);
        // Makes the compiler assume the written memory is read, so the copy cannot be dropped.
        benchmark::ClobberMemory();
    }
    // Counts the image once per iteration, not reads plus writes, so the throughput figures
    // compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Memcpy)->UseRealTime();

void BM_ImgCpyNv21(benchmark::State& state) {
    Nv21& im = Image();
    for (auto _ : state) {
        benchmark::DoNotOptimize(VL31ImgCpy(&im.a, &im.b));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ImgCpyNv21)->UseRealTime();

// The block kernels run over the NV21 bytes as kH * 3 / 2 rows of kW samples.
void BM_ImgMultiU8(benchmark::State& state) {
    Nv21& im = Image();
    for (auto _ : state) {
        // 4500 rows of 4000 samples cover exactly kBytes.
        benchmark::DoNotOptimize(VL31ImgMulti(im.a.buffer, kW, 0x10, im.b.buffer, kW, 0x10, kW, kH * 3 / 2, 300));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ImgMultiU8)->UseRealTime();

void BM_ImgMultiI8(benchmark::State& state) {
    Nv21& im = Image();
    for (auto _ : state) {
        // Differs from BM_ImgMultiU8 only in the format code, 0x110 on both sides, so the two
        // timings can be set against each other.
        benchmark::DoNotOptimize(VL31ImgMulti(im.a.buffer, kW, 0x110, im.b.buffer, kW, 0x110, kW, kH * 3 / 2, 300));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ImgMultiI8)->UseRealTime();

void BM_ImgAdd(benchmark::State& state) {
    Nv21& im = Image();
    // The separate output leaves a and b unchanged, and the vector's zero fill touches its memory
    // before timing begins.
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(VL31ImgAdd(im.a.buffer, kW, 0x10, im.b.buffer, kW, 0x110, out.data(), kW, 0x10, kW,
                                            kH * 3 / 2));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ImgAdd)->UseRealTime();

void BM_ImgSubtract(benchmark::State& state) {
    Nv21& im = Image();
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        // The reverse format mix of BM_ImgAdd: two 0x10 inputs and a 0x110 output.
        benchmark::DoNotOptimize(VL31ImgSubtract(im.a.buffer, kW, 0x10, im.b.buffer, kW, 0x10, out.data(), kW, 0x110,
                                                 kW, kH * 3 / 2));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ImgSubtract)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
